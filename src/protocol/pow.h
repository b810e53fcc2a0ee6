// The proof-of-work digest: unkeyed BLAKE2b with a 64-byte output over the
// 32 challenge prefix bytes followed by the 8 proof bytes. The digest is
// fetched from the crypto library once per process and each hasher reuses
// one context, so a search pays no lookup per hash.
#pragma once

#include "base/ossl.h"
#include "base/fault.h"
#include "protocol/messages.h"

#include <array>
#include <cstdint>
#include <span>

namespace norvane {

inline constexpr std::uint64_t POW_DIFFICULTY = 2;
// The highest difficulty `Challenge::solve` searches for: 256^3 expected
// hashes already take seconds, and a session lives for 10 seconds.
inline constexpr std::uint64_t kMaxSolvableDifficulty = 3;

inline constexpr std::size_t kPowInputSize = 40;
using PowInput = std::array<std::uint8_t, kPowInputSize>;
using PowDigest = std::array<std::uint8_t, 64>;

// One BLAKE2b-512 context, reused for every hash; one owner at a time.
class PowHasher {
 public:
  static Result<PowHasher> create();

  Result<void> digest(const PowInput& input, PowDigest& out);

 private:
  PowHasher(const EVP_MD* md, ossl::Ptr<EVP_MD_CTX> ctx) : md_(md), ctx_(std::move(ctx)) {}

  const EVP_MD* md_;  // owned by the process-wide fetch
  ossl::Ptr<EVP_MD_CTX> ctx_;
};

// True when the first `difficulty` bytes of `digest` (all 64 when it is
// larger) are zero.
bool meets_difficulty(const PowDigest& digest, std::uint64_t difficulty);

}  // namespace norvane
