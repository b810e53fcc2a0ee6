// Netlist parsing and loading: the example netlist, and comment texts that
// would be exponential or recurse once per level if matched naively.
#include "circuit/netlist_grammar.h"
#include "circuit/netlist_loader.h"
#include "support/example_circuit.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using norvane::test::equality256_text;

std::string repeat(const std::string& s, std::int64_t n) {
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return out;
}

void BM_LoadEquality256(benchmark::State& state) {
  const std::string text = equality256_text();
  for (auto _ : state) {
    auto circuit = norvane::load_circuit(text);
    if (!circuit) state.SkipWithError(circuit.error().display().c_str());
    benchmark::DoNotOptimize(circuit);
  }
  // Every iteration reads the whole text once, so reporting iterations times its size gives a
  // throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadEquality256);

void BM_ParseEquality256(benchmark::State& state) {
  const std::string text = equality256_text();
  for (auto _ : state) {
    auto nodes = norvane::parse_netlist(text);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEquality256);

// Comments nested n deep, all closed: accepted.
void BM_ParseNestedComments(benchmark::State& state) {
  const std::string text =
      "module m(a);" + repeat("/*", state.range(0)) + repeat("*/", state.range(0)) + "endmodule";
  for (auto _ : state) {
    auto nodes = norvane::parse_netlist(text);
    benchmark::DoNotOptimize(nodes);
  }
  // Tells the library the input size, so `Complexity()` can fit the timings across sizes to a
  // growth curve.
  state.SetComplexityN(state.range(0));
}
// Runs at n = 64, 512, 4096, 32768 and 262144.
BENCHMARK(BM_ParseNestedComments)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity();

// n openers that are never closed: refused.
void BM_ParseUnclosedOpeners(benchmark::State& state) {
  const std::string text = "module m(a);" + repeat("/* ", state.range(0)) + "endmodule";
  for (auto _ : state) {
    auto nodes = norvane::parse_netlist(text);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseUnclosedOpeners)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity();

}  // namespace
