/*
 * Computes and verifies a proof of work: a BLAKE2b-512 digest of the challenge prefix followed by
 * 8 proof bytes must begin with `difficulty` zero bytes. `solve` draws random 64-bit guesses,
 * writes each into the last 8 input bytes and hashes again until the digest passes. `check`
 * rebuilds the same input from a challenge and a proof and tests it once. `PowHasher`
 * reinitialises one digest context for every hash instead of allocating a new one.
 */
#include "protocol/pow.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace norvane {

namespace {

// Fetched once for the life of the process; null when the crypto library
// offers no BLAKE2b.
const EVP_MD* blake2b512() {
  // A function-local static is initialised once even when several threads call this. A failed
  // fetch stays null for the life of the process.
  static const ossl::Ptr<EVP_MD> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  return md.get();
}

// This thread's generator of guesses, seeded from the operating system.
std::mt19937_64& guess_generator() {
  // Each thread has its own generator, so concurrent searches share no state. It is seeded with
  // eight words from the operating system.
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(),
                       device()};
    return std::mt19937_64(seed);
  }();
  return gen;
}

PowInput input_for(const Challenge& challenge, const Proof& proof) {
  PowInput input;
  std::memcpy(input.data(), challenge.prefix.data(), challenge.prefix.size());
  std::memcpy(input.data() + challenge.prefix.size(), proof.data(), proof.size());
  return input;
}

}  // namespace

Result<PowHasher> PowHasher::create() {
  const EVP_MD* md = blake2b512();
  if (md == nullptr) {
    return fail(CryptoError::from_queue());
  }
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    return fail(CryptoError::from_queue());
  }
  return PowHasher(md, std::move(ctx));
}

Result<void> PowHasher::digest(const PowInput& input, PowDigest& out) {
  unsigned int length = 0;
  // `EVP_DigestInit_ex2` resets the context, which is what lets one context serve every hash. The
  // length check rejects any output that is not exactly 64 bytes.
  if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size()) {
    return fail(CryptoError::from_queue());
  }
  return {};
}

bool meets_difficulty(const PowDigest& digest, std::uint64_t difficulty) {
  // The test length is clamped to the digest size. Difficulty 0 tests no bytes and always passes,
  // and difficulty 2 needs two zero bytes, about one digest in 65536.
  const std::size_t tested =
      static_cast<std::size_t>(std::min<std::uint64_t>(difficulty, digest.size()));
  return std::all_of(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(tested),
                     [](std::uint8_t b) { return b == 0; });
}

bool Challenge::check(const Proof& proof) const {
  auto hasher = PowHasher::create();
  PowDigest digest;
  // A digest that cannot be computed proves nothing.
  if (!hasher || !hasher->digest(input_for(*this, proof), digest)) {
    return false;
  }
  return meets_difficulty(digest, difficulty);
}

Result<std::uint64_t> Challenge::solve() const {
  // The search is refused up front, since it has no other bound. Difficulty 4 would take about
  // 2^32 hashes.
  if (difficulty > kMaxSolvableDifficulty) {
    return fail(CircuitError::io("proof of work difficulty too high: " + std::to_string(difficulty)));
  }
  NORVANE_TRY(auto hasher, PowHasher::create());
  std::mt19937_64& gen = guess_generator();
  PowInput input;
  std::memcpy(input.data(), prefix.data(), prefix.size());
  PowDigest digest;
  for (;;) {
    const std::uint64_t guess = gen();
    for (std::size_t i = 0; i < 8; ++i) {
      // The guess is written little-endian: 0x0102 puts 0x02 at the first proof byte and 0x01 at
      // the next.
      input[prefix.size() + i] = static_cast<std::uint8_t>(guess >> (8 * i));
    }
    NORVANE_CHECK(hasher.digest(input, digest));
    if (meets_difficulty(digest, difficulty)) {
      return guess;
    }
  }
}

}  // namespace norvane
