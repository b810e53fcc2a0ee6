// Fuzzes the verifier's request handler with sequences of calls on one
// connection's copy of the service, on a small circuit and a clock that the
// input moves. Each call is checked against a model of the session table:
// which ids are live, which have shown a proof, which have done their
// transfer, how many sessions are stored, how many first proofs were shown,
// and which reply each call must get. An honest client inside the input can
// solve proofs, run the oblivious transfer and evaluate, and its verdict must
// be the circuit's output on the two secrets.
//
// Input: a series of steps, each an opcode byte and its arguments (see
// `Step`); proof solving and the key generation it buys are slow, so an
// input solves at most `kMaxSolvedProofs` proofs, and makes at most
// `kMaxNewSessions` sessions.
#include "check.h"
#include "circuit/circuit.h"
#include "circuit/garble.h"
#include "circuit/label.h"
#include "circuit/netlist_loader.h"
#include "circuit/secret_bits.h"
#include "protocol/codec.h"
#include "rpc/framing.h"
#include "protocol/messages.h"
#include "protocol/ot.h"
#include "protocol/pow.h"
#include "service/auth_service.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace norvane;

constexpr std::string_view kNetlist = R"(module two_bit(g_input, e_input, o);
  input [1:0] g_input;
  input [1:0] e_input;
  output o;
  wire same0;
  wire same1;
  XNOR x0 (.A(g_input[0]), .B(e_input[0]), .Z(same0));
  XNOR x1 (.A(g_input[1]), .B(e_input[1]), .Z(same1));
  ANDN r0 (.A(same1), .B(same0), .Z(o));
endmodule
)";
constexpr std::string_view kSecret = "fuzzing verifier secret, 32 byte";
constexpr std::size_t kMaxSteps = 48;
constexpr int kMaxNewSessions = 16;
constexpr int kMaxSolvedProofs = 2;

// Steps; the opcode byte is taken modulo the count.
enum class Step : std::uint8_t {
  NewSession,        // -
  SolvedProof,       // session
  RawProof,          // session, 8 bytes
  RawNonces,         // session, count (0..5), per value length (0..80) and bytes
  HonestNonces,      // session, choice byte
  RawLabels,         // session, count (0..4), 32 bytes per label
  HonestLabels,      // session
  RawPayload,        // length (0..200), bytes: decoded like a frame's payload
  Advance,           // milliseconds (0..12000)
  Timer,             // -
  kCount,
};

ServiceClock::time_point g_now;

const Circuit& circuit() {
  static const Circuit c = [] {
    auto loaded = load_circuit(kNetlist);
    if (!loaded) fuzz::fail_check("the fuzz netlist loads", __FILE__, __LINE__);
    return std::move(*loaded);
  }();
  return c;
}

const AuthService& prototype() {
  static const AuthService service =
      AuthService::create(circuit(), secret_bits(kSecret), [] { return g_now; });
  return service;
}

// What the model knows of one session id handed out on this connection.
struct ModelSession {
  SessionId id;
  Challenge challenge;
  ServiceClock::time_point created;
  bool live = true;
  bool proven = false;  // a valid proof has been answered
  bool transfer_done = false;
  std::optional<SessionCreated> created_reply;  // the first SessionCreated
  std::optional<OtReceiver> receiver;           // the honest client's transfer
  std::vector<bool> choices;
  std::optional<CandidateValues> candidates;
};

struct Run {
  explicit Run(FuzzedDataProvider& provider) : in(provider) {}

  FuzzedDataProvider& in;
  AuthService service = prototype();
  std::vector<ModelSession> sessions;
  int new_sessions = 0;
  int solved = 0;
  std::uint64_t first_proofs = 0;

  // The method's purge, in the model.
  void purge() {
    for (ModelSession& s : sessions) {
      if (s.live && g_now - s.created >= SESSION_LIFETIME) s.live = false;
    }
  }
  std::size_t live_count() const {
    std::size_t n = 0;
    for (const ModelSession& s : sessions) n += s.live ? 1 : 0;
    return n;
  }

  // A session of this run, or (for selector 255 or none yet) a stranger's id.
  ModelSession* pick(SessionId& id) {
    const auto selector = in.ConsumeIntegral<std::uint8_t>();
    if (sessions.empty() || selector == 255) {
      auto bytes = in.ConsumeBytes<std::uint8_t>(16);
      bytes.resize(16);
      std::memcpy(id.bytes.data(), bytes.data(), 16);
      for (ModelSession& s : sessions) {
        if (s.id == id) return &s;
      }
      return nullptr;
    }
    ModelSession& s = sessions[selector % sessions.size()];
    id = s.id;
    return &s;
  }

