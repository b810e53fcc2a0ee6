/*
 * Checks that secret_bits expands bytes to bits, byte 0 first and each byte's most significant bit
 * first.
 */
#include "circuit/secret_bits.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(SecretBits, ByteZeroFirstMostSignificantBitFirst) {
  EXPECT_EQ(secret_bits("A"), (SecretBits{0, 1, 0, 0, 0, 0, 0, 1}));
  const SecretBits bits = secret_bits(std::string_view("\x80\x01\xff", 3));
  ASSERT_EQ(bits.size(), 24u);
  EXPECT_TRUE(bits[0]);
  // 0x80 sets only bit 0, and 0x01 sets only bit 15, the last bit of byte 1.
  for (int i = 1; i < 15; ++i) EXPECT_FALSE(bits[i]) << i;
  EXPECT_TRUE(bits[15]);
  for (int i = 16; i < 24; ++i) EXPECT_TRUE(bits[i]) << i;
  EXPECT_EQ(secret_bits(std::string(kSecretLength, 'z')).size(), 256u);
}

}  // namespace
}  // namespace norvane
