/*
 * Maps each gate kind to its exact variant name, for use in messages.
 */
#include "circuit/circuit.h"

namespace norvane {

std::string_view gate_type_name(GateType type) {
  switch (type) {
    case GateType::Dff: return "Dff";
    case GateType::Nor: return "Nor";
    case GateType::NorN: return "NorN";
    case GateType::AndN: return "AndN";
    case GateType::Xor: return "Xor";
    case GateType::Nand: return "Nand";
    case GateType::And: return "And";
    case GateType::XNor: return "XNor";
    case GateType::NandN: return "NandN";
    case GateType::Not: return "Not";
    case GateType::OrN: return "OrN";
    case GateType::Or: return "Or";
    case GateType::Mux: return "Mux";
    case GateType::HAdder: return "HAdder";
    case GateType::FAdder: return "FAdder";
    case GateType::Invalid: return "Invalid";
  }
  // Reached only for a value outside the enumerators, such as GateType 3 made by a cast, which
  // also reads as "Invalid".
  return "Invalid";
}

}  // namespace norvane
