// Strict UTF-8 validation for command-line arguments and the netlist text:
// no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvane {

bool is_valid_utf8(std::string_view text);

// The byte length of the UTF-8 character that starts `text` (valid input).
std::size_t utf8_char_length(std::string_view text);

}  // namespace norvane
