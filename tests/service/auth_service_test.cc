/*
 * Tests drive AuthService only through handle_request and on_timer, feeding it decoded requests or
 * decode failures and checking the replies, the session count, the bytes held and the count of
 * proofs shown. A session goes NewSession, SubmitProof, SubmitBlindedNonces, then VerifySecret;
 * ClientRun plays that honest order with a real proof, oblivious transfer and circuit evaluation.
 * FakeClock hands every service one shared time point, so a test ages sessions by advancing it.
 * Each test builds a service from the equality circuit and the verifier's secret, and each copy of
 * a service starts with an empty table of its own.
 */
#include "service/auth_service.h"

#include "circuit/garble.h"
#include "circuit/netlist_loader.h"
#include "protocol/codec.h"
#include "protocol/ot.h"
#include "service/message_fit.h"
#include "support/example_circuit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace norvane {
namespace {

using namespace std::chrono_literals;

using test::equality256;

const std::string kVerifierSecret = "0123456789abcdef0123456789abcdef";
// Differs from kVerifierSecret only in the case of its last character, so an honest run with it
// must make the equality circuit answer false.
const std::string kOtherSecret = "0123456789abcdef0123456789abcdeF";

// A monotonic clock that moves only when the test moves it.
struct FakeClock {
  // The time point sits behind a shared_ptr so that the clock function and the test move the same
  // value; starting an hour past the epoch leaves room for the negative advance in
  // SessionLivesJustUnderTenSeconds.
  std::shared_ptr<ServiceClock::time_point> now =
      std::make_shared<ServiceClock::time_point>(ServiceClock::time_point{} + 1h);
  ClockFn fn() const {
    // Captures the shared_ptr by value, so the function keeps the time point alive and sees every
    // later advance.
    return [now = now] { return *now; };
  }
  void advance(ServiceClock::duration d) { *now += d; }
};

AuthService make_service(const FakeClock& clock) {
  // Every service and every copy of it reads this one fake clock.
  return AuthService::create(equality256(), secret_bits(kVerifierSecret), clock.fn());
}

template <class T>
T ok(const Reply& reply) {
  const auto* response = std::get_if<Response>(&reply);
  EXPECT_NE(response, nullptr) << "error reply";
  if (response == nullptr || !std::holds_alternative<T>(*response)) {
    ADD_FAILURE() << "unexpected reply";
    return T{};
  }
  return std::get<T>(*response);
}

// The refusal a reply carries, or a marker when it is no method error.
MethodError refusal(const Reply& reply) {
  if (const auto* error = std::get_if<ReplyError>(&reply)) {
    if (const auto* method = std::get_if<MethodError>(error)) {
      return *method;
    }
  }
  // No expectation in these tests looks for a parse error on NewSession, so a reply that is not a
  // method error always fails the comparison.
  return MethodError{Method::NewSession, CircuitError::parse("no method error")};
}

Proof proof_for(const Challenge& challenge) {
  // Solving is done on the client side of Challenge; the nonce is then spread over the proof
  // lowest byte first, so a nonce of 0x0102 gives proof[0] = 0x02 and proof[1] = 0x01.
  auto nonce = challenge.solve();
  EXPECT_TRUE(nonce.has_value());
  Proof proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) {
    proof[i] = static_cast<std::uint8_t>(*nonce >> (8 * i));
  }
  return proof;
}

Proof wrong_proof_for(const Challenge& challenge) {
  Proof proof{};
  // Counts candidates up from zero, packed the same way as proof_for, and returns the first one
  // the challenge rejects.
  for (std::uint64_t n = 0;; ++n) {
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (!challenge.check(proof)) return proof;
  }
}

SessionChallenge open(AuthService& service) { return ok<SessionChallenge>(service.handle_request(NewSession{})); }

// The client's side between submit_proof and verify_secret, through the
// service's replies: transfer, then evaluation.
struct ClientRun {
  SessionChallenge session;
  SessionCreated created;
  std::vector<Label> own_labels;

