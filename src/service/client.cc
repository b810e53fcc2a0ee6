/*
 * Runs one authentication attempt from the client side. authenticate opens one connection and
 * makes the four calls in order through call, which gives back the called method's value or turns
 * the failure into a CircuitError through error_from_rpc. Between the calls it solves the
 * challenge and runs the receiver side of the oblivious transfer with the public key from the
 * submit_proof reply. It then evaluates the garbled tables, and the verdict is the first output
 * bit.
 */
#include "service/client.h"

#include "circuit/garble.h"
#include "protocol/ot.h"

#include <string>
#include <utility>
#include <vector>

namespace norvane {

namespace {

// Makes one call and gives the reply value of the called method, `T` being
// that method's `Response` alternative.
template <class T>
Result<T> call(RpcClient& client, const Request& request) {
  // The request's variant index serves as its Method, and error_from_rpc uses it to turn down a
  // MethodError of any other method.
  const auto method = static_cast<Method>(request.index());
  CallResult result = client.call(request);
  if (!result) {
    return fail(error_from_rpc(method, RpcFailure(std::move(result).error())));
  }
  if (auto* error = std::get_if<ReplyError>(&*result)) {
    // The verifier's own texts: shown, never obeyed.
    return fail(Fault(error_from_rpc(method, RpcFailure(std::move(*error)))).from_peer());
  }
  auto& response = std::get<Response>(*result);
  auto* value = std::get_if<T>(&response);
  // The index check also fails when T is not the alternative of the called method, so a wrong
  // template argument gives kUnexpectedReply instead of a value.
  if (value == nullptr || response.index() != request.index()) {
    return fail(CircuitError::io(std::string(kUnexpectedReply)));
  }
  return std::move(*value);
}

// Packs the nonce little-endian: byte i holds bits 8i to 8i+7, so nonce 0x0102 gives bytes 02, 01,
// then zeros.
Proof proof_bytes(std::uint64_t nonce) {
  Proof proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) {
    proof[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  }
  return proof;
}

}  // namespace

CircuitError error_from_rpc(Method called, const RpcFailure& failure) {
  if (const auto* rpc = std::get_if<RpcCallError>(&failure)) {
    if (rpc->is_transport()) {
      return CircuitError::io(rpc->io_error().display());
    }
    return CircuitError::io(std::string(kDeserialization));
  }
  const auto& reply = std::get<ReplyError>(failure);
  if (const auto* undecodable = std::get_if<UndecodableRequest>(&reply)) {
    return CircuitError::io(undecodable->text);
  }
  const auto& method = std::get<MethodError>(reply);
  // A MethodError naming another method does not belong to this call, so its error is not passed
  // on as this call's error.
  if (method.method != called) {
    return CircuitError::io(std::string(kUnexpectedReply));
  }
  return method.error;
}

Result<bool> authenticate(const asio::ip::tcp::endpoint& verifier, const Circuit& circuit,
                          const SecretBits& secret_bits) {
  auto connected = RpcClient::connect(verifier);
  if (!connected) {
    return fail(std::move(connected).error().context(std::string(kConnectFailed)));
  }
  RpcClient& client = *connected;

  NORVANE_TRY(SessionChallenge session, call<SessionChallenge>(client, NewSession{}));
  NORVANE_TRY(std::uint64_t nonce, session.challenge.solve());
  NORVANE_TRY(SessionCreated created,
              call<SessionCreated>(client, SubmitProof{session.session, proof_bytes(nonce)}));

  // The receiver is keyed with the secret bits and the key from submit_proof, and the same
  // receiver must later read the candidate values, because input_labels is called on it.
  NORVANE_TRY(OtReceiver receiver, OtReceiver::create(secret_bits, created.pub_key));
  NORVANE_TRY(BlindedNonces nonces, receiver.blinded_nonces());
  NORVANE_TRY(CandidateValues candidates,
              call<CandidateValues>(client, SubmitBlindedNonces{session.session, std::move(nonces)}));
  NORVANE_TRY(std::vector<Label> own_labels, receiver.input_labels(candidates));

  NORVANE_TRY(std::vector<Label> output_labels,
              evaluate_circuit(circuit, created.garbled_tables, created.input_labels, own_labels));
  NORVANE_TRY(OutputBits bits,
              call<OutputBits>(client, VerifySecret{session.session, std::move(output_labels)}));
  // An empty bit list carries no verdict, so it is reported as an unexpected reply rather than
  // read as false.
  if (bits.empty()) {
    return fail(CircuitError::io(std::string(kUnexpectedReply)));
  }
  return static_cast<bool>(bits.front());
}

}  // namespace norvane
