/*
 * Checks a proof of work in which a 32-byte challenge prefix and an 8-byte proof are hashed
 * together with BLAKE2b-512. A proof passes when the digest begins with at least `difficulty` zero
 * bytes. `PowHasher` is compared with OpenSSL's one-shot EVP_Digest, and `check` and
 * `meets_difficulty` are tried at the edges of the 64-byte digest. `solve` must return a counter
 * that passes once it is written least significant byte first, and must refuse difficulties of 4
 * or more. A challenge encodes as exactly 40 bytes.
 */
#include "protocol/pow.h"

#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace norvane {
namespace {

Challenge sample_challenge(std::uint64_t difficulty) {
  Challenge c;
  // The prefix bytes run 1, 4, 7 and onward, so no prefix byte is zero.
  for (std::size_t i = 0; i < c.prefix.size(); ++i) c.prefix[i] = static_cast<std::uint8_t>(3 * i + 1);
  c.difficulty = difficulty;
  return c;
}

Proof proof_of(std::uint64_t n) {
  Proof p;
  // Little-endian: n = 0x0102 gives 02 01 followed by six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return p;
}

// The digest by the crypto library's one-shot call, as an independent path.
PowDigest reference_digest(const Challenge& c, const Proof& proof) {
  std::uint8_t input[40];
  // The hashed input is the prefix followed directly by the proof, 40 bytes in all.
  std::memcpy(input, c.prefix.data(), 32);
  std::memcpy(input + 32, proof.data(), 8);
  PowDigest d;
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input, sizeof input, d.data(), &len, EVP_blake2b512(), nullptr), 1);
  EXPECT_EQ(len, 64u);
  return d;
}

// The first proof, counting up from 0, whose digest's leading bytes
// satisfy `pred`.
template <class Pred>
Proof find_proof(const Challenge& c, Pred pred) {
  // Has no upper bound; each required zero byte multiplies the expected search by about 256.
  for (std::uint64_t n = 0;; ++n) {
    Proof p = proof_of(n);
    if (pred(reference_digest(c, p))) return p;
  }
}

TEST(ProofOfWork, HasherMatchesTheOneShotDigest) {
  auto hasher = PowHasher::create();
  ASSERT_TRUE(hasher.has_value());
  Challenge c = sample_challenge(0);
  // Covers the all-zero proof, the proof 1 and the all-ones proof.
  for (std::uint64_t n : {0ull, 1ull, 0xffffffffffffffffull}) {
    PowInput input;
    std::memcpy(input.data(), c.prefix.data(), 32);
    Proof p = proof_of(n);
    std::memcpy(input.data() + 32, p.data(), 8);
    PowDigest d;
    ASSERT_TRUE(hasher->digest(input, d));
    EXPECT_EQ(d, reference_digest(c, p));
  }
}

TEST(ProofOfWork, CheckCountsLeadingZeroBytes) {
  const Challenge base = sample_challenge(0);
  const Proof first_zero =  // digest 00 xx with xx != 0
      find_proof(base, [](const PowDigest& d) { return d[0] == 0 && d[1] != 0; });
  const Proof two_zeros =  // digest 00 00 xx with xx != 0
      find_proof(base, [](const PowDigest& d) { return d[0] == 0 && d[1] == 0 && d[2] != 0; });
  const Proof no_zero = find_proof(base, [](const PowDigest& d) { return d[0] != 0; });
  const Proof zero_one = find_proof(base, [](const PowDigest& d) { return d[0] == 0 && d[1] == 1; });

  struct Case {
    Proof proof;
    std::uint64_t difficulty;
    bool passes;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // zero_one fails difficulty 2 because the second byte must be zero, not just small, and no
  // 64-byte digest can pass 65 or more.
  const Case cases[] = {
      {no_zero, 0, true},     {first_zero, 0, true},   {no_zero, 1, false},
      {first_zero, 1, true},  {first_zero, 2, false},  {zero_one, 2, false},
      {two_zeros, 2, true},   {two_zeros, 3, false},   {two_zeros, 64, false},
      {two_zeros, 65, false}, {two_zeros, huge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("difficulty " + std::to_string(c.difficulty));
    EXPECT_EQ(sample_challenge(c.difficulty).check(c.proof), c.passes);
  }
}

TEST(ProofOfWork, MeetsDifficultyTestsAtMostTheWholeDigest) {
  PowDigest zeros{};
  EXPECT_TRUE(meets_difficulty(zeros, 64));
  // A digest that is all zeros passes any difficulty, even one longer than the digest.
  EXPECT_TRUE(meets_difficulty(zeros, 1000));
  PowDigest last_set{};
  last_set[63] = 1;
  EXPECT_TRUE(meets_difficulty(last_set, 63));
  EXPECT_FALSE(meets_difficulty(last_set, 64));
  EXPECT_FALSE(meets_difficulty(last_set, 1000));
}

TEST(ProofOfWork, SolveFindsAProofSentLeastSignificantByteFirst) {
  for (std::uint64_t difficulty : {0u, 1u, 2u}) {
    SCOPED_TRACE("difficulty " + std::to_string(difficulty));
    Challenge c = sample_challenge(difficulty);
    auto g = c.solve();
    ASSERT_TRUE(g.has_value()) << g.error().display();
    // proof_of writes the counter least significant byte first, the order in which check must
    // accept it.
    Proof p = proof_of(*g);
    EXPECT_TRUE(c.check(p));
    if (difficulty == 2) {
      std::reverse(p.begin(), p.end());
      // Reversing the bytes gives a different proof, which passes again only by chance.
      EXPECT_FALSE(c.check(p));  // fails but with probability 2^-16
    }
  }
}

TEST(ProofOfWork, SolveRefusesUnreachableDifficulty) {
  for (std::uint64_t difficulty : {std::uint64_t{4}, std::uint64_t{64},
                                   std::numeric_limits<std::uint64_t>::max()}) {
    // Difficulty 4 is already refused, and solve reports it as an I/O error rather than searching.
    auto g = sample_challenge(difficulty).solve();
    ASSERT_FALSE(g.has_value());
    const CircuitError* e = g.error().circuit_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), CircuitError::Kind::Io);
    EXPECT_EQ(e->message(), "proof of work difficulty too high: " + std::to_string(difficulty));
  }
}

TEST(ProofOfWork, ChallengeRoundTripsItsFortyBytes) {
  Bytes wire(40);
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(0xf0 ^ i);
  auto c = decode<Challenge>(wire);
  ASSERT_TRUE(c.has_value());
  Bytes again;
  encode(*c, again);
  EXPECT_EQ(again, wire);
  // One byte short of 40 cannot decode.
  EXPECT_FALSE(decode<Challenge>(std::span(wire).first(39)).has_value());
}

}  // namespace
}  // namespace norvane