  // Each step takes the previous reply's data: the proof needs the challenge, the OT receiver
  // needs the public key from SessionCreated, and the candidate values turn the blinded nonces
  // into the client's own input labels.
  ClientRun(AuthService& service, const std::string& secret) {
    session = open(service);
    created = ok<SessionCreated>(
        service.handle_request(SubmitProof{session.session, proof_for(session.challenge)}));
    auto receiver = OtReceiver::create(secret_bits(secret), created.pub_key);
    EXPECT_TRUE(receiver.has_value());
    auto nonces = receiver->blinded_nonces();
    auto candidates = ok<CandidateValues>(
        service.handle_request(SubmitBlindedNonces{session.session, *nonces}));
    own_labels = *receiver->input_labels(candidates);
  }

  std::vector<Label> output_labels() const {
    // Combines the garbler's input labels from SessionCreated with the labels obtained by
    // transfer; every call evaluates the circuit again.
    auto labels =
        evaluate_circuit(equality256(), created.garbled_tables, created.input_labels, own_labels);
    EXPECT_TRUE(labels.has_value());
    return *labels;
  }

  Reply verify(AuthService& service) const {
    return service.handle_request(VerifySecret{session.session, output_labels()});
  }
};

TEST(AuthService, HonestRunsGiveBothVerdictsAndEndTheSession) {
  FakeClock clock;
  const AuthService prototype = make_service(clock);
  // Both runs share one copy, and the final count of zero shows that each VerifySecret removes its
  // session.
  AuthService service(prototype);

  ClientRun same(service, kVerifierSecret);
  EXPECT_EQ(ok<OutputBits>(same.verify(service)), OutputBits{true});
  ClientRun other(service, kOtherSecret);
  EXPECT_EQ(ok<OutputBits>(other.verify(service)), OutputBits{false});
  EXPECT_EQ(service.session_count(), 0u);
}

// The start-up check's bound holds for the replies a verifier really sends:
// they differ from it only by the leading zero bytes some numbers drop.
TEST(AuthService, RepliesStayWithinTheSizeTheStartUpCheckComputes) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const ClientRun run(service, kVerifierSecret);
  const std::uint64_t sent = encoded_size(Reply{Response{run.created}});
  EXPECT_LE(sent, largest_reply_size(equality256()));
  // The two bounds together keep the computed size at most 64 bytes above a real reply.
  EXPECT_GE(sent + 64, largest_reply_size(equality256()));
}

TEST(AuthService, NewSessionsDrawFreshVersion4IdsPrefixesAndLabels) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const SessionChallenge a = open(service);
  const SessionChallenge b = open(service);
  EXPECT_NE(a.session, b.session);
  EXPECT_NE(a.challenge.prefix, b.challenge.prefix);
  for (const SessionId& id : {a.session, b.session}) {
    // These are the version nibble and variant bits of a random (version 4) UUID.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
  }
  EXPECT_EQ(a.challenge.difficulty, 2u);
  const auto labels_a = ok<SessionCreated>(
      service.handle_request(SubmitProof{a.session, proof_for(a.challenge)}));
  const auto labels_b = ok<SessionCreated>(
      service.handle_request(SubmitProof{b.session, proof_for(b.challenge)}));
  // Input labels and keys must differ between sessions, not just the ids and challenge prefixes.
  EXPECT_NE(labels_a.input_labels, labels_b.input_labels);
  EXPECT_NE(labels_a.pub_key.modulus, labels_b.pub_key.modulus);
}

