/*
 * Checks the limits on circuits the service accepts: the sizes of the largest request and reply a
 * circuit can produce, the largest gate count whose reply still fits one frame, and the input
 * shapes a 256-bit secret can match. Circuits come from shaped with chosen numbers of inputs and
 * gates, and each refusal is compared by its full displayed text.
 */
#include "service/message_fit.h"

#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

// Numbers wires in order: garbler inputs, then evaluator inputs, then one wire per gate. Every
// gate XORs wires 0 and 1, and the last wire is the single output.
Circuit shaped(std::size_t garbler, std::size_t evaluator, std::size_t gates) {
  Circuit c;
  for (std::size_t i = 0; i < garbler; ++i) c.garbler_inputs.push_back(c.num_wires++);
  for (std::size_t i = 0; i < evaluator; ++i) c.evaluator_inputs.push_back(c.num_wires++);
  for (std::size_t g = 0; g < gates; ++g) {
    c.gates.push_back(Gate{"g", 0, 1, c.num_wires++, GateType::Xor});
  }
  c.outputs.push_back(c.num_wires - 1);
  return c;
}

// 64 bytes of 0xff, the largest 512-bit number, so its encoding is as long as any.
Bytes full_number() { return Bytes(64, 0xff); }

// The computed sizes are those of the largest messages themselves: every
// garbled table with four 48-byte rows, every number of 512 bits.
TEST(MessageFit, SizesAreThoseOfTheLargestMessages) {
  // Three garbler inputs give three labels, five evaluator inputs five key pairs, and seven gates
  // seven tables.
  const Circuit c = shaped(3, 5, 7);
  SessionCreated created;
  created.input_labels.resize(3);
  for (std::size_t g = 0; g < 7; ++g) {
    created.garbled_tables.push_back(
        GarbledTable{{Bytes(48, 1), Bytes(48, 2), Bytes(48, 3), Bytes(48, 4)}});
  }
  created.pub_key = PublicKey{full_number(), Bytes{0x01, 0x00, 0x01},
                              std::vector<BytesPair>(5, BytesPair{full_number(), full_number()})};
  EXPECT_EQ(largest_reply_size(c), encoded_size(Reply{Response{created}}));

  // The largest request carries one blinded nonce per evaluator input.
  const Request nonces =
      SubmitBlindedNonces{SessionId{}, BlindedNonces{std::vector<Bytes>(5, full_number())}};
  EXPECT_EQ(largest_request_size(c), encoded_size(nonces));
}

TEST(MessageFit, RefusesACircuitWhoseReplyCannotTravel) {
  // At 8844 gates the reply fits; 8845 make it 2097211 bytes, 59 more than the 2097152 a frame may
  // carry.
  EXPECT_EQ(max_gates_that_fit(shaped(256, 256, 0)), 8844u);
  EXPECT_TRUE(check_messages_fit(shaped(256, 256, 8844)));
  EXPECT_TRUE(check_messages_fit(shaped(0, 0, 0)));
  // Only the labels of the first 256 garbler inputs travel.
  EXPECT_EQ(max_gates_that_fit(shaped(65536, 256, 0)), 8844u);

  const struct {
    Circuit circuit;
    std::string message;
  } refused[] = {
      {shaped(256, 256, 8845),
       "circuit too large: the submit_proof reply takes up to 2097211 bytes, more than the "
       "2097152 bytes a frame may carry; at most 8844 gates fit with these inputs"},
      // So many inputs that not even a circuit without gates fits.
      {shaped(0, 14600, 0),
       "circuit too large: the submit_proof reply takes up to 2102515 bytes, more than the "
       "2097152 bytes a frame may carry; with these inputs not even a circuit without gates "
       "fits"},
  };
  for (const auto& r : refused) {
    const auto checked = check_messages_fit(r.circuit);
    ASSERT_FALSE(checked);
    ASSERT_NE(checked.error().circuit_error(), nullptr);
    // Refusals come as circuit errors whose display adds the initialization prefix.
    EXPECT_EQ(checked.error().circuit_error()->display(), "initialization error: " + r.message);
  }
}

// A circuit authenticates only with an evaluator input of the secret's 256
// bits and with nothing reading a garbler input past the secret's 256 bits,
// for which the verifier has no label to send.
TEST(MessageFit, RefusesInputsThatNoSecretMatches) {
  // A one-gate circuit whose gate reads wire `read` first; as garbler inputs are numbered from 0,
  // wire 256 of a 300-input circuit is garbler input bit 256.
  const auto reading = [](std::size_t garbler, std::uint64_t read) {
    Circuit c = shaped(garbler, 256, 1);
    c.gates[0].input0 = read;
    return c;
  };
  // Wire 299 is both garbler input 299 and the output of gate d, so reading it takes the gate's
  // value and needs no label; the case expects acceptance.
  Circuit driven = reading(300, 299);
  driven.gates.push_back(Gate{"d", 0, 1, 299, GateType::Xor});
  Circuit output = shaped(300, 256, 0);
  output.outputs = {299};
  // Fewer than 256 garbler inputs are accepted, as are garbler inputs past 256 that nothing reads;
  // the evaluator input must have exactly 256 bits, and the gate-count limit still applies.
  const struct {
    const char* name;
    Circuit circuit;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"247 + 256", shaped(247, 256, 1), ""},
      {"unread garbler inputs past 256", reading(300, 255), ""},
      {"a garbler input past 256 that a gate drives", driven, ""},
      {"no evaluator input", shaped(256, 0, 1),
       "the evaluator input has 0 bits; it must have exactly 256, one for each bit of the secret"},
      {"257 evaluator inputs", shaped(256, 257, 1),
       "the evaluator input has 257 bits; it must have exactly 256, one for each bit of the "
       "secret"},
      {"a gate reads bit 256", reading(300, 256),
       "gate g reads garbler input bit 256, but the secret has only 256 bits"},
      {"the output is bit 299", output,
       "the output reads garbler input bit 299, but the secret has only 256 bits"},
      {"too many gates", shaped(256, 256, 8845),
       "circuit too large: the submit_proof reply takes up to 2097211 bytes, more than the "
       "2097152 bytes a frame may carry; at most 8844 gates fit with these inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_can_authenticate(c.circuit);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "initialization error: " + c.refusal);
  }
}

}  // namespace
}  // namespace norvane
