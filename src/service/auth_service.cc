#include "service/auth_service.h"

#include "circuit/garble.h"
#include "protocol/pow.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace norvane {

namespace {

// A method's failure as the CircuitError that travels in its reply. A
// crypto-library failure carries the library's error text.
CircuitError method_error(Fault fault) {
  if (const CircuitError* e = fault.circuit_error()) {
    return *e;
  }
  if (const CryptoError* c = fault.crypto_error()) {
    return CircuitError::crypto(c->text);
  }
  return CircuitError::io(fault.display());
}

Result<SeededRng> fresh_rng() {
  NORVANE_TRY(auto seed, os_seed_words());
  SeededRng rng(seed);
  OPENSSL_cleanse(seed.data(), sizeof seed);
  return rng;
}

// What the allocator adds to each block, rounding included.
constexpr std::size_t kAllocOverhead = 16;

// What a session takes before its proof: the table's node (its link, the id
// and the session) in one block, and up to two bucket pointers per entry as
// the table grows.
constexpr std::size_t kEntryBytes =
    sizeof(void*) + sizeof(std::pair<const SessionId, Session>) + kAllocOverhead +
    2 * sizeof(void*);

// What a proof adds, allocator overhead included: a label pair per wire, the
// transfer's own copy of the evaluator inputs' pairs, two 512-bit messages
// per evaluator input, and the key.
std::size_t proven_footprint(const Circuit& circuit) {
  constexpr std::size_t kMessageBytes = kOtModulusBits / 8 + kAllocOverhead;
  constexpr std::size_t kKey = 4096;
  const std::size_t inputs = circuit.evaluator_inputs.size();
  return sizeof(ProvenSession) + 3 * kAllocOverhead +
         (circuit.num_wires + inputs) * sizeof(LabelPair) +
         inputs * (sizeof(BytesPair) + 2 * kMessageBytes) + kKey;
}

CircuitError random_source_failed(const Fault& fault) {
  return CircuitError::io(std::string(kRandomSourceFailed) + fault.display());
}

}  // namespace

