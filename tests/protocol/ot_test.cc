/*
 * Runs a sender holding label pairs against a receiver holding choice bits, in the call order the
 * exchange needs: `OtSender::create`, `public_key`, `OtReceiver::create` with the bits and key,
 * `blinded_nonces`, `candidate_values` on the sender, then `input_labels` on the receiver. The
 * tests check that the honest path yields exactly the chosen labels and that each candidate is an
 * unreduced sum of a private power and a label. They also check that count mismatches fail with
 * the length text, that zero or oversized key numbers are refused, and that forged candidates
 * either give a label's magnitude or fail.
 */
#include "protocol/ot.h"

#include "base/ossl.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {
namespace {

using BnPtr = ossl::Ptr<BIGNUM>;

// Reads big-endian bytes as a non-negative BIGNUM; empty bytes give zero. The EXPECT records an
// allocation failure without stopping the test.
BnPtr bn(const Bytes& bytes) {
  BnPtr out(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  EXPECT_NE(out, nullptr);
  return out;
}
// A label is taken as one big-endian number, so its leading zero bytes add nothing to its value.
BnPtr bn(const Label& l) { return bn(Bytes(l.bytes.begin(), l.bytes.end())); }

Bytes bytes_of(const BIGNUM* n) {
  // BN_num_bytes gives the minimal length, so zero encodes as an empty vector and no result has a
  // leading zero byte.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Label pairs whose bytes differ per input; every eighth pair has leading
// zero bytes in both labels, pair 2 an all-zero label0 and pair 3 an
// all-0xFF label0.
std::vector<LabelPair> make_pairs(std::size_t count) {
  std::vector<LabelPair> pairs(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < Label::kSize; ++j) {
      // Values wrap modulo 256 through the cast; for example pair 1 gets label0 bytes 8, 21, 34
      // and so on.
      pairs[i].label0.bytes[j] = static_cast<std::uint8_t>(i * 7 + j * 13 + 1);
      pairs[i].label1.bytes[j] = static_cast<std::uint8_t>(i * 11 + j * 5 + 0x80);
    }
    if (i % 8 == 0) {
      // The zero count grows by one every eighth pair: pair 0 gets none, pair 8 one, pair 16 two,
      // and it wraps after kSize.
      std::size_t zeros = (i / 8) % (Label::kSize + 1);
      for (std::size_t j = 0; j < zeros; ++j) {
        pairs[i].label0.bytes[j] = 0;
        // label1 is zeroed at both ends, so its minimal encoding loses bytes at the front while
        // its value still ends in zeros.
        pairs[i].label1.bytes[Label::kSize - 1 - j] = 0;  // trailing zeros too
        pairs[i].label1.bytes[j] = 0;
      }
    }
  }
  // These run after the loop, so they override whatever the loop wrote for pairs 2 and 3.
  if (count > 2) pairs[2].label0.bytes.fill(0x00);
  if (count > 3) pairs[3].label0.bytes.fill(0xFF);
  return pairs;
}

// The bits of a 32-byte secret, most significant bit of each byte first.
std::vector<bool> secret_bits(std::size_t count) {
  std::vector<bool> bits(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Every group of eight bits shares one byte; bits 0 to 7 come from 11, which is 00001011,
    // giving 0,0,0,0,1,0,1,1.
    auto byte = static_cast<std::uint8_t>((i / 8) * 37 + 11);
    bits[i] = ((byte >> (7 - i % 8)) & 1) != 0;
  }
  return bits;
}

OtSender make_sender(std::size_t count) {
  auto sender = OtSender::create(make_pairs(count));
  // EXPECT rather than ASSERT because an ASSERT cannot return from a function that yields a value.
  EXPECT_TRUE(sender.has_value()) << sender.error().display();
  return std::move(*sender);
}

void expect_eval(const Fault& fault, const std::string& message) {
  const CircuitError* e = fault.circuit_error();
  // ASSERT here leaves only this helper, so a caller's later checks still run.
  ASSERT_NE(e, nullptr) << fault.display();
  EXPECT_EQ(e->kind(), CircuitError::Kind::Eval);
  EXPECT_EQ(e->message(), message);
}

TEST(Ot, HonestExchangeReturnsTheChosenLabels) {
  constexpr std::size_t kInputs = 256;
  OtSender sender = make_sender(kInputs);
  PublicKey key = sender.public_key();
  // Repeated calls must give the same key, since the receiver is built from one copy of it.
  EXPECT_EQ(key, sender.public_key());
  ASSERT_EQ(key.modulus.size(), 64u);
  // A 64-byte modulus whose first byte has its top bit set is exactly 512 bits long.
  EXPECT_GE(key.modulus[0], 0x80);
  EXPECT_EQ(key.exponent, (Bytes{0x01, 0x00, 0x01}));
  ASSERT_EQ(key.messages.size(), kInputs);
  for (const BytesPair& pair : key.messages) {
    for (const Bytes& x : pair) {
      EXPECT_LE(x.size(), 64u);
      if (!x.empty()) {
        // Messages are minimally encoded, as bytes_of would write them.
        EXPECT_NE(x[0], 0) << "leading zero byte in a message";
      }
    }
  }

  std::vector<bool> bits = secret_bits(kInputs);
  auto receiver = OtReceiver::create(bits, key);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
  auto nonces = receiver->blinded_nonces();
  ASSERT_TRUE(nonces.has_value()) << nonces.error().display();
  ASSERT_EQ(nonces->values.size(), kInputs);
  auto candidates = sender.candidate_values(*nonces);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().display();
  ASSERT_EQ(candidates->input_messages.size(), kInputs);
  auto labels = receiver->input_labels(*candidates);
  ASSERT_TRUE(labels.has_value()) << labels.error().display();

  std::vector<LabelPair> pairs = make_pairs(kInputs);
  ASSERT_EQ(labels->size(), kInputs);
  for (std::size_t i = 0; i < kInputs; ++i) {
    EXPECT_EQ((*labels)[i], pairs[i].for_bit(bits[i])) << "input " << i;
    // The second check only holds because make_pairs gives the two labels of each pair different
    // bytes.
    EXPECT_NE((*labels)[i], pairs[i].for_bit(!bits[i])) << "input " << i;
  }
}

// Every candidate is k + L with k = ((v - x) mod n)^d mod n in [0, n): check
// it with the public exponent, k^e = (v - x) mod n, and that c - L = k < n.
TEST(OtSender, CandidatesAreUnreducedSumsOfThePrivatePower) {
  OtSender sender = make_sender(4);
  PublicKey key = sender.public_key();
  std::vector<LabelPair> pairs = make_pairs(4);
  // The public modulus and exponent, reused below to undo each candidate's private power.
  BnPtr n = bn(key.modulus), e = bn(key.exponent);
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());

  // v = x0 + n - 1 makes k0 = (n - 1)^d = n - 1 (d is odd), so c0 = n - 1 + L0 >= n.
  BnPtr v(BN_new());
  // v - x0 = n - 1, which is -1 mod n, and an odd power of -1 is -1 again, so k0 is known without
  // the private exponent.
  BN_add(v.get(), bn(key.messages[0][0]).get(), n.get());
  BN_sub_word(v.get(), 1);
  // v and v + n, and v + n * 2^600, are the same residue.
  BnPtr w(BN_new()), big(BN_new());
  BN_add(w.get(), v.get(), n.get());
  // Shifting n left by 600 bits multiplies it by 2^600, giving a value far longer than the modulus
  // but with the same residue as v.
  BN_lshift(big.get(), n.get(), 600);
  BN_add(big.get(), big.get(), v.get());

  // The four values are v, zero as empty bytes, a short number, and n itself, which reduces to
  // zero; value i pairs with input i.
  BlindedNonces nonces{{bytes_of(v.get()), Bytes{}, Bytes{0xFF, 0x01}, key.modulus}};
  auto c = sender.candidate_values(nonces);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  auto again = sender.candidate_values(nonces);
  ASSERT_TRUE(again.has_value());
  // Equal nonces must give byte-equal candidates, so the sender draws no fresh randomness per
  // call.
  EXPECT_EQ(*c, *again);
  ASSERT_EQ(c->input_messages.size(), 4u);

  BnPtr want(BN_new());
  BN_sub_word(BN_copy(want.get(), n.get()), 1);
  BN_add(want.get(), want.get(), bn(pairs[0].label0).get());
  // n - 1 + L0 is at least n because label0 of pair 0 is nonzero, so an equal result shows the sum
  // is not reduced mod n.
  EXPECT_EQ(c->input_messages[0][0], bytes_of(want.get()));

  for (std::size_t i = 0; i < 4; ++i) {
    BnPtr vi = bn(nonces.values[i]);
    for (int b = 0; b < 2; ++b) {
      SCOPED_TRACE("input " + std::to_string(i) + " bit " + std::to_string(b));
      const Bytes& cand = c->input_messages[i][b];
      if (!cand.empty()) {
        EXPECT_NE(cand[0], 0);
      }
      BnPtr k(BN_new()), lhs(BN_new()), rhs(BN_new());
      // Subtracting the label for bit b should leave exactly the private power k.
      BN_sub(k.get(), bn(cand).get(), bn(pairs[i].for_bit(b == 1)).get());
      EXPECT_FALSE(BN_is_negative(k.get()));
      EXPECT_LT(BN_cmp(k.get(), n.get()), 0);
      BN_mod_exp(lhs.get(), k.get(), e.get(), n.get(), ctx.get());
      BN_sub(rhs.get(), vi.get(), bn(key.messages[i][b]).get());
      // BN_sub can go negative; BN_nnmod brings the difference into [0, n) before it is compared
      // with k^e.
      BN_nnmod(rhs.get(), rhs.get(), n.get(), ctx.get());
      EXPECT_EQ(BN_cmp(lhs.get(), rhs.get()), 0);
    }
  }

  // Equal residues, whatever their encoding, give equal candidates; the
  // empty value reads as zero, as do zero bytes.
  struct Same {
    const char* name;
    Bytes a;
    Bytes b;
  };
  Bytes padded = bytes_of(v.get());
  // Three leading zero bytes change the encoding but not the value.
  padded.insert(padded.begin(), 3, 0);
  const Same same[] = {
      {"v and v + n", bytes_of(v.get()), bytes_of(w.get())},
      {"v and v + n * 2^600", bytes_of(v.get()), bytes_of(big.get())},
      {"v and v with leading zeros", bytes_of(v.get()), padded},
      {"empty and 00", Bytes{}, Bytes{0x00}},
      {"empty and n", Bytes{}, key.modulus},
  };
  for (const Same& s : same) {
    // A single value against four pairs is answered for the first pair only, as the count test
    // below shows.
    auto ca = sender.candidate_values({{s.a}});
    auto cb = sender.candidate_values({{s.b}});
    // Each expected result converts to true only when it holds a value.
    ASSERT_TRUE(ca && cb) << s.name;
    EXPECT_EQ(*ca, *cb) << s.name;
  }
}

TEST(Ot, CountMismatchesFailWithTheLengthText) {
  // No evaluator inputs: a key and no messages.
  OtSender empty = make_sender(0);
  PublicKey empty_key = empty.public_key();
  EXPECT_EQ(empty_key.modulus.size(), 64u);
  EXPECT_TRUE(empty_key.messages.empty());
  // Zero pairs and zero values match, and the answer is empty rather than an error.
  auto none = empty.candidate_values({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->input_messages.empty());
  auto one = empty.candidate_values({{Bytes{0x01}}});
  ASSERT_FALSE(one.has_value());
  // The message names the pair count first and the value count second.
  expect_eval(one.error(), "unequal input value and message lengths: 0 != 1");

  // 256 bits against a key with 255 message pairs.
  OtSender sender = make_sender(256);
  PublicKey short_key = sender.public_key();
  short_key.messages.pop_back();
  auto refused = OtReceiver::create(secret_bits(256), short_key);
  ASSERT_FALSE(refused.has_value());
  // The receiver compares its bit count with the key's message pairs before doing any arithmetic.
  expect_eval(refused.error(), "unequal input value and message lengths: 256 != 255");

  // Fewer values than pairs are answered one pair per value; the client then
  // refuses 255 pairs for its 256 bits.
  auto receiver = OtReceiver::create(secret_bits(256), sender.public_key());
  ASSERT_TRUE(receiver.has_value());
  auto nonces = receiver->blinded_nonces();
  ASSERT_TRUE(nonces.has_value());
  nonces->values.pop_back();
  auto candidates = sender.candidate_values(*nonces);
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(candidates->input_messages.size(), 255u);
  auto labels = receiver->input_labels(*candidates);
  ASSERT_FALSE(labels.has_value());
  expect_eval(labels.error(), "unequal input value and message lengths: 256 != 255");

  // More values than pairs.
  nonces->values.resize(257);
  auto too_many = sender.candidate_values(*nonces);
  ASSERT_FALSE(too_many.has_value());
  expect_eval(too_many.error(), "unequal input value and message lengths: 256 != 257");
}

TEST(OtReceiver, ZeroOrEmptyModulusIsACryptoLibraryError) {
  OtSender sender = make_sender(2);
  // Three encodings of zero; each must make the receiver's key setup fail inside the crypto
  // library.
  for (const Bytes& modulus : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00}}) {
    PublicKey key = sender.public_key();
    key.modulus = modulus;
    auto receiver = OtReceiver::create(secret_bits(2), key);
    ASSERT_FALSE(receiver.has_value());
    const CryptoError* e = receiver.error().crypto_error();
    ASSERT_NE(e, nullptr) << receiver.error().display();
    // The text is the crypto library's error string: it starts with "error:" and names the reason.
    EXPECT_EQ(e->text.rfind("error:", 0), 0u) << e->text;
    EXPECT_NE(e->text.find(":div by zero:"), std::string::npos) << e->text;
    // A crypto error is displayed as its text alone, with no prefix.
    EXPECT_EQ(receiver.error().display(), e->text);
  }
}

