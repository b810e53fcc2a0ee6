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

}  // namespace
}  // namespace norvane
