// The verifier's CPU time with examples/equality256.v, driven through
// `handle_request`.
//
// BM_NewSession: one `new_session`, which is all a peer gets before showing a
// proof of work. BM_FirstSubmitProof: a session's first valid `submit_proof`,
// which makes its labels and RSA key pair and garbles, with `later_proof_ms`
// beside it for a repeated one that only garbles.
//
// BM_VerifierAuthentication: one complete authentication (new_session, the
// proof check, key generation and garbling of submit_proof, the transfer, the
// decoding of verify_secret); the client's share runs with the timer paused.
// Beside it, its floor measured in the same run: one RSA-512 key generation,
// 512 RSA-512 private operations at the rate `openssl speed rsa512` reports,
// and one garbling of every gate. `ratio` is the verifier's time over the floor.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "circuit/garble.h"
#include "circuit/netlist_loader.h"
#include "circuit/secret_bits.h"
#include "protocol/ot.h"
#include "service/auth_service.h"
#include "support/example_circuit.h"

namespace norvane {
namespace {

const std::string kSecret = "benchmark secret of 32 bytes ...";

using test::equality256;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::abort();
  }
  return std::move(*r);
}

template <class T>
T response(Reply reply) {
  auto* ok = std::get_if<Response>(&reply);
  if (ok == nullptr || !std::holds_alternative<T>(*ok)) {
    std::abort();
  }
  return std::move(std::get<T>(*ok));
}

// Private operations per second from `openssl speed -mr rsa512`, whose last
// line is "+F2:0:512:<sign/s>:<verify/s>"; 0 when it cannot be run.
double openssl_rsa512_signs_per_second() {
  FILE* pipe = ::popen("openssl speed -mr -seconds 3 rsa512 2>/dev/null", "r");
  if (pipe == nullptr) {
    return 0;
  }
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (std::strncmp(line, "+F2:", 4) == 0) {
      unsigned bits = 0;
      int index = 0;
      if (std::sscanf(line, "+F2:%d:%u:%lf", &index, &bits, &rate) != 3) {
        rate = 0;
      }
    }
  }
  ::pclose(pipe);
  return rate;
}

struct Floor {
  double keygen = 0;         // seconds of CPU per RSA-512 key generation
  double private_ops = 0;    // seconds for 512 private operations, from openssl speed
  double garbling = 0;       // seconds of CPU per garbling of equality256.v
  double total() const { return keygen + private_ops + garbling; }
};

const Floor& floor_of_verifier() {
  static const Floor floor = [] {
    Floor f;
    constexpr int kKeygens = 50;
    double start = thread_cpu_seconds();
    for (int i = 0; i < kKeygens; ++i) {
      ossl::Ptr<EVP_PKEY_CTX> gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
      EVP_PKEY* raw = nullptr;
      if (!gen || EVP_PKEY_keygen_init(gen.get()) <= 0 ||
          EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 512) <= 0 ||
          EVP_PKEY_generate(gen.get(), &raw) <= 0) {
        std::abort();
      }
      ossl::Ptr<EVP_PKEY> key(raw);
    }
    f.keygen = (thread_cpu_seconds() - start) / kKeygens;

    const double rate = openssl_rsa512_signs_per_second();
    f.private_ops = rate > 0 ? 512.0 / rate : 0;

    constexpr int kGarblings = 50;
    SeededRng label_rng({1, 2, 3, 4, 5, 6, 7, 8});
    const auto pairs = generate_label_pairs(equality256().num_wires, label_rng);
    SeededRng rng({8, 7, 6, 5, 4, 3, 2, 1});
    start = thread_cpu_seconds();
    for (int i = 0; i < kGarblings; ++i) {
      benchmark::DoNotOptimize(must(garble_circuit(equality256(), rng, pairs)));
    }
    f.garbling = (thread_cpu_seconds() - start) / kGarblings;
    return f;
  }();
  return floor;
}

Proof proof_bytes(std::uint64_t nonce) {
  Proof proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return proof;
}

