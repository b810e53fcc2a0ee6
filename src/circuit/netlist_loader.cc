#include "circuit/netlist_loader.h"

#include "circuit/netlist_grammar.h"

#include <charconv>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvane {
namespace {

// The most names that the declarations of g_input and e_input may register
// in one text, counted over every such declaration before it registers any,
// so that loading stays linear in the text. A width [N:0] names N + 1 wires
// in a few bytes. This is as many 32-byte labels as a 2 MiB frame could
// carry, far more than the 256 + 256 bits of a circuit that authenticates.
constexpr std::uint64_t kMaxInputBits = std::uint64_t{1} << 16;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Wire name -> wire index, for one load. A name registered again keeps its
// first index, so distinct names always have distinct indices.
class WireMap {
 public:
  std::uint64_t add(std::string_view name) {
    const std::uint64_t next = indices_.size();
    return indices_.try_emplace(std::string(name), next).first->second;
  }
  void reserve(std::uint64_t more) { indices_.reserve(indices_.size() + more); }
  std::optional<std::uint64_t> find(std::string_view name) const {
    auto it = indices_.find(name);
    if (it == indices_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  std::uint64_t size() const { return indices_.size(); }

 private:
  std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> indices_;
};

// An unsigned 64-bit decimal number; leading zeros are allowed, a sign is not.
Result<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) {
    return fail(IntParseError{IntParseError::Kind::Empty});
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return fail(IntParseError{IntParseError::Kind::InvalidDigit});
    }
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return fail(IntParseError{IntParseError::Kind::PosOverflow});
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return fail(IntParseError{IntParseError::Kind::InvalidDigit});
  }
  return value;
}

struct Width {
  std::uint64_t first;
  std::uint64_t second;
};

// The two bounds of a `width` node, in text order.
Result<Width> parse_width(const ParseNode& width, std::string_view text) {
  std::vector<std::uint64_t> bounds;
  for (const ParseNode& child : width.children) {
    if (child.rule == Rule::number) {
      NORVANE_TRY(std::uint64_t bound, parse_u64(child.text(text)));
      bounds.push_back(bound);
    }
  }
  if (bounds.size() != 2) {
    return fail(CircuitError::parse("invalid width"));
  }
  return Width{bounds[0], bounds[1]};
}

std::optional<GateType> gate_type_of(Rule rule) {
  switch (rule) {
    case Rule::andn_gate: return GateType::AndN;
    case Rule::nandn_gate: return GateType::NandN;
    case Rule::or_gate: return GateType::Or;
    case Rule::xnor_gate: return GateType::XNor;
    case Rule::xor_gate: return GateType::Xor;
    default: return std::nullopt;
  }
}

// Appends the gate of `node` and enters it in `consumers`. Every parameter is
// looked up before the name and the count are checked; nothing is changed
// unless all checks pass.
Result<void> add_gate(Circuit& circuit, const WireMap& wires, GateType type,
                      const ParseNode& node, std::string_view text) {
  std::optional<std::string_view> name;
  struct Param {
    std::string_view port;  // kept, never read: parameters count by position
    std::uint64_t wire;
  };
  std::vector<Param> params;
  for (const ParseNode& child : node.children) {
    if (child.rule == Rule::identifier) {
      name = child.text(text);
    } else if (child.rule == Rule::gate_params) {
      for (const ParseNode& param : child.children) {
        if (param.rule != Rule::gate_param) {
          continue;
        }
        std::vector<std::string_view> ids;
        for (const ParseNode& id : param.children) {
          if (id.rule == Rule::identifier) {
            ids.push_back(id.text(text));
          }
        }
        if (ids.size() != 2) {
          return fail(CircuitError::parse("invalid gate parameter"));
        }
        const std::optional<std::uint64_t> wire = wires.find(ids[1]);
        if (!wire) {
          return fail(CircuitError::parse("unknown wire: " + std::string(ids[1])));
        }
        params.push_back({ids[0], *wire});
      }
    }
  }
  if (!name) {
    return fail(CircuitError::parse("missing gate identifier"));
  }
  if (params.size() != 3) {
    return fail(CircuitError::parse("invalid gate parameters vector length"));
  }
  const std::uint64_t index = circuit.gates.size();
  // A row's key is the XOR of one label of each input, so a gate that reads
  // one wire twice keys its rows (0,0) and (1,1) both with zero, and the
  // evaluator cannot tell them apart. That is harmless only where the two
  // rows give the same output (XOR, XNOR, ANDN, NANDN make constants); OR
  // would pass on the wrong bit for one of its inputs.
  if (params[0].wire == params[1].wire &&
      truth_table_bit(type, false, false) != truth_table_bit(type, true, true)) {
    return fail(CircuitError::parse(std::string(kOneWireTwice) + std::to_string(index)));
  }
  circuit.consumers[params[0].wire].push_back(index);
  circuit.consumers[params[1].wire].push_back(index);
  circuit.gates.push_back(Gate{std::string(*name), params[1].wire, params[0].wire,
                               params[2].wire, type});
  return {};
}

