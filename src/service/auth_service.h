// The verifier service: answers the four calls of one connection.
//
// The prototype built at start-up only supplies copies; each accepted
// connection gets its own copy, which shares the immutable circuit and secret
// bits and starts with an empty session table. Every method first purges the
// sessions aged `SESSION_LIFETIME` or more on a monotonic clock; a connection
// holds at most `MAX_SESSIONS` sessions, and each session serves one
// oblivious transfer and one `verify_secret` at most.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/label.h"
#include "circuit/secret_bits.h"
#include "circuit/seeded_rng.h"
#include "protocol/messages.h"
#include "protocol/ot.h"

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

// One authentication in progress. The label pairs are wiped when it goes.
struct Session {
  Challenge challenge;
  std::vector<LabelPair> wire_labels;
  OtSender ot;
  ServiceClock::time_point created;
  bool transfer_done = false;  // submit_blinded_nonces has been answered

  Session(Challenge c, std::vector<LabelPair> labels, OtSender sender,
          ServiceClock::time_point at)
      : challenge(c), wire_labels(std::move(labels)), ot(std::move(sender)), created(at) {}
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();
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
  // Takes the session out of the table, or gives nothing.
  std::optional<Session> remove(const SessionId& id);
  // Removes every session whose age at `now` is `SESSION_LIFETIME` or more;
  // a session stored after `now` has a negative age and stays.
  void purge_expired(ServiceClock::time_point now);
  std::size_t count() const { return sessions_.size(); }

 private:
  std::unordered_map<SessionId, Session, SessionIdHash> sessions_;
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
  // its budget, and the most one request adds to it (one new session).
  std::size_t held_bytes() const { return sessions_.count() * session_bytes_; }
  std::size_t max_growth_per_request() const { return session_bytes_; }

 private:
  AuthService(std::shared_ptr<const Circuit> circuit, std::shared_ptr<const SecretBits> bits,
              ClockFn clock);

  template <class T>
  using Outcome = std::expected<T, CircuitError>;

  Outcome<SessionChallenge> new_session();
  Outcome<SessionCreated> submit_proof(const SubmitProof& request);
  Outcome<CandidateValues> submit_blinded_nonces(const SubmitBlindedNonces& request);
  Outcome<OutputBits> verify_secret(const VerifySecret& request);

  std::shared_ptr<const Circuit> circuit_;
  std::shared_ptr<const SecretBits> secret_bits_;
  ClockFn clock_;
  std::size_t session_bytes_ = 0;  // what one session of this circuit takes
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
