#include "circuit/error.h"
#include "circuit/gate.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/ossl.h"
#include "circuit/seeded_rng.h"

namespace norvane {
namespace {

Label xor_key(const Label& a, const Label& b) {
  Label k;
  for (std::size_t i = 0; i < Label::kSize; ++i) k.bytes[i] = a.bytes[i] ^ b.bytes[i];
  return k;
}

// One-shot AES-256-ECB with OpenSSL's default PKCS#7 padding, a fresh context
// per call: the plain form the rows are defined by.
Bytes reference_encrypt(const Label& key, const Bytes& plain) {
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.bytes.data(), nullptr),
            1);
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())),
      1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The plaintext under PKCS#7 checking, or nothing where the library refuses.
std::optional<Bytes> reference_decrypt(const Label& key, const Bytes& row) {
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Bytes out(row.size() + 16);
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.bytes.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, row.data(), static_cast<int>(row.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

Bytes bytes_of(const Label& l) { return Bytes(l.bytes.begin(), l.bytes.end()); }

Label filled(std::uint8_t v) {
  Label l;
  l.bytes.fill(v);
  return l;
}

std::string message_of(const Fault& f) {
  return f.circuit_error() ? f.circuit_error()->message()
                           : "<not a CircuitError: " + f.display() + ">";
}

constexpr RowCipher::Path kPaths[] = {RowCipher::Path::Provider, RowCipher::Path::Evp};

constexpr GateType kGarblable[] = {GateType::AndN, GateType::Xor, GateType::XNor, GateType::NandN,
                                   GateType::Or};

TEST(Gate, EncryptRowMatchesPlainAesWithPadding) {
  const Label a = filled(0x11), b = filled(0x5a), out = filled(0xc3);
  auto row = encrypt_row(a, b, out);
  ASSERT_TRUE(row) << row.error().display();
  ASSERT_EQ(row->size(), kRowSize);
  EXPECT_EQ(*row, reference_encrypt(xor_key(a, b), bytes_of(out)));
  // The last block is a whole padding block enciphered.
  const Bytes padded_block = reference_encrypt(xor_key(a, b), Bytes(16, 0x07));
  EXPECT_EQ(Bytes(row->begin() + 32, row->end()),
            Bytes(padded_block.begin() + 16, padded_block.end()));
}

// Each kind, garbled with known pairs: the rows are the plain encryptions in
// truth-table order, shuffled by the generator's three bounded draws, and each
// input combination evaluates to the output label of its truth-table bit.
TEST(Gate, GarbleThenEvaluateEveryKindAndInput) {
  SeededRng label_rng({1, 2, 3, 4, 5, 6, 7, 8});
  const auto pairs = generate_label_pairs(3, label_rng);
  for (auto [path, type] : [] {
         std::vector<std::pair<RowCipher::Path, GateType>> all;
         for (auto p : kPaths)
           for (auto t : kGarblable) all.emplace_back(p, t);
         return all;
       }()) {
    SCOPED_TRACE(testing::Message() << gate_type_name(type) << " path " << static_cast<int>(path));
    auto cipher = RowCipher::create(path);
    ASSERT_TRUE(cipher);
    const Gate gate{"g", 0, 1, 2, type};
    SeededRng rng({static_cast<std::uint32_t>(type)});
    auto table = garble_gate(*cipher, gate, rng, pairs[0], pairs[1], pairs[2]);
    ASSERT_TRUE(table) << table.error().display();

    std::vector<Bytes> want;
    for (int r = 0; r < 4; ++r) {
      const bool x = r >> 1, y = r & 1;
      want.push_back(reference_encrypt(xor_key(pairs[0].for_bit(x), pairs[1].for_bit(y)),
                                       bytes_of(pairs[2].for_bit(truth_table_bit(type, x, y)))));
    }
    SeededRng twin({static_cast<std::uint32_t>(type)});
    twin.shuffle(std::span<Bytes>(want));
    EXPECT_EQ(table->rows, want);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());

    // The form without a cipher gives the same table from a generator keyed alike.
    SeededRng again({static_cast<std::uint32_t>(type)});
    auto same = garble_gate(gate, again, pairs[0], pairs[1], pairs[2]);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *table);

    for (int x = 0; x < 2; ++x) {
      for (int y = 0; y < 2; ++y) {
        auto out = evaluate_gate(*cipher, *table, pairs[0].for_bit(x), pairs[1].for_bit(y));
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, pairs[2].for_bit(truth_table_bit(type, x, y))) << x << y;
      }
    }
  }
}

TEST(Gate, UnsupportedKindsAreRefusedWithoutDrawing) {
  const GateType refused[] = {GateType::Dff,    GateType::Nor,    GateType::NorN,   GateType::Nand,
                              GateType::And,    GateType::Not,    GateType::OrN,    GateType::Mux,
                              GateType::HAdder, GateType::FAdder, GateType::Invalid};
  const LabelPair p{filled(1), filled(2)};
  for (GateType type : refused) {
    SeededRng rng({3});
    auto table = garble_gate(Gate{"g", 0, 1, 2, type}, rng, p, p, p);
    ASSERT_FALSE(table);
    const CircuitError* e = table.error().circuit_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), CircuitError::Kind::Eval);
    EXPECT_EQ(e->message(), "unsupported gate type: " + std::string(gate_type_name(type)));
    EXPECT_EQ(rng.next_u32(), SeededRng({3}).next_u32());
  }
  SeededRng rng({3});
  EXPECT_EQ(message_of(garble_gate(Gate{"g", 0, 1, 2, GateType::Nand}, rng, p, p, p).error()),
            "unsupported gate type: Nand");
}

