/*
 * Checks that bytes form strict UTF-8, and measures the character at the start of a text from its
 * lead byte alone. Validation steps one sequence at a time: the lead byte fixes the length and the
 * range of the second byte, and every later byte must be a continuation byte.
 */
#include "cli/utf8.h"

#include <cstdint>

namespace norvane {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails; for example, a lone final 0xE2 fails.
    if (n - i < len) {
      return false;
    }
    const auto b1 = static_cast<std::uint8_t>(text[i + 1]);
    if (b1 < lo || b1 > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      if (b < 0x80 || b > 0xBF) {
        return false;
      }
    }
    i += len;
  }
  return true;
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
  // Clamped to the text's size so callers never step past the end; a continuation byte counts as
  // 1.
  return len < text.size() ? len : text.size();
}

}  // namespace norvane
