/*
 * Checks load_circuit, which turns netlist text into a Circuit. Wire names get indices in the
 * order they are first registered, and the g_input bits, the e_input bits and o are listed by
 * those indices. Each gate keeps three wire indices and a type. Successful loads are compared
 * field by field; failures are compared by their display text and by whether they carry a
 * CircuitError of kind Parse. The last test alters every byte of a valid netlist and checks that
 * whatever still loads names only wires it has.
 */
#include "circuit/netlist_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane {
namespace {

using Indices = std::vector<std::uint64_t>;

std::string module(const std::string& body) { return "module m(a);\n" + body + "\nendmodule\n"; }

// On failure the display text is printed and an empty Circuit is returned, so the caller's field
// checks still run and fail.
Circuit load_ok(const std::string& text) {
  Result<Circuit> c = load_circuit(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return c ? *c : Circuit{};
}

// Declarations alone: each case checks the wire count and which indices the garbler bits, the
// evaluator bits and o received.
TEST(NetlistLoader, RegistersWiresInDeclarationOrder) {
  struct Case {
    const char* body;
    std::uint64_t num_wires;
    Indices garbler;
    Indices evaluator;
    Indices outputs;
  };
  // Indices follow the text: in "wire x; input g_input; input e_input; output o;" x takes 0,
  // g_input 1, e_input 2 and o 3. Widening e_input from [1:0] to [2:0] reuses 0 and 1 and adds 2.
  // In the g_input case near the end, the wire literally named g_input[1] takes 0. Bit 0 of the
  // input then takes 1 and bit 1 reuses 0, so the garbler bits read {1, 0}.
  const Case cases[] = {
      {"", 0, {}, {}, {}},
      {"input [7:0] g_input;", 8, {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}},
      {"wire x; input g_input; input e_input; output o;", 4, {1}, {2}, {3}},
      // The last effective declaration decides; earlier names stay registered.
      {"input [3:0] g_input; input g_input;", 5, {4}, {}, {}},
      {"input [0:0] [1:0] e_input;", 2, {}, {0, 1}, {}},
      {"input [1:0] e_input; input [2:0] e_input;", 3, {}, {0, 1, 2}, {}},
      {"output o; output o;", 1, {}, {}, {0}},
      // Other names, and widths on o, register nothing.
      {"input [3:5] a; output [5:3] o; input g; output p; input [1:0] G_input;", 0, {}, {}, {}},
      // A name registered again keeps its first index.
      {"wire x; wire x; wire y;", 2, {}, {}, {}},
      {"output o; wire o; wire p;", 2, {}, {}, {0}},
      {"wire g_input[1]; input [1:0] g_input; wire g_input;", 3, {1, 0}, {}, {}},
      // A module's name and ports mean nothing.
      {"wire o;", 1, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Circuit circuit = load_ok(module(c.body));
    EXPECT_EQ(circuit.num_wires, c.num_wires);
    EXPECT_EQ(circuit.garbler_inputs, c.garbler);
    EXPECT_EQ(circuit.evaluator_inputs, c.evaluator);
    EXPECT_EQ(circuit.outputs, c.outputs);
    // No body here has a gate statement, and declarations alone produce no gates.
    EXPECT_TRUE(circuit.gates.empty());
  }
}

// Ports are matched by position, not by their .A, .B or .Z names.
TEST(NetlistLoader, GatesTakeParametersByPosition) {
  const Circuit c = load_ok(module(
      "input [1:0] g_input; wire a; wire b; wire c; wire w; output o;\n"
      "XOR x1 (.Z(a), .A(b), .B(c));\n"
      "XOR x2 (.A(w), .B(w), .Z(o));\n"
      "ANDN g3 (.A(g_input[1]), .B(a), .Z(w));\n"
      "NANDN g4 (.A(a), .B(b), .Z(c));\n"
      "OR g5 (.A(a), .B(b), .Z(c));\n"
      "XNOR g6 (.A(a), .B(b), .Z(c));"));
  // g_input[0]=0, g_input[1]=1, a=2, b=3, c=4, w=5, o=6.
  EXPECT_EQ(c.num_wires, 7u);
  // x1 (.Z(a), .A(b), .B(c)): the first parameter a=2 goes to input1, the second b=3 to input0,
  // and the third c=4 is the output, giving {"x1", 3, 2, 4}.
  const std::vector<Gate> want = {
      {"x1", 3, 2, 4, GateType::Xor},  {"x2", 5, 5, 6, GateType::Xor},
      {"g3", 2, 1, 5, GateType::AndN}, {"g4", 3, 2, 4, GateType::NandN},
      {"g5", 3, 2, 4, GateType::Or},   {"g6", 3, 2, 4, GateType::XNor},
  };
  EXPECT_EQ(c.gates, want);
  // First parameter, then second; the driven wire is not entered.
  const decltype(Circuit::consumers) consumers = {
      {2, {0, 2, 3, 4, 5}}, {3, {0, 3, 4, 5}}, {5, {1, 1}}, {1, {2}}};
  // Each wire maps to the gates that read it, in gate order. x2 reads w=5 twice, so gate 1 is
  // entered twice, and c=4, which no gate reads, has no entry.
  EXPECT_EQ(c.consumers, consumers);
}

// Covers syntax errors with line and column, input widths, wires used before or without a
// declaration, and gates without exactly three parameters.
TEST(NetlistLoader, RefusesBadDeclarationsAndGatesWithTheirTexts) {
  struct Case {
    std::string text;
    const char* display;
  };
  const std::string xor_abc = "XOR g (.A(a), .B(b), .Z(c));";
  // A width on g_input or e_input must run from 1 to 65535 down to 0, and bounds are echoed in
  // decimal, so [007:1] shows as [7:1]. Names are matched as text, so g_input[03] is not bit 3. A
  // wire declared after the gate that uses it is unknown, and in the .Q(q) case the unknown wire
  // is reported before the parameter count.
  const Case cases[] = {
      {"module m(a);", "parse error: unable to parse circuit: line 1, column 13: expected "
                       "statement, wire, input, output, gate, andn_gate, nandn_gate, or_gate, "
                       "xnor_gate, xor_gate"},
      {"", "parse error: unable to parse circuit: line 1, column 1: expected circuit"},
      {module("input [0:0] g_input;"), "parse error: invalid input width: [0:0]"},
      {module("input [007:1] g_input;"), "parse error: invalid input width: [7:1]"},
      {module("input [3:1] e_input;"), "parse error: invalid input width: [3:1]"},
      {module("input [0:3] e_input;"), "parse error: invalid input width: [0:3]"},
      {module("input [1:0] [0:0] e_input;"), "parse error: invalid input width: [0:0]"},
      {module("input [65536:0] g_input;"), "parse error: invalid input width: [65536:0]"},
      {module("input [18446744073709551615:0] e_input;"),
       "parse error: invalid input width: [18446744073709551615:0]"},
      {module("wire a; wire b; " + xor_abc + " wire c;"), "parse error: unknown wire: c"},
      {module("input [3:5] a; wire b; wire c; " + xor_abc), "parse error: unknown wire: a"},
      {module("output [5:3] o; XOR g (.A(o), .B(o), .Z(o));"), "parse error: unknown wire: o"},
      {module("input [3:0] g_input; XOR g (.A(g_input[03]), .B(g_input[3]), .Z(g_input[0]));"),
       "parse error: unknown wire: g_input[03]"},
      {module("wire a; wire b; XOR g (.A(a), .B(b));"),
       "parse error: invalid gate parameters vector length"},
      {module("wire a; XOR g (.A(a), .B(a), .Z(a), .Q(a));"),
       "parse error: invalid gate parameters vector length"},
      {module("wire a; XOR g (.A(a), .B(a), .Z(a), .Q(q));"), "parse error: unknown wire: q"},
      // The whole text parses before any statement counts.
      {module("XOR g (.A(a), .B(b), .Z(c)); wire ;"),
       "parse error: unable to parse circuit: line 2, column 35: expected identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Circuit> loaded = load_circuit(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), c.display);
    ASSERT_NE(loaded.error().circuit_error(), nullptr);
    EXPECT_EQ(loaded.error().circuit_error()->kind(), CircuitError::Kind::Parse);
  }
}

// Bounds are parsed as unsigned 64-bit integers for any declaration. A minus sign, even on zero,
// or a value of 2^64 fails with the integer parser's message.
TEST(NetlistLoader, BadWidthBoundsFailAsIntegerErrorsWhateverTheName) {
  struct Case {
    const char* body;
    const char* display;
  };
  const Case cases[] = {
      {"input [-1:0] g_input;", "invalid digit found in string"},
      {"input [0:-0] g_input;", "invalid digit found in string"},
      {"input [18446744073709551616:0] e_input;", "number too large to fit in target type"},
      {"input [-3:0] a;", "invalid digit found in string"},
      {"output [1:99999999999999999999] o;", "number too large to fit in target type"},
      {"output [-1:0] x;", "invalid digit found in string"},
      // Every width is read, even one a later width replaces.
      {"input [-1:0] [7:0] g_input;", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Circuit> loaded = load_circuit(module(c.body));
    ASSERT_FALSE(loaded);
    // These failures carry no CircuitError, unlike every refusal in the previous test.
    EXPECT_EQ(loaded.error().circuit_error(), nullptr);
    EXPECT_EQ(loaded.error().display(), c.display);
  }
}

// e_input [65524:0] takes indices 0 to 65524. g_input [0010:0], read as 10, takes the eleven
// indices 65525 to 65535, exactly 65536 wires in all.
TEST(NetlistLoader, AcceptsTheWidestInputsAndNamesTheirBitsInDecimal) {
  const Circuit c = load_ok(module("input [65524:0] e_input; input [0010:0] g_input;\n"
                                   "XOR g (.A(e_input[65524]), .B(g_input[10]), .Z(e_input[0]));"));
  EXPECT_EQ(c.num_wires, 65536u);
  ASSERT_EQ(c.evaluator_inputs.size(), 65525u);
  EXPECT_EQ(c.evaluator_inputs.back(), 65524u);
  EXPECT_EQ(c.garbler_inputs.size(), 11u);
  ASSERT_EQ(c.gates.size(), 1u);
  // The first parameter e_input[65524] lands in input1; the second, g_input[10], lands in input0
  // at index 65535.
  EXPECT_EQ(c.gates[0].input1, 65524u);
  EXPECT_EQ(c.gates[0].input0, 65535u);
  EXPECT_EQ(c.gates[0].output, 0u);
}

// The declarations of g_input and e_input name at most 65,536 bits in all,
// a name declared again included; the one that would pass the bound is
// refused before it registers a name, so a few bytes cannot make the load
// register millions.
TEST(NetlistLoader, RefusesDeclarationsThatNameMoreThan65536InputBitsInAll) {
  const std::string too_many =
      "parse error: too many input bits: the declarations of g_input and e_input name more than "
      "65536 in all";
  // Each line declares 1,048,576 bits, beyond the width bound, so the first one fails as an
  // invalid width rather than as too many bits.
  std::string huge;
  for (int i = 0; i < 10; ++i) huge += "input [1048575:0] g_input;\n";
  // Each line declares 65536 bits. The first alone reaches the limit exactly, and the second
  // brings the count to 131072 even though it names the same wires.
  std::string repeated;
  for (int i = 0; i < 10; ++i) repeated += "input [65535:0] e_input;\n";
  // The last two cases count 65536 + 1 = 65537 and 32768 + 32768 + 2 = 65538, with the repeated
  // g_input counted twice.
  const struct {
    std::string body;
    std::string display;
  } cases[] = {
      {huge, "parse error: invalid input width: [1048575:0]"},
      {repeated, too_many},
      {"input [65535:0] g_input; input e_input;", too_many},
      {"input [32767:0] g_input; input [32767:0] g_input; input [1:0] e_input;", too_many},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters are traced, since huge and repeated run to hundreds.
    SCOPED_TRACE(c.body.substr(0, 80));
    Result<Circuit> loaded = load_circuit(module(c.body));
    ASSERT_FALSE(loaded);
    ASSERT_NE(loaded.error().circuit_error(), nullptr);
    EXPECT_EQ(loaded.error().display(), c.display);
  }
}

// Loads every prefix and every one-byte replacement of a valid netlist that uses a comment and an
// attribute. Only prefixes that include all of "endmodule" may load, and any altered text that
// loads must have gates whose three indices are below num_wires.
TEST(NetlistLoader, EveryCutOrOneByteChangeOfAValidNetlistLoadsOrFailsCleanly) {
  const std::string valid = module(
      "/* (* c *) */ input [3:0] g_input; input [1:0] e_input; output o; wire w;\n"
      "(* keep *) XOR x (.A(g_input[0]), .B(e_input[1]), .Z(w));\n"
      "ANDN y (.A(w), .B(g_input[3]), .Z(o));");
  ASSERT_TRUE(load_circuit(valid));
  // NUL, a carriage return, comment and attribute delimiters, brackets, a minus sign, a digit, a
  // letter and a byte above 0x7f.
  const char replacements[] = {'\0', ' ', '\r', '(', '*', '/', ')', '[', '-', '9', 'x', '\xff'};
  for (std::size_t i = 0; i < valid.size(); ++i) {
    SCOPED_TRACE(i);
    // "endmodule" is the last thing read.
    const bool complete = i >= valid.rfind("endmodule") + 9;
    // A prefix of length i stops before byte i, so the newline after endmodule is not needed.
    EXPECT_EQ(load_circuit(std::string_view(valid).substr(0, i)).has_value(), complete);
    for (char r : replacements) {
      std::string changed = valid;
      changed[i] = r;
      Result<Circuit> loaded = load_circuit(changed);
      if (loaded) {
        for (const Gate& g : loaded->gates) {
          EXPECT_LT(std::max({g.input0, g.input1, g.output}), loaded->num_wires);
        }
      }
    }
  }
}

}  // namespace
}  // namespace norvane
