// Netlists found by fuzzing the loader together with garbling and evaluation.
#include "circuit/garble.h"
#include "circuit/label.h"
#include "circuit/netlist_loader.h"
#include "circuit/seeded_rng.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

// The fuzzer's input as found: OR r0 reads same1 on both inputs. Garbled,
// its rows (0,0) and (1,1) share the all-zero key, so evaluation returned
// whichever came first in the shuffled table, the wrong bit half the time.
constexpr const char* kOrOneWireTwice =
    "/*-formed netlist: two garbler bits, two evaluator 'its, one output. */\n"
    "modulewo_bit(g_input, e_input, o);\n"
    "  input [1:0] g_input;\n"
    "  input [1:0] e_input;\n"
    "  output o;\n"
    "  wire same0;\n"
    "  wire same1;\n"
    "  XNOR x0 (.A(g_input[0]), .B(e_input[0]), .Z(same0));\n"
    "  XNOR x1 (.A(g_input[1]), .B(e_input[0]), .Z(same1));\n"
    "  OR r0 (.A(same1), .B(same1), .Z(o));\n"
    "endmodule\n";

TEST(NetlistLoaderFuzz, RefusesOrReadingOneWireTwice) {
  Result<Circuit> c = load_circuit(kOrOneWireTwice);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "parse error: unsupported gate reading one wire twice: 2");
}

std::string one_gate(const std::string& kind) {
  return "module m(g_input, e_input, o);\n  input [1:0] g_input;\n  input [1:0] e_input;\n"
         "  output o;\n  " + kind + " g (.A(g_input[0]), .B(g_input[0]), .Z(o));\nendmodule\n";
}

// The kinds whose rows (0,0) and (1,1) agree still load, and evaluate to
// their constant whatever the input bit; OR is refused.
TEST(NetlistLoaderFuzz, OneWireTwiceLoadsOnlyWhereTheOutputIsConstant) {
  struct Case {
    const char* kind;
    bool constant;
  };
  const Case cases[] = {{"XOR", false}, {"XNOR", true}, {"ANDN", false}, {"NANDN", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    Result<Circuit> c = load_circuit(one_gate(k.kind));
    ASSERT_TRUE(c) << c.error().display();
    for (bool bit : {false, true}) {
      SeededRng rng{7, bit ? 1u : 0u};
      const std::vector<LabelPair> pairs = generate_label_pairs(c->num_wires, rng);
      auto garbler = garbler_input_labels(*c, pairs, {bit, false});
      auto tables = garble_circuit(*c, rng, pairs);
      ASSERT_TRUE(garbler && tables);
      const std::vector<Label> evaluator = {pairs[c->evaluator_inputs[0]].label0,
                                            pairs[c->evaluator_inputs[1]].label0};
      auto outputs = evaluate_circuit(*c, *tables, *garbler, evaluator);
      ASSERT_TRUE(outputs);
      auto bits = decode_outputs(*c, pairs, *outputs);
      ASSERT_TRUE(bits);
      EXPECT_EQ(*bits, std::vector<bool>{k.constant});
    }
  }
  Result<Circuit> refused = load_circuit(one_gate("OR"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "parse error: unsupported gate reading one wire twice: 0");
}

}  // namespace
}  // namespace norvane
