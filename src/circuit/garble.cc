/*
 * Garbles and evaluates a whole circuit gate by gate, over label pairs indexed by wire. The
 * garbler picks its input labels, hands over the evaluator's pairs and builds one shuffled table
 * per gate. The evaluator seeds wire labels from both input lists and orders the gates with
 * visit_gate. In an acyclic circuit that order puts each gate ahead of its readers; it then
 * decrypts one row per gate. decode_outputs maps each output label back to a bit by comparing it
 * with its wire's pair.
 */
#include "circuit/garble.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace norvane {

namespace {

// Every index fault is an Eval error whose message ends in the offending number, e.g. "invalid
// gate index: 7".
Fault indexed(std::string_view prefix, std::uint64_t index) {
  return CircuitError::eval(std::string(prefix) + std::to_string(index));
}

// The consumers of `wire`, or nullptr when no gate reads it.
const std::vector<std::uint64_t>* consumers_of(const Circuit& circuit, std::uint64_t wire) {
  const auto it = circuit.consumers.find(wire);
  return it == circuit.consumers.end() ? nullptr : &it->second;
}

bool same_label(const Label& a, const Label& b) {
  // Compares all 32 bytes in a time that does not depend on where they first differ.
  return CRYPTO_memcmp(a.bytes.data(), b.bytes.data(), Label::kSize) == 0;
}

}  // namespace

Result<std::vector<Label>> garbler_input_labels(const Circuit& circuit,
                                                std::span<const LabelPair> pairs,
                                                const std::vector<bool>& bits) {
  // Extra bits, or extra inputs without a bit, are dropped: 3 inputs and 2 bits give 2 labels.
  const std::size_t n = std::min(circuit.garbler_inputs.size(), bits.size());
  std::vector<Label> labels;
  labels.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t w = circuit.garbler_inputs[j];
    if (w >= pairs.size()) {
      return fail(indexed("invalid garbler input wire: ", w));
    }
    labels.push_back(pairs[w].for_bit(bits[j]));
  }
  return labels;
}

Result<std::vector<LabelPair>> evaluator_input_pairs(const Circuit& circuit,
                                                     std::span<const LabelPair> pairs) {
  std::vector<LabelPair> out;
  out.reserve(circuit.evaluator_inputs.size());
  for (const std::uint64_t w : circuit.evaluator_inputs) {
    if (w >= pairs.size()) {
      return fail(indexed("invalid evaluator input wire: ", w));
    }
    out.push_back(pairs[w]);
  }
  return out;
}

Result<std::vector<GarbledTable>> garble_circuit(const Circuit& circuit, SeededRng& rng,
                                                 std::span<const LabelPair> pairs) {
  NORVANE_TRY(RowCipher cipher, RowCipher::create());
  std::vector<GarbledTable> tables;
  tables.reserve(circuit.gates.size());
  for (const Gate& gate : circuit.gates) {
    if (gate.input0 >= pairs.size()) {
      return fail(indexed("invalid gate input0 wire: ", gate.input0));
    }
    if (gate.input1 >= pairs.size()) {
      return fail(indexed("invalid gate input1 wire: ", gate.input1));
    }
    if (gate.output >= pairs.size()) {
      return fail(indexed("invalid gate output wire: ", gate.output));
    }
    // Tables are pushed in gate order, so table g belongs to gate g, which evaluate_circuit relies
    // on when it indexes `tables` by gate.
    NORVANE_TRY(GarbledTable table, garble_gate(cipher, gate, rng, pairs[gate.input0],
                                                pairs[gate.input1], pairs[gate.output]));
    tables.push_back(std::move(table));
  }
  return tables;
}

Result<void> visit_gate(const Circuit& circuit, std::uint64_t gate, std::vector<bool>& marks,
                        std::deque<std::uint64_t>& order) {
  const std::size_t count = circuit.gates.size();
  if (gate >= count) {
    return fail(indexed("invalid gate index: ", gate));
  }
  if (marks[gate]) {
    return {};
  }
  // Each frame is a gate whose consumers are being walked, and the position
  // of the next consumer to visit; a frame is popped, and its gate placed,
  // once all its consumers are finished, as a recursive walk would.
  struct Frame {
    std::uint64_t gate;
    const std::vector<std::uint64_t>* consumers;
    std::size_t next;
  };
  std::vector<Frame> stack;
  // Marking on push, not on finish, means a consumer that leads back to a gate still on the stack
  // is skipped, which is how a cycle ends.
  marks[gate] = true;
  stack.push_back({gate, consumers_of(circuit, circuit.gates[gate].output), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.consumers != nullptr && top.next < top.consumers->size()) {
      // `next` is advanced before any push because push_back may move the stack's storage; `top`
      // is not read again in this pass because of the continue.
      const std::uint64_t c = (*top.consumers)[top.next++];
      if (c >= count) {
        return fail(indexed("invalid gate index: ", c));
      }
      if (!marks[c]) {
        marks[c] = true;
        stack.push_back({c, consumers_of(circuit, circuit.gates[c].output), 0});
      }
      continue;
    }
    // A gate is placed at the front only after all its consumers, so it ends up ahead of them.
    // Take gate 0 driving wire 5, read by gate 1, whose wire 6 is read by gate 2. The pushes are
    // 0, 1, 2 and the pops place 2, 1, 0, so `order` reads 0, 1, 2.
    order.push_front(top.gate);
    stack.pop_back();
  }
  return {};
}

