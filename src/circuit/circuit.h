// The loaded circuit: wires known by index, gates in netlist order.
//
// A `Circuit` is made once by the netlist loader and never changed; every
// wire index it holds is below `num_wires`, and every gate index in
// `consumers` is below `gates.size()`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvane {

// A gate kind. For two-input kinds the value is the truth table: the output
// for (x, y) is bit 2x + y, x being the bit of `input0` and y that of `input1`.
enum class GateType : std::int8_t {
  Dff = -1,
  Nor = 1,
  NorN = 2,
  AndN = 4,
  Xor = 6,
  Nand = 7,
  And = 8,
  XNor = 9,
  NandN = 11,
  Not = 12,
  OrN = 13,
  Or = 14,
  Mux = 15,
  HAdder = 16,
  FAdder = 17,
  Invalid = 18,
};

// The variant name exactly ("AndN", "XNor", ...), used in messages.
std::string_view gate_type_name(GateType type);

// The gate's output for input bits x (input0) and y (input1): bit 2x + y of
// the kind's value. Meaningful for the two-input kinds only.
constexpr bool truth_table_bit(GateType type, bool x, bool y) {
  return ((static_cast<unsigned>(static_cast<std::int8_t>(type)) >> (2u * x + y)) & 1u) != 0;
}

struct Gate {
  std::string name;       // instance identifier; read by neither garbling nor evaluation
  std::uint64_t input0;   // the gate's second netlist parameter (bit x)
  std::uint64_t input1;   // the gate's first netlist parameter (bit y)
  std::uint64_t output;   // the gate's third netlist parameter
  GateType gate_type;

  bool operator==(const Gate&) const = default;
};

struct Circuit {
  std::uint64_t num_wires = 0;
  std::vector<std::uint64_t> garbler_inputs;    // entry j carries garbler bit j
  std::vector<std::uint64_t> evaluator_inputs;  // entry j carries evaluator bit j
  std::vector<std::uint64_t> outputs;
  std::vector<Gate> gates;
  // Wire index -> indices of the gates that read it, in loading order.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> consumers;

  bool operator==(const Circuit&) const = default;
};

}  // namespace norvane
