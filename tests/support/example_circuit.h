// The example circuit that the tests and benchmarks share:
// examples/equality256.v, read and loaded once per program.
#pragma once

#include "circuit/circuit.h"
#include "circuit/netlist_loader.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace norvane::test {

inline const std::string kEquality256Path = NORVANE_SOURCE_DIR "/examples/equality256.v";

// The example's whole text; a file that cannot be read throws.
inline std::string equality256_text() {
  std::ifstream in(kEquality256Path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + kEquality256Path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The example loaded; a load failure throws with its display.
inline const Circuit& equality256() {
  static const Circuit circuit = [] {
    auto loaded = load_circuit(equality256_text());
    if (!loaded) {
      throw std::runtime_error(loaded.error().display());
    }
    return std::move(*loaded);
  }();
  return circuit;
}

}  // namespace norvane::test
