// Protocol hot paths: the proof-of-work hash rate beside the crypto library's
// own `openssl speed` rate for 40-byte BLAKE2b-512 inputs, and encoding and
// decoding a submit_proof reply for an 8,800-gate circuit, about the largest
// whose reply fits in one frame.
#include "protocol/codec.h"
#include "rpc/framing.h"
#include "protocol/pow.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace norvane {
namespace {

void BM_PowHash(benchmark::State& state) {
  auto hasher = PowHasher::create();
  if (!hasher) {
    state.SkipWithError("no BLAKE2b-512");
    return;
  }
  PowInput input{};
  PowDigest digest;
  std::uint64_t guess = 0;
  for (auto _ : state) {
    std::memcpy(input.data() + 32, &guess, 8);
    ++guess;
    if (!hasher->digest(input, digest)) {
      state.SkipWithError("digest failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowHash);

// For comparison: a lookup of the digest and a fresh context at every hash.
void BM_PowHashLookupPerHash(benchmark::State& state) {
  PowInput input{};
  PowDigest digest;
  std::uint64_t guess = 0;
  for (auto _ : state) {
    std::memcpy(input.data() + 32, &guess, 8);
    ++guess;
    EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &len, md, nullptr);
    EVP_MD_free(md);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowHashLookupPerHash);

// The reference rate: `openssl speed -evp blake2b512 -bytes 40` on this
// machine, converted from bytes per second to hashes per second.
void BM_OpensslSpeedReference(benchmark::State& state) {
  double bytes_per_second = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen("openssl speed -mr -evp blake2b512 -bytes 40 -seconds 2 2>/dev/null", "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot run openssl");
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      // "+F:<n>:blake2b512:<bytes per second>"
      if (std::strncmp(line, "+F:", 3) == 0) {
        const char* last = std::strrchr(line, ':');
        bytes_per_second = std::strtod(last + 1, nullptr);
      }
    }
    ::pclose(pipe);
  }
  if (bytes_per_second <= 0) {
    state.SkipWithError("no rate in the output of openssl speed");
    return;
  }
  state.counters["hashes/s"] = bytes_per_second / static_cast<double>(kPowInputSize);
}
BENCHMARK(BM_OpensslSpeedReference)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PowSolveDifficulty2(benchmark::State& state) {
  Challenge challenge;
  challenge.difficulty = POW_DIFFICULTY;
  for (auto _ : state) {
    ++challenge.prefix[0];
    auto g = challenge.solve();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_PowSolveDifficulty2)->Unit(benchmark::kMillisecond);

// A submit_proof reply as the verifier makes it for a circuit of `gates`
// gates: four 48-byte rows per table, 256 input labels and 256 pairs.
Reply session_created(std::size_t gates) {
  SessionCreated created;
  created.input_labels.resize(256);
  created.garbled_tables.assign(gates, GarbledTable{std::vector<Bytes>(4, Bytes(48, 0x3c))});
  created.pub_key.modulus = Bytes(64, 0xc5);
  created.pub_key.exponent = {1, 0, 1};
  created.pub_key.messages.assign(256, BytesPair{Bytes(64, 1), Bytes(64, 2)});
  return Response{std::move(created)};
}

constexpr std::size_t kGates = 8800;

// The payload alone; at 8,845 gates it would no longer fit in a frame.
void BM_EncodeSessionCreated(benchmark::State& state) {
  const Reply reply = session_created(kGates);
  if (encoded_size(reply) > MAX_PAYLOAD_SIZE) {
    state.SkipWithError("the reply does not fit in a frame");
    return;
  }
  Bytes out;
  for (auto _ : state) {
    out.clear();
    out.reserve(static_cast<std::size_t>(encoded_size(reply)));
    encode(reply, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeSessionCreated)->Unit(benchmark::kMicrosecond);

void BM_EncodedSizeSessionCreated(benchmark::State& state) {
  const Reply reply = session_created(kGates);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoded_size(reply));
  }
}
BENCHMARK(BM_EncodedSizeSessionCreated)->Unit(benchmark::kMicrosecond);

// For comparison: copying the same records, which makes the same allocations
// as decoding them.
void BM_CopySessionCreated(benchmark::State& state) {
  const Reply reply = session_created(kGates);
  for (auto _ : state) {
    Reply copy = reply;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySessionCreated)->Unit(benchmark::kMicrosecond);

void BM_DecodeSessionCreated(benchmark::State& state) {
  Bytes payload;
  encode(session_created(kGates), payload);
  for (auto _ : state) {
    auto reply = decode<Reply>(payload);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSessionCreated)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvane
