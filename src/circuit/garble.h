// Whole-circuit garbling, evaluation and decoding.
//
// Label pairs are indexed by wire, garbled tables by gate. Every wire and gate
// index is checked before use, against the label pairs on the garbler's side
// and against `num_wires` on the evaluator's, so a malformed circuit or a
// peer's short table list, short row list or short label list fails with
// CircuitError::Eval instead of reading out of range.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/gate.h"
#include "circuit/label.h"
#include "circuit/seeded_rng.h"

namespace norvane {

// The garbler's label of each garbler input: label1 of its wire's pair where
// its bit is set, else label0. As many labels as the shorter of the input
// list and `bits`.
Result<std::vector<Label>> garbler_input_labels(const Circuit& circuit,
                                                std::span<const LabelPair> pairs,
                                                const std::vector<bool>& bits);

// The pairs of the evaluator input wires, in input order.
Result<std::vector<LabelPair>> evaluator_input_pairs(const Circuit& circuit,
                                                     std::span<const LabelPair> pairs);

// One table per gate, in gate order; the gates draw from `rng` one after
// another. Passes on the crypto library's error unchanged.
Result<std::vector<GarbledTable>> garble_circuit(const Circuit& circuit, SeededRng& rng,
                                                 std::span<const LabelPair> pairs);

// The label of each circuit output, in output order, from one label per
// input wire. Input wires without a label, and wires no gate drives, carry
// 32 zero bytes. Tables beyond the gate count are ignored.
Result<std::vector<Label>> evaluate_circuit(const Circuit& circuit,
                                            std::span<const GarbledTable> tables,
                                            std::span<const Label> garbler_labels,
                                            std::span<const Label> evaluator_labels);

// One step of the evaluation order: a depth-first walk from `gate` over the
// consumers of each gate's output that puts each finished gate at the front
// of `order`. Marks each gate before going deeper, so a cycle ends the walk.
// Runs on an explicit stack of the same order, so a deep chain of gates needs
// no call stack. `marks` holds one mark per gate.
Result<void> visit_gate(const Circuit& circuit, std::uint64_t gate, std::vector<bool>& marks,
                        std::deque<std::uint64_t>& order);

// One bit per circuit output: false for label0 of its wire's pair, true for
// label1. Labels beyond the output count are ignored.
Result<std::vector<bool>> decode_outputs(const Circuit& circuit, std::span<const LabelPair> pairs,
                                         std::span<const Label> labels);

}  // namespace norvane
