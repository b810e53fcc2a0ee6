#include "circuit/netlist_grammar.h"

#include <array>
#include <initializer_list>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace norvane {
namespace {

constexpr std::size_t index_of(Rule rule) { return static_cast<std::size_t>(rule); }

// ---------------------------------------------------------------------------
// Grammar expressions.

enum class Op : std::uint8_t {
  Literal,   // bytes matched exactly
  Range,     // one byte in [lo, hi]
  Ref,       // applies a rule
  Sequence,  // items one after another; a skip runs between them
  Choice,    // first item that matches
  Star,      // zero or more of items[0]; a skip runs before every later iteration
  Plus,      // one or more of items[0], likewise
  Optional,  // items[0] or nothing
  Nested,    // a nesting comment: text opens it, close closes it (see nested_end)
};

struct Expr {
  Op op = Op::Literal;
  std::string_view text;
  std::string_view close;
  char lo = 0;
  char hi = 0;
  Rule rule = Rule::circuit;
  std::vector<Expr> items;
};

Expr make(Op op) {
  Expr e;
  e.op = op;
  return e;
}
Expr lit(std::string_view text) {
  Expr e = make(Op::Literal);
  e.text = text;
  return e;
}
Expr range(char lo, char hi) {
  Expr e = make(Op::Range);
  e.lo = lo;
  e.hi = hi;
  return e;
}
Expr ref(Rule rule) {
  Expr e = make(Op::Ref);
  e.rule = rule;
  return e;
}
template <class... E>
Expr seq(E... items) {
  Expr e = make(Op::Sequence);
  (e.items.push_back(std::move(items)), ...);
  return e;
}
template <class... E>
Expr choice(E... items) {
  Expr e = make(Op::Choice);
  (e.items.push_back(std::move(items)), ...);
  return e;
}
Expr repeated(Op op, Expr item) {
  Expr e = make(op);
  e.items.push_back(std::move(item));
  return e;
}
Expr star(Expr item) { return repeated(Op::Star, std::move(item)); }
Expr plus(Expr item) { return repeated(Op::Plus, std::move(item)); }
Expr opt(Expr item) { return repeated(Op::Optional, std::move(item)); }
Expr nested(std::string_view open, std::string_view close) {
  Expr e = make(Op::Nested);
  e.text = open;
  e.close = close;
  return e;
}

enum class Kind : std::uint8_t {
  Normal,    // skips between its elements and makes a node
  Atomic,    // no skip inside; makes a node, its inner rules make none
  Silent,    // makes no node
  Skipping,  // silent, always matched atomically: whitespace and comment
};

struct RuleDef {
  Rule rule;
  Kind kind;
  Expr body;
};

// The grammar, indexed by rule value.
const std::vector<RuleDef>& grammar() {
  static const std::vector<RuleDef> table = [] {
    using enum Rule;
    const std::initializer_list<RuleDef> defs = {
        {circuit, Kind::Normal,
         seq(star(ref(comment)), lit("module"), ref(identifier), lit("("), ref(params), lit(")"),
             lit(";"), star(ref(statement)), lit("endmodule"))},
        {params, Kind::Normal, seq(ref(identifier), star(seq(lit(","), ref(identifier))))},
        {statement, Kind::Normal, choice(ref(wire), ref(input), ref(output), ref(gate))},
        {wire, Kind::Normal, seq(lit("wire"), ref(identifier), lit(";"))},
        {input, Kind::Normal, seq(lit("input"), star(ref(width)), ref(identifier), lit(";"))},
        {output, Kind::Normal, seq(lit("output"), star(ref(width)), ref(identifier), lit(";"))},
        {width, Kind::Normal, seq(lit("["), ref(number), lit(":"), ref(number), lit("]"))},
        {gate, Kind::Normal,
         choice(ref(andn_gate), ref(or_gate), ref(nandn_gate), ref(xnor_gate), ref(xor_gate))},
        {andn_gate, Kind::Normal,
         seq(lit("ANDN"), ref(identifier), lit("("), ref(gate_params), lit(")"), lit(";"))},
        {nandn_gate, Kind::Normal,
         seq(lit("NANDN"), ref(identifier), lit("("), ref(gate_params), lit(")"), lit(";"))},
        {or_gate, Kind::Normal,
         seq(lit("OR"), ref(identifier), lit("("), ref(gate_params), lit(")"), lit(";"))},
        {xnor_gate, Kind::Normal,
         seq(lit("XNOR"), ref(identifier), lit("("), ref(gate_params), lit(")"), lit(";"))},
        {xor_gate, Kind::Normal,
         seq(lit("XOR"), ref(identifier), lit("("), ref(gate_params), lit(")"), lit(";"))},
        {gate_params, Kind::Normal, seq(ref(gate_param), star(seq(lit(","), ref(gate_param))))},
        {gate_param, Kind::Normal,
         seq(lit("."), ref(identifier), lit("("), ref(identifier), lit(")"))},
        {identifier, Kind::Atomic,
         seq(choice(ref(alpha), lit("_")), star(choice(ref(alpha), ref(digit), lit("_"))),
             opt(seq(lit("["), ref(number), lit("]"))))},
        {alpha, Kind::Atomic, choice(range('a', 'z'), range('A', 'Z'))},
        {number, Kind::Atomic, seq(opt(lit("-")), plus(ref(digit)))},
        {digit, Kind::Atomic, range('0', '9')},
        {comment, Kind::Skipping, choice(ref(block_comment), ref(pragma_comment))},
        // "/*" (!"*/" (block_comment | any))* "*/"
        {block_comment, Kind::Silent, nested("/*", "*/")},
        // "(*" (!"*)" (pragma_comment | any))* "*)"
        {pragma_comment, Kind::Silent, nested("(*", "*)")},
        {whitespace, Kind::Skipping, choice(lit(" "), lit("\t"), lit("\n"))},
    };
    std::vector<RuleDef> out(kRuleCount, RuleDef{circuit, Kind::Silent, Expr{}});
    for (const RuleDef& def : defs) {
      out[index_of(def.rule)] = def;
    }
    return out;
  }();
  return table;
}

constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
    "circuit",    "params",     "statement",     "wire",           "input",
    "output",     "width",      "gate",          "andn_gate",      "nandn_gate",
    "or_gate",    "xnor_gate",  "xor_gate",      "gate_params",    "gate_param",
    "identifier", "alpha",      "number",        "digit",          "comment",
    "block_comment",            "pragma_comment",                  "whitespace",
};

