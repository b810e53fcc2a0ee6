// The netlist grammar and its parser.
//
// A parsing expression grammar of 23 rules: ordered choice, greedy repetition,
// and implicit skipping of space, tab, line feed and nested block and pragma
// comments between the elements of normal rules. A parse yields the tree of
// rule matches with byte offsets, or the farthest failure offset together with
// the rules expected there. Parsing takes time linear in the text, whatever it
// holds, and comment nesting of any depth uses no recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// One value per grammar rule; rules sort by value.
enum class Rule : std::uint8_t {
  circuit = 0,
  params = 1,
  statement = 2,
  wire = 3,
  input = 4,
  output = 5,
  width = 6,
  gate = 7,
  andn_gate = 8,
  nandn_gate = 9,
  or_gate = 10,
  xnor_gate = 11,
  xor_gate = 12,
  gate_params = 13,
  gate_param = 14,
  identifier = 15,
  alpha = 16,
  number = 17,
  digit = 18,
  comment = 19,
  block_comment = 20,
  pragma_comment = 21,
  whitespace = 22,
};
inline constexpr std::size_t kRuleCount = 23;

// The rule's name as the grammar writes it ("andn_gate", "gate_params", ...).
std::string_view rule_name(Rule rule);

// One successful match of a rule that makes nodes. `start` lies after any
// whitespace and comments skipped before the match; `end` is just past it.
struct ParseNode {
  Rule rule;
  std::uint64_t start;
  std::uint64_t end;
  std::vector<ParseNode> children;  // in text order

  // The matched slice of `source`, the text that was parsed.
  std::string_view text(std::string_view source) const {
    return source.substr(start, end - start);
  }
};

// A text the grammar does not accept: the farthest offset at which a rule
// failed, and the rules that failed there, ascending and without repetition.
struct ParseFailure {
  std::uint64_t offset;
  std::vector<Rule> expected;
  std::uint64_t line;    // 1-based line of `offset`
  std::uint64_t column;  // 1-based column of `offset`, in characters

  // "line L, column C: expected rule, rule, ..."
  std::string report() const;
};

// Parses the whole netlist from rule `circuit` at offset 0. On success the
// list holds exactly one node, of rule `circuit`, which ends right after
// "endmodule"; nothing after it is read.
std::expected<std::vector<ParseNode>, ParseFailure> parse_netlist(std::string_view text);

// The end offset of the block comment ("/*" ... "*/") or pragma comment
// ("(*" ... "*)") that begins at `offset`, nested comments included, or
// nullopt when none begins there.
std::optional<std::size_t> comment_end(std::string_view text, std::size_t offset);

}  // namespace norvane
