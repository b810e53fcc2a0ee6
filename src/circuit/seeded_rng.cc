/*
 * Implements a deterministic word generator on the ChaCha20 block function, and the wire labels
 * drawn from it. The constructor lays the constants and key into input_. next_u32 reads output_
 * one word at a time and calls refill once all sixteen words are used. Every wider draw (next_u64,
 * fill_bytes, below, shuffle, generate_label_pairs) is built only on next_u32, so the order of
 * calls alone fixes every value returned.
 */
#include "circuit/seeded_rng.h"

#include <algorithm>
#include <bit>

namespace norvane {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> kConstants = {0x61707865, 0x3320646e, 0x79622d32,
                                                     0x6b206574};

// Mixes four words of x in place; a, b, c and d are indices into x, and the unsigned additions
// wrap modulo 2^32.
inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = std::rotl(x[d], 16);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = std::rotl(x[b], 12);
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = std::rotl(x[d], 8);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = std::rotl(x[b], 7);
}

}  // namespace

void chacha20_block(const std::array<std::uint32_t, 16>& input,
                    std::array<std::uint32_t, 16>& output) {
  std::array<std::uint32_t, 16> x = input;
  // Ten passes of four column rounds then four diagonal rounds make the twenty rounds.
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    output[i] = x[i] + input[i];
  }
}

// Counter words 12 to 15 stay zero from input_'s initialiser, so the first refill produces block
// 0.
SeededRng::SeededRng(std::span<const std::uint32_t> seed) {
  std::copy(kConstants.begin(), kConstants.end(), input_.begin());
  const std::size_t n = std::min(seed.size(), kSeedWords);
  std::copy_n(seed.begin(), n, input_.begin() + 4);
}

void SeededRng::refill() {
  chacha20_block(input_, output_);
  position_ = 0;
  // 128-bit block counter in words 12 (least significant) to 15.
  for (std::size_t i = 12; i < 16; ++i) {
    // Carry into the next word only when this one wrapped; word 12 at 0xFFFFFFFF becomes 0 and
    // word 13 gains one.
    if (++input_[i] != 0) {
      break;
    }
  }
}

std::uint32_t SeededRng::next_u32() {
  // position_ starts at 16, so the first draw triggers the first refill.
  if (position_ == 16) {
    refill();
  }
  return output_[position_++];
}

std::uint64_t SeededRng::next_u64() {
  const std::uint64_t high = next_u32();
  const std::uint64_t low = next_u32();
  return (high << 32) | low;
}

void SeededRng::fill_bytes(std::span<std::uint8_t> out) {
  for (std::size_t start = 0; start < out.size(); start += 8) {
    std::uint64_t value = next_u64();
    const std::size_t end = std::min(out.size(), start + 8);
    for (std::size_t i = start; i < end; ++i) {
      out[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
  }
}

std::uint64_t SeededRng::below(std::uint64_t n) {
  if (n < 2) {
    return 0;
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // limit is a multiple of n, so values below it reduce evenly; for n = 3, kMax % 3 is 0 and only
  // kMax itself is redrawn.
  const std::uint64_t limit = kMax - kMax % n;
  std::uint64_t value = next_u64();
  while (value >= limit) {
    value = next_u64();
  }
  return value % n;
}

std::vector<LabelPair> generate_label_pairs(std::uint64_t count, SeededRng& rng) {
  std::vector<LabelPair> pairs(static_cast<std::size_t>(count));
  // Each label takes four wide draws, eight words, so a pair uses one whole block.
  for (LabelPair& pair : pairs) {
    rng.fill_bytes(pair.label0.bytes);
    rng.fill_bytes(pair.label1.bytes);
  }
  return pairs;
}

}  // namespace norvane
