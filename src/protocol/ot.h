// 1-out-of-2 oblivious transfer of the evaluator's input labels by RSA blinding.
//
// The sender holds a fresh 512-bit RSA key (e = 65537) and one pair of random
// 512-bit messages per label pair; the receiver blinds the message of each of
// its choice bits and recovers exactly the label of that bit. Numbers travel
// as unsigned big-endian bytes without leading zeros (zero is empty); readers
// accept leading zeros. Every BIGNUM and context is owned, on every path.
#pragma once

#include "base/bytes.h"
#include "base/ossl.h"
#include "circuit/error.h"
#include "circuit/label.h"
#include "protocol/messages.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace norvane {

inline constexpr int kOtModulusBits = 512;
inline constexpr int kOtMessageBits = 512;
inline constexpr unsigned long kOtPublicExponent = 65537;

// Message of the failure of `OtSender::create`'s key generation.
inline constexpr std::string_view kOtKeygenFailed = "unable to generate OT keypair";
// Prefix of every count mismatch: "<ours> != <theirs>" follows.
inline constexpr std::string_view kOtLengthMismatch = "unequal input value and message lengths: ";
// Prefix of a candidate that cannot hold a label; the input index follows.
inline constexpr std::string_view kOtInvalidCandidate = "invalid candidate value: ";

// The largest public key the receiver works with. Every key `OtSender` makes
// fits (a 512-bit modulus, e = 65537 of 17 bits); the bounds keep the
// receiver's 256 exponentiations to a few milliseconds whatever the peer sends.
inline constexpr int kOtMaxModulusBits = kOtModulusBits;
inline constexpr int kOtMaxExponentBits = 32;
// Refusals of a key beyond those bounds.
inline constexpr std::string_view kOtModulusTooLong =
    "invalid public key: modulus longer than 512 bits";
inline constexpr std::string_view kOtExponentTooLong =
    "invalid public key: exponent longer than 32 bits";

// The verifier's side, kept in one session. Never copied; nothing in it
// changes after `create`. Every failure is a `CircuitError` (it travels to
// the client): `Crypto` with the crypto library's error text, or `Eval`.
class OtSender {
 public:
  // Generates the session's key and one random message pair per label pair.
  // Key generation failure: `CircuitError::Crypto` "unable to generate OT keypair".
  static Result<OtSender> create(std::vector<LabelPair> label_pairs);

  OtSender(OtSender&&) noexcept = default;
  OtSender& operator=(OtSender&&) noexcept = default;
  OtSender(const OtSender&) = delete;
  OtSender& operator=(const OtSender&) = delete;

  // n (64 bytes), e (01 00 01) and a copy of the message pairs.
  PublicKey public_key() const;

  // For each value v_i: c_b = ((v_i - x_b) mod n)^d mod n + L_b, not reduced.
  // More values than label pairs fail with `CircuitError::Eval`; fewer are
  // answered one pair per value.
  Result<CandidateValues> candidate_values(const BlindedNonces& nonces) const;

 private:
  OtSender() = default;

  ossl::Ptr<EVP_PKEY> keypair_;
  ossl::Ptr<BIGNUM> modulus_;
  Bytes modulus_bytes_;
  Bytes exponent_bytes_;
  std::vector<LabelPair> label_pairs_;
  std::vector<BytesPair> messages_;
};

// The client's side, kept for one run. Crypto-library failures (a zero
// modulus, for one) come back as the crypto library's error, unchanged.
// Refusals of the peer's data are `CircuitError::Eval`.
class OtReceiver {
 public:
  // Takes the choice bits (bit i chooses for evaluator input i) and draws one
  // blinding factor in [0, n) per bit. The bit count must equal the number of
  // message pairs, and n and e must fit `kOtMaxModulusBits` and
  // `kOtMaxExponentBits` (leading zero bytes aside), in that order of checks.
  static Result<OtReceiver> create(std::vector<bool> choices, const PublicKey& pub_key);

  OtReceiver(OtReceiver&&) noexcept = default;
  OtReceiver& operator=(OtReceiver&&) noexcept = default;
  OtReceiver(const OtReceiver&) = delete;
  OtReceiver& operator=(const OtReceiver&) = delete;

  // v_i = (x_{b_i} + k_i^e) mod n for every input.
  Result<BlindedNonces> blinded_nonces() const;

  // L_i = c_{b_i} - k_i as 32 bytes, left-padded with zeros. A pair count
  // other than the bit count, or a difference that does not fit 32 bytes,
  // fails with `CircuitError::Eval`.
  Result<std::vector<Label>> input_labels(const CandidateValues& candidates) const;

 private:
  OtReceiver() = default;

  std::vector<bool> choices_;
  ossl::Ptr<BIGNUM> modulus_;
  ossl::Ptr<BIGNUM> exponent_;
  std::vector<BytesPair> messages_;
  std::vector<ossl::Ptr<BIGNUM>> blinding_factors_;
};

}  // namespace norvane
