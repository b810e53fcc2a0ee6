// Garbling and evaluating one gate.
//
// A row is the output label encrypted with AES-256-ECB and PKCS#7 padding
// under the key A XOR B, one label of each input wire: 48 bytes, the last
// block a whole padding block. The garbler makes the four rows in truth-table
// order and shuffles them; the evaluator finds its row by trial decryption of
// at most the first four rows.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/small_storage.h"
#include "circuit/circuit.h"
#include "base/fault.h"
#include "circuit/label.h"
#include "circuit/seeded_rng.h"

namespace norvane {

inline constexpr std::size_t kRowSize = 48;
inline constexpr std::size_t kRowsPerTable = 4;

// One row: its bytes are held inline up to 48 of them, so a garbler's row
// needs no allocation of its own.
using GarbledRow = SmallBytes<kRowSize>;

// The garbled rows of one gate: the garbler makes four rows of 48 bytes, in
// shuffled order; a table from a peer may hold any number of rows of any
// length, of which evaluation tries at most the first four. Four rows of 48
// bytes live inside the table; only other shapes use the heap.
struct GarbledTable {
  SmallVector<GarbledRow, kRowsPerTable> rows;

  bool operator==(const GarbledTable&) const = default;
};

// One AES-256-ECB cipher, fetched once, and an encryption and a decryption
// context that are re-keyed for every row. Re-keying through EVP_CipherInit
// costs more than the key schedule itself, so where the cipher's provider
// offers them its init and cipher functions are called directly, on contexts
// of its own; otherwise the EVP contexts are used. Both give the same bytes.
// Owned by one caller at a time; make one per thread.
class RowCipher {
 public:
  enum class Path { Provider, Evp };

  // `Path::Provider` falls back to EVP when the provider lacks a function.
  // Fails with the crypto library's error.
  static Result<RowCipher> create(Path path = Path::Provider);

  RowCipher(RowCipher&&) noexcept;
  RowCipher& operator=(RowCipher&&) noexcept;
  ~RowCipher();

  Path path() const;

  // The 48-byte row that encrypts `out` under `a` XOR `b`.
  Result<GarbledRow> encrypt(const Label& a, const Label& b, const Label& out);
  // The label in the first of `rows` that decrypts under `a` XOR `b` to
  // exactly 32 bytes with PKCS#7 padding checked, or nothing. Leaves the
  // error queue as it found it.
  std::optional<Label> find_row(const Label& a, const Label& b,
                                std::span<const GarbledRow> rows);

 private:
  struct State;
  explicit RowCipher(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// The row that encrypts `out` under `a` XOR `b`; fails with the crypto
// library's error. The form without a cipher makes one for the call.
Result<GarbledRow> encrypt_row(RowCipher& cipher, const Label& a, const Label& b,
                               const Label& out);
Result<GarbledRow> encrypt_row(const Label& a, const Label& b, const Label& out);

// The shuffled table of `gate` (only its kind is read) for the pairs of its
// input0, input1 and output wires. Draws three bounded values from `rng`, and
// none on failure: "unsupported gate type: " and the kind's name for a kind
// that cannot be garbled, or the crypto library's error.
Result<GarbledTable> garble_gate(RowCipher& cipher, const Gate& gate, SeededRng& rng,
                                 const LabelPair& input0, const LabelPair& input1,
                                 const LabelPair& output);
Result<GarbledTable> garble_gate(const Gate& gate, SeededRng& rng, const LabelPair& input0,
                                 const LabelPair& input1, const LabelPair& output);

// The output label from the first of the first four rows that decrypts under
// `a` XOR `b` to a 32-byte label; "unable to decrypt garbled table row" when
// none does.
Result<Label> evaluate_gate(RowCipher& cipher, const GarbledTable& table, const Label& a,
                            const Label& b);
Result<Label> evaluate_gate(const GarbledTable& table, const Label& a, const Label& b);

}  // namespace norvane
