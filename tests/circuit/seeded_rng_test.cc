#include "circuit/seeded_rng.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"

namespace norvane {
namespace {

// The first `n` words of the stream of a new generator keyed with `seed`.
std::vector<std::uint32_t> words(std::initializer_list<std::uint32_t> seed, std::size_t n) {
  SeededRng rng(seed);
  std::vector<std::uint32_t> out(n);
  for (auto& w : out) w = rng.next_u32();
  return out;
}

// Words written least significant byte first, as the keystream lays them out.
std::string le_hex(std::span<const std::uint32_t> ws) {
  Bytes bytes;
  for (std::uint32_t w : ws) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return to_hex(bytes);
}

// RFC 7539 appendix A.1, vectors 1 to 4: key words, block number, keystream.
TEST(SeededRng, ChaChaBlockVectorsThroughWordOrder) {
  struct Case {
    std::initializer_list<std::uint32_t> seed;
    std::size_t block;
    const char* keystream;
  };
  const Case cases[] = {
      {{},
       0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {{},
       1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      // Key byte 31 = 1, that is key word 7 = 0x01000000.
      {{0, 0, 0, 0, 0, 0, 0, 0x01000000},
       1,
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
       "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
      // Key byte 1 = 0xff, that is key word 0 = 0x0000ff00.
      {{0x0000ff00},
       2,
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
       "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const auto stream = words(c.seed, 16 * (c.block + 1));
    EXPECT_EQ(le_hex(std::span(stream).subspan(16 * c.block)), c.keystream);
  }
}

// Vector 5 sets a nonce word, which the generator's counter reaches only after
// 2^120 blocks; it is checked on the block function itself.
TEST(SeededRng, ChaChaBlockFunctionWithNonceWord) {
  std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  in[15] = 0x02000000;
  std::array<std::uint32_t, 16> out{};
  chacha20_block(in, out);
  EXPECT_EQ(le_hex(out),
            "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
            "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d");
}

TEST(SeededRng, MatchesOpenSslChaCha20Keystream) {
  const std::initializer_list<std::uint32_t> seed = {0x03020100, 0x07060504, 0x0b0a0908,
                                                     0x0f0e0d0c, 0x13121110, 0x17161514,
                                                     0x1b1a1918, 0xdeadbeef};
  constexpr std::size_t kBlocks = 5;
  Bytes key;
  for (std::uint32_t w : seed) {
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  const std::array<std::uint8_t, 16> iv{};  // counter 0, nonce of twelve zero bytes
  Bytes zeros(64 * kBlocks), keystream(64 * kBlocks);
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), keystream.data(), &len, zeros.data(),
                              static_cast<int>(zeros.size())),
            1);
  const auto stream = words(seed, 16 * kBlocks);
  EXPECT_EQ(le_hex(stream), to_hex(keystream));
}

TEST(SeededRng, SeedTakesEightWordsZeroFilled) {
  EXPECT_EQ(words({1, 2, 3}, 20), words({1, 2, 3, 0, 0, 0, 0, 0}, 20));
  EXPECT_EQ(words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 20), words({1, 2, 3, 4, 5, 6, 7, 8}, 20));
  EXPECT_NE(words({1, 2, 3, 4, 5, 6, 7, 8}, 20), words({1, 2, 3, 4, 5, 6, 7, 9}, 20));
}

TEST(SeededRng, WideDrawAndByteFillOrders) {
  const auto w = words({7}, 8);
  SeededRng rng({7});
  EXPECT_EQ(rng.next_u64(), (std::uint64_t{w[0]} << 32) | w[1]);

  // Eight bytes: the second word of the draw, then the first, each LSB first.
  Bytes eight(8);
  rng.fill_bytes(eight);
  EXPECT_EQ(to_hex(eight), le_hex(std::array{w[3], w[2]}));

  // A short group takes the low bytes of its draw and drops the rest.
  Bytes three(3);
  rng.fill_bytes(three);
  EXPECT_EQ(to_hex(three), le_hex(std::array{w[5]}).substr(0, 6));
  EXPECT_EQ(rng.next_u32(), w[6]);
}

TEST(SeededRng, LabelPairsTakeOneBlockPerWire) {
  constexpr std::size_t kWires = 3;
  const auto w = words({42, 43}, 16 * (kWires + 1));
  SeededRng rng({42, 43});
  const auto pairs = generate_label_pairs(kWires, rng);
  ASSERT_EQ(pairs.size(), kWires);
  for (std::size_t i = 0; i < kWires; ++i) {
    const std::uint32_t* b = &w[16 * i];
    EXPECT_EQ(pairs[i].label0.hex(),
              le_hex(std::array{b[1], b[0], b[3], b[2], b[5], b[4], b[7], b[6]}));
    EXPECT_EQ(pairs[i].label1.hex(),
              le_hex(std::array{b[9], b[8], b[11], b[10], b[13], b[12], b[15], b[14]}));
  }
  // The challenge prefix that follows takes words 0 to 7 of block n.
  Label prefix;
  rng.fill_bytes(prefix.bytes);
  const std::uint32_t* b = &w[16 * kWires];
  EXPECT_EQ(prefix.hex(), le_hex(std::array{b[1], b[0], b[3], b[2], b[5], b[4], b[7], b[6]}));

  SeededRng empty({42, 43});
  EXPECT_TRUE(generate_label_pairs(0, empty).empty());
  EXPECT_EQ(empty.next_u32(), w[0]);
}

TEST(SeededRng, BoundedDrawRejectsAtOrAboveLimit) {
  // Below 2^63 + 1 the limit is 2^63 + 1 itself, so about half the draws are
  // rejected: the result is the first wide draw below it.
  constexpr std::uint64_t kN = (std::uint64_t{1} << 63) + 1;
  SeededRng reference({5});
  SeededRng rng({5});
  std::size_t rejected = 0;
  for (int trial = 0; trial < 32; ++trial) {
    std::uint64_t v = reference.next_u64();
    while (v >= kN) {
      v = reference.next_u64();
      ++rejected;
    }
    EXPECT_EQ(rng.below(kN), v % kN);
  }
  EXPECT_GT(rejected, 0u);
  EXPECT_EQ(rng.next_u32(), reference.next_u32());

  // Small bounds reject only the top few values: the first draw decides.
  SeededRng small({5});
  const std::uint64_t first = SeededRng({5}).next_u64();
  EXPECT_EQ(small.below(3), first % 3);

  // No draw is made for a bound that leaves no choice.
  SeededRng none({5});
  EXPECT_EQ(none.below(1), 0u);
  EXPECT_EQ(none.below(0), 0u);
  EXPECT_EQ(none.next_u64(), first);
}

TEST(SeededRng, ShuffleOfFourUsesThreeBoundedDraws) {
  SeededRng reference({9, 9, 9});
  const std::uint64_t d0 = reference.next_u64();
  const std::uint64_t d1 = reference.next_u64();
  const std::uint64_t d2 = reference.next_u64();
  std::array<int, 4> want{0, 1, 2, 3};
  std::swap(want[3], want[d0 % 4]);
  std::swap(want[2], want[d1 % 3]);
  std::swap(want[1], want[d2 % 2]);

  SeededRng rng({9, 9, 9});
  std::array<int, 4> items{0, 1, 2, 3};
  rng.shuffle(std::span<int>(items));
  EXPECT_EQ(items, want);
  EXPECT_EQ(rng.next_u32(), reference.next_u32());

  std::array<int, 1> one{5};
  rng.shuffle(std::span<int>(one));
  rng.shuffle(std::span<int>());
  EXPECT_EQ(rng.next_u32(), reference.next_u32());
}

}  // namespace
}  // namespace norvane
