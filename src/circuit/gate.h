// Garbling and evaluating one gate.
#pragma once

#include "base/bytes.h"

#include <vector>

namespace norvane {

// The garbled rows of one gate: the garbler makes four rows of 48 bytes, in
// shuffled order; a table from a peer may hold any number of rows of any
// length, of which evaluation tries at most the first four.
struct GarbledTable {
  std::vector<Bytes> rows;

  bool operator==(const GarbledTable&) const = default;
};

}  // namespace norvane