  // Sends one decoded request; checks what every reply must satisfy.
  Reply call(Request request) {
    const Method method = static_cast<Method>(request.index());
    purge();
    const std::size_t held = service.held_bytes();
    Reply reply = service.handle_request(std::move(request));
    NORVANE_FUZZ_CHECK(service.held_bytes() <= held + service.max_growth_per_request());
    if (const auto* response = std::get_if<Response>(&reply)) {
      NORVANE_FUZZ_CHECK(response->index() == static_cast<std::size_t>(method));
    } else {
      const auto* error = std::get_if<MethodError>(&std::get<ReplyError>(reply));
      NORVANE_FUZZ_CHECK(error != nullptr && error->method == method);
    }
    Bytes frame;
    NORVANE_FUZZ_CHECK(write_frame(frame, 0, reply).has_value());
    return reply;
  }

  static const CircuitError* method_error(const Reply& reply) {
    const auto* error = std::get_if<ReplyError>(&reply);
    return error ? &std::get<MethodError>(*error).error : nullptr;
  }
  static void expect_refusal(const Reply& reply, std::string_view message) {
    const CircuitError* e = method_error(reply);
    NORVANE_FUZZ_CHECK(e != nullptr && e->kind() == CircuitError::Kind::Io &&
                       e->message() == message);
  }

  void new_session() {
    if (new_sessions >= kMaxNewSessions) return;
    ++new_sessions;
    Reply reply = call(NewSession{});
    const auto& challenge = std::get<SessionChallenge>(std::get<Response>(reply));
    NORVANE_FUZZ_CHECK(challenge.challenge.difficulty == POW_DIFFICULTY);
    NORVANE_FUZZ_CHECK((challenge.session.bytes[6] >> 4) == 4);
    for (const ModelSession& s : sessions) NORVANE_FUZZ_CHECK(!(s.id == challenge.session));
    ModelSession s;
    s.id = challenge.session;
    s.challenge = challenge.challenge;
    s.created = g_now;
    sessions.push_back(std::move(s));
  }

  void submit_proof(bool solve) {
    SessionId id;
    ModelSession* s = pick(id);
    Proof proof{};
    if (solve && s != nullptr && solved < kMaxSolvedProofs) {
      ++solved;
      auto nonce = s->challenge.solve();
      NORVANE_FUZZ_CHECK(nonce.has_value());
      for (std::size_t i = 0; i < 8; ++i) proof[i] = static_cast<std::uint8_t>(*nonce >> (8 * i));
    } else {
      auto bytes = in.ConsumeBytes<std::uint8_t>(8);
      bytes.resize(8);
      std::memcpy(proof.data(), bytes.data(), 8);
    }
    Reply reply = call(SubmitProof{id, proof});
    if (s == nullptr || !s->live) return expect_refusal(reply, kInvalidSession);
    if (!s->challenge.check(proof)) return expect_refusal(reply, kInvalidProof);
    const auto& created = std::get<SessionCreated>(std::get<Response>(reply));
    const Circuit& c = circuit();
    NORVANE_FUZZ_CHECK(created.input_labels.size() == c.garbler_inputs.size());
    NORVANE_FUZZ_CHECK(created.garbled_tables.size() == c.gates.size());
    for (const GarbledTable& t : created.garbled_tables) {
      NORVANE_FUZZ_CHECK(t.rows.size() == 4);
      for (const auto& row : t.rows) NORVANE_FUZZ_CHECK(row.size() == 48);
    }
    NORVANE_FUZZ_CHECK(created.pub_key.messages.size() == c.evaluator_inputs.size());
    if (!s->proven) ++first_proofs;
    s->proven = true;
    if (s->created_reply) {
      // Garbled anew, but the same labels and key on one session.
      NORVANE_FUZZ_CHECK(created.input_labels == s->created_reply->input_labels);
      NORVANE_FUZZ_CHECK(created.pub_key == s->created_reply->pub_key);
    } else {
      s->created_reply = created;
    }
  }

