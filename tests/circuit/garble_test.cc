/*
 * Tests evaluation order, garbling, evaluation and decoding on hand-built circuits and on the
 * 256-bit equality example. make_circuit fills the consumers map as the loader would. Garbled runs
 * label generation and garble_circuit from seeded generators, so any evaluation can be repeated
 * and decoded. The evaluation order is checked against a recursive reference walk, including
 * cycles and a million-gate chain. The other tests pin exact error messages for out-of-range wires
 * and gates, short or long tables, undriven and cyclic wires, shared drivers and foreign output
 * labels.
 */
#include "circuit/garble.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>

#include "circuit/netlist_loader.h"
#include "circuit/seeded_rng.h"
#include "support/example_circuit.h"

namespace norvane {
namespace {

// A circuit with `consumers` filled from its gates, as the loader fills it: a
// gate reading one wire on both inputs is listed twice.
Circuit make_circuit(std::uint64_t num_wires, std::vector<std::uint64_t> garbler,
                     std::vector<std::uint64_t> evaluator, std::vector<std::uint64_t> outputs,
                     std::vector<Gate> gates) {
  Circuit c;
  c.num_wires = num_wires;
  c.garbler_inputs = std::move(garbler);
  c.evaluator_inputs = std::move(evaluator);
  c.outputs = std::move(outputs);
  c.gates = std::move(gates);
  // consumers maps each wire to the gates reading it, in gate order; the walk follows it from a
  // gate's output to the gates that come after it.
  for (std::uint64_t g = 0; g < c.gates.size(); ++g) {
    c.consumers[c.gates[g].input0].push_back(g);
    c.consumers[c.gates[g].input1].push_back(g);
  }
  return c;
}

Gate gate(std::uint64_t in0, std::uint64_t in1, std::uint64_t out, GateType t = GateType::Xor) {
  return Gate{"g", in0, in1, out, t};
}

std::string message_of(const Fault& f) {
  // A fault that is not a CircuitError becomes a text no expected message equals, so the
  // comparison fails and shows the fault; circuit errors must also be of kind Eval.
  const CircuitError* e = f.circuit_error();
  if (e == nullptr) return "<not a CircuitError: " + f.display() + ">";
  EXPECT_EQ(e->kind(), CircuitError::Kind::Eval);
  return e->message();
}

std::vector<std::uint64_t> evaluation_order(const Circuit& c) {
  std::vector<bool> marks(c.gates.size());
  std::deque<std::uint64_t> order;
  // Each gate not reached by an earlier walk starts a walk of its own; the marks are shared across
  // walks, so each gate takes one place in the order.
  for (std::uint64_t g = 0; g < c.gates.size(); ++g) {
    if (!marks[g]) {
      EXPECT_TRUE(visit_gate(c, g, marks, order));
    }
  }
  return {order.begin(), order.end()};
}

// The recursive walk, for comparison with the explicit stack.
void reference_visit(const Circuit& c, std::uint64_t g, std::vector<bool>& marks,
                     std::deque<std::uint64_t>& order) {
  if (marks[g]) return;
  // Marking before following the readers ends cycles: a gate reached again is skipped.
  marks[g] = true;
  if (auto it = c.consumers.find(c.gates[g].output); it != c.consumers.end()) {
    for (std::uint64_t next : it->second) reference_visit(c, next, marks, order);
  }
  // Pushing to the front after all readers gives reverse post-order. A gate thus precedes the
  // gates reading its output, unless a cycle intervenes, and a later walk's gates go before an
  // earlier walk's.
  order.push_front(g);
}

// Everything one process needs to garble, evaluate and decode.
struct Garbled {
  Circuit circuit;
  std::vector<LabelPair> pairs;
  std::vector<GarbledTable> tables;

  // Labels and tables come from separate generators, so the number of draws garbling makes cannot
  // change the labels; a garbling failure is recorded and leaves tables empty.
  explicit Garbled(Circuit c, std::uint32_t seed = 1) : circuit(std::move(c)) {
    SeededRng label_rng({seed, 100});
    pairs = generate_label_pairs(circuit.num_wires, label_rng);
    SeededRng rng({seed, 200});
    auto t = garble_circuit(circuit, rng, pairs);
    EXPECT_TRUE(t) << t.error().display();
    if (t) tables = std::move(*t);
  }