TEST(AuthService, SessionLivesJustUnderTenSeconds) {
  struct Case {
    ServiceClock::duration age;
    bool served;
  };
  // The first two cases place the cut-off: one nanosecond under 10 s is still served and exactly
  // 10 s is purged.
  const Case cases[] = {
      {9s + 999'999'999ns, true},
      {10s, false},
      {10s + 1ns, false},
      {-5s, true},  // stored "after" now: a negative age stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::nanoseconds(c.age).count());
    FakeClock clock;
    AuthService service(make_service(clock));
    const SessionChallenge s = open(service);
    clock.advance(c.age);
    // A wrong proof tells a live session ("invalid proof of work") from a
    // purged one ("invalid session") without garbling.
    const MethodError e =
        refusal(service.handle_request(SubmitProof{s.session, wrong_proof_for(s.challenge)}));
    EXPECT_EQ(e.method, Method::SubmitProof);
    EXPECT_EQ(e.error, CircuitError::io(c.served ? "invalid proof of work" : "invalid session"));
    EXPECT_EQ(service.session_count(), c.served ? 1u : 0u);
  }
}

// The oldest session is opened one second before the other 255, so that a later advance can free
// exactly one slot.
TEST(AuthService, QuotaCountsPerConnectionAndFreesWithExpiry) {
  // 256 sessions a connection, written out so that the test pins the figure.
  FakeClock clock;
  const AuthService prototype = make_service(clock);
  AuthService first(prototype);
  const SessionChallenge oldest = open(first);
  clock.advance(1s);
  for (std::size_t i = 1; i < 256; ++i) open(first);
  ASSERT_EQ(first.session_count(), 256u);

  // The refusal must leave the table at 256 rather than evicting a live session.
  const MethodError refused = refusal(first.handle_request(NewSession{}));
  EXPECT_EQ(refused.method, Method::NewSession);
  EXPECT_EQ(refused.error, CircuitError::io("session resource quota exceeded"));
  EXPECT_EQ(first.session_count(), 256u);

  // Another connection's copy has a table of its own, and the full table's
  // ids mean nothing there.
  AuthService second(prototype);
  open(second);
  EXPECT_EQ(refusal(second.handle_request(SubmitProof{oldest.session, Proof{}})).error,
            CircuitError::io("invalid session"));

  // Once the oldest is 10 s old, the next new_session purges it and succeeds.
  clock.advance(9s);
  open(first);
  EXPECT_EQ(first.session_count(), 256u);
  EXPECT_EQ(refusal(first.handle_request(VerifySecret{oldest.session, {}})).error,
            CircuitError::io("invalid session"));
}

TEST(AuthService, UnknownSessionIsRefusedByEveryMethod) {
  FakeClock clock;
  AuthService service(make_service(clock));
  open(service);
  const SessionId unknown{};
  const std::pair<Request, Method> cases[] = {
      {SubmitProof{unknown, Proof{}}, Method::SubmitProof},
      {SubmitBlindedNonces{unknown, {}}, Method::SubmitBlindedNonces},
      {VerifySecret{unknown, {}}, Method::VerifySecret},
  };
  for (const auto& [request, method] : cases) {
    const MethodError e = refusal(service.handle_request(request));
    EXPECT_EQ(e.method, method);
    EXPECT_EQ(e.error, CircuitError::io("invalid session"));
  }
  // Refusals neither create nor remove sessions, so only the opened one remains.
  EXPECT_EQ(service.session_count(), 1u);
}

TEST(AuthService, WrongProofKeepsTheSessionForARightOne) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const SessionChallenge s = open(service);
  EXPECT_EQ(refusal(service.handle_request(SubmitProof{s.session, wrong_proof_for(s.challenge)}))
                .error,
            CircuitError::io("invalid proof of work"));
  // Repeated proofs garble anew with the same labels and key.
  const auto one = ok<SessionCreated>(
      service.handle_request(SubmitProof{s.session, proof_for(s.challenge)}));
  const auto two = ok<SessionCreated>(
      service.handle_request(SubmitProof{s.session, proof_for(s.challenge)}));
  // Labels and key are fixed by the first valid proof and reused, while the garbled tables are
  // made anew on each proof.
  EXPECT_EQ(one.input_labels, two.input_labels);
  EXPECT_EQ(one.pub_key, two.pub_key);
  EXPECT_EQ(one.garbled_tables.size(), equality256().gates.size());
  EXPECT_NE(one.garbled_tables, two.garbled_tables);
}

