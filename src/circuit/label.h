// Wire labels: 32-byte values, one per bit of every wire, used as AES-256 keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace norvane {

struct Label {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // 64 lowercase hex digits, byte 0 first, high nibble first.
  std::string hex() const;

  bool operator==(const Label&) const = default;
};

// The labels of one wire: `label0` stands for bit 0, `label1` for bit 1.
struct LabelPair {
  Label label0;
  Label label1;

  const Label& for_bit(bool bit) const { return bit ? label1 : label0; }
  bool operator==(const LabelPair&) const = default;
};

}  // namespace norvane