// ---------------------------------------------------------------------------
// Nesting comments.
//
// Matches  open (!close (<this comment> | any))* close  at `start`, the exact
// meaning of the two comment rules, in one forward pass with an explicit stack
// of open comments. A nested comment that is never closed makes its enclosing
// comment take its first opener byte as `any` and go on at the opener's second
// byte; since that byte starts no opener, and the rest of the text after it
// already failed to close the nested comment, the enclosing comment then ends
// only if a closer starts on that second byte. So a failed nested comment
// settles its parent at once, and no byte is scanned twice.
//
// Bytes are stepped one at a time: `any` takes whole UTF-8 characters, but the
// bytes of a multi-byte character are never ASCII, so every opener and closer
// is met at the same offsets either way.
constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

bool at(std::string_view text, std::size_t pos, std::string_view lit) {
  return pos <= text.size() && text.substr(pos).starts_with(lit);
}

std::size_t nested_end(std::string_view text, std::size_t start, std::string_view open,
                       std::string_view close) {
  if (!at(text, start, open)) {
    return kNoMatch;
  }
  std::vector<std::size_t> frames{start};  // starts of the comments still open
  std::size_t pos = start + open.size();
  for (;;) {
    // Scan the innermost open comment's body.
    std::size_t result = kNoMatch;
    for (;;) {
      if (pos >= text.size()) {
        result = kNoMatch;
        break;
      }
      if (at(text, pos, close)) {
        result = pos + close.size();
        break;
      }
      if (at(text, pos, open)) {
        frames.push_back(pos);
        pos += open.size();
        continue;
      }
      ++pos;
    }
    // Settle finished comments until one's parent can scan on.
    for (;;) {
      const std::size_t inner = frames.back();
      frames.pop_back();
      if (frames.empty()) {
        return result;
      }
      if (result != kNoMatch) {
        pos = result;
        break;
      }
      result = at(text, inner + 1, close) ? inner + 1 + close.size() : kNoMatch;
    }
  }
}

// ---------------------------------------------------------------------------
// The matching engine.

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rules_(grammar()) {}

  // Applies `rule` at the current offset. On failure the offset and the nodes
  // made so far are as before the call.
  bool apply(Rule rule);

  std::vector<ParseNode> take_nodes() { return std::move(pending_); }
  ParseFailure failure() const;

 private:
  bool match(const Expr& e);
  // Matches further iterations of `item` after the first, each after a skip.
  void repeat(const Expr& item);
  // whitespace* (comment whitespace*)*, outside atomic mode only.
  void skip();
  bool match_comment(const Expr& e);
  void record(Rule rule, std::size_t offset);
  void restore(std::size_t pos, std::size_t mark) {
    pos_ = pos;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(mark), pending_.end());
  }

  std::string_view text_;
  const std::vector<RuleDef>& rules_;
  std::size_t pos_ = 0;
  bool atomic_ = false;
  std::vector<ParseNode> pending_;  // nodes made and not yet taken by their parent
  std::size_t far_offset_ = 0;
  std::uint32_t far_rules_ = 0;  // bit r: rule r failed at far_offset_
  std::unordered_map<std::size_t, std::size_t> comment_ends_;
};

static_assert(kRuleCount <= 32, "failure records are a 32-bit rule set");