Result<std::array<std::uint32_t, SeededRng::kSeedWords>> os_seed_words() {
  std::array<std::uint32_t, SeededRng::kSeedWords> words{};
  auto* out = reinterpret_cast<std::uint8_t*>(words.data());
  std::size_t filled = 0;
  while (filled < sizeof words) {
    const ssize_t n = ::getrandom(out + filled, sizeof words - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(IoError::from_errno(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return words;
}

Result<SessionId> draw_session_id() {
  thread_local std::optional<SeededRng> generator;
  if (!generator) {
    NORVANE_TRY(auto rng, fresh_rng());
    generator.emplace(std::move(rng));
  }
  SessionId id;
  generator->fill_bytes(id.bytes);
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

ProvenSession::~ProvenSession() {
  if (!wire_labels.empty()) {
    OPENSSL_cleanse(wire_labels.data(), wire_labels.size() * sizeof(LabelPair));
  }
}

std::size_t SessionIdHash::operator()(const SessionId& id) const noexcept {
  // Ids are drawn at random by this side, so any eight of their bytes spread well.
  std::uint64_t h = 0;
  std::memcpy(&h, id.bytes.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

void SessionTable::insert(const SessionId& id, Session session) {
  proven_ += session.proven ? 1 : 0;
  auto [it, inserted] = sessions_.try_emplace(id, std::move(session));
  if (!inserted) {
    forget(it->second);
    it->second = std::move(session);
  }
}

void SessionTable::prove(Session& session, ProvenSession proven) {
  proven_ += session.proven ? 0 : 1;
  session.proven = std::make_unique<ProvenSession>(std::move(proven));
}

Session* SessionTable::find(const SessionId& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<Session> SessionTable::remove(const SessionId& id) {
  auto node = sessions_.extract(id);
  if (node.empty()) {
    return std::nullopt;
  }
  forget(node.mapped());
  return std::optional<Session>(std::move(node.mapped()));
}

void SessionTable::purge_expired(ServiceClock::time_point now) {
  std::erase_if(sessions_, [this, now](const auto& entry) {
    if (now - entry.second.created < SESSION_LIFETIME) {
      return false;
    }
    forget(entry.second);
    return true;
  });
}

AuthService AuthService::create(Circuit circuit, SecretBits secret_bits) {
  return create(std::move(circuit), std::move(secret_bits), [] { return ServiceClock::now(); });
}

AuthService AuthService::create(Circuit circuit, SecretBits secret_bits, ClockFn clock) {
  return AuthService(std::make_shared<const Circuit>(std::move(circuit)),
                     std::make_shared<const SecretBits>(std::move(secret_bits)), std::move(clock));
}

AuthService::AuthService(std::shared_ptr<const Circuit> circuit,
                         std::shared_ptr<const SecretBits> bits, ClockFn clock)
    : circuit_(std::move(circuit)),
      secret_bits_(std::move(bits)),
      clock_(std::move(clock)),
      entry_bytes_(kEntryBytes),
      proven_bytes_(proven_footprint(*circuit_)) {}

AuthService::AuthService(const AuthService& other)
    : circuit_(other.circuit_),
      secret_bits_(other.secret_bits_),
      clock_(other.clock_),
      entry_bytes_(other.entry_bytes_),
      proven_bytes_(other.proven_bytes_) {}

AuthService& AuthService::operator=(const AuthService& other) {
  if (this != &other) {
    circuit_ = other.circuit_;
    secret_bits_ = other.secret_bits_;
    clock_ = other.clock_;
    entry_bytes_ = other.entry_bytes_;
    proven_bytes_ = other.proven_bytes_;
    proofs_shown_ = 0;
    sessions_ = SessionTable();
  }
  return *this;
}

Reply AuthService::handle_request(std::expected<Request, std::string> request) {
  if (!request) {
    return ReplyError{UndecodableRequest{std::move(request).error()}};
  }
  purge_expired(clock_());
  return std::visit(
      [this](const auto& call) -> Reply {
        using Call = std::remove_cvref_t<decltype(call)>;
        if constexpr (std::is_same_v<Call, NewSession>) {
          return wrap_reply(new_session());
        } else if constexpr (std::is_same_v<Call, SubmitProof>) {
          return wrap_reply(submit_proof(call));
        } else if constexpr (std::is_same_v<Call, SubmitBlindedNonces>) {
          return wrap_reply(submit_blinded_nonces(call));
        } else {
          return wrap_reply(verify_secret(call));
        }
      },
      *request);
}

void AuthService::on_timer() { purge_expired(clock_()); }

AuthService::Outcome<SessionChallenge> AuthService::new_session() {
  // The quota comes before any drawing.
  if (sessions_.count() >= MAX_SESSIONS) {
    return std::unexpected(CircuitError::io(std::string(kQuotaExceeded)));
  }
  auto id = draw_session_id();
  if (!id) {
    return std::unexpected(random_source_failed(id.error()));
  }
  auto rng = fresh_rng();
  if (!rng) {
    return std::unexpected(random_source_failed(rng.error()));
  }
  Challenge challenge;
  rng->fill_bytes(challenge.prefix);
  challenge.difficulty = POW_DIFFICULTY;
  sessions_.insert(*id, Session{challenge, clock_(), nullptr});
  return SessionChallenge{*id, challenge};
}

// A session's first valid proof buys its label pairs, from a generator of
// their own, and the transfer's key pair. On failure the session stays as it
// was, so a later good proof tries again.
std::expected<void, CircuitError> AuthService::prove(Session& session) {
  auto rng = fresh_rng();
  if (!rng) {
    return std::unexpected(random_source_failed(rng.error()));
  }
  std::vector<LabelPair> labels = generate_label_pairs(circuit_->num_wires, *rng);
  auto evaluator_pairs = evaluator_input_pairs(*circuit_, labels);
  if (!evaluator_pairs) {
    return std::unexpected(method_error(std::move(evaluator_pairs).error()));
  }
  auto ot = OtSender::create(std::move(*evaluator_pairs));
  if (!ot) {
    return std::unexpected(method_error(std::move(ot).error()));
  }
  sessions_.prove(session, ProvenSession(std::move(labels), std::move(*ot)));
  ++proofs_shown_;
  return {};
}

AuthService::Outcome<SessionCreated> AuthService::submit_proof(const SubmitProof& request) {
  Session* session = sessions_.find(request.session_id);
  if (session == nullptr) {
    return std::unexpected(CircuitError::io(std::string(kInvalidSession)));
  }
  // The proof of work comes before any key generation or garbling.
  if (!session->challenge.check(request.proof)) {
    return std::unexpected(CircuitError::io(std::string(kInvalidProof)));
  }
  if (!session->proven) {
    if (auto made = prove(*session); !made) {
      return std::unexpected(std::move(made).error());
    }
  }
  const ProvenSession& proven = *session->proven;
  auto rng = fresh_rng();
  if (!rng) {
    return std::unexpected(random_source_failed(rng.error()));
  }
  auto input_labels = garbler_input_labels(*circuit_, proven.wire_labels, *secret_bits_);
  if (!input_labels) {
    return std::unexpected(method_error(std::move(input_labels).error()));
  }
  auto tables = garble_circuit(*circuit_, *rng, proven.wire_labels);
  if (!tables) {
    return std::unexpected(method_error(std::move(tables).error()));
  }
  return SessionCreated{std::move(*input_labels), std::move(*tables), proven.ot.public_key()};
}

AuthService::Outcome<CandidateValues> AuthService::submit_blinded_nonces(
    const SubmitBlindedNonces& request) {
  Session* session = sessions_.find(request.session_id);
  if (session == nullptr) {
    return std::unexpected(CircuitError::io(std::string(kInvalidSession)));
  }
  // The transfer's private operations are paid for by a proof first.
  if (!session->proven) {
    return std::unexpected(CircuitError::io(std::string(kInvalidProof)));
  }
  ProvenSession& proven = *session->proven;
  // A second transfer could hand the client both labels of its inputs, from
  // which the garbled tables give away the verifier's secret bits.
  if (proven.transfer_done) {
    return std::unexpected(CircuitError::io(std::string(kTransferRepeated)));
  }
  auto candidates = proven.ot.candidate_values(request.nonces);
  if (!candidates) {
    return std::unexpected(method_error(std::move(candidates).error()));
  }
  proven.transfer_done = true;
  return std::move(*candidates);
}

AuthService::Outcome<OutputBits> AuthService::verify_secret(const VerifySecret& request) {
  // Removed before decoding: a session serves one verify_secret at most.
  std::optional<Session> session = sessions_.remove(request.session_id);
  if (!session) {
    return std::unexpected(CircuitError::io(std::string(kInvalidSession)));
  }
  // Without a proof there are no labels to decode against.
  if (!session->proven) {
    return std::unexpected(CircuitError::io(std::string(kInvalidProof)));
  }
  auto bits = decode_outputs(*circuit_, session->proven->wire_labels, request.output_labels);
  if (!bits) {
    return std::unexpected(method_error(std::move(bits).error()));
  }
  return std::move(*bits);
}

}  // namespace norvane