struct Declaration {
  std::string_view name;
  std::optional<Width> width;  // the last one written
};

// The name and last width of an `input` or `output` node; every width is
// parsed, so a bad bound fails whatever the declared name.
Result<Declaration> read_declaration(const ParseNode& node, std::string_view text) {
  Declaration decl;
  for (const ParseNode& child : node.children) {
    if (child.rule == Rule::width) {
      NORVANE_TRY(decl.width, parse_width(child, text));
    } else if (child.rule == Rule::identifier) {
      decl.name = child.text(text);
    }
  }
  return decl;
}

// `declared` counts the names that the declarations of g_input and e_input
// have registered so far, a name registered again included.
Result<void> load_input(Circuit& circuit, WireMap& wires, std::uint64_t& declared,
                        const ParseNode& node, std::string_view text) {
  NORVANE_TRY(const Declaration decl, read_declaration(node, text));
  std::vector<std::uint64_t>* list = nullptr;
  if (decl.name == "g_input") {
    list = &circuit.garbler_inputs;
  } else if (decl.name == "e_input") {
    list = &circuit.evaluator_inputs;
  } else {
    return {};
  }
  const auto too_many = [] {
    return fail(CircuitError::parse("too many input bits: the declarations of g_input and "
                                    "e_input name more than " +
                                    std::to_string(kMaxInputBits) + " in all"));
  };
  if (!decl.width) {
    if (declared == kMaxInputBits) {
      return too_many();
    }
    ++declared;
    const std::uint64_t index = wires.add(decl.name);
    list->assign(1, index);
    return {};
  }
  const auto [first, second] = *decl.width;
  if (second != 0 || first < 1 || first >= kMaxInputBits) {
    return fail(CircuitError::parse("invalid input width: [" + std::to_string(first) + ":" +
                                    std::to_string(second) + "]"));
  }
  if (first + 1 > kMaxInputBits - declared) {
    return too_many();
  }
  declared += first + 1;
  list->clear();
  list->reserve(first + 1);
  wires.reserve(first + 1);
  std::string wire_name(decl.name);
  wire_name += '[';
  const std::size_t prefix = wire_name.size();
  for (std::uint64_t i = 0; i <= first; ++i) {
    wire_name.resize(prefix);
    wire_name += std::to_string(i);
    wire_name += ']';
    list->push_back(wires.add(wire_name));
  }
  return {};
}

Result<void> load_output(Circuit& circuit, WireMap& wires, const ParseNode& node,
                         std::string_view text) {
  NORVANE_TRY(const Declaration decl, read_declaration(node, text));
  if (decl.name == "o" && !decl.width) {
    circuit.outputs.assign(1, wires.add(decl.name));
  }
  return {};
}

Result<void> load_statement(Circuit& circuit, WireMap& wires, std::uint64_t& declared,
                            const ParseNode& statement, std::string_view text) {
  for (const ParseNode& node : statement.children) {
    switch (node.rule) {
      case Rule::wire:
        for (const ParseNode& child : node.children) {
          if (child.rule == Rule::identifier) {
            wires.add(child.text(text));
            break;
          }
        }
        break;
      case Rule::input:
        NORVANE_CHECK(load_input(circuit, wires, declared, node, text));
        break;
      case Rule::output:
        NORVANE_CHECK(load_output(circuit, wires, node, text));
        break;
      case Rule::gate:
        for (const ParseNode& child : node.children) {
          if (const std::optional<GateType> type = gate_type_of(child.rule)) {
            NORVANE_CHECK(add_gate(circuit, wires, *type, child, text));
          }
        }
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<Circuit> load_circuit(std::string_view text) {
  auto parsed = parse_netlist(text);
  if (!parsed) {
    return fail(CircuitError::parse("unable to parse circuit: " + parsed.error().report()));
  }
  const ParseNode* root = nullptr;
  for (const ParseNode& node : *parsed) {
    if (node.rule == Rule::circuit) {
      root = &node;
      break;
    }
  }
  if (root == nullptr) {
    return fail(CircuitError::parse("no circuit found"));
  }
  Circuit circuit;
  WireMap wires;
  std::uint64_t declared_inputs = 0;
  for (const ParseNode& child : root->children) {
    if (child.rule == Rule::statement) {
      NORVANE_CHECK(load_statement(circuit, wires, declared_inputs, child, text));
    }
  }
  circuit.num_wires = wires.size();
  return circuit;
}

}  // namespace norvane