void BM_NewSession(benchmark::State& state) {
  const AuthService prototype = AuthService::create(equality256(), secret_bits(kSecret));
  AuthService service(prototype);
  for (auto _ : state) {
    if (service.session_count() == MAX_SESSIONS) {
      state.PauseTiming();
      service = prototype;  // an empty table, as a new connection gets
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(response<SessionChallenge>(service.handle_request(NewSession{})));
  }
}
BENCHMARK(BM_NewSession)->Unit(benchmark::kMicrosecond);

// The client's proof of work (about 28 ms) runs with the timer paused, so
// this takes far longer than the time it reports.
void BM_FirstSubmitProof(benchmark::State& state) {
  AuthService service(AuthService::create(equality256(), secret_bits(kSecret)));
  double later_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = response<SessionChallenge>(service.handle_request(NewSession{}));
    const Proof proof = proof_bytes(must(session.challenge.solve()));
    state.ResumeTiming();

    benchmark::DoNotOptimize(
        response<SessionCreated>(service.handle_request(SubmitProof{session.session, proof})));

    state.PauseTiming();
    const double start = thread_cpu_seconds();
    benchmark::DoNotOptimize(
        response<SessionCreated>(service.handle_request(SubmitProof{session.session, proof})));
    later_cpu += thread_cpu_seconds() - start;
    service.handle_request(VerifySecret{session.session, {}});  // ends the session
    state.ResumeTiming();
  }
  state.counters["later_proof_ms"] = later_cpu * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstSubmitProof)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_VerifierAuthentication(benchmark::State& state) {
  const Floor& floor = floor_of_verifier();
  AuthService service(AuthService::create(equality256(), secret_bits(kSecret)));
  const SecretBits client_bits = secret_bits(kSecret);
  double verifier_cpu = 0;
  double start = 0;
  auto verifier_begin = [&] {
    state.ResumeTiming();
    start = thread_cpu_seconds();
  };
  auto verifier_end = [&] {
    verifier_cpu += thread_cpu_seconds() - start;
    state.PauseTiming();
  };

  // The timer runs at the top of each iteration and is paused only for the
  // client's share.
  for (auto _ : state) {
    start = thread_cpu_seconds();
    auto session = response<SessionChallenge>(service.handle_request(NewSession{}));
    verifier_end();

    const Proof proof = proof_bytes(must(session.challenge.solve()));

    verifier_begin();
    auto created = response<SessionCreated>(service.handle_request(SubmitProof{session.session, proof}));
    verifier_end();

    OtReceiver receiver = must(OtReceiver::create(client_bits, created.pub_key));
    BlindedNonces nonces = must(receiver.blinded_nonces());

    verifier_begin();
    auto candidates = response<CandidateValues>(
        service.handle_request(SubmitBlindedNonces{session.session, std::move(nonces)}));
    verifier_end();

    auto own = must(receiver.input_labels(candidates));
    auto outputs =
        must(evaluate_circuit(equality256(), created.garbled_tables, created.input_labels, own));

    verifier_begin();
    auto bits = response<OutputBits>(
        service.handle_request(VerifySecret{session.session, std::move(outputs)}));
    verifier_cpu += thread_cpu_seconds() - start;
    if (bits.empty() || !bits.front()) {
      state.SkipWithError("authentication failed");
      break;
    }
  }

  const double per_auth = verifier_cpu / static_cast<double>(state.iterations());
  state.counters["verifier_ms"] = per_auth * 1e3;
  state.counters["floor_ms"] = floor.total() * 1e3;
  state.counters["keygen_ms"] = floor.keygen * 1e3;
  state.counters["private_ops_ms"] = floor.private_ops * 1e3;
  state.counters["garble_ms"] = floor.garbling * 1e3;
  if (floor.private_ops > 0) {
    state.counters["ratio"] = per_auth / floor.total();
  }
}
BENCHMARK(BM_VerifierAuthentication)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace norvane
