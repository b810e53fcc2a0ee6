#include "service/message_fit.h"

#include "protocol/codec.h"
#include "protocol/ot.h"
#include "rpc/framing.h"

#include <algorithm>
#include <bit>
#include <string>

namespace norvane {

namespace {

constexpr std::size_t kModulusBytes = kOtModulusBits / 8;
constexpr std::size_t kMessageBytes = kOtMessageBits / 8;
constexpr std::size_t kExponentBytes = (std::bit_width(kOtPublicExponent) + 7) / 8;

// The per-element sizes, taken from the encoding itself.
std::uint64_t label_size() { return encoded_size(Label{}); }
std::uint64_t number_size() { return encoded_size(Bytes(kMessageBytes)); }
std::uint64_t pair_size() { return encoded_size(BytesPair{Bytes(kMessageBytes), Bytes(kMessageBytes)}); }
std::uint64_t table_size() {
  GarbledTable table;
  for (std::size_t i = 0; i < kRowsPerTable; ++i) {
    table.rows.emplace_back(kRowSize);
  }
  return encoded_size(table);
}

// A submit_proof reply without a single gate.
std::uint64_t session_created_size_without_gates(const Circuit& c) {
  const Reply empty{Response{
      SessionCreated{{}, {}, PublicKey{Bytes(kModulusBytes), Bytes(kExponentBytes), {}}}}};
  return encoded_size(empty) + c.garbler_inputs.size() * label_size() +
         c.evaluator_inputs.size() * pair_size();
}

// The oblivious transfer's answer: one pair per blinded value, and the
// verifier takes no more values than there are evaluator inputs.
std::uint64_t candidate_values_size(const Circuit& c) {
  return encoded_size(Reply{Response{CandidateValues{}}}) + c.evaluator_inputs.size() * pair_size();
}

std::uint64_t blinded_nonces_size(const Circuit& c) {
  return encoded_size(Request{SubmitBlindedNonces{}}) + c.evaluator_inputs.size() * number_size();
}

std::uint64_t verify_secret_size(const Circuit& c) {
  return encoded_size(Request{VerifySecret{}}) + c.outputs.size() * label_size();
}

std::string too_large(std::string_view message, std::uint64_t size) {
  return "circuit too large: the " + std::string(message) + " takes up to " + std::to_string(size) +
         " bytes, more than the " + std::to_string(MAX_PAYLOAD_SIZE) + " bytes a frame may carry";
}

}  // namespace

std::uint64_t largest_reply_size(const Circuit& circuit) {
  const std::uint64_t session_created =
      session_created_size_without_gates(circuit) + circuit.gates.size() * table_size();
  return std::max(session_created, candidate_values_size(circuit));
}

std::uint64_t largest_request_size(const Circuit& circuit) {
  return std::max(blinded_nonces_size(circuit), verify_secret_size(circuit));
}

std::uint64_t max_gates_that_fit(const Circuit& circuit) {
  const std::uint64_t fixed = session_created_size_without_gates(circuit);
  return fixed > MAX_PAYLOAD_SIZE ? 0 : (MAX_PAYLOAD_SIZE - fixed) / table_size();
}

Result<void> check_messages_fit(const Circuit& circuit) {
  if (const std::uint64_t reply = largest_reply_size(circuit); reply > MAX_PAYLOAD_SIZE) {
    return fail(CircuitError::init(too_large("submit_proof reply", reply) + "; at most " +
                                   std::to_string(max_gates_that_fit(circuit)) +
                                   " gates fit with these inputs"));
  }
  if (const std::uint64_t request = blinded_nonces_size(circuit); request > MAX_PAYLOAD_SIZE) {
    return fail(CircuitError::init(too_large("submit_blinded_nonces request", request)));
  }
  if (const std::uint64_t request = verify_secret_size(circuit); request > MAX_PAYLOAD_SIZE) {
    return fail(CircuitError::init(too_large("verify_secret request", request)));
  }
  return {};
}

}  // namespace norvane
