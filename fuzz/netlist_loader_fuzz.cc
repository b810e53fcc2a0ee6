// Fuzzes the netlist loader: any text loads into a `Circuit` whose every
// wire and gate index is in range, or fails with an error that displays.
// A small loaded circuit is then garbled, evaluated and decoded on inputs
// drawn from the text's hash; where every wire has at most one driver and
// the circuit has no cycle, the decoded bits must be the clear outputs.
#include "check.h"
#include "circuit/circuit.h"
#include "circuit/garble.h"
#include "circuit/label.h"
#include "circuit/netlist_loader.h"
#include "circuit/seeded_rng.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using namespace norvane;

constexpr std::uint64_t kMaxGarbledWires = 4096;
constexpr std::size_t kMaxGarbledGates = 512;

// True when no wire is driven twice, no input is driven, and following
// consumers from any gate never comes back to it.
bool simple_dag(const Circuit& c) {
  std::vector<int> drivers(c.num_wires, 0);
  for (auto w : c.garbler_inputs) ++drivers[w];
  for (auto w : c.evaluator_inputs) ++drivers[w];
  for (const Gate& g : c.gates) ++drivers[g.output];
  for (int d : drivers) {
    if (d > 1) return false;
  }
  // Kahn's algorithm over gates: gate a precedes gate b when b reads a's output.
  std::vector<std::size_t> pending(c.gates.size(), 0);
  std::vector<std::optional<std::size_t>> driver(c.num_wires);
  for (std::size_t i = 0; i < c.gates.size(); ++i) driver[c.gates[i].output] = i;
  for (std::size_t i = 0; i < c.gates.size(); ++i) {
    pending[i] = (driver[c.gates[i].input0] ? 1 : 0) + (driver[c.gates[i].input1] ? 1 : 0);
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < c.gates.size(); ++i) {
    if (pending[i] == 0) ready.push_back(i);
  }
  std::size_t done = 0;
  while (!ready.empty()) {
    const std::size_t g = ready.back();
    ready.pop_back();
    ++done;
    for (std::size_t j = 0; j < c.gates.size(); ++j) {
      const Gate& h = c.gates[j];
      const std::size_t reads = (h.input0 == c.gates[g].output ? 1 : 0) +
                                (h.input1 == c.gates[g].output ? 1 : 0);
      if (reads > 0 && pending[j] >= reads) {
        pending[j] -= reads;
        if (pending[j] == 0) ready.push_back(j);
      }
    }
  }
  return done == c.gates.size();
}

void garble_and_evaluate(const Circuit& c, std::string_view text) {
  const auto seed = static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
  SeededRng rng{seed, 1};
  const std::vector<LabelPair> pairs = generate_label_pairs(c.num_wires, rng);
  std::vector<bool> garbler, evaluator;
  for (std::size_t i = 0; i < c.garbler_inputs.size(); ++i) garbler.push_back((seed >> (i % 32)) & 1u);
  for (std::size_t i = 0; i < c.evaluator_inputs.size(); ++i) {
    evaluator.push_back((seed >> ((i + 7) % 32)) & 1u);
  }
  auto garbler_labels = garbler_input_labels(c, pairs, garbler);
  auto tables = garble_circuit(c, rng, pairs);
  NORVANE_FUZZ_CHECK(garbler_labels.has_value() && tables.has_value());
  NORVANE_FUZZ_CHECK(tables->size() == c.gates.size());
  std::vector<Label> evaluator_labels;
  for (std::size_t i = 0; i < c.evaluator_inputs.size(); ++i) {
    evaluator_labels.push_back(pairs[c.evaluator_inputs[i]].for_bit(evaluator[i]));
  }
  auto outputs = evaluate_circuit(c, *tables, *garbler_labels, evaluator_labels);
  if (!outputs) return;
  NORVANE_FUZZ_CHECK(outputs->size() == c.outputs.size());
  auto bits = decode_outputs(c, pairs, *outputs);
  if (!simple_dag(c)) return;
  const auto expected = fuzz::clear_outputs(c, garbler, evaluator);
  if (!expected) return;
  NORVANE_FUZZ_CHECK(bits.has_value() && *bits == *expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto circuit = load_circuit(text);
  if (!circuit) {
    NORVANE_FUZZ_CHECK(!circuit.error().display().empty());
    return 0;
  }
  const Circuit& c = *circuit;
  auto wire_ok = [&](std::uint64_t w) { return w < c.num_wires; };
  for (auto w : c.garbler_inputs) NORVANE_FUZZ_CHECK(wire_ok(w));
  for (auto w : c.evaluator_inputs) NORVANE_FUZZ_CHECK(wire_ok(w));
  for (auto w : c.outputs) NORVANE_FUZZ_CHECK(wire_ok(w));
  for (const Gate& g : c.gates) {
    NORVANE_FUZZ_CHECK(wire_ok(g.input0) && wire_ok(g.input1) && wire_ok(g.output));
  }
  for (const auto& [wire, readers] : c.consumers) {
    NORVANE_FUZZ_CHECK(wire_ok(wire));
    for (auto gate : readers) {
      NORVANE_FUZZ_CHECK(gate < c.gates.size());
      const Gate& g = c.gates[gate];
      NORVANE_FUZZ_CHECK(g.input0 == wire || g.input1 == wire);
    }
  }
  if (c.num_wires <= kMaxGarbledWires && c.gates.size() <= kMaxGarbledGates) {
    garble_and_evaluate(c, text);
  }
  return 0;
}
