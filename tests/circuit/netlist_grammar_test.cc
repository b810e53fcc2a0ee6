#include "circuit/netlist_grammar.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {
namespace {

// A compact form of a tree: identifier and number leaves as rule:text,
// other nodes as rule(children...).
std::string render(const ParseNode& node, std::string_view text) {
  // Each node starts with its rule name. Leaf text is sliced from the original input by the node's
  // offsets, so the `text` passed here must be exactly the text that was parsed.
  std::string out(rule_name(node.rule));
  if (node.rule == Rule::identifier || node.rule == Rule::number) {
    // An identifier node spanning "m" renders as "identifier:m". Its children, if any, are not
    // shown.
    return out + ":" + std::string(node.text(text));
  }
  // Any other node wraps its children in parentheses, separated by single spaces. A node with no
  // children renders as "rule()".
  out += "(";
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    if (i > 0) out += " ";
    out += render(node.children[i], text);
  }
  return out + ")";
}

std::string parse_to_string(std::string_view text) {
  auto parsed = parse_netlist(text);
  // On failure the report is returned behind a prefix, so a failed EXPECT_EQ prints the parser's
  // message instead of a tree.
  if (!parsed) return "failure: " + parsed.error().report();
  std::string out;
  // Top-level nodes are joined with no separator. Every accepted case here yields a single circuit
  // node.
  for (const ParseNode& node : *parsed) out += render(node, text);
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Reserving once matters for the 300,000-fold repeats used below.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NetlistGrammar, RuleNamesFollowValues) {
  const char* names[] = {"circuit",     "params",        "statement",      "wire",
                         "input",       "output",        "width",          "gate",
                         "andn_gate",   "nandn_gate",    "or_gate",        "xnor_gate",
                         "xor_gate",    "gate_params",   "gate_param",     "identifier",
                         "alpha",       "number",        "digit",          "comment",
                         "block_comment", "pragma_comment", "whitespace"};
  // The names are listed in enum value order. This size check means a new rule fails the test
  // until it is named here.
  ASSERT_EQ(std::size(names), kRuleCount);
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    // Casting the index to `Rule` assumes the rule values run contiguously from 0 to kRuleCount-1.
    EXPECT_EQ(rule_name(static_cast<Rule>(i)), names[i]);
  }
}

