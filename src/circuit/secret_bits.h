// The secret bits: a secret text read as bits, byte 0 first and within each
// byte the most significant bit first. The verifier's bits choose the
// garbler's input labels; the client's bits choose its labels in the
// oblivious transfer. The text is used as it is, with no decoding.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace norvane {

using SecretBits = std::vector<bool>;

// The required length of a secret, in bytes of its UTF-8 form.
inline constexpr std::size_t kSecretLength = 32;

// Bit i is the bit of weight 2^(7 - i % 8) in byte i / 8; 8 bits per byte.
inline SecretBits secret_bits(std::string_view secret) {
  SecretBits bits;
  bits.reserve(secret.size() * 8);
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    for (int shift = 7; shift >= 0; --shift) {
      bits.push_back(((byte >> shift) & 1u) != 0);
    }
  }
  return bits;
}

}  // namespace norvane
