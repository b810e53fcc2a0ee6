#include "circuit/gate.h"
#include "circuit/error.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace norvane {

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::uint8_t kPad = 16;  // a whole PKCS#7 padding block

// The row key K = a XOR b; cleansed when it goes out of scope.
class RowKey {
 public:
  RowKey(const Label& a, const Label& b) {
    for (std::size_t i = 0; i < Label::kSize; ++i) {
      bytes_[i] = a.bytes[i] ^ b.bytes[i];
    }
  }
  ~RowKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  RowKey(const RowKey&) = delete;
  RowKey& operator=(const RowKey&) = delete;
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, Label::kSize> bytes_;
};

// The five kinds the netlist loader produces.
Result<void> check_garblable(GateType type) {
  switch (type) {
    case GateType::AndN:
    case GateType::Xor:
    case GateType::XNor:
    case GateType::NandN:
    case GateType::Or:
      return {};
    default:
      return fail(
          CircuitError::eval("unsupported gate type: " + std::string(gate_type_name(type))));
  }
}

// The provider's own AES-256-ECB functions: init with a key, then a raw
// cipher call over whole blocks with no padding logic.
struct ProviderAes {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_cipher_fn* cipher = nullptr;
  void* provctx = nullptr;

  bool complete() const { return newctx && freectx && einit && dinit && cipher && provctx; }
};

// Looks up the implementation behind `cipher` in its provider; incomplete
// when the provider does not list it or lacks a function.
ProviderAes provider_functions(const EVP_CIPHER* cipher) {
  ProviderAes f;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  if (prov == nullptr) {
    return f;
  }
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
  const OSSL_DISPATCH* impl = nullptr;
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    // "AES-256-ECB:2.16.840.1.101.3.4.1.41": the first name, up to a colon.
    const std::string_view names(a->algorithm_names);
    const std::string_view first = names.substr(0, names.find(':'));
    if (first.size() == 11 && OPENSSL_strncasecmp(first.data(), "AES-256-ECB", 11) == 0) {
      impl = a->implementation;
      break;
    }
  }
  for (const OSSL_DISPATCH* d = impl; d != nullptr && d->function_id != 0; ++d) {
    switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        f.newctx = OSSL_FUNC_cipher_newctx(d);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        f.freectx = OSSL_FUNC_cipher_freectx(d);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        f.einit = OSSL_FUNC_cipher_encrypt_init(d);
        break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT:
        f.dinit = OSSL_FUNC_cipher_decrypt_init(d);
        break;
      case OSSL_FUNC_CIPHER_CIPHER:
        f.cipher = OSSL_FUNC_cipher_cipher(d);
        break;
      default:
        break;
    }
  }
  if (algs != nullptr) {
    OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  }
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  return f;
}

}  // namespace

struct RowCipher::State {
  // Keeps the provider loaded while its functions are in use.
  ossl::Ptr<EVP_CIPHER> cipher;
  Path path = Path::Evp;
  // Path::Evp: both contexts run without the library's padding, since a
  // row's plaintext is always the label and one whole padding block, which
  // this class writes and checks.
  ossl::Ptr<EVP_CIPHER_CTX> enc;
  ossl::Ptr<EVP_CIPHER_CTX> dec;
  // Path::Provider.
  ProviderAes aes;
  void* enc_ctx = nullptr;
  void* dec_ctx = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (aes.freectx != nullptr) {
      if (enc_ctx != nullptr) aes.freectx(enc_ctx);
      if (dec_ctx != nullptr) aes.freectx(dec_ctx);
    }
  }

  // Enciphers (or deciphers) whole blocks under `key`; false on a failure.
  bool run(bool encrypt, const unsigned char* key, const std::uint8_t* in, std::uint8_t* out,
           std::size_t len) {
    if (path == Path::Provider) {
      void* ctx = encrypt ? enc_ctx : dec_ctx;
      const int keyed = encrypt ? aes.einit(ctx, key, Label::kSize, nullptr, 0, nullptr)
                                : aes.dinit(ctx, key, Label::kSize, nullptr, 0, nullptr);
      std::size_t written = 0;
      return keyed == 1 && aes.cipher(ctx, out, &written, len, in, len) == 1 && written == len;
    }
    EVP_CIPHER_CTX* ctx = encrypt ? enc.get() : dec.get();
    int written = 0;
    // A null cipher keeps the fetched one and only runs the key schedule.
    return EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(len)) == 1 &&
           written == static_cast<int>(len);
  }
};