  std::vector<Label> labels(const std::vector<std::uint64_t>& wires,
                            const std::vector<bool>& bits) const {
    std::vector<Label> out;
    // Pairs wires and bits by position and takes each wire's label for its bit, the label an
    // evaluator holds for that input.
    for (std::size_t j = 0; j < bits.size(); ++j) out.push_back(pairs[wires[j]].for_bit(bits[j]));
    return out;
  }

  Result<std::vector<Label>> evaluate(const std::vector<bool>& g,
                                      const std::vector<bool>& e) const {
    return evaluate_circuit(circuit, tables, labels(circuit.garbler_inputs, g),
                            labels(circuit.evaluator_inputs, e));
  }
};

TEST(EvaluationOrder, FollowsDependenceAndPlacesLaterWalksFirst) {
  struct Case {
    const char* name;
    std::vector<Gate> gates;
    std::vector<std::uint64_t> order;
  };
  // Wires 0 and 1 are the inputs. In the diamond, the walk goes from gate 0 to gate 1 and then
  // gate 3, pushes 3 and 1, passes gate 2 (whose reader 3 is marked) and pushes it, then pushes 0,
  // which gives 0, 2, 1, 3. In the cycle, gate 1 is pushed before gate 0, so gate 0 comes first.
  const Case cases[] = {
      {"independent gates", {gate(0, 1, 2), gate(0, 1, 3)}, {1, 0}},
      {"gate 0 reads gate 1", {gate(3, 0, 4), gate(0, 1, 3)}, {1, 0}},
      {"gate 1 reads gate 0", {gate(0, 1, 3), gate(3, 0, 4)}, {0, 1}},
      {"a cycle ends the walk", {gate(4, 0, 3), gate(3, 0, 4)}, {0, 1}},
      {"one wire read twice", {gate(0, 1, 3), gate(3, 3, 4)}, {0, 1}},
      {"diamond", {gate(0, 1, 2), gate(2, 0, 3), gate(2, 1, 4), gate(3, 4, 5)}, {0, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluation_order(make_circuit(6, {0}, {1}, {}, c.gates)), c.order);
  }
}

TEST(EvaluationOrder, ExplicitStackMatchesRecursiveWalk) {
  SeededRng rng({2024});
  for (int trial = 0; trial < 200; ++trial) {
    // Random wiring gives cycles, self-reads, several drivers of one wire and gates that nothing
    // reads; the two walks must agree on the exact order, not just on some valid one.
    const std::uint64_t wires = 2 + rng.below(12);
    const std::uint64_t count = 1 + rng.below(12);
    std::vector<Gate> gates;
    for (std::uint64_t g = 0; g < count; ++g) {
      gates.push_back(gate(rng.below(wires), rng.below(wires), rng.below(wires)));
    }
    const Circuit c = make_circuit(wires, {}, {}, {}, gates);
    std::vector<bool> marks(count);
    std::deque<std::uint64_t> want;
    for (std::uint64_t g = 0; g < count; ++g) reference_visit(c, g, marks, want);
    EXPECT_EQ(evaluation_order(c), std::vector<std::uint64_t>(want.begin(), want.end()));
  }
}

TEST(EvaluationOrder, MillionGateChainNeedsNoCallStack) {
  constexpr std::uint64_t kGates = 1'000'000;
  std::vector<Gate> gates;
  gates.reserve(kGates);
  // Each gate reads wire g twice and drives g + 1, so the walk from gate 0 goes a million gates
  // deep; a recursive walk would need that many frames.
  for (std::uint64_t g = 0; g < kGates; ++g) gates.push_back(gate(g, g, g + 1));
  const auto order =
      evaluation_order(make_circuit(kGates + 1, {0}, {}, {kGates}, std::move(gates)));
  ASSERT_EQ(order.size(), kGates);
  // The walk from gate 0 reaches every gate and pushes the last one first, so the order is 0 up to
  // kGates - 1.
  for (std::uint64_t g = 0; g < kGates; ++g) ASSERT_EQ(order[g], g);
}

TEST(EvaluationOrder, RefusesGateIndicesBeyondTheGates) {
  Circuit c = make_circuit(3, {}, {}, {}, {gate(0, 1, 2)});
  std::vector<bool> marks(1);
  std::deque<std::uint64_t> order;
  // Index 1 is past the single gate. Then a consumer entry naming gate 7 makes the walk from gate
  // 0 fail, and evaluate_circuit reports this even with no tables or labels, before any check on
  // those.
  EXPECT_EQ(message_of(visit_gate(c, 1, marks, order).error()), "invalid gate index: 1");
  c.consumers[2] = {7};
  EXPECT_EQ(message_of(visit_gate(c, 0, marks, order).error()), "invalid gate index: 7");
  EXPECT_EQ(message_of(evaluate_circuit(c, {}, {}, {}).error()), "invalid gate index: 7");
}

// g0 XOR e0 and g1 XOR e1 say where the inputs differ; OR joins them and XNOR
// against a constant zero (a wire XORed with itself) turns that into equality.
Circuit two_bit_equality() {
  return make_circuit(
      9, {0, 1}, {2, 3}, {8},
      {gate(0, 2, 4, GateType::Xor), gate(1, 3, 5, GateType::Xor), gate(4, 5, 6, GateType::Or),
       gate(0, 0, 7, GateType::Xor), gate(6, 7, 8, GateType::XNor)});
}

TEST(Garble, HandMadeCircuitDecodesToItsFunction) {
  const Garbled run(two_bit_equality());
  for (int g = 0; g < 4; ++g) {
    for (int e = 0; e < 4; ++e) {
      SCOPED_TRACE(testing::Message() << g << " vs " << e);
      // Each two-bit value is split high bit first; the evaluator's labels are taken straight from
      // the pairs of wires 2 and 3.
      const std::vector<bool> gb{(g & 2) != 0, (g & 1) != 0}, eb{(e & 2) != 0, (e & 1) != 0};
      auto labels = garbler_input_labels(run.circuit, run.pairs, gb);
      ASSERT_TRUE(labels);
      auto out = evaluate_circuit(run.circuit, run.tables, *labels, run.labels({2, 3}, eb));
      ASSERT_TRUE(out) << out.error().display();
      auto bits = decode_outputs(run.circuit, run.pairs, *out);
      ASSERT_TRUE(bits) << bits.error().display();
      EXPECT_EQ(*bits, std::vector<bool>{g == e});
    }
  }
}

TEST(Garble, GatesDrawFromTheGeneratorInGateOrder) {
  const Circuit c = two_bit_equality();
  SeededRng label_rng({3});
  const auto pairs = generate_label_pairs(c.num_wires, label_rng);
  SeededRng rng({4});
  auto tables = garble_circuit(c, rng, pairs);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), c.gates.size());
  // twin garbles gate by gate in index order, not evaluation order. Each table must match, and
  // both generators must end at the same point, so garble_circuit draws nothing beyond these
  // per-gate calls.
  SeededRng twin({4});
  for (std::size_t i = 0; i < c.gates.size(); ++i) {
    const Gate& g = c.gates[i];
    auto t = garble_gate(g, twin, pairs[g.input0], pairs[g.input1], pairs[g.output]);
    ASSERT_TRUE(t);
    EXPECT_EQ((*tables)[i], *t);
  }
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(Garble, InputLabelsFollowBitsAndStopAtTheShorterList) {
  std::vector<bool> bits(256);
  for (std::size_t j = 0; j < bits.size(); ++j) bits[j] = (j * 7) % 3 == 0;
  for (std::uint64_t inputs : {128u, 300u}) {
    SCOPED_TRACE(inputs);
    std::vector<std::uint64_t> wires(inputs);
    // The wires are listed in reverse, so label j must come from pairs[wires[j]] rather than
    // pairs[j]. 128 inputs use only part of the 256 bits, and 300 inputs get only 256 labels.
    for (std::uint64_t j = 0; j < inputs; ++j) wires[j] = inputs - 1 - j;
    const Circuit c = make_circuit(inputs, wires, {}, {}, {});
    SeededRng rng({5});
    const auto pairs = generate_label_pairs(inputs, rng);
    auto labels = garbler_input_labels(c, pairs, bits);
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), std::min<std::size_t>(inputs, 256));
    for (std::size_t j = 0; j < labels->size(); ++j) {
      EXPECT_EQ((*labels)[j], pairs[wires[j]].for_bit(bits[j]));
    }
  }
  // Two wires, with the out-of-range garbler input on wire 5 and evaluator input on wire 9; each
  // check names its own list's bad wire. A valid list gets one offered pair per evaluator input.
  const Circuit bad = make_circuit(2, {0, 5}, {1, 9}, {}, {});
  const std::vector<LabelPair> pairs(2);
  EXPECT_EQ(message_of(garbler_input_labels(bad, pairs, bits).error()),
            "invalid garbler input wire: 5");
  EXPECT_EQ(message_of(evaluator_input_pairs(bad, pairs).error()),
            "invalid evaluator input wire: 9");
  auto offered = evaluator_input_pairs(make_circuit(2, {}, {1, 0}, {}, {}), pairs);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->size(), 2u);
}

