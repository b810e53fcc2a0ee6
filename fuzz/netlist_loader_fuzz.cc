// Fuzzes the netlist loader: any text loads into a `Circuit` whose every
// wire and gate index is in range, or fails with an error that displays.
#include "check.h"
#include "circuit/circuit.h"
#include "circuit/netlist_loader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane;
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
  return 0;
}