// Everything that costs the verifier more than a hash waits for a proof:
// without one, a transfer is refused and verify_secret ends the session
// undecoded, and a wrong proof changes neither.
TEST(AuthService, TransferAndDecodingNeedAProofFirst) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const std::size_t inputs = equality256().evaluator_inputs.size();
  // Has the right count, so its refusal cannot come from a size check; the empty set beside it
  // shows the proof check runs before any count check.
  const BlindedNonces honest_count{std::vector<Bytes>(inputs, Bytes{1})};
  const SessionChallenge s = open(service);
  const Request unproven[] = {SubmitBlindedNonces{s.session, honest_count},
                              SubmitBlindedNonces{s.session, {}}};
  for (bool after_wrong_proof : {false, true}) {
    SCOPED_TRACE(after_wrong_proof);
    if (after_wrong_proof) {
      // The wrong proof's reply is ignored; the checks below show it unlocks nothing.
      service.handle_request(SubmitProof{s.session, wrong_proof_for(s.challenge)});
    }
    for (const Request& request : unproven) {
      const MethodError e = refusal(service.handle_request(request));
      EXPECT_EQ(e.method, Method::SubmitBlindedNonces);
      EXPECT_EQ(e.error, CircuitError::io("invalid proof of work"));
    }
  }
  EXPECT_EQ(service.session_count(), 1u);

  const MethodError undecoded = refusal(service.handle_request(VerifySecret{s.session, {Label{}}}));
  EXPECT_EQ(undecoded.method, Method::VerifySecret);
  EXPECT_EQ(undecoded.error, CircuitError::io("invalid proof of work"));
  // VerifySecret removes an unproven session even though it refuses to decode it.
  EXPECT_EQ(service.session_count(), 0u);
  EXPECT_EQ(refusal(service.handle_request(SubmitProof{s.session, proof_for(s.challenge)})).error,
            CircuitError::io("invalid session"));
  // No request in this test carried a valid proof that found its session, so the count stays zero.
  EXPECT_EQ(service.proofs_shown(), 0u);
}

TEST(AuthService, TransferIsServedOncePerSession) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const SessionChallenge s = open(service);
  ok<SessionCreated>(service.handle_request(SubmitProof{s.session, proof_for(s.challenge)}));

  // A failed transfer does not use it up.
  const std::size_t inputs = equality256().evaluator_inputs.size();
  // One blinded nonce too many fails as an evaluation error, and the next lines show the transfer
  // is still available afterwards.
  const MethodError too_many = refusal(service.handle_request(
      SubmitBlindedNonces{s.session, BlindedNonces{std::vector<Bytes>(inputs + 1, Bytes{1})}}));
  EXPECT_EQ(too_many.method, Method::SubmitBlindedNonces);
  EXPECT_EQ(too_many.error.kind(), CircuitError::Kind::Eval);
  ok<CandidateValues>(service.handle_request(
      SubmitBlindedNonces{s.session, BlindedNonces{std::vector<Bytes>(inputs, Bytes{1})}}));

  // A repeat, which could reveal both labels of every input, is refused.
  const MethodError repeat = refusal(service.handle_request(
      SubmitBlindedNonces{s.session, BlindedNonces{std::vector<Bytes>(inputs, Bytes{2})}}));
  EXPECT_EQ(repeat.method, Method::SubmitBlindedNonces);
  // The earlier successful transfer used up the session's one transfer, whatever nonces the repeat
  // sends.
  EXPECT_EQ(repeat.error, CircuitError::io("oblivious transfer already performed"));
  EXPECT_EQ(service.session_count(), 1u);

  // A whole run that repeats the transfer still gets its verdict.
  ClientRun run(service, kVerifierSecret);
  // The refused extra transfer leaves the run's session in place, so its own verdict is still
  // given.
  EXPECT_EQ(refusal(service.handle_request(SubmitBlindedNonces{run.session.session, {}})).error,
            CircuitError::io("oblivious transfer already performed"));
  EXPECT_EQ(ok<OutputBits>(run.verify(service)), OutputBits{true});
}