Result<std::vector<Label>> evaluate_circuit(const Circuit& circuit,
                                            std::span<const GarbledTable> tables,
                                            std::span<const Label> garbler_labels,
                                            std::span<const Label> evaluator_labels) {
  const std::uint64_t num_wires = circuit.num_wires;
  std::vector<Label> wires(static_cast<std::size_t>(num_wires));

  const std::size_t garbled = std::min(circuit.garbler_inputs.size(), garbler_labels.size());
  for (std::size_t j = 0; j < garbled; ++j) {
    const std::uint64_t w = circuit.garbler_inputs[j];
    if (w >= num_wires) {
      return fail(indexed("invalid garbler input wire: ", w));
    }
    wires[w] = garbler_labels[j];
  }
  const std::size_t evaluated = std::min(circuit.evaluator_inputs.size(), evaluator_labels.size());
  for (std::size_t j = 0; j < evaluated; ++j) {
    const std::uint64_t w = circuit.evaluator_inputs[j];
    if (w >= num_wires) {
      return fail(indexed("invalid evaluator input wire: ", w));
    }
    // Evaluator labels are written after garbler labels, so a wire listed in both ends with the
    // evaluator's label.
    wires[w] = evaluator_labels[j];
  }

  const std::size_t count = circuit.gates.size();
  std::vector<bool> marks(count, false);
  std::deque<std::uint64_t> order;
  for (std::uint64_t g = 0; g < count; ++g) {
    if (!marks[g]) {
      NORVANE_CHECK(visit_gate(circuit, g, marks, order));
    }
  }

  NORVANE_TRY(RowCipher cipher, RowCipher::create());
  for (const std::uint64_t g : order) {
    // `tables` must cover every gate index; a peer's short list fails here rather than indexing
    // past it.
    if (g >= tables.size()) {
      return fail(indexed("missing garbled table for gate: ", g));
    }
    const Gate& gate = circuit.gates[g];
    if (gate.input0 >= num_wires) {
      return fail(indexed("invalid gate input0 wire: ", gate.input0));
    }
    if (gate.input1 >= num_wires) {
      return fail(indexed("invalid gate input1 wire: ", gate.input1));
    }
    NORVANE_TRY(Label out,
                evaluate_gate(cipher, tables[g], wires[gate.input0], wires[gate.input1]));
    if (gate.output >= num_wires) {
      return fail(indexed("invalid gate output wire: ", gate.output));
    }
    wires[gate.output] = out;
  }

  std::vector<Label> outputs;
  outputs.reserve(circuit.outputs.size());
  for (const std::uint64_t w : circuit.outputs) {
    if (w >= num_wires) {
      return fail(indexed("invalid output label index: ", w));
    }
    outputs.push_back(wires[w]);
  }
  return outputs;
}

Result<std::vector<bool>> decode_outputs(const Circuit& circuit, std::span<const LabelPair> pairs,
                                         std::span<const Label> labels) {
  std::vector<bool> bits;
  bits.reserve(circuit.outputs.size());
  for (std::size_t i = 0; i < circuit.outputs.size(); ++i) {
    const std::uint64_t w = circuit.outputs[i];
    if (w >= pairs.size()) {
      return fail(indexed("invalid output label index: ", w));
    }
    // Labels may be fewer than outputs; the first missing one is named by its output position, not
    // its wire.
    if (i >= labels.size()) {
      return fail(indexed("missing output label: ", i));
    }
    // A label matching neither of its wire's two labels fails the whole decode, with the label
    // shown in hex.
    if (same_label(labels[i], pairs[w].label0)) {
      bits.push_back(false);
    } else if (same_label(labels[i], pairs[w].label1)) {
      bits.push_back(true);
    } else {
      return fail(CircuitError::eval("invalid output label: " + labels[i].hex()));
    }
  }
  return bits;
}

}  // namespace norvane
