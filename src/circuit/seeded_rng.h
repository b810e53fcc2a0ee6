// The garbling context: a deterministic generator on the ChaCha20 block
// function (RFC 7539), and the wire labels drawn from it.
//
// The whole output follows from up to eight 32-bit seed words. Words are read
// from keystream blocks 0, 1, 2, ... in order; wider draws, byte fills,
// bounded draws and shuffles are built on the word draw in fixed byte and
// word orders, so two sides keyed alike see the same labels and row orders.
// No draw allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "circuit/label.h"

namespace norvane {

// The ChaCha20 block function: 20 rounds over `input`, each result word
// added to its input word.
void chacha20_block(const std::array<std::uint32_t, 16>& input,
                    std::array<std::uint32_t, 16>& output);

class SeededRng {
 public:
  static constexpr std::size_t kSeedWords = 8;

  // The first eight words become key words 0 to 7; missing words are zero
  // and words after the eighth are ignored. Nothing is computed yet.
  explicit SeededRng(std::span<const std::uint32_t> seed);
  SeededRng(std::initializer_list<std::uint32_t> seed)
      : SeededRng(std::span<const std::uint32_t>(seed.begin(), seed.size())) {}

  // The next keystream word, its four bytes read little-endian.
  std::uint32_t next_u32();
  // Two word draws, the first giving the high half.
  std::uint64_t next_u64();
  // Eight bytes per wide draw, least significant byte first; a short last
  // group drops the rest of its draw.
  void fill_bytes(std::span<std::uint8_t> out);
  // A uniform value in [0, n) by rejection of wide draws at or above the
  // largest multiple of n. For n < 2 returns 0 and draws nothing.
  std::uint64_t below(std::uint64_t n);

  // For i = size - 1 down to 1, swaps element i with element below(i + 1).
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(below(i));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  void refill();

  std::array<std::uint32_t, 16> input_{};   // constants, key, 128-bit block counter
  std::array<std::uint32_t, 16> output_{};  // the keystream block being read
  std::size_t position_ = 16;               // next unread word of output_
};

// The label pairs of `count` wires, pair i for wire i: label0 then label1,
// each a 32-byte fill. One keystream block per wire; a count of 0 draws
// nothing.
std::vector<LabelPair> generate_label_pairs(std::uint64_t count, SeededRng& rng);

}  // namespace norvane
