// The verifier service: answers the four calls of one connection.
//
// The prototype built at start-up only supplies copies; each accepted
// connection gets its own copy, which shares the immutable circuit and secret
// bits and starts with an empty session table. Every method first purges the
// sessions aged `SESSION_LIFETIME` or more on a monotonic clock; a connection
// holds at most `MAX_SESSIONS` sessions, proven or not.
//
// A new session costs an id and a challenge only. Its label pairs and RSA key
// pair are made at its first valid proof of work and kept, so every costly
// step comes after a proof: a session whose proof has not been shown gets no
// oblivious transfer and no decoding. A proven session serves one transfer
// and one `verify_secret` at most.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/label.h"
#include "circuit/secret_bits.h"
#include "circuit/seeded_rng.h"
#include "protocol/messages.h"
#include "protocol/ot.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace norvane {

inline constexpr std::chrono::seconds SESSION_LIFETIME{10};
inline constexpr std::size_t MAX_SESSIONS = 256;
inline constexpr std::size_t SESSION_TABLE_CAPACITY = 64;

// The service's refusals, sent as CircuitError::Io.
inline constexpr std::string_view kQuotaExceeded = "session resource quota exceeded";
inline constexpr std::string_view kInvalidSession = "invalid session";
inline constexpr std::string_view kInvalidProof = "invalid proof of work";
inline constexpr std::string_view kTransferRepeated = "oblivious transfer already performed";
// Prefix of the refusal when the operating system's random source fails.
inline constexpr std::string_view kRandomSourceFailed = "unable to read random source: ";

// Session ages are measured on a monotonic clock, so a step of the wall
// clock neither stretches nor cuts a session's life.
using ServiceClock = std::chrono::steady_clock;
using ClockFn = std::function<ServiceClock::time_point()>;

// Eight 32-bit words from the operating system's random source (getrandom).
Result<std::array<std::uint32_t, SeededRng::kSeedWords>> os_seed_words();

// A random version-4 UUID from this thread's generator, which is keyed once
// per thread from the operating system's random source.
Result<SessionId> draw_session_id();

// What a session holds once its proof has been shown: the label pairs of
// every wire and the transfer's key. The label pairs are wiped when it goes.
struct ProvenSession {
  std::vector<LabelPair> wire_labels;
  OtSender ot;
  bool transfer_done = false;  // submit_blinded_nonces has been answered

  ProvenSession(std::vector<LabelPair> labels, OtSender sender)
      : wire_labels(std::move(labels)), ot(std::move(sender)) {}
  ProvenSession(ProvenSession&&) noexcept = default;
  ProvenSession& operator=(ProvenSession&&) noexcept = default;
  ~ProvenSession();
};

// One authentication in progress: until its first valid proof, only its
// challenge and the moment it was stored.
struct Session {
  Challenge challenge;
  ServiceClock::time_point created;
  std::unique_ptr<ProvenSession> proven;  // null until the first valid proof
};

struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const noexcept;
};

// The sessions of one connection, touched by the event-loop thread only.
class SessionTable {
 public:
  SessionTable() { sessions_.reserve(SESSION_TABLE_CAPACITY); }

  // Replaces (and destroys) a session stored under the same id.
  void insert(const SessionId& id, Session session);
  // The stored session, or nullptr; valid until the table next changes.
  Session* find(const SessionId& id);
  // Gives a stored, unproven session what its proof made.
  void prove(Session& session, ProvenSession proven);
  // Takes the session out of the table, or gives nothing.
  std::optional<Session> remove(const SessionId& id);
  // Removes every session whose age at `now` is `SESSION_LIFETIME` or more;
  // a session stored after `now` has a negative age and stays.
  void purge_expired(ServiceClock::time_point now);
  std::size_t count() const { return sessions_.size(); }
  std::size_t proven_count() const { return proven_; }

 private:
  void forget(const Session& session) { proven_ -= session.proven ? 1 : 0; }

  std::unordered_map<SessionId, Session, SessionIdHash> sessions_;
  std::size_t proven_ = 0;  // stored sessions whose proof has been shown
};

class AuthService {
 public:
  // The prototype service; `clock` is the monotonic clock it reads.
  static AuthService create(Circuit circuit, SecretBits secret_bits);
  static AuthService create(Circuit circuit, SecretBits secret_bits, ClockFn clock);

  // A copy shares the circuit, the secret bits and the clock, and starts
  // with an empty session table: one copy serves one connection.
  AuthService(const AuthService& other);
  AuthService& operator=(const AuthService& other);
  AuthService(AuthService&&) noexcept = default;
  AuthService& operator=(AuthService&&) noexcept = default;

  // Exactly one reply per request. An undecodable request (the decoder's
  // text) is answered with `UndecodableRequest`, reading no time and
  // purging nothing.
  Reply handle_request(std::expected<Request, std::string> request);

  // The RPC server's periodic hook: purges expired sessions so that an idle
  // connection does not keep them.
  void on_timer();

  void purge_expired(ServiceClock::time_point now) { sessions_.purge_expired(now); }
  std::size_t session_count() const { return sessions_.count(); }

  // The memory this copy's sessions take, which the RPC server charges to
  // its budget: a small entry per session, and the labels and key of each
  // proven one. The most one request adds is a session's first valid proof.
  std::size_t held_bytes() const {
    return sessions_.count() * entry_bytes_ + sessions_.proven_count() * proven_bytes_;
  }
  std::size_t max_growth_per_request() const { return std::max(entry_bytes_, proven_bytes_); }

  // How many of this copy's sessions have had their first valid proof shown
  // (and their labels and key made). It only grows: a repeated or wrong
  // proof, new_session and undecodable requests leave it as it is.
  std::uint64_t proofs_shown() const { return proofs_shown_; }

 private:
  AuthService(std::shared_ptr<const Circuit> circuit, std::shared_ptr<const SecretBits> bits,
              ClockFn clock);

  template <class T>
  using Outcome = std::expected<T, CircuitError>;

  Outcome<SessionChallenge> new_session();
  Outcome<SessionCreated> submit_proof(const SubmitProof& request);
  std::expected<void, CircuitError> prove(Session& session);
  Outcome<CandidateValues> submit_blinded_nonces(const SubmitBlindedNonces& request);
  Outcome<OutputBits> verify_secret(const VerifySecret& request);

  std::shared_ptr<const Circuit> circuit_;
  std::shared_ptr<const SecretBits> secret_bits_;
  ClockFn clock_;
  std::size_t entry_bytes_ = 0;   // what a session takes before its proof
  std::size_t proven_bytes_ = 0;  // what its proof adds, for this circuit
  std::uint64_t proofs_shown_ = 0;
  SessionTable sessions_;
};

namespace service_detail {
template <class T, class V, std::size_t I = 0>
constexpr std::size_t alternative_index() {
  static_assert(I < std::variant_size_v<V>, "not an alternative");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    return I;
  } else {
    return alternative_index<T, V, I + 1>();
  }
}
}  // namespace service_detail

// A method's outcome as its reply: `Ok` with the method's `Response`, or
// `Err` with a `MethodError` naming the method. The method follows from the
// reply type, whose `Response` index is the method's index.
template <class T>
Reply wrap_reply(std::expected<T, CircuitError> outcome) {
  constexpr std::size_t kIndex = service_detail::alternative_index<T, Response>();
  if (!outcome) {
    return ReplyError{MethodError{static_cast<Method>(kIndex), std::move(outcome).error()}};
  }
  return Response{std::in_place_index<kIndex>, std::move(*outcome)};
}

}  // namespace norvane
