#include "base/format_characters.h"

#include <algorithm>
#include <array>

namespace norvane {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Every Cf, Zl and Zp code point, as sorted disjoint ranges.
constexpr std::array<Range, 21> kFormatRanges = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

}  // namespace

bool is_format_character(char32_t code_point) {
  // The first range that does not end before the code point.
  const auto* it = std::lower_bound(
      kFormatRanges.begin(), kFormatRanges.end(), code_point,
      [](const Range& range, char32_t c) { return range.last < c; });
  return it != kFormatRanges.end() && it->first <= code_point;
}

}  // namespace norvane
