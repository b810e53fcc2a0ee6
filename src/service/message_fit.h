// Whether one run of the protocol can carry a circuit at all. Every message
// travels in one frame of at most `MAX_PAYLOAD_SIZE` bytes, and the largest
// ones grow with the circuit: the submit_proof reply by one garbled table per
// gate, one label per garbler input and one pair of numbers per evaluator
// input; the submit_blinded_nonces request by one number per evaluator input.
// Both sides test this once the circuit is loaded, so that a circuit that can
// never authenticate is refused at start instead of failing every run.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/secret_bits.h"

#include <cstdint>

namespace norvane {

// The bits of a secret: the verifier has a garbler input label for each of
// its own, the client an oblivious transfer for each of its own.
inline constexpr std::uint64_t kSecretBitCount = kSecretLength * 8;

// The most bytes any reply of the verifier can take for `circuit`, with every
// number of the oblivious transfer at its full length. The verifier sends a
// label for each of the first `kSecretBitCount` garbler inputs only.
std::uint64_t largest_reply_size(const Circuit& circuit);

// The most bytes any request of the client can take for `circuit`.
std::uint64_t largest_request_size(const Circuit& circuit);

// The most gates that a circuit with the inputs of `circuit` can have and
// still have every reply fit in a frame (0 when the inputs alone are too many).
std::uint64_t max_gates_that_fit(const Circuit& circuit);

// CircuitError::Init "circuit too large: ..." naming the first message that
// cannot fit in a frame: the largest reply, then the largest request.
Result<void> check_messages_fit(const Circuit& circuit);

// CircuitError::Init naming the first reason why no run of the protocol
// could authenticate with `circuit`: an evaluator input of other than
// `kSecretBitCount` bits, a gate or the output that reads a garbler input
// past the `kSecretBitCount`th (no label is ever given for it), then
// `check_messages_fit`. Garbler inputs past those that nothing reads are
// harmless: the verifier leaves them out.
Result<void> check_can_authenticate(const Circuit& circuit);

}  // namespace norvane