// A number of `bits` bits, all of them ones; `even` clears the lowest.
Bytes all_ones(int bits, bool even = false) {
  BnPtr n(BN_new());
  // Sets only bit `bits`, then subtracts: bits = 3 gives 8 - 1 = 111, or 8 - 2 = 110 when even.
  BN_set_bit(n.get(), bits);
  BN_sub_word(n.get(), even ? 2 : 1);
  return bytes_of(n.get());
}

TEST(OtReceiver, RefusesAPublicKeyBeyondTheBounds) {
  OtSender sender = make_sender(256);
  const PublicKey honest = sender.public_key();
  Bytes padded = honest.modulus;
  // Eight leading zero bytes make the modulus 72 bytes long while it still has 512 significant
  // bits.
  padded.insert(padded.begin(), 8, 0);
  // At 600,000 bytes both numbers fit inside one frame's payload limit, so only the bounds check
  // can refuse them.
  const Bytes huge(600'000, 0xA7);  // both numbers at this size fit one frame

  struct Case {
    const char* name;
    Bytes modulus;
    Bytes exponent;
    std::string_view refusal;  // empty: accepted
  };
  // The accepted cases show that the limits are 512 bits for the modulus and 32 bits for the
  // exponent, counted by significant bits, and that an even modulus, a modulus of one or an empty
  // exponent is not refused here.
  const Case cases[] = {
      {"the key the verifier makes", honest.modulus, honest.exponent, {}},
      {"leading zero bytes do not count", padded, honest.exponent, {}},
      {"largest modulus and exponent", all_ones(512), all_ones(32), {}},
      {"even modulus, as before", all_ones(512, true), all_ones(32), {}},
      {"modulus one, as before", Bytes{0x01}, honest.exponent, {}},
      {"empty exponent", honest.modulus, Bytes{}, {}},
      {"513-bit modulus", all_ones(513), honest.exponent, kOtModulusTooLong},
      {"33-bit exponent", honest.modulus, all_ones(33), kOtExponentTooLong},
      {"exponent as long as the modulus", honest.modulus, honest.modulus, kOtExponentTooLong},
      {"huge exponent", honest.modulus, huge, kOtExponentTooLong},
      {"huge modulus and exponent: modulus first", huge, huge, kOtModulusTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicKey key = honest;
    key.modulus = c.modulus;
    key.exponent = c.exponent;
    auto receiver = OtReceiver::create(secret_bits(256), key);
    if (c.refusal.empty()) {
      ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
      auto nonces = receiver->blinded_nonces();
      ASSERT_TRUE(nonces.has_value()) << nonces.error().display();
      EXPECT_EQ(nonces->values.size(), 256u);
    } else {
      ASSERT_FALSE(receiver.has_value());
      expect_eval(receiver.error(), std::string(c.refusal));
      // An evaluation error displays its message after the "evaluation error: " prefix.
      EXPECT_EQ(receiver.error().display(), "evaluation error: " + std::string(c.refusal));
    }
  }

  // The count check still comes first.
  PublicKey short_key{huge, huge, honest.messages};
  short_key.messages.pop_back();
  auto refused = OtReceiver::create(secret_bits(256), short_key);
  ASSERT_FALSE(refused.has_value());
  expect_eval(refused.error(), "unequal input value and message lengths: 256 != 255");
}

// A key with e = 1 and zero messages makes the blinded value the blinding
// factor k itself, so a test can forge the candidates it likes.
TEST(OtReceiver, ForgedCandidatesGiveTheMagnitudeOrFail) {
  BnPtr n(BN_new());
  // n = 2^200 + 12345, so any k below n needs at most 26 bytes.
  BN_set_bit(n.get(), 200);  // k < n < 2^201: k fits in 26 bytes
  BN_add_word(n.get(), 12345);
  // One pair of empty messages, which read as zero, and the exponent 1.
  PublicKey key{bytes_of(n.get()), Bytes{0x01}, {{Bytes{}, Bytes{}}}};
  auto receiver = OtReceiver::create({true}, key);
  ASSERT_TRUE(receiver.has_value());
  auto nonces = receiver->blinded_nonces();
  ASSERT_TRUE(nonces.has_value());
  // Reads the receiver's nonce back as its blinding factor.
  BnPtr k = bn(nonces->values[0]);

  Label label;
  label.bytes.fill(0);
  label.bytes[31] = 0x2A;  // a label of one significant byte
  BnPtr plus(BN_new()), over(BN_new()), mask(BN_new());
  BN_add(plus.get(), k.get(), bn(label).get());
  BN_set_bit(mask.get(), 256);  // 2^256 no longer fits 32 bytes
  // k + 2^256 minus k leaves 2^256, which needs 33 bytes and cannot be a label.
  BN_add(over.get(), k.get(), mask.get());
  Label k_label;
  // k written as a 32-byte label, the expected result when a forged zero leaves -k.
  BN_bn2binpad(k.get(), k_label.bytes.data(), 32);
  Bytes plus_padded = bytes_of(plus.get());
  // The same sum with leading zeros up to 65 bytes, to show that the encoding length is not what
  // gets checked.
  plus_padded.insert(plus_padded.begin(), 65 - plus_padded.size(), 0);

  struct Case {
    const char* name;
    Bytes candidate;
    bool ok;
    Label want;
  };
  const Case cases[] = {
      {"k + L", bytes_of(plus.get()), true, label},
      {"k + L written in 65 bytes", plus_padded, true, label},
      {"zero: the magnitude of -k", Bytes{}, true, k_label},
      {"k + 2^256", bytes_of(over.get()), false, {}},
  };
  for (const Case& c : cases) {
    // Bit 0's candidate is never read for a choice of 1.
    CandidateValues values{{{Bytes(100, 0xFF), c.candidate}}};
    auto labels = receiver->input_labels(values);
    if (c.ok) {
      ASSERT_TRUE(labels.has_value()) << c.name << ": " << labels.error().display();
      EXPECT_EQ(labels->at(0), c.want) << c.name;
    } else {
      ASSERT_FALSE(labels.has_value()) << c.name;
      // The 0 in the message is the index of the input whose candidate failed.
      expect_eval(labels.error(), "invalid candidate value: 0");
    }
  }
}

}  // namespace
}  // namespace norvane
