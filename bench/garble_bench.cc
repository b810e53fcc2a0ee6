// Whole-circuit garbling and evaluation: garbled rows per second and
// evaluated gates per second, for examples/equality256.v and a generated
// circuit of 8,800 gates (about the most whose reply fits in a frame). The
// reference is one 48-byte AES-256-ECB encryption under a fixed key, as `openssl speed -evp aes-256-ecb -bytes 48` times it;
// the per-row cost with a cipher looked up and a context made for every row is
// shown beside it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "circuit/garble.h"
#include "circuit/netlist_loader.h"
#include "circuit/seeded_rng.h"
#include "support/example_circuit.h"

namespace norvane {
namespace {

using test::equality256;

// 256 garbler and 256 evaluator inputs, then `gates` gates of the five
// garblable kinds, each reading two earlier wires chosen at random (little
// locality, unlike a synthesised netlist); the last wire is the output.
Circuit generated(std::size_t gates) {
  constexpr GateType kKinds[] = {GateType::AndN, GateType::Xor, GateType::XNor, GateType::NandN,
                                 GateType::Or};
  SeededRng rng({9000});
  Circuit c;
  for (std::uint64_t w = 0; w < 256; ++w) {
    c.garbler_inputs.push_back(w);
    c.evaluator_inputs.push_back(256 + w);
  }
  c.num_wires = 512;
  for (std::size_t g = 0; g < gates; ++g) {
// g++ 12 at -O3 sees a possible overlap in prepending the literal "g" to a
// temporary string; a literal never overlaps the string's own buffer.
#if defined(__GNUC__) && !defined(__clang__)  // the warning is g++'s own
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    const Gate gate{"g" + std::to_string(g), rng.below(c.num_wires), rng.below(c.num_wires),
                    c.num_wires, kKinds[rng.below(5)]};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    c.consumers[gate.input0].push_back(g);
    c.consumers[gate.input1].push_back(g);
    c.gates.push_back(gate);
    ++c.num_wires;
  }
  c.outputs.push_back(c.num_wires - 1);
  return c;
}

const Circuit& circuit_for(int which) {
  static const Circuit kEquality = equality256();
  static const Circuit kGenerated = generated(8800);
  return which == 0 ? kEquality : kGenerated;
}

void set_label(benchmark::State& state, int which) {
  state.SetLabel(which == 0 ? "equality256.v" : "generated 8800 gates");
}

void BM_GarbleCircuit(benchmark::State& state) {
  const Circuit& circuit = circuit_for(static_cast<int>(state.range(0)));
  SeededRng label_rng({1, 2, 3, 4, 5, 6, 7, 8});
  const auto pairs = generate_label_pairs(circuit.num_wires, label_rng);
  SeededRng rng({8, 7, 6, 5, 4, 3, 2, 1});
  const bool warm = state.range(1) != 0;
  Result<std::vector<GarbledTable>> kept = std::vector<GarbledTable>{};
  for (auto _ : state) {
    if (warm) {
      // The previous tables are freed only after the new ones are made.
      kept = garble_circuit(circuit, rng, pairs);
      benchmark::DoNotOptimize(kept);
    } else {
      auto tables = garble_circuit(circuit, rng, pairs);
      benchmark::DoNotOptimize(tables);
    }
  }
  const double rows = static_cast<double>(circuit.gates.size() * kRowsPerTable);
  state.counters["rows/s"] = benchmark::Counter(rows * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  set_label(state, static_cast<int>(state.range(0)));
}
// Args: circuit (0 equality256.v, 1 generated), and whether the previous
// tables live on until the next are made (1) or are freed first (0). Freeing
// a whole set of tables lets glibc return the heap top to the system, so the
// next set page-faults it back in.
BENCHMARK(BM_GarbleCircuit)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_EvaluateCircuit(benchmark::State& state) {
  const Circuit& circuit = circuit_for(static_cast<int>(state.range(0)));
  SeededRng label_rng({1, 2, 3, 4, 5, 6, 7, 8});
  const auto pairs = generate_label_pairs(circuit.num_wires, label_rng);
  SeededRng rng({8, 7, 6, 5, 4, 3, 2, 1});
  const auto tables = garble_circuit(circuit, rng, pairs).value();
  std::vector<bool> bits(256);
  for (std::size_t j = 0; j < bits.size(); ++j) bits[j] = (j * 5) % 7 < 3;
  const auto garbler = garbler_input_labels(circuit, pairs, bits).value();
  const auto offered = evaluator_input_pairs(circuit, pairs).value();
  std::vector<Label> evaluator;
  for (std::size_t j = 0; j < offered.size(); ++j) {
    evaluator.push_back(offered[j].for_bit(j < bits.size() && bits[j]));
  }
  for (auto _ : state) {
    auto out = evaluate_circuit(circuit, tables, garbler, evaluator);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["gates/s"] = benchmark::Counter(
      static_cast<double>(circuit.gates.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  set_label(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_EvaluateCircuit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One 48-byte update under a key set once: what `openssl speed -evp
// aes-256-ecb -bytes 48` counts.
void BM_FixedKeyAes48(benchmark::State& state) {
  const unsigned char key[32] = {1};
  unsigned char in[48] = {2};
  unsigned char out[64];
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx.get(), out, &len, in, sizeof in);
    benchmark::DoNotOptimize(out);
  }
  state.counters["blocks48/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FixedKeyAes48);

// A row made with an implicit cipher lookup and a fresh context every time.
void BM_RowWithFreshContext(benchmark::State& state) {
  Label a, b, out;
  a.bytes.fill(1);
  b.bytes.fill(2);
  out.bytes.fill(3);
  for (auto _ : state) {
    auto row = encrypt_row(a, b, out);
    benchmark::DoNotOptimize(row);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowWithFreshContext);

}  // namespace
}  // namespace norvane
