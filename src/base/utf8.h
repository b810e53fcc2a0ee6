// Strict UTF-8 validation, for the command-line arguments, the netlist text
// and every text that arrives in a message: no overlong forms, no
// surrogates, nothing above U+10FFFF (RFC 3629).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace norvane {

// Where a text stops being valid UTF-8: the sequence that starts at `index`,
// of which the first `valid` bytes were valid before the offending one, or
// which the text cuts short (`valid` empty).
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> valid;
};

// The first fault of `text`, or nothing when all of it is valid.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !first_utf8_fault(text); }

// The byte length of the UTF-8 character that starts `text` (valid input).
std::size_t utf8_char_length(std::string_view text);

}  // namespace norvane
