// Byte strings and their lowercase hexadecimal form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvane {

using Bytes = std::vector<std::uint8_t>;

// Two lowercase hex digits per byte, high nibble first, no separator.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace norvane