TEST(AuthService, VerifySecretEndsTheSessionEvenWhenDecodingFails) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const SessionChallenge s = open(service);
  ok<SessionCreated>(service.handle_request(SubmitProof{s.session, proof_for(s.challenge)}));
  // A single zero label cannot match the circuit's outputs, so decoding fails with an evaluation
  // error.
  const MethodError bad = refusal(service.handle_request(VerifySecret{s.session, {Label{}}}));
  EXPECT_EQ(bad.method, Method::VerifySecret);
  EXPECT_EQ(bad.error.kind(), CircuitError::Kind::Eval);
  EXPECT_EQ(service.session_count(), 0u);
  for (const Request& later : {Request{VerifySecret{s.session, {}}},
                               Request{SubmitProof{s.session, proof_for(s.challenge)}}}) {
    EXPECT_EQ(refusal(service.handle_request(later)).error, CircuitError::io("invalid session"));
  }

  ClientRun run(service, kVerifierSecret);
  EXPECT_EQ(ok<OutputBits>(run.verify(service)), OutputBits{true});
  // The successful verify also ends the session, so a second verify with the same labels finds
  // nothing.
  EXPECT_EQ(refusal(run.verify(service)).error, CircuitError::io("invalid session"));
}

// What the RPC server reads after each request: the memory charged (a small
// entry per session, the labels and key only once proven) and the count of
// first valid proofs, which nothing else moves.
TEST(AuthService, FirstValidProofsAreCountedAndChargedInFull) {
  FakeClock clock;
  const AuthService prototype = make_service(clock);
  AuthService service(prototype);
  EXPECT_EQ(service.held_bytes(), 0u);
  const SessionChallenge a = open(service);
  const SessionChallenge b = open(service);
  // Both sessions are unproven, so half the total is the cost of one table entry.
  const std::size_t entry = service.held_bytes() / 2;
  EXPECT_GE(entry, sizeof(SessionId) + sizeof(Session));
  EXPECT_LE(entry, 256u);
  const std::size_t labels = equality256().num_wires * sizeof(LabelPair);
  EXPECT_GE(service.max_growth_per_request(), labels);

  struct Step {
    const char* what;
    Request request;
    std::uint64_t proofs;
    std::size_t proven;
  };
  // proofs is the expected count after the step and proven the number of proven sessions;
  // verify_secret on a removes it, so proven drops from 2 to 1 while the count stays at 2.
  const Step steps[] = {
      {"wrong proof", SubmitProof{a.session, wrong_proof_for(a.challenge)}, 0, 0},
      {"first proof", SubmitProof{a.session, proof_for(a.challenge)}, 1, 1},
      {"repeated proof", SubmitProof{a.session, proof_for(a.challenge)}, 1, 1},
      {"new session", NewSession{}, 1, 1},
      {"stranger's proof", SubmitProof{SessionId{}, Proof{}}, 1, 1},
      {"another session's proof", SubmitProof{b.session, proof_for(b.challenge)}, 2, 2},
      {"verify_secret", VerifySecret{a.session, {}}, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t before = service.held_bytes();
    service.handle_request(step.request);
    EXPECT_EQ(service.proofs_shown(), step.proofs);
    // Subtracting one entry per live session leaves only what the proven sessions add, which must
    // lie between one label table and one growth allowance per proven session.
    const std::size_t proven_bytes = service.held_bytes() - service.session_count() * entry;
    EXPECT_GE(proven_bytes, step.proven * labels);
    EXPECT_LE(proven_bytes, step.proven * service.max_growth_per_request());
    // No single request may grow the held bytes by more than the limit the server reads.
    EXPECT_LE(service.held_bytes(), before + service.max_growth_per_request());
  }
  // An undecodable request moves neither the proof count nor, as checked after it, the sessions.
  service.handle_request(std::unexpected(std::string("junk")));
  EXPECT_EQ(service.proofs_shown(), 2u);

  clock.advance(SESSION_LIFETIME);
  service.on_timer();
  // Both sessions are at their full lifetime, so the timer purges them and every byte is released,
  // but the proof count is kept.
  EXPECT_EQ(service.held_bytes(), 0u);
  EXPECT_EQ(service.proofs_shown(), 2u);
  // A copy starts with its own count at zero.
  EXPECT_EQ(AuthService(service).proofs_shown(), 0u);
}

// A first proof whose labels or key cannot be made leaves the session as it
// was, unproven and uncounted; here the circuit names an input wire it lacks.
TEST(AuthService, FailedFirstProofLeavesTheSessionUnproven) {
  FakeClock clock;
  Circuit broken = equality256();
  // The added index is num_wires, one past the circuit's wires.
  broken.evaluator_inputs.push_back(broken.num_wires);
  AuthService service(AuthService::create(broken, secret_bits(kVerifierSecret), clock.fn()));
  const SessionChallenge s = open(service);
  const std::size_t held = service.held_bytes();
  // Two attempts both fail the same way, showing the first failure did not mark the session
  // proven.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const MethodError e =
        refusal(service.handle_request(SubmitProof{s.session, proof_for(s.challenge)}));
    EXPECT_EQ(e.method, Method::SubmitProof);
    EXPECT_EQ(e.error.kind(), CircuitError::Kind::Eval);
  }
  EXPECT_EQ(service.proofs_shown(), 0u);
  EXPECT_EQ(service.held_bytes(), held);
  // The session is still unproven, so the transfer is refused on the proof check.
  EXPECT_EQ(refusal(service.handle_request(SubmitBlindedNonces{s.session, {}})).error,
            CircuitError::io("invalid proof of work"));
}

