// Loading a netlist text into a `Circuit`.
#pragma once

#include "circuit/circuit.h"
#include "circuit/error.h"

#include <string_view>

namespace norvane {

// Prefix of the refusal of a gate that reads one wire on both inputs while
// its output depends on that wire (OR); the gate index follows.
inline constexpr std::string_view kOneWireTwice = "unsupported gate reading one wire twice: ";

// Parses and checks the whole netlist text. Failures are CircuitError::Parse,
// except a width bound that is no unsigned 64-bit number (IntParseError).
Result<Circuit> load_circuit(std::string_view text);

}  // namespace norvane
