// Loading a netlist text into a `Circuit`.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"

#include <string_view>

namespace norvane {

// Parses and checks the whole netlist text. Failures are CircuitError::Parse,
// except a width bound that is no unsigned 64-bit number (IntParseError).
Result<Circuit> load_circuit(std::string_view text);

}  // namespace norvane
