// Oblivious transfer of 256 evaluator inputs: the verifier's set-up and
// answer, the client's whole side, also against the costliest key it accepts,
// and the reference cost of 512 RSA-512 private-key signatures (as `openssl
// speed rsa512` measures them) to compare `candidate_values` with.
#include "protocol/ot.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace norvane {
namespace {

constexpr std::size_t kInputs = 256;

std::vector<LabelPair> bench_pairs() {
  std::vector<LabelPair> pairs(kInputs);
  for (std::size_t i = 0; i < kInputs; ++i) {
    pairs[i].label0.bytes.fill(static_cast<std::uint8_t>(i));
    pairs[i].label1.bytes.fill(static_cast<std::uint8_t>(~i));
  }
  return pairs;
}

std::vector<bool> bench_bits() {
  std::vector<bool> bits(kInputs);
  for (std::size_t i = 0; i < kInputs; ++i) bits[i] = (i * 37 + 11) % 3 == 0;
  return bits;
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    std::abort();
  }
  return std::move(*r);
}

void BM_OtSenderCreate(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(OtSender::create(bench_pairs())));
  }
}
BENCHMARK(BM_OtSenderCreate)->Unit(benchmark::kMillisecond);

void BM_OtSenderCandidateValues(benchmark::State& state) {
  OtSender sender = must(OtSender::create(bench_pairs()));
  OtReceiver receiver = must(OtReceiver::create(bench_bits(), sender.public_key()));
  BlindedNonces nonces = must(receiver.blinded_nonces());
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(sender.candidate_values(nonces)));
  }
  state.counters["private_ops"] =
      benchmark::Counter(2.0 * kInputs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OtSenderCandidateValues)->Unit(benchmark::kMillisecond);

void BM_OtReceiverWholeSide(benchmark::State& state) {
  OtSender sender = must(OtSender::create(bench_pairs()));
  PublicKey key = sender.public_key();
  OtReceiver probe = must(OtReceiver::create(bench_bits(), key));
  CandidateValues candidates = must(sender.candidate_values(must(probe.blinded_nonces())));
  for (auto _ : state) {
    // Candidates for other blinding factors only decode to other numbers;
    // the cost of `input_labels` is the same.
    OtReceiver receiver = must(OtReceiver::create(bench_bits(), key));
    benchmark::DoNotOptimize(must(receiver.blinded_nonces()));
    benchmark::DoNotOptimize(receiver.input_labels(candidates));
  }
}
BENCHMARK(BM_OtReceiverWholeSide)->Unit(benchmark::kMillisecond);

// The client's side against the costliest key it accepts: a modulus and an
// exponent of the largest admitted sizes, all bits set; an even modulus
// (argument 1) takes the slower exponentiation without Montgomery form.
void BM_OtReceiverLargestKey(benchmark::State& state) {
  ossl::Ptr<BIGNUM> n(BN_new()), e(BN_new());
  if (!n || !e || BN_set_bit(n.get(), kOtMaxModulusBits) != 1 ||
      BN_sub_word(n.get(), state.range(0) == 1 ? 2 : 1) != 1 ||
      BN_set_bit(e.get(), kOtMaxExponentBits) != 1 || BN_sub_word(e.get(), 1) != 1) {
    std::abort();
  }
  auto bytes = [](const BIGNUM* v) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    return out;
  };
  OtSender sender = must(OtSender::create(bench_pairs()));
  PublicKey key{bytes(n.get()), bytes(e.get()), sender.public_key().messages};
  for (auto _ : state) {
    OtReceiver receiver = must(OtReceiver::create(bench_bits(), key));
    benchmark::DoNotOptimize(must(receiver.blinded_nonces()));
  }
}
BENCHMARK(BM_OtReceiverLargestKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 512 PKCS#1 signatures of 36 bytes with a 512-bit key, as the library's
// speed test makes them.
void BM_Rsa512PrivateOpsReference(benchmark::State& state) {
  ossl::Ptr<EVP_PKEY_CTX> gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!gen || EVP_PKEY_keygen_init(gen.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 512) <= 0 ||
      EVP_PKEY_generate(gen.get(), &raw) <= 0) {
    std::abort();
  }
  ossl::Ptr<EVP_PKEY> key(raw);
  ossl::Ptr<EVP_PKEY_CTX> sign(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!sign || EVP_PKEY_sign_init(sign.get()) <= 0) {
    std::abort();
  }
  std::array<unsigned char, 36> message{};
  std::array<unsigned char, 64> signature{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < 2 * kInputs; ++i) {
      std::size_t len = signature.size();
      if (EVP_PKEY_sign(sign.get(), signature.data(), &len, message.data(), message.size()) <= 0) {
        std::abort();
      }
    }
    benchmark::DoNotOptimize(signature);
  }
  state.counters["private_ops"] =
      benchmark::Counter(2.0 * kInputs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Rsa512PrivateOpsReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane
