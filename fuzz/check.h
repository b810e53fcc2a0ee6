// Checks shared by the fuzz targets: a failed property aborts with a short
// note on standard error, which libFuzzer reports as a finding.
#pragma once

#include "base/bytes.h"
#include "circuit/circuit.h"
#include "protocol/codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace norvane::fuzz {

[[noreturn]] inline void fail_check(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

#define NORVANE_FUZZ_CHECK(expr) \
  ((expr) ? static_cast<void>(0) : ::norvane::fuzz::fail_check(#expr, __FILE__, __LINE__))

// A decoded value re-encodes to exactly the bytes it was read from (the
// encoding has one form per value, and trailing bytes are ignored), its
// `encoded_size` is that byte count, and it decodes back to itself.
template <class T>
void check_round_trip(const T& value, std::span<const std::uint8_t> input) {
  Bytes out;
  encode(value, out);
  NORVANE_FUZZ_CHECK(encoded_size(value) == out.size());
  NORVANE_FUZZ_CHECK(out.size() <= input.size());
  NORVANE_FUZZ_CHECK(std::memcmp(out.data(), input.data(), out.size()) == 0);
  auto again = decode<T>(std::span<const std::uint8_t>(out));
  NORVANE_FUZZ_CHECK(again.has_value() && *again == value);
}

// A decode failure carries a text a peer can be sent: non-empty, valid UTF-8.
inline void check_failure_text(const DecodeError& error) {
  NORVANE_FUZZ_CHECK(!error.text.empty());
  const auto* p = reinterpret_cast<const std::uint8_t*>(error.text.data());
  NORVANE_FUZZ_CHECK(!check_utf8({p, error.text.size()}).has_value());
}

// The outputs in the clear, or nothing when some output gets no value; only
// meaningful for a circuit whose wires have one driver at most.
inline std::optional<std::vector<bool>> clear_outputs(const Circuit& c, const std::vector<bool>& garbler,
                                               const std::vector<bool>& evaluator) {
  std::vector<std::optional<bool>> value(c.num_wires);
  for (std::size_t i = 0; i < c.garbler_inputs.size(); ++i) value[c.garbler_inputs[i]] = garbler[i];
  for (std::size_t i = 0; i < c.evaluator_inputs.size(); ++i) {
    value[c.evaluator_inputs[i]] = evaluator[i];
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const Gate& g : c.gates) {
      if (!value[g.output] && value[g.input0] && value[g.input1]) {
        value[g.output] = truth_table_bit(g.gate_type, *value[g.input0], *value[g.input1]);
        changed = true;
      }
    }
  }
  std::vector<bool> out;
  for (auto w : c.outputs) {
    if (!value[w]) return std::nullopt;
    out.push_back(*value[w]);
  }
  return out;
}

}  // namespace norvane::fuzz
