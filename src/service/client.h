// The client sequence: one authentication attempt against a verifier.
//
// One connection carries the four calls in order (new_session, submit_proof,
// submit_blinded_nonces, verify_secret); between them the client solves the
// proof of work, runs its side of the oblivious transfer and evaluates the
// garbled circuit. The verdict is the first output bit the verifier returns.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/secret_bits.h"
#include "protocol/messages.h"
#include "rpc/client.h"

#include <asio/ip/tcp.hpp>

#include <string_view>
#include <variant>

namespace norvane {

// The context of a failed connect; the I/O error beneath is not shown.
inline constexpr std::string_view kConnectFailed = "unable to connect to verifier";
// A reply that did not decode.
inline constexpr std::string_view kDeserialization = "deserialization";
// A reply of another method, or a verify_secret reply without bits.
inline constexpr std::string_view kUnexpectedReply = "unexpected reply";

// Why one call gave no value: no usable reply, or the verifier's error reply.
using RpcFailure = std::variant<RpcCallError, ReplyError>;

// The failed call of `called` as a CircuitError: a transport failure is Io
// with its display, an undecodable reply Io "deserialization", a request the
// verifier could not decode Io with the verifier's text, and the called
// method's own error is passed on unchanged (another method's is Io
// "unexpected reply").
CircuitError error_from_rpc(Method called, const RpcFailure& failure);

// Runs the whole sequence over one connection to `verifier` and returns the
// verdict. A connect failure displays as "unable to connect to verifier";
// the verifier's refusals come back as its CircuitError; failures of the
// proof of work, the transfer and the evaluation are returned unchanged.
Result<bool> authenticate(const asio::ip::tcp::endpoint& verifier, const Circuit& circuit,
                          const SecretBits& secret_bits);

}  // namespace norvane
