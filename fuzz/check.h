// Checks shared by the fuzz targets: a failed property aborts with a short
// note on standard error, which libFuzzer reports as a finding.
#pragma once

#include "base/bytes.h"
#include "protocol/codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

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

}  // namespace norvane::fuzz
