// The protocol's messages: the requests of the four calls and their replies.
//
// Variant indices are wire indices: a `Request`, a `Response` and a
// `MethodError` all number the methods 0 new_session, 1 submit_proof,
// 2 submit_blinded_nonces, 3 verify_secret. Fields are declared in wire order.
// Big numbers are unsigned big-endian byte strings without leading zeros.
#pragma once

#include "base/bytes.h"
#include "circuit/error.h"
#include "circuit/gate.h"
#include "circuit/label.h"

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace norvane {

enum class Method : std::uint32_t {
  NewSession = 0,
  SubmitProof = 1,
  SubmitBlindedNonces = 2,
  VerifySecret = 3,
};

// A version-4 UUID in the byte order of its standard string form.
struct SessionId {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const SessionId&) const = default;
};

using Proof = std::array<std::uint8_t, 8>;

// The proof-of-work puzzle of a session.
struct Challenge {
  std::array<std::uint8_t, 32> prefix{};
  std::uint64_t difficulty = 0;

  // True when BLAKE2b-512(prefix || proof) starts with `difficulty` zero
  // bytes (all 64 when difficulty exceeds 64).
  bool check(const Proof& proof) const;
  // A number whose 8 little-endian bytes pass `check`; refuses a difficulty
  // too high to be met within a session's lifetime.
  Result<std::uint64_t> solve() const;

  bool operator==(const Challenge&) const = default;
};

// Two numbers, for bit 0 and bit 1.
using BytesPair = std::array<Bytes, 2>;

struct BlindedNonces {
  std::vector<Bytes> values;
  bool operator==(const BlindedNonces&) const = default;
};

struct PublicKey {
  Bytes modulus;
  Bytes exponent;
  std::vector<BytesPair> messages;
  bool operator==(const PublicKey&) const = default;
};

struct CandidateValues {
  std::vector<BytesPair> input_messages;
  bool operator==(const CandidateValues&) const = default;
};

struct SessionChallenge {
  SessionId session;
  Challenge challenge;
  bool operator==(const SessionChallenge&) const = default;
};

struct SessionCreated {
  std::vector<Label> input_labels;
  std::vector<GarbledTable> garbled_tables;
  PublicKey pub_key;
  bool operator==(const SessionCreated&) const = default;
};

// Requests, one alternative per method in method order.
struct NewSession {
  bool operator==(const NewSession&) const = default;
};
struct SubmitProof {
  SessionId session_id;
  Proof proof{};
  bool operator==(const SubmitProof&) const = default;
};
struct SubmitBlindedNonces {
  SessionId session_id;
  BlindedNonces nonces;
  bool operator==(const SubmitBlindedNonces&) const = default;
};
struct VerifySecret {
  SessionId session_id;
  std::vector<Label> output_labels;
  bool operator==(const VerifySecret&) const = default;
};
using Request = std::variant<NewSession, SubmitProof, SubmitBlindedNonces, VerifySecret>;

// Successful results, one alternative per method in method order; the last
// is the decoded output bits.
using OutputBits = std::vector<bool>;
using Response = std::variant<SessionChallenge, SessionCreated, CandidateValues, OutputBits>;

// A method's failure: the failed method's index and its CircuitError.
struct MethodError {
  Method method;
  CircuitError error;
  bool operator==(const MethodError&) const = default;
};

// The decoder's failure text for a request payload.
struct UndecodableRequest {
  std::string text;
  bool operator==(const UndecodableRequest&) const = default;
};
using ReplyError = std::variant<UndecodableRequest, MethodError>;

// Index 0 `Ok`, index 1 `Err`.
using Reply = std::variant<Response, ReplyError>;

}  // namespace norvane
