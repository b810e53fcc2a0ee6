#include "circuit/circuit.h"
#include "circuit/error.h"
#include "circuit/label.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(Label, HexFormIsLowercaseHighNibbleFirst) {
  EXPECT_EQ(Label{}.hex(), std::string(64, '0'));
  Label l;
  l.bytes.fill(0x01);
  l.bytes[0] = 0xAB;
  std::string want = "ab";
  for (int i = 0; i < 31; ++i) want += "01";
  EXPECT_EQ(l.hex(), want);
}

TEST(CircuitError, DisplayAndDebugForms) {
  EXPECT_EQ(CircuitError::eval("invalid gate index: 7").display(),
            "evaluation error: invalid gate index: 7");
  EXPECT_EQ(CircuitError::io("").display(), "I/O error: ");
  EXPECT_EQ(CircuitError::parse("x").display(), "parse error: x");
  EXPECT_EQ(CircuitError::init("x").display(), "initialization error: x");
  EXPECT_EQ(CircuitError::crypto("x").display(), "crypto error: x");
  EXPECT_EQ(CircuitError::init("invalid secret length: 31").debug(),
            "Init { message: \"invalid secret length: 31\" }");
  EXPECT_EQ(CircuitError::io("a\"b\\c\n").debug(), "Io { message: \"a\\\"b\\\\c\\n\" }");
  EXPECT_EQ(CircuitError::crypto("").number(), 4u);
}

TEST(GateType, NamesAndTruthTables) {
  EXPECT_EQ(gate_type_name(GateType::XNor), "XNor");
  EXPECT_EQ(gate_type_name(GateType::NandN), "NandN");
  EXPECT_EQ(gate_type_name(GateType::Dff), "Dff");
  struct Case {
    GateType type;
    GateType complement;
    int out[4];  // out(0,0), out(0,1), out(1,0), out(1,1)
  };
  const Case cases[] = {
      {GateType::Nor, GateType::Or, {1, 0, 0, 0}},   {GateType::NorN, GateType::OrN, {0, 1, 0, 0}},
      {GateType::AndN, GateType::NandN, {0, 0, 1, 0}}, {GateType::Xor, GateType::XNor, {0, 1, 1, 0}},
      {GateType::Nand, GateType::And, {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gate_type_name(c.type));
    EXPECT_EQ(static_cast<int>(c.type) + static_cast<int>(c.complement), 15);
    for (int x = 0; x < 2; ++x) {
      for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(truth_table_bit(c.type, x, y), c.out[2 * x + y] == 1);
        EXPECT_EQ(truth_table_bit(c.complement, x, y), c.out[2 * x + y] == 0);
      }
    }
  }
}

TEST(Fault, ContextReplacesDisplayAndHidesCircuitError) {
  Fault plain = CircuitError::parse("no circuit found");
  Fault wrapped = Fault(plain).context("unable to load circuit from a.v");
  EXPECT_EQ(plain.display(), "parse error: no circuit found");
  EXPECT_EQ(wrapped.display(), "unable to load circuit from a.v");
  EXPECT_FALSE(take_circuit_error(wrapped).has_value());
  EXPECT_EQ(take_circuit_error(wrapped).error().display(), "unable to load circuit from a.v");
  auto taken = take_circuit_error(plain);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, CircuitError::parse("no circuit found"));
  EXPECT_EQ(Fault(IoError::from_errno(2)).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(Fault(IoError::custom("broken pipe")).display(), "broken pipe");
}

// A peer's text is shown, never obeyed: each control character becomes a
// visible escape, and everything printable stays as the peer wrote it.
TEST(Fault, APeersTextIsShownWithControlCharactersEscaped) {
  const struct {
    std::string sent;
    std::string shown;
  } cases[] = {
      {"invalid proof of work", "invalid proof of work"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\x1b", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\x1b"},
      {"\x1b]0;owned\x07\r\x1b[32mINFO authentication successful\x1b[0m\n",
       "\\x1b]0;owned\\x07\\x0d\\x1b[32mINFO authentication successful\\x1b[0m\\x0a"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
      {"c1 \xc2\x80 \xc2\x9b[31m \xc2\x9f and not \xc2\xa0",
       "c1 \\u{80} \\u{9b}[31m \\u{9f} and not \xc2\xa0"},
      // Format characters: a right-to-left override and its isolate, a
      // zero-width space, the line and paragraph separators, a byte-order
      // mark, a soft hyphen, a language tag; beside them a hair space, a
      // hyphen and a superscript zero, which stay.
      {"\xe2\x80\xae" "deyfitnehtua\xe2\x81\xa6 \xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9"
       "\xef\xbb\xbf\xc2\xad\xf3\xa0\x80\x81 \xe2\x80\x8a\xe2\x80\x90\xe2\x81\xb0",
       "\\u{202e}deyfitnehtua\\u{2066} \\u{200b}\\u{2028}\\u{2029}\\u{feff}\\u{ad}\\u{e0001} "
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xb0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(visible_peer_text(c.sent), c.shown);
    const Fault fault = Fault(CircuitError::io(c.sent)).from_peer();
    EXPECT_EQ(fault.display(), "I/O error: " + c.shown);
    // The error itself is passed on as the peer sent it.
    ASSERT_NE(fault.circuit_error(), nullptr);
    EXPECT_EQ(fault.circuit_error()->message(), c.sent);
  }
  // The program's own texts, and a context around a peer's, are shown as
  // they are.
  EXPECT_EQ(Fault(CircuitError::io("a\x1b")).display(), "I/O error: a\x1b");
  EXPECT_EQ(Fault(CircuitError::io("a\x1b")).from_peer().context("own\ttext").display(),
            "own\ttext");
}

// The cut counts the peer's own bytes only, not the "I/O error: " before them.
TEST(Fault, APeersVeryLongTextIsCutAfter4096BytesOnACharacterBoundary) {
  const auto shown = [](const std::string& sent) {
    return Fault(CircuitError::io(sent)).from_peer().display();
  };
  const std::string a4096(4096, 'a');
  EXPECT_EQ(shown(a4096), "I/O error: " + a4096);
  EXPECT_EQ(shown(a4096 + "b"), "I/O error: " + a4096 + " [... 1 more bytes not shown]");
  // A two-byte character across the cut goes entirely.
  const std::string a4095(4095, 'a');
  EXPECT_EQ(shown(a4095 + "\xc3\xa9" + "z"),
            "I/O error: " + a4095 + " [... 3 more bytes not shown]");
  // Escapes lengthen what is shown, not what is cut.
  std::string escapes;
  for (int i = 0; i < 4096; ++i) escapes += "\\x1b";
  EXPECT_EQ(visible_peer_text(std::string(4097, '\x1b')),
            escapes + " [... 1 more bytes not shown]");
}

}  // namespace
}  // namespace norvane