TEST(NetlistGrammar, BuildsTheTreeOfEveryStatementKind) {
  struct Case {
    const char* text;
    const char* tree;
  };
  const Case cases[] = {
      {"module m(a);endmodule", "circuit(identifier:m params(identifier:a))"},
      {"module m(a, b,c);\nwire x;\ninput [7:0] [3 : 0] g_input;\noutput o;\nendmodule",
       "circuit(identifier:m params(identifier:a identifier:b identifier:c) "
       "statement(wire(identifier:x)) "
       "statement(input(width(number:7 number:0) width(number:3 number:0) identifier:g_input)) "
       "statement(output(identifier:o)))"},
      // Keywords need no separator.
      {"modulem(a);wirex;inputg;endmodule",
       "circuit(identifier:m params(identifier:a) statement(wire(identifier:x)) "
       "statement(input(identifier:g)))"},
      {"module m(a); ORN1(.A(a),.B(b),.Z(c)); endmodule",
       "circuit(identifier:m params(identifier:a) statement(gate(or_gate(identifier:N1 "
       "gate_params(gate_param(identifier:A identifier:a) gate_param(identifier:B identifier:b) "
       "gate_param(identifier:Z identifier:c))))))"},
      {"module m(a); ANDN g1 (.A(x[0]), .B(_y), .Z(z_1[-1])); NANDN g2 (.p(a)); "
       "XNOR g3 (.p(a)); XOR g4 (.p(a)); endmodule",
       "circuit(identifier:m params(identifier:a) statement(gate(andn_gate(identifier:g1 "
       "gate_params(gate_param(identifier:A identifier:x[0]) gate_param(identifier:B "
       "identifier:_y) gate_param(identifier:Z identifier:z_1[-1]))))) "
       "statement(gate(nandn_gate(identifier:g2 gate_params(gate_param(identifier:p "
       "identifier:a))))) statement(gate(xnor_gate(identifier:g3 gate_params(gate_param("
       "identifier:p identifier:a))))) statement(gate(xor_gate(identifier:g4 gate_params("
       "gate_param(identifier:p identifier:a))))))"},
      // Negative width bounds are the loader's business.
      {"module m(a); output [-1:0] o; endmodule",
       "circuit(identifier:m params(identifier:a) statement(output(width(number:-1 number:0) "
       "identifier:o)))"},
      // Comments and whitespace wherever whitespace may stand.
      {"/* lead */ (* p *)\n module/**/m(*x*)( a /* , b */ ) ; wire/*(* *)*/x\t;\n"
       "input [ 3 /**/ : (**) 0 ] g ;XOR g (. A ( a ) ) ;endmodule",
       "circuit(identifier:m params(identifier:a) statement(wire(identifier:x)) "
       "statement(input(width(number:3 number:0) identifier:g)) "
       "statement(gate(xor_gate(identifier:g gate_params(gate_param(identifier:A "
       "identifier:a))))))"},
      // Nothing after "endmodule" is read.
      {"module m(a);endmodule module n(b); endmodule", "circuit(identifier:m params(identifier:a))"},
      {"module m(a);endmodulexyz\r\n\x01\xff", "circuit(identifier:m params(identifier:a))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole tree is compared as one string, so any extra, missing or reordered node shows as a
    // mismatch.
    EXPECT_EQ(parse_to_string(c.text), c.tree);
  }
}

TEST(NetlistGrammar, NodeOffsetsExcludeSkippedTextExceptAfterALoneRepetitionHead) {
  //                       0         1         2
  //                       0123456789012345678901234567
  const std::string text = "module /*c*/m( a ) ;endmodule";
  auto parsed = parse_netlist(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  const ParseNode& circuit = (*parsed)[0];
  EXPECT_EQ(circuit.start, 0u);
  EXPECT_EQ(circuit.end, text.size());
  const ParseNode& name = circuit.children[0];
  EXPECT_EQ(name.start, 12u);
  EXPECT_EQ(name.end, 13u);
  // A single-element list ends after the skip that tried for a second element.
  const ParseNode& params = circuit.children[1];
  // "a" is at 15. The end of 17 includes the space at 16, which the list consumed while trying for
  // a ", element" that never came.
  EXPECT_EQ(params.start, 15u);
  EXPECT_EQ(params.end, 17u);

  const std::string two = "module m(a , b );endmodule";
  auto parsed_two = parse_netlist(two);
  ASSERT_TRUE(parsed_two);
  const ParseNode& params_two = (*parsed_two)[0].children[1];
  // With two elements, the list ends at "b", and the space before ")" is left out.
  EXPECT_EQ(params_two.text(two), "a , b");
}

TEST(NetlistGrammar, AcceptsCommentsAndTrailingText) {
  const char* accepted[] = {
      "/* a /* b */ c */ module m(a);endmodule",
      "(* a (* b *) c *) module m(a);endmodule",
      "/* (* */ module m(a);endmodule",   // "(*" is plain text in a block comment
      "(* /* *) module m(a);endmodule",   // "/*" is plain text in a pragma comment
      "/**/(**)module m(a);endmodule",
      "/* \r \f \v \xc2\xa0 */module m(a);endmodule",
      "/*/ */module m(a);endmodule",
      "/*/*/module m(a);endmodule",  // the nested "/*" never closes; its "*/" closes the outer
      "module m(a);\n\t \n\nendmodule\r\n",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    // On a failure, the streamed `parse_to_string` output carries the parser's report.
    EXPECT_TRUE(parse_netlist(text)) << parse_to_string(text);
  }
}

TEST(NetlistGrammar, RefusesTextOutsideTheGrammar) {
  const char* refused[] = {
      "",
      "  /* only a comment */ \n",
      "module m(a);",
      "module m(a);\r\nendmodule",
      "module m(a);\fendmodule",
      "module m(a);\vendmodule",
      "module m(a);\xc2\xa0" "endmodule",
      "\xef\xbb\xbfmodule m(a);endmodule",
      "module m(a); AND g (.A(a), .B(b), .Z(c)); endmodule",
      "module m(a); NAND g (.A(a), .B(b), .Z(c)); endmodule",
      "module m(a); NOR g (.A(a), .B(b), .Z(c)); endmodule",
      "module m(a); INV g (.A(a), .B(b), .Z(c)); endmodule",
      "module m(a); ORN g (.A(a), .B(b), .Z(c)); endmodule",
      "module m(a); xor g (.A(a), .B(b), .Z(c)); endmodule",
      "module m(a); WIRE x; endmodule",
      "module m(a); /* never closed endmodule",
      "module m(a); (* never closed endmodule",
      "module m(a); /* /* */ endmodule",
      "module m(a); // line comment\nendmodule",
      "module m();endmodule",
      "module m(a,);endmodule",
      "module m(a); XOR g (.A(a), .B(b),); endmodule",
      "module m(a); wire [3:0] x; endmodule",
      "module m(a); wire 1x; endmodule",
      "module m(a); wire \xc3\xa9; endmodule",
      "module m(a); wire x[ 3]; endmodule",
      "module m(a); wire x/**/y; endmodule",
      "module m(a); input [3:x] g; endmodule",
      "module m(a); XOR g (.A(a), .B(b), .Z(c)) endmodule",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Only rejection is checked here; where the failure happens is covered by the next test.
    EXPECT_FALSE(parse_netlist(text));
  }
}

TEST(NetlistGrammar, ReportsTheFarthestFailureWithRulesInValueOrder) {
  using enum Rule;
  struct Case {
    const char* text;
    std::uint64_t offset;
    std::vector<Rule> expected;
  };
  // The statement alternatives appear in rule value order, matching the order of `names` above.
  const std::vector<Rule> statement_rules = {statement, wire,       input,   output,    gate,
                                             andn_gate, nandn_gate, or_gate, xnor_gate, xor_gate};
  const Case cases[] = {
      {"", 0, {circuit}},
      {"module m(a); wire ; endmodule", 18, {identifier}},
      {"module m(a); input [3:x] g; endmodule", 22, {number}},
      {"module m();endmodule", 9, {params, identifier}},
      // A gate that fails after its keyword leaves the statement list before it.
      {"module m(a);\n  XOR g (.A(a), .B(b), .Z(c))\nendmodule", 15, statement_rules},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_netlist(c.text);
    ASSERT_FALSE(parsed);
    // Offsets are byte positions in the input. In the second case, "module m(a);" fills 0–11,
    // "wire" fills 13–16 and the ';' at 18 is where an identifier was expected.
    EXPECT_EQ(parsed.error().offset, c.offset);
    EXPECT_EQ(parsed.error().expected, c.expected);
  }
  auto failed = parse_netlist("module m(a);\n  XOR g (.A(a), .B(b), .Z(c))\nendmodule");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().report(),
            "line 2, column 3: expected statement, wire, input, output, gate, andn_gate, "
            "nandn_gate, or_gate, xnor_gate, xor_gate");
  // Columns count characters, not bytes.
  auto wide = parse_netlist("/* \xc3\xa9\n\xc3\xa9 */module m(a); wire ;endmodule");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().line, 2u);
  EXPECT_EQ(wide.error().column, 23u);
}