// Tables as a peer may send them: too few, too many, and misshapen rows.
TEST(Gate, EvaluateTriesOnlyWellFormedRowsAmongTheFirstFour) {
  const Label a = filled(0x21), b = filled(0x42), hit = filled(0x99), other = filled(0x77);
  const Label key = xor_key(a, b);
  const Bytes good = reference_encrypt(key, bytes_of(hit));
  const Bytes wrong_key = reference_encrypt(filled(0x01), bytes_of(hit));
  // Rows whose padding is valid under the key but whose plaintext is not 32 bytes.
  const Bytes short_row = reference_encrypt(key, Bytes(16, 0xab));  // 32 bytes
  const Bytes long_row = reference_encrypt(key, Bytes(48, 0xab));   // 64 bytes
  const Bytes odd(47, 0x10);
  const Bytes empty;

  struct Case {
    const char* name;
    std::vector<Bytes> rows;
    std::optional<Label> want;
  };
  const Case cases[] = {
      {"empty table", {}, std::nullopt},
      {"two rows, neither a hit", {wrong_key, wrong_key}, std::nullopt},
      {"hit is the fifth of six rows",
       {wrong_key, wrong_key, wrong_key, wrong_key, good, good},
       std::nullopt},
      {"hit among the first four of six",
       {wrong_key, empty, good, wrong_key, wrong_key, wrong_key},
       hit},
      {"32- and 64-byte rows with valid padding are skipped", {short_row, long_row, good}, hit},
      {"only misshapen rows", {short_row, long_row, odd, empty}, std::nullopt},
      {"a lone hit", {good}, hit},
      {"first of two hits wins", {reference_encrypt(key, bytes_of(other)), good}, other},
      {"a truncated row is no hit", {Bytes(good.begin(), good.begin() + 32)}, std::nullopt},
  };
  for (auto path : kPaths) {
    auto cipher = RowCipher::create(path);
    ASSERT_TRUE(cipher);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", path " << static_cast<int>(path));
      auto out = evaluate_gate(*cipher, GarbledTable{c.rows}, a, b);
      if (c.want) {
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, *c.want);
      } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(message_of(out.error()), "unable to decrypt garbled table row");
      }
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
  }
}

// Fast trial decryption agrees with the padding-checked plain decryption on
// rows that are hits, near misses and noise.
TEST(Gate, TrialDecryptionAgreesWithPaddingCheck) {
  // OpenSSL 3's default provider serves the direct path.
  EXPECT_EQ(RowCipher::create().value().path(), RowCipher::Path::Provider);
  for (auto path : kPaths) {
    auto cipher = RowCipher::create(path);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->path(), path);
    const Label a = filled(0x0f), b = filled(0xf0);
    const Label key = xor_key(a, b);
    std::vector<Bytes> rows;
    rows.push_back(reference_encrypt(key, bytes_of(filled(5))));
    // The label followed by 15 padding bytes and one other byte: not a hit.
    Bytes near = bytes_of(filled(5));
    near.insert(near.end(), 15, 0x10);
    near.push_back(0x01);
    Bytes near_row = reference_encrypt(key, near);
    near_row.resize(48);
    rows.push_back(near_row);
    SeededRng noise({77});
    for (int i = 0; i < 64; ++i) {
      Bytes r(48);
      noise.fill_bytes(r);
      rows.push_back(r);
    }
    for (const Bytes& row : rows) {
      const auto plain = reference_decrypt(key, row);
      const bool want_hit = plain && plain->size() == 32;
      auto out = evaluate_gate(*cipher, GarbledTable{{row}}, a, b);
      EXPECT_EQ(out.has_value(), want_hit);
      if (out && want_hit) {
        EXPECT_EQ(bytes_of(*out), *plain);
      }
    }
  }
}

// A gate that reads one wire on both inputs gives rows (0,0) and (1,1) the
// all-zero key: the one that stands first in the table is the result.
TEST(Gate, SameWireOnBothInputsTakesTheFirstZeroKeyRow) {
  SeededRng label_rng({11});
  const auto pairs = generate_label_pairs(2, label_rng);
  SeededRng rng({12});
  auto table = garble_gate(Gate{"g", 0, 0, 1, GateType::Xor}, rng, pairs[0], pairs[0], pairs[1]);
  ASSERT_TRUE(table);
  const Label zero{};
  std::optional<Label> first;
  for (const GarbledRow& row : table->rows) {
    auto p = reference_decrypt(zero, row);
    if (p && p->size() == 32) {
      first.emplace();
      std::copy(p->begin(), p->end(), first->bytes.begin());
      break;
    }
  }
  ASSERT_TRUE(first);
  auto out = evaluate_gate(*table, pairs[0].label1, pairs[0].label1);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, *first);
  EXPECT_EQ(*out, pairs[1].label0);  // Xor(x, x) = 0 on both zero-key rows
}

}  // namespace
}  // namespace norvane
