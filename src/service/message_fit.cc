/*
 * Bounds the encoded sizes of the protocol's largest requests and replies for a given circuit and
 * checks each bound against MAX_PAYLOAD_SIZE, the most one frame may carry. Element sizes come
 * from encoded_size on sample values, so they follow the codec. A message's bound is its empty
 * encoding plus the element size times the element count. check_can_authenticate also requires one
 * evaluator input per secret bit and turns down any gate or output that reads an unlabelled
 * garbler input past the secret before it runs check_messages_fit.
 */
#include "service/message_fit.h"

#include "protocol/codec.h"
#include "protocol/ot.h"
#include "rpc/framing.h"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>

namespace norvane {

namespace {

constexpr std::size_t kModulusBytes = kOtModulusBits / 8;
constexpr std::size_t kMessageBytes = kOtMessageBits / 8;
// Rounds the bit width up to whole bytes, so a 17-bit exponent takes (17 + 7) / 8 = 3 bytes.
constexpr std::size_t kExponentBytes = (std::bit_width(kOtPublicExponent) + 7) / 8;

// The per-element sizes, taken from the encoding itself.
std::uint64_t label_size() { return encoded_size(Label{}); }
std::uint64_t number_size() { return encoded_size(Bytes(kMessageBytes)); }
std::uint64_t pair_size() { return encoded_size(BytesPair{Bytes(kMessageBytes), Bytes(kMessageBytes)}); }
// Every gate's garbled table is counted at this size: kRowsPerTable rows of kRowSize bytes each.
std::uint64_t table_size() {
  GarbledTable table;
  for (std::size_t i = 0; i < kRowsPerTable; ++i) {
    table.rows.emplace_back(kRowSize);
  }
  return encoded_size(table);
}

// A submit_proof reply without a single gate.
std::uint64_t session_created_size_without_gates(const Circuit& c) {
  // The key is sized at its full modulus and exponent lengths. Only the first kSecretBitCount
  // garbler inputs get labels, so a circuit with more garbler inputs is still counted at
  // kSecretBitCount labels.
  const Reply empty{Response{
      SessionCreated{{}, {}, PublicKey{Bytes(kModulusBytes), Bytes(kExponentBytes), {}}}}};
  const std::uint64_t labels = std::min<std::uint64_t>(c.garbler_inputs.size(), kSecretBitCount);
  return encoded_size(empty) + labels * label_size() + c.evaluator_inputs.size() * pair_size();
}

// The oblivious transfer's answer: one pair per blinded value, and the
// verifier takes no more values than there are evaluator inputs.
std::uint64_t candidate_values_size(const Circuit& c) {
  return encoded_size(Reply{Response{CandidateValues{}}}) + c.evaluator_inputs.size() * pair_size();
}

std::uint64_t blinded_nonces_size(const Circuit& c) {
  // One blinded value of kMessageBytes for each evaluator input.
  return encoded_size(Request{SubmitBlindedNonces{}}) + c.evaluator_inputs.size() * number_size();
}

std::uint64_t verify_secret_size(const Circuit& c) {
  // One output label for each circuit output.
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
  // Only the submit_proof reply grows with the gate count, so it is usually the larger one.
  return std::max(session_created, candidate_values_size(circuit));
}

std::uint64_t largest_request_size(const Circuit& circuit) {
  return std::max(blinded_nonces_size(circuit), verify_secret_size(circuit));
}

std::uint64_t max_gates_that_fit(const Circuit& circuit) {
  const std::uint64_t fixed = session_created_size_without_gates(circuit);
  // Gives the room left after the fixed part in whole tables. For example, a 1000-byte limit with
  // 300 fixed bytes and 64-byte tables gives 700 / 64 = 10 gates. It gives zero when the fixed
  // part alone is over the limit, which also keeps the unsigned subtraction from wrapping.
  return fixed > MAX_PAYLOAD_SIZE ? 0 : (MAX_PAYLOAD_SIZE - fixed) / table_size();
}

Result<void> check_messages_fit(const Circuit& circuit) {
  // The reply is checked first, and only its message suggests a gate count, since the gates change
  // the size of no other checked message.
  if (const std::uint64_t reply = largest_reply_size(circuit); reply > MAX_PAYLOAD_SIZE) {
    const std::uint64_t gates = max_gates_that_fit(circuit);
    return fail(CircuitError::init(
        too_large("submit_proof reply", reply) +
        (gates == 0 ? std::string("; with these inputs not even a circuit without gates fits")
                    : "; at most " + std::to_string(gates) + " gates fit with these inputs")));
  }
  if (const std::uint64_t request = blinded_nonces_size(circuit); request > MAX_PAYLOAD_SIZE) {
    return fail(CircuitError::init(too_large("submit_blinded_nonces request", request)));
  }
  if (const std::uint64_t request = verify_secret_size(circuit); request > MAX_PAYLOAD_SIZE) {
    return fail(CircuitError::init(too_large("verify_secret request", request)));
  }
  return {};
}

Result<void> check_can_authenticate(const Circuit& circuit) {
  const std::string secret_bits = std::to_string(kSecretBitCount);
  // Each evaluator input receives one secret bit through the transfer, so the counts must match.
  if (const std::size_t bits = circuit.evaluator_inputs.size(); bits != kSecretBitCount) {
    return fail(CircuitError::init("the evaluator input has " + std::to_string(bits) +
                                   " bits; it must have exactly " + secret_bits +
                                   ", one for each bit of the secret"));
  }
  // The garbler inputs past the secret's bits, by wire, unless something
  // gives their wire a label after all: an earlier garbler input, an
  // evaluator input or a gate that drives it.
  std::unordered_map<std::uint64_t, std::uint64_t> unlabelled;
  // try_emplace keeps the first index of a wire listed twice, so the error names the earliest
  // garbler input bit on that wire.
  for (std::uint64_t j = kSecretBitCount; j < circuit.garbler_inputs.size(); ++j) {
    unlabelled.try_emplace(circuit.garbler_inputs[j], j);
  }
  // No garbler input lies past the secret, so no wire can be unlabelled.
  if (unlabelled.empty()) {
    return check_messages_fit(circuit);
  }
  for (std::uint64_t j = 0; j < kSecretBitCount; ++j) {
    unlabelled.erase(circuit.garbler_inputs[j]);
  }
  for (const std::uint64_t w : circuit.evaluator_inputs) {
    unlabelled.erase(w);
  }
  // Every gate output is erased before any gate input is read, so gate order does not matter here.
  for (const Gate& gate : circuit.gates) {
    unlabelled.erase(gate.output);
  }
  const auto past_secret = [&](std::string reader, std::uint64_t bit) {
    return fail(CircuitError::init(reader + " reads garbler input bit " + std::to_string(bit) +
                                   ", but the secret has only " + secret_bits + " bits"));
  };
  for (const Gate& gate : circuit.gates) {
    // The first netlist parameter, then the second.
    for (const std::uint64_t w : {gate.input1, gate.input0}) {
      if (const auto it = unlabelled.find(w); it != unlabelled.end()) {
        return past_secret("gate " + gate.name, it->second);
      }
    }
  }
  // Gates are scanned before outputs, so a wire that is both read by a gate and an output is
  // reported for the gate.
  for (const std::uint64_t w : circuit.outputs) {
    if (const auto it = unlabelled.find(w); it != unlabelled.end()) {
      return past_secret("the output", it->second);
    }
  }
  return check_messages_fit(circuit);
}

}  // namespace norvane
