/*
 * Checks text against strict UTF-8 by reading each lead byte's width and then testing the bytes
 * that follow it. The second byte of a three- or four-byte sequence gets a tighter range. The
 * first failing sequence is reported by its start and by how many of its bytes passed. A separate
 * helper gives a character's byte length from its lead byte alone.
 */
#include "base/utf8.h"

#include <cstdint>

namespace norvane {

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Width of the sequence that `first` opens; 0 for a byte that opens none.
int sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  // 0xC0 and 0xC1 are excluded because they could only start an overlong two-byte form.
  // Continuation bytes 0x80 to 0xBF, and 0xF5 and above, fall through to 0.
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `first` in a 3- or 4-byte sequence: no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_second(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto first = static_cast<std::uint8_t>(text[i]);
    const int width = sequence_width(first);
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return Utf8Fault{i, 1};
    for (int k = 1; k < width; ++k) {
      // Running out mid-sequence leaves `valid` empty. For "a" E2 82 the sequence at index 1 needs
      // index 3, which is past the end, so the fault is {1, none}.
      if (i + static_cast<std::size_t>(k) >= n) return Utf8Fault{i, std::nullopt};
      const auto b = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      const bool ok = (k == 1 && width > 2) ? valid_second(first, b) : is_continuation(b);
      if (!ok) return Utf8Fault{i, static_cast<std::size_t>(k)};
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::size_t utf8_char_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  std::size_t len = 1;
  if (b0 >= 0xF0) {
    len = 4;
  } else if (b0 >= 0xE0) {
    len = 3;
  } else if (b0 >= 0xC0) {
    len = 2;
  }
  // Nothing is validated here: the width comes from the lead byte's high bits and is clamped to
  // the text, so E2 82 alone gives 2.
  return len < text.size() ? len : text.size();
}

}  // namespace norvane