bool Parser::apply(Rule rule) {
  const RuleDef& def = rules_[index_of(rule)];
  const std::size_t start = pos_;
  const std::size_t mark = pending_.size();
  const bool outer_atomic = atomic_;
  const bool makes_node = !outer_atomic && (def.kind == Kind::Normal || def.kind == Kind::Atomic);
  if (def.kind == Kind::Atomic || def.kind == Kind::Skipping) {
    atomic_ = true;
  }
  const bool ok = match(def.body);
  atomic_ = outer_atomic;
  if (!ok) {
    if (makes_node) {
      record(rule, start);
    }
    return false;
  }
  if (makes_node) {
    ParseNode node{rule, start, pos_, {}};
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(mark);
    node.children.assign(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
    pending_.erase(first, pending_.end());
    pending_.push_back(std::move(node));
  }
  return true;
}

bool Parser::match(const Expr& e) {
  switch (e.op) {
    case Op::Literal:
      // Most literals fail on their first byte; test it before the rest.
      if (pos_ >= text_.size() || text_[pos_] != e.text[0] || !at(text_, pos_, e.text)) {
        return false;
      }
      pos_ += e.text.size();
      return true;
    case Op::Range:
      if (pos_ >= text_.size() || text_[pos_] < e.lo || text_[pos_] > e.hi) {
        return false;
      }
      ++pos_;
      return true;
    case Op::Ref:
      return apply(e.rule);
    case Op::Sequence: {
      const std::size_t start = pos_;
      const std::size_t mark = pending_.size();
      for (std::size_t i = 0; i < e.items.size(); ++i) {
        if (i > 0) {
          skip();
        }
        if (!match(e.items[i])) {
          restore(start, mark);
          return false;
        }
      }
      return true;
    }
    case Op::Choice:
      for (const Expr& item : e.items) {
        if (match(item)) {
          return true;
        }
      }
      return false;
    case Op::Star:
      if (match(e.items[0])) {
        repeat(e.items[0]);
      }
      return true;
    case Op::Plus:
      if (!match(e.items[0])) {
        return false;
      }
      repeat(e.items[0]);
      return true;
    case Op::Optional:
      match(e.items[0]);
      return true;
    case Op::Nested:
      return match_comment(e);
  }
  return false;
}

void Parser::repeat(const Expr& item) {
  for (;;) {
    const std::size_t before = pos_;
    const std::size_t mark = pending_.size();
    skip();
    // An iteration that fails gives back its skip; one that consumes nothing
    // would repeat forever and ends the repetition.
    if (!match(item) || pos_ == before) {
      restore(before, mark);
      return;
    }
  }
}

void Parser::skip() {
  if (atomic_) {
    return;
  }
  for (;;) {
    while (apply(Rule::whitespace)) {
    }
    if (!apply(Rule::comment)) {
      return;
    }
  }
}

bool Parser::match_comment(const Expr& e) {
  // A comment's extent depends on the text alone; the same offset is often
  // tried again after backtracking, so each is matched once. Only one kind
  // of opener can stand at an offset, so the offset alone is the key.
  if (!at(text_, pos_, e.text)) {
    return false;
  }
  auto [it, fresh] = comment_ends_.try_emplace(pos_, kNoMatch);
  if (fresh) {
    it->second = nested_end(text_, pos_, e.text, e.close);
  }
  if (it->second == kNoMatch) {
    return false;
  }
  pos_ = it->second;
  return true;
}

void Parser::record(Rule rule, std::size_t offset) {
  if (offset > far_offset_) {
    far_offset_ = offset;
    far_rules_ = 0;
  }
  if (offset == far_offset_) {
    far_rules_ |= 1u << index_of(rule);
  }
}

ParseFailure Parser::failure() const {
  ParseFailure f{far_offset_, {}, 1, 1};
  for (std::size_t r = 0; r < kRuleCount; ++r) {
    if ((far_rules_ >> r) & 1u) {
      f.expected.push_back(static_cast<Rule>(r));
    }
  }
  for (std::size_t i = 0; i < far_offset_ && i < text_.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text_[i]);
    if (byte == '\n') {
      ++f.line;
      f.column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // count characters, not continuation bytes
      ++f.column;
    }
  }
  return f;
}

}  // namespace

std::string_view rule_name(Rule rule) {
  const std::size_t i = index_of(rule);
  return i < kRuleCount ? kRuleNames[i] : std::string_view("unknown");
}

std::string ParseFailure::report() const {
  std::string out = "line " + std::to_string(line) + ", column " + std::to_string(column) +
                    ": expected ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += rule_name(expected[i]);
  }
  return out;
}

std::expected<std::vector<ParseNode>, ParseFailure> parse_netlist(std::string_view text) {
  Parser parser(text);
  if (!parser.apply(Rule::circuit)) {
    return std::unexpected(parser.failure());
  }
  return parser.take_nodes();
}

std::optional<std::size_t> comment_end(std::string_view text, std::size_t offset) {
  std::size_t end = nested_end(text, offset, "/*", "*/");
  if (end == kNoMatch) {
    end = nested_end(text, offset, "(*", "*)");
  }
  if (end == kNoMatch) {
    return std::nullopt;
  }
  return end;
}

}  // namespace norvane