  void nonces(bool honest) {
    SessionId id;
    ModelSession* s = pick(id);
    BlindedNonces values;
    bool is_honest = false;
    if (honest && s != nullptr && s->created_reply && !s->receiver) {
      const auto choice = in.ConsumeIntegral<std::uint8_t>();
      std::vector<bool> bits;
      for (std::size_t i = 0; i < circuit().evaluator_inputs.size(); ++i) {
        bits.push_back(((choice >> i) & 1u) != 0);
      }
      auto receiver = OtReceiver::create(bits, s->created_reply->pub_key);
      NORVANE_FUZZ_CHECK(receiver.has_value());
      auto blinded = receiver->blinded_nonces();
      NORVANE_FUZZ_CHECK(blinded.has_value());
      values = std::move(*blinded);
      s->receiver.emplace(std::move(*receiver));
      s->choices = bits;
      is_honest = true;
    } else {
      const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 5);
      for (std::size_t i = 0; i < count; ++i) {
        values.values.push_back(
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 80)));
      }
    }
    const std::size_t sent = values.values.size();
    Reply reply = call(SubmitBlindedNonces{id, std::move(values)});
    if (s == nullptr || !s->live) return expect_refusal(reply, kInvalidSession);
    if (!s->proven) return expect_refusal(reply, kInvalidProof);
    if (s->transfer_done) return expect_refusal(reply, kTransferRepeated);
    if (const CircuitError* e = method_error(reply)) {
      NORVANE_FUZZ_CHECK(!is_honest);
      NORVANE_FUZZ_CHECK(e->kind() == CircuitError::Kind::Eval ||
                         e->kind() == CircuitError::Kind::Crypto);
      return;
    }
    const auto& candidates = std::get<CandidateValues>(std::get<Response>(reply));
    NORVANE_FUZZ_CHECK(candidates.input_messages.size() == sent);
    s->transfer_done = true;
    if (is_honest) s->candidates = candidates;
  }

  void verify(bool honest) {
    SessionId id;
    ModelSession* s = pick(id);
    std::vector<Label> labels;
    bool is_honest = false;
    if (honest && s != nullptr && s->candidates) {
      auto own = s->receiver->input_labels(*s->candidates);
      NORVANE_FUZZ_CHECK(own.has_value());
      auto outputs = evaluate_circuit(circuit(), s->created_reply->garbled_tables,
                                      s->created_reply->input_labels, *own);
      NORVANE_FUZZ_CHECK(outputs.has_value());
      labels = std::move(*outputs);
      is_honest = true;
    } else {
      const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < count; ++i) {
        auto bytes = in.ConsumeBytes<std::uint8_t>(32);
        bytes.resize(32);
        Label label;
        std::memcpy(label.bytes.data(), bytes.data(), 32);
        labels.push_back(label);
      }
    }
    Reply reply = call(VerifySecret{id, std::move(labels)});
    if (s == nullptr || !s->live) return expect_refusal(reply, kInvalidSession);
    s->live = false;  // gone, whatever the labels
    if (!s->proven) return expect_refusal(reply, kInvalidProof);
    if (const CircuitError* e = method_error(reply)) {
      NORVANE_FUZZ_CHECK(!is_honest && e->kind() == CircuitError::Kind::Eval);
      return;
    }
    const auto& bits = std::get<OutputBits>(std::get<Response>(reply));
    NORVANE_FUZZ_CHECK(bits.size() == circuit().outputs.size());
    if (is_honest) {
      const std::vector<bool> verifier = secret_bits(kSecret);
      const std::vector<bool> garbler(verifier.begin(),
                                      verifier.begin() + static_cast<std::ptrdiff_t>(
                                                             circuit().garbler_inputs.size()));
      NORVANE_FUZZ_CHECK(bits == fuzz::clear_outputs(circuit(), garbler, s->choices));
    }
  }

  void raw_payload() {
    const Bytes payload =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 200));
    auto request = decode<Request>(std::span<const std::uint8_t>(payload));
    if (request) {
      // A method call that names ids of its own; only the new_session cap and
      // the reply's shape apply.
      if (std::holds_alternative<NewSession>(*request)) return new_session();
      SessionId id = std::visit(
          [](const auto& r) {
            if constexpr (requires { r.session_id; }) return r.session_id;
            else return SessionId{};
          },
          *request);
      for (const ModelSession& s : sessions) {
        if (s.id == id) return;  // a guessed id: left to the other steps
      }
      Reply reply = call(std::move(*request));
      return expect_refusal(reply, kInvalidSession);
    }
    // Undecodable: answered with the decoder's text; no purge, nothing changes.
    const std::size_t before = service.session_count();
    Reply reply = service.handle_request(std::unexpected(request.error().text));
    const auto* error = std::get_if<ReplyError>(&reply);
    NORVANE_FUZZ_CHECK(error != nullptr);
    const auto* undecodable = std::get_if<UndecodableRequest>(error);
    NORVANE_FUZZ_CHECK(undecodable != nullptr && undecodable->text == request.error().text);
    NORVANE_FUZZ_CHECK(service.session_count() == before);
  }

  void step() {
    const auto op = static_cast<Step>(in.ConsumeIntegral<std::uint8_t>() %
                                      static_cast<std::uint8_t>(Step::kCount));
    switch (op) {
      case Step::NewSession: new_session(); break;
      case Step::SolvedProof: submit_proof(true); break;
      case Step::RawProof: submit_proof(false); break;
      case Step::RawNonces: nonces(false); break;
      case Step::HonestNonces: nonces(true); break;
      case Step::RawLabels: verify(false); break;
      case Step::HonestLabels: verify(true); break;
      case Step::RawPayload: raw_payload(); return;
      case Step::Advance:
        g_now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 12000));
        return;
      case Step::Timer:
        service.on_timer();
        purge();
        break;
      case Step::kCount: break;
    }
    NORVANE_FUZZ_CHECK(service.session_count() == live_count());
    NORVANE_FUZZ_CHECK(service.proofs_shown() == first_proofs);
    NORVANE_FUZZ_CHECK((service.held_bytes() == 0) == (live_count() == 0));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_now = ServiceClock::time_point{} + std::chrono::hours(1);
  FuzzedDataProvider in(data, size);
  Run run(in);
  for (std::size_t i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i) run.step();
  return 0;
}