TEST(Garble, LeftoverInputsEvaluateWithZeroLabels) {
  // 300 garbler inputs but 256 labels: the last 44 keep the zero label and the
  // gate that reads one of them finds no row.
  std::vector<std::uint64_t> wires(300);
  for (std::uint64_t j = 0; j < 300; ++j) wires[j] = j;
  const Garbled run(make_circuit(302, wires, {}, {301}, {gate(0, 299, 301)}));
  const std::vector<bool> bits(256, true);
  auto labels = garbler_input_labels(run.circuit, run.pairs, bits);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->size(), 256u);
  EXPECT_EQ(message_of(evaluate_circuit(run.circuit, run.tables, *labels, {}).error()),
            "unable to decrypt garbled table row");
}

TEST(Garble, RefusesOutOfRangeWiresAndUngarblableKinds) {
  const std::vector<LabelPair> pairs(3);
  struct Case {
    Gate g;
    const char* message;
  };
  const Case cases[] = {
      {gate(3, 9, 9), "invalid gate input0 wire: 3"},
      {gate(0, 4, 5), "invalid gate input1 wire: 4"},
      {gate(0, 1, 3), "invalid gate output wire: 3"},
      {gate(0, 1, 2, GateType::Nand), "unsupported gate type: Nand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SeededRng rng({6});
    // Three wires and three pairs, so index 3 is just out of range. The valid first gate comes
    // before the case's gate, and gate(3, 9, 9) shows input0 is checked before input1 and output.
    const Circuit circuit = make_circuit(3, {}, {}, {}, {gate(0, 1, 2), c.g});
    EXPECT_EQ(message_of(garble_circuit(circuit, rng, pairs).error()), c.message);
  }
}

TEST(Evaluate, RefusesOutOfRangeWiresInTheCircuit) {
  // The tables and labels come from this valid circuit; each case changes one index of it.
  const Garbled run(make_circuit(3, {0}, {1}, {2}, {gate(0, 1, 2)}));
  struct Case {
    Circuit circuit;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back(
      {make_circuit(3, {3}, {1}, {2}, {gate(0, 1, 2)}), "invalid garbler input wire: 3"});
  cases.push_back(
      {make_circuit(3, {0}, {4}, {2}, {gate(0, 1, 2)}), "invalid evaluator input wire: 4"});
  cases.push_back({make_circuit(3, {0}, {1}, {2}, {gate(5, 1, 2)}), "invalid gate input0 wire: 5"});
  cases.push_back({make_circuit(3, {0}, {1}, {2}, {gate(0, 6, 2)}), "invalid gate input1 wire: 6"});
  cases.push_back(
      {make_circuit(3, {0}, {1}, {7}, {gate(0, 1, 2)}), "invalid output label index: 7"});
  // The output index is checked once the gate has been evaluated.
  cases.push_back({make_circuit(3, {0}, {1}, {2}, {gate(0, 1, 8)}), "invalid gate output wire: 8"});
  const auto g = run.labels({0}, {true});
  const auto e = run.labels({1}, {false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(evaluate_circuit(c.circuit, run.tables, g, e).error()), c.message);
  }
}

TEST(Evaluate, PeerTablesThatAreShortOrLongFailInOrder) {
  const Garbled run(two_bit_equality());
  const std::vector<bool> g{true, false}, e{true, false};
  const auto gl = run.labels(run.circuit.garbler_inputs, g);
  const auto el = run.labels(run.circuit.evaluator_inputs, e);

  // Fewer tables than gates: the order is 3, 1, 0, 2, 4, and gate 4 has none.
  std::vector<GarbledTable> few(run.tables.begin(), run.tables.begin() + 4);
  // Gates 3, 1, 0 and 2 are evaluated before gate 4 is found to have no table, so tables are
  // matched to gates by index.
  EXPECT_EQ(evaluation_order(run.circuit), (std::vector<std::uint64_t>{3, 1, 0, 2, 4}));
  EXPECT_EQ(message_of(evaluate_circuit(run.circuit, few, gl, el).error()),
            "missing garbled table for gate: 4");

  // Tables beyond the gates are never looked at.
  std::vector<GarbledTable> more = run.tables;
  more.push_back(GarbledTable{{Bytes(3)}});
  auto out = evaluate_circuit(run.circuit, more, gl, el);
  ASSERT_TRUE(out);
  EXPECT_EQ(decode_outputs(run.circuit, run.pairs, *out).value(), std::vector<bool>{true});

  // A table cut to two rows works only if the evaluator's row survives.
  const Label& a = run.pairs[0].for_bit(true);
  const Label& b = run.pairs[2].for_bit(true);
  // 4 means no row has been found yet. Each row is tried alone with gate 0's input labels for
  // these bits, a from wire 0 and b from wire 2, to find the one that opens.
  std::size_t mine = 4;
  for (std::size_t r = 0; r < 4; ++r) {
    GarbledTable one{{run.tables[0].rows[r]}};
    if (evaluate_gate(one, a, b)) mine = r;
  }
  ASSERT_LT(mine, 4u);
  // Keeps rows 0–1 or rows 2–3 of gate 0's table; evaluation succeeds only when the opening row is
  // among those kept, so a two-row table is still searched.
  for (std::size_t keep_from : {0u, 2u}) {
    std::vector<GarbledTable> cut = run.tables;
    cut[0].rows = {run.tables[0].rows[keep_from], run.tables[0].rows[keep_from + 1]};
    auto r = evaluate_circuit(run.circuit, cut, gl, el);
    if (mine >= keep_from && mine < keep_from + 2) {
      ASSERT_TRUE(r);
      EXPECT_EQ(decode_outputs(run.circuit, run.pairs, *r).value(), std::vector<bool>{true});
    } else {
      EXPECT_EQ(message_of(r.error()), "unable to decrypt garbled table row");
    }
  }
}

TEST(Evaluate, CycleAndUndrivenWiresCarryTheZeroLabel) {
  // Gates 0 and 1 read each other's output: gate 0 goes first, with the zero
  // label on wire 4.
  const Garbled cycle(make_circuit(5, {0}, {1}, {4}, {gate(4, 0, 3), gate(3, 1, 4)}));
  EXPECT_EQ(message_of(cycle.evaluate({true}, {true}).error()),
            "unable to decrypt garbled table row");

  // An output that nothing sets stays all zero and does not decode.
  const Garbled undriven(make_circuit(4, {0}, {1}, {3}, {gate(0, 1, 2)}));
  auto out = undriven.evaluate({false}, {true});
  ASSERT_TRUE(out);
  // Evaluation itself succeeds with the all-zero label; only decoding refuses it.
  EXPECT_EQ((*out)[0], Label{});
  EXPECT_EQ(message_of(decode_outputs(undriven.circuit, undriven.pairs, *out).error()),
            "invalid output label: " + std::string(64, '0'));
}

TEST(Evaluate, LaterDriverOfASharedWireWins) {
  // Both gates drive wire 2; the order is gate 1, then gate 0, so wire 2 ends
  // with gate 0's result: Or(1, 0) = 1, where gate 1's AndN(1, 0) would also
  // be 1, so gate 1 is made Xor of the garbler bit with itself (0).
  const Garbled run(
      make_circuit(3, {0}, {1}, {2}, {gate(0, 1, 2, GateType::Or), gate(0, 0, 2, GateType::Xor)}));
  // Gate 0's Or sets wire 2 to 1 last; with both inputs 0, both gates give 0, so the output is 0
  // either way.
  auto out = run.evaluate({true}, {false});
  ASSERT_TRUE(out);
  EXPECT_EQ(decode_outputs(run.circuit, run.pairs, *out).value(), std::vector<bool>{true});
  auto zero = run.evaluate({false}, {false});
  ASSERT_TRUE(zero);
  EXPECT_EQ(decode_outputs(run.circuit, run.pairs, *zero).value(), std::vector<bool>{false});
}

TEST(Decode, MapsLabelsToBitsAndRefusesOthers) {
  SeededRng rng({8});
  const auto pairs = generate_label_pairs(4, rng);
  // The outputs are wires 3 then 1; by position in that list, a label0 decodes to false and a
  // label1 to true.
  const Circuit c = make_circuit(4, {}, {}, {3, 1}, {});
  EXPECT_EQ(decode_outputs(c, pairs, std::vector{pairs[3].label0, pairs[1].label1}).value(),
            (std::vector<bool>{false, true}));
  // Labels beyond the outputs are ignored.
  EXPECT_EQ(
      decode_outputs(c, pairs, std::vector{pairs[3].label1, pairs[1].label1, Label{}}).value(),
      (std::vector<bool>{true, true}));
  // The label of another wire is no output label of this one.
  EXPECT_EQ(
      message_of(decode_outputs(c, pairs, std::vector{pairs[1].label0, pairs[1].label0}).error()),
      "invalid output label: " + pairs[1].label0.hex());
  // One label for two outputs: the missing one is named by its position in the outputs list.
  EXPECT_EQ(message_of(decode_outputs(c, pairs, std::vector{pairs[3].label0}).error()),
            "missing output label: 1");
  // With no labels at all, the output wire past the pairs is reported, so the index is checked
  // before the label count.
  EXPECT_EQ(message_of(decode_outputs(make_circuit(4, {}, {}, {4}, {}), pairs, {}).error()),
            "invalid output label index: 4");
  EXPECT_TRUE(decode_outputs(make_circuit(4, {}, {}, {}, {}), pairs, {}).value().empty());
}

// Takes the bits of each byte from the most significant down, so bit 0 is the top bit of byte 0,
// as flipped below assumes.
std::vector<bool> secret_bits(const std::array<std::uint8_t, 32>& secret) {
  std::vector<bool> bits;
  for (std::uint8_t byte : secret) {
    for (int i = 7; i >= 0; --i) bits.push_back(((byte >> i) & 1) != 0);
  }
  return bits;
}

TEST(Garble, Equality256DecodesToOneExactlyWhenSecretsMatch) {
  const Circuit& circuit = test::equality256();
  ASSERT_EQ(circuit.outputs.size(), 1u);

  std::array<std::uint8_t, 32> secret{};
  // flipped(0) changes the top bit of the first byte and flipped(255) the lowest bit of the last.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 37 + 1);
  auto flipped = [&](std::size_t bit) {
    auto s = secret;
    s[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return s;
  };
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> client;
    bool equal;
  };
  const Case cases[] = {
      {"equal", secret, true},
      {"first bit differs", flipped(0), false},
      {"last bit differs", flipped(255), false},
      {"all differ",
       [&] {
         auto s = secret;
         for (auto& b : s) b = ~b;
         return s;
       }(),
       false},
  };

  // The tables, garbler labels and offered pairs are made once and reused for every client secret,
  // so one garbling must serve any evaluator input.
  SeededRng label_rng({0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18});
  const auto pairs = generate_label_pairs(circuit.num_wires, label_rng);
  SeededRng rng({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  auto tables = garble_circuit(circuit, rng, pairs);
  ASSERT_TRUE(tables) << tables.error().display();
  auto garbler = garbler_input_labels(circuit, pairs, secret_bits(secret));
  ASSERT_TRUE(garbler);
  auto offered = evaluator_input_pairs(circuit, pairs);
  ASSERT_TRUE(offered);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bits = secret_bits(c.client);
    std::vector<Label> mine;
    // The client's label for each input is the offered pair's label for its bit; the loop stops at
    // the shorter of the two lists.
    for (std::size_t j = 0; j < offered->size() && j < bits.size(); ++j) {
      mine.push_back((*offered)[j].for_bit(bits[j]));
    }
    auto out = evaluate_circuit(circuit, *tables, *garbler, mine);
    ASSERT_TRUE(out) << out.error().display();
    auto decoded = decode_outputs(circuit, pairs, *out);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, std::vector<bool>{c.equal});
  }
}

}  // namespace
}  // namespace norvane