// The comment rules transcribed literally: exponential on unclosed nested
// openers, so only for short texts.
std::optional<std::size_t> literal_comment(std::string_view text, std::size_t pos,
                                           std::string_view open, std::string_view close) {
  // Returns the position just past the matching close. The caller keeps `pos` below the text size.
  if (text.substr(pos).substr(0, 2) != open) return std::nullopt;
  std::size_t j = pos + 2;
  for (;;) {
    if (text.substr(j).starts_with(close)) return j + 2;
    if (j >= text.size()) return std::nullopt;
    // A failed inner attempt is retried from every later position. That is the source of the
    // exponential cost on unclosed openers.
    if (auto inner = literal_comment(text, j, open, close)) {
      j = *inner;
    } else {
      ++j;  // `any`; the test alphabets are ASCII
    }
  }
}

TEST(NetlistGrammar, CommentMatchingAgreesWithTheLiteralRulesOnEveryShortText) {
  struct Alphabet {
    std::string_view letters;
    std::size_t max_length;
  };
  const Alphabet alphabets[] = {{"/*()x", 6}, {"/* ", 10}, {"(*)", 10}};
  for (const Alphabet& a : alphabets) {
    std::string text;
    std::function<void()> walk = [&] {
      for (std::size_t pos = 0; pos < text.size(); ++pos) {
        std::optional<std::size_t> want = literal_comment(text, pos, "/*", "*/");
        if (!want) want = literal_comment(text, pos, "(*", "*)");
        // The empty string is visited too, but this loop does no checks on it.
        ASSERT_EQ(comment_end(text, pos), want) << "text \"" << text << "\" at " << pos;
      }
      // A fatal ASSERT here leaves only the current lambda call.
      if (text.size() == a.max_length) return;
      for (char c : a.letters) {
        text.push_back(c);
        walk();
        text.pop_back();
        // This check stops the recursion after the first mismatch instead of reporting one for
        // every longer string.
        if (HasFatalFailure()) return;
      }
    };
    walk();
  }
}

TEST(NetlistGrammar, PathologicalCommentsEndWithoutCrashOrBlowUp) {
  const std::string head = "module m(a);\n";
  const std::string tail = "\nendmodule";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {head + repeat("/* ", 60) + tail, false},
      {head + repeat("(* ", 60) + tail, false},
      {head + repeat("/* ", 60) + "*/" + tail, false},
      {head + repeat("/*", 300'000) + repeat("*/", 300'000) + tail, true},
      {head + repeat("(*", 300'000) + repeat("*)", 300'000) + tail, true},
      {head + repeat("/* ", 300'000) + tail, false},
      {head + repeat("/*", 300'000) + tail, false},
      {head + repeat("(*", 300'000) + tail, false},
      {head + repeat("(* /* ", 100'000) + repeat("*) ", 100'000) + tail, true},
  };
  for (const Case& c : cases) {
    // The trace shows only the first 12 characters after the header, which keeps the output small
    // for the huge inputs.
    SCOPED_TRACE(c.text.substr(head.size(), 12));
    EXPECT_EQ(parse_netlist(c.text).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace norvane
