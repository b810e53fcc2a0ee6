#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

// The netlist text, command-line arguments and the texts of messages are
// checked by this one validator: every form that RFC 3629 forbids must be refused, at the start,
// in the middle and at the end of a text.
TEST(Utf8, RefusesSurrogatesOverlongFormsAndCodePointsBeyondTheLast) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {"\x7f", true},
      {"\xc2\x80", true},                // U+0080, the first two-byte form
      {"\xdf\xbf", true},                // U+07FF
      {"\xe0\xa0\x80", true},            // U+0800, the first three-byte form
      {"\xed\x9f\xbf", true},            // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},            // U+E000, just above them
      {"\xef\xbf\xbf", true},            // U+FFFF
      {"\xf0\x90\x80\x80", true},        // U+10000, the first four-byte form
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF, the last code point
      {"\xed\xa0\x80", false},           // U+D800, the first surrogate
      {"\xed\xbf\xbf", false},           // U+DFFF, the last surrogate
      {"\xed\xb0\x80", false},           // U+DC00, a low surrogate
      {"\xf4\x90\x80\x80", false},       // U+110000
      {"\xf5\x80\x80\x80", false},       // lead byte beyond any code point
      {"\xf7\xbf\xbf\xbf", false},
      {"\xc0\x80", false},               // overlong NUL
      {"\xc1\xbf", false},               // overlong U+007F
      {"\xe0\x80\x80", false},           // overlong three-byte NUL
      {"\xe0\x9f\xbf", false},           // overlong U+07FF
      {"\xf0\x80\x80\x80", false},       // overlong four-byte NUL
      {"\xf0\x8f\xbf\xbf", false},       // overlong U+FFFF
      {"\x80", false},                   // lone continuation byte
      {"\xc3", false},                   // cut after the lead byte
      {"\xe2\x82", false},               // cut inside a three-byte form
      {"\xf0\x9f\x98", false},           // cut inside a four-byte form
      {"\xc3\x28", false},               // second byte no continuation
      {"\xe2\x28\xa1", false},
      {"\xe2\x82\x28", false},
      {"\xff", false},
      {"\xfe", false},
  };
  for (const auto& c : cases) {
    for (const std::string& text : {c.bytes, "ok " + c.bytes, c.bytes + " ok"}) {
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_EQ(is_valid_utf8(text), c.valid);
    }
  }
}

}  // namespace
}  // namespace norvane
