/*
 * Checks the equality256 example circuit against its meaning by evaluating it in plain bits, with
 * no garbling. A fixture evaluates the shared circuit for one garbler and one evaluator bitset and
 * reduces the single output to a bool. The tests check the circuit's shape and that the output is
 * 1 exactly when the two 256-bit inputs are equal.
 */
#include "circuit/netlist_loader.h"

#include "support/example_circuit.h"

#include <gtest/gtest.h>

#include <bitset>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace norvane {
namespace {

using Bits = std::bitset<256>;


// Evaluates the circuit in plain bits by the gate kinds' truth tables. Gates
// are taken as soon as both inputs are known, so netlist order is not assumed.
std::optional<std::vector<bool>> evaluate_plain(const Circuit& c, const Bits& g, const Bits& e) {
  // -1 marks a wire whose value is not known yet. at() turns an out-of-range wire index into a
  // thrown exception, which fails the test instead of writing past the vector.
  std::vector<int> wire(c.num_wires, -1);
  for (std::size_t j = 0; j < c.garbler_inputs.size(); ++j) wire.at(c.garbler_inputs[j]) = g[j];
  for (std::size_t j = 0; j < c.evaluator_inputs.size(); ++j) wire.at(c.evaluator_inputs[j]) = e[j];
  std::vector<bool> done(c.gates.size(), false);
  // Repeats full passes until one evaluates nothing. Each gate runs at most once, and gates in a
  // cycle or reading a wire nothing sets never run, which ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < c.gates.size(); ++i) {
      const Gate& gate = c.gates[i];
      if (done[i] || wire.at(gate.input0) < 0 || wire.at(gate.input1) < 0) continue;
      wire.at(gate.output) = truth_table_bit(gate.gate_type, wire[gate.input0], wire[gate.input1]);
      done[i] = progress = true;
    }
  }
  std::vector<bool> out;
  for (std::uint64_t w : c.outputs) {
    // An output no gate reached means the circuit could not be evaluated for these inputs.
    if (wire.at(w) < 0) return std::nullopt;
    out.push_back(wire[w] == 1);
  }
  return out;
}

class EqualityExample : public ::testing::Test {
 protected:
  bool equal(const Bits& g, const Bits& e) {
    const auto out = evaluate_plain(circuit_, g, e);
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(out ? out->size() : 0u, 1u);
    // Reads false on a missing or empty result, so the failed expectations above are the only
    // report of it.
    return out && !out->empty() && (*out)[0];
  }
  const Circuit& circuit_ = test::equality256();
};

TEST_F(EqualityExample, HasTwo256BitInputsOneOutputAndOnlyNetlistGateKinds) {
  EXPECT_EQ(circuit_.garbler_inputs.size(), 256u);
  EXPECT_EQ(circuit_.evaluator_inputs.size(), 256u);
  EXPECT_EQ(circuit_.outputs.size(), 1u);
  for (const Gate& gate : circuit_.gates) {
    EXPECT_TRUE(gate.gate_type == GateType::AndN || gate.gate_type == GateType::NandN ||
                gate.gate_type == GateType::Or || gate.gate_type == GateType::XNor ||
                gate.gate_type == GateType::Xor)
        << gate.name;
    EXPECT_LT(gate.output, circuit_.num_wires);
  }
}

TEST_F(EqualityExample, OutputsOneExactlyForEqualInputs) {
  std::mt19937_64 rng(20240611);
  auto random_bits = [&] {
    Bits b;
    for (int i = 0; i < 256; ++i) b[i] = (rng() & 1) != 0;
    return b;
  };
  EXPECT_TRUE(equal(Bits{}, Bits{}));
  EXPECT_TRUE(equal(~Bits{}, ~Bits{}));
  for (int round = 0; round < 20; ++round) {
    const Bits b = random_bits();
    EXPECT_TRUE(equal(b, b));
  }
  const Bits base = random_bits();
  // Every single-bit difference must give 0, with the flipped copy on either side.
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    Bits flipped = base;
    flipped.flip(i);
    EXPECT_FALSE(equal(base, flipped));
    EXPECT_FALSE(equal(flipped, base));
  }
  for (int round = 0; round < 100; ++round) {
    const Bits g = random_bits();
    const Bits e = random_bits();
    EXPECT_EQ(equal(g, e), g == e);
  }
}

}  // namespace
}  // namespace norvane