RowCipher::RowCipher(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowCipher::RowCipher(RowCipher&&) noexcept = default;
RowCipher& RowCipher::operator=(RowCipher&&) noexcept = default;
RowCipher::~RowCipher() = default;

RowCipher::Path RowCipher::path() const { return state_->path; }

Result<RowCipher> RowCipher::create(Path path) {
  auto state = std::make_unique<State>();
  // Fetched once here: an implicit fetch at every initialisation costs more
  // than the row itself.
  state->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
  if (!state->cipher) {
    return fail(CryptoError::from_queue());
  }
  if (path == Path::Provider) {
    state->aes = provider_functions(state->cipher.get());
    if (state->aes.complete()) {
      state->enc_ctx = state->aes.newctx(state->aes.provctx);
      state->dec_ctx = state->aes.newctx(state->aes.provctx);
      if (state->enc_ctx == nullptr || state->dec_ctx == nullptr) {
        return fail(CryptoError::from_queue());
      }
      state->path = Path::Provider;
      return RowCipher(std::move(state));
    }
  }
  state->path = Path::Evp;
  state->enc.reset(EVP_CIPHER_CTX_new());
  state->dec.reset(EVP_CIPHER_CTX_new());
  if (!state->enc || !state->dec ||
      EVP_EncryptInit_ex2(state->enc.get(), state->cipher.get(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(state->dec.get(), state->cipher.get(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->enc.get(), 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->dec.get(), 0) != 1) {
    return fail(CryptoError::from_queue());
  }
  return RowCipher(std::move(state));
}

Result<GarbledRow> RowCipher::encrypt(const Label& a, const Label& b, const Label& out) {
  // PKCS#7 pads a 32-byte label with one whole block of sixteen 16s; it is
  // written here so that one call makes the row.
  std::array<std::uint8_t, kRowSize> plain;
  std::copy(out.bytes.begin(), out.bytes.end(), plain.begin());
  std::fill(plain.begin() + Label::kSize, plain.end(), kPad);
  const RowKey key(a, b);
  GarbledRow row(kRowSize);
  const bool ok = state_->run(true, key.data(), plain.data(), row.data(), kRowSize);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) {
    return fail(CryptoError::from_queue());
  }
  return row;
}

std::optional<Label> RowCipher::find_row(const Label& a, const Label& b,
                                         std::span<const GarbledRow> rows) {
  // Under PKCS#7 a row decrypts to exactly 32 bytes only when it is 48 bytes
  // long and its last block deciphers to a whole padding block, that is when
  // that block equals the padding block enciphered under the key. ECB blocks
  // stand alone, so one encryption tests every row and only the hit is
  // decrypted.
  const RowKey key(a, b);
  std::array<std::uint8_t, kBlock> pad;
  pad.fill(kPad);
  std::array<std::uint8_t, kBlock> marker{};
  if (!state_->run(true, key.data(), pad.data(), marker.data(), kBlock)) {
    ERR_clear_error();
    return std::nullopt;
  }
  for (const GarbledRow& row : rows) {
    if (row.size() != kRowSize ||
        !std::equal(marker.begin(), marker.end(), row.begin() + 2 * kBlock)) {
      continue;
    }
    Label label;
    if (!state_->run(false, key.data(), row.data(), label.bytes.data(), Label::kSize)) {
      ERR_clear_error();
      continue;
    }
    return label;
  }
  return std::nullopt;
}

Result<GarbledRow> encrypt_row(RowCipher& cipher, const Label& a, const Label& b,
                               const Label& out) {
  return cipher.encrypt(a, b, out);
}

Result<GarbledRow> encrypt_row(const Label& a, const Label& b, const Label& out) {
  NORVANE_TRY(RowCipher cipher, RowCipher::create());
  return cipher.encrypt(a, b, out);
}

Result<GarbledTable> garble_gate(RowCipher& cipher, const Gate& gate, SeededRng& rng,
                                 const LabelPair& input0, const LabelPair& input1,
                                 const LabelPair& output) {
  NORVANE_CHECK(check_garblable(gate.gate_type));
  GarbledTable table;
  // Row r = 2x + y encrypts the output label for bit r of the truth table.
  for (unsigned r = 0; r < kRowsPerTable; ++r) {
    const bool x = (r & 2u) != 0;
    const bool y = (r & 1u) != 0;
    NORVANE_TRY(GarbledRow row, cipher.encrypt(input0.for_bit(x), input1.for_bit(y),
                                               output.for_bit(truth_table_bit(gate.gate_type, x, y))));
    table.rows.push_back(std::move(row));
  }
  rng.shuffle(std::span<GarbledRow>(table.rows));
  return table;
}

Result<GarbledTable> garble_gate(const Gate& gate, SeededRng& rng, const LabelPair& input0,
                                 const LabelPair& input1, const LabelPair& output) {
  NORVANE_CHECK(check_garblable(gate.gate_type));
  NORVANE_TRY(RowCipher cipher, RowCipher::create());
  return garble_gate(cipher, gate, rng, input0, input1, output);
}

Result<Label> evaluate_gate(RowCipher& cipher, const GarbledTable& table, const Label& a,
                            const Label& b) {
  const std::size_t tried = std::min(table.rows.size(), kRowsPerTable);
  if (std::optional<Label> label =
          cipher.find_row(a, b, std::span<const GarbledRow>(table.rows.data(), tried))) {
    return *label;
  }
  return fail(CircuitError::eval("unable to decrypt garbled table row"));
}

Result<Label> evaluate_gate(const GarbledTable& table, const Label& a, const Label& b) {
  NORVANE_TRY(RowCipher cipher, RowCipher::create());
  return evaluate_gate(cipher, table, a, b);
}

}  // namespace norvane