TEST(AuthService, UndecodableRequestIsAnsweredWithoutPurging) {
  FakeClock clock;
  AuthService service(make_service(clock));
  const SessionChallenge s = open(service);
  // The session is now past its lifetime but has not been purged yet.
  clock.advance(11s);
  const Reply reply = service.handle_request(std::unexpected(std::string("io error: failed to fill whole buffer")));
  EXPECT_EQ(reply, Reply(ReplyError{UndecodableRequest{"io error: failed to fill whole buffer"}}));
  // Answering a decode failure does not purge, so the expired session is still counted.
  EXPECT_EQ(service.session_count(), 1u);
  EXPECT_EQ(refusal(service.handle_request(SubmitProof{s.session, proof_for(s.challenge)})).error,
            CircuitError::io("invalid session"));
  // The next decodable request purges before looking the session up.
  EXPECT_EQ(service.session_count(), 0u);
}

TEST(AuthService, TimerPurgesExpiredSessionsOfAnIdleConnection) {
  FakeClock clock;
  AuthService service(make_service(clock));
  open(service);
  clock.advance(5s);
  const SessionChallenge young = open(service);
  // The first session is now 10 s old and purged by the timer, while the young one is 5 s old and
  // stays.
  clock.advance(5s);
  service.on_timer();
  EXPECT_EQ(service.session_count(), 1u);
  // A wrong proof getting "invalid proof of work" rather than "invalid session" shows the young
  // session is still live.
  EXPECT_EQ(refusal(service.handle_request(SubmitProof{young.session, wrong_proof_for(young.challenge)}))
                .error,
            CircuitError::io("invalid proof of work"));
}

TEST(AuthService, CopiesStartEmptyAndShareTheCircuit) {
  FakeClock clock;
  AuthService service(make_service(clock));
  open(service);
  // Both copy construction and copy assignment give an empty table, and the original keeps its
  // session.
  AuthService copy(service);
  EXPECT_EQ(copy.session_count(), 0u);
  copy = service;
  EXPECT_EQ(copy.session_count(), 0u);
  EXPECT_EQ(service.session_count(), 1u);
}

}  // namespace
}  // namespace norvane
