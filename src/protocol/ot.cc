/*
 * Transfers to the evaluator exactly one label of each pair by RSA blinding. The sender makes a
 * key and two random messages per label pair, and publishes them through `public_key`. The
 * receiver checks that key, draws one factor k per choice bit and sends v = (x_b + k^e) mod n. The
 * sender answers both bits with ((v - x_bit) mod n)^d + L_bit. Only for the chosen bit does the
 * exponentiation give back k, so only that label can be recovered in `input_labels`. The calls run
 * in the order create, `public_key`, receiver create, `blinded_nonces`, `candidate_values`,
 * `input_labels`.
 */
#include "protocol/ot.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <span>
#include <string>
#include <utility>

namespace norvane {

namespace {

// 512 / 8 = 64 bytes, the exact length of the raw RSA operation's input and output buffers.
constexpr std::size_t kModulusBytes = kOtModulusBits / 8;
static_assert(kOtMaxModulusBits == 512 && kOtMaxExponentBits == 32,
              "the refusal texts name the bounds");

// The current error queue as the sender's failure, which travels to the client.
Fault sender_crypto_fault() {
  // Only the text of the queued error is kept, wrapped as a `CircuitError`, so that it can travel
  // to the client.
  return CircuitError::crypto(CryptoError::from_queue().text);
}

// The receiver keeps the crypto library's error as it is, without wrapping it.
Fault receiver_crypto_fault() { return CryptoError::from_queue(); }

// For example, ours 3 and theirs 5 give the prefix followed by "3 != 5".
std::string length_mismatch(std::size_t ours, std::size_t theirs) {
  std::string text(kOtLengthMismatch);
  text += std::to_string(ours);
  text += " != ";
  text += std::to_string(theirs);
  return text;
}

// Reads unsigned big-endian bytes into `out`: leading zeros are allowed and
// the empty string is zero. False with the error queued on failure.
bool read_number(std::span<const std::uint8_t> bytes, BIGNUM* out) {
  // `BN_bin2bn` takes an int length, so a longer span would be truncated by the cast. It is
  // refused with the library's own reason, which keeps every failure on the error queue.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    ERR_raise(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG);
    return false;
  }
  return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out) != nullptr;
}

// Unsigned big-endian bytes of the magnitude, without leading zeros.
Bytes encode_number(const BIGNUM* n) {
  // `BN_num_bytes` of zero is 0, so zero encodes as an empty vector. e = 65537 encodes as the
  // three bytes 01 00 01.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// A uniform number in [0, 2^512): top bit free, not forced odd.
bool random_number(BIGNUM* out) {
  // The messages are not reduced mod n and may exceed it. This still works because the receiver
  // adds x_b mod n and the sender subtracts x_b mod n.
  return BN_rand(out, kOtMessageBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
}

// A fresh RSA key of kOtModulusBits bits and e = 65537, or null.
ossl::Ptr<EVP_PKEY> generate_keypair() {
  ossl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  ossl::Ptr<BIGNUM> e(BN_new());
  // Any setup failure returns null. `create` then clears the queue and reports its own fixed text.
  if (!ctx || !e || BN_set_word(e.get(), kOtPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kOtModulusBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    return nullptr;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return nullptr;
  }
  return ossl::Ptr<EVP_PKEY>(raw);
}

// The call allocates a new BIGNUM because `raw` starts null, and the returned pointer takes
// ownership of it.
ossl::Ptr<BIGNUM> key_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return nullptr;
  }
  return ossl::Ptr<BIGNUM>(raw);
}

// Wipes a stack buffer that held a secret on every way out of its scope.
template <std::size_t N>
struct CleansedBuffer {
  std::array<std::uint8_t, N> bytes{};
  ~CleansedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// ---------------------------------------------------------------------------
// OtSender

Result<OtSender> OtSender::create(std::vector<LabelPair> label_pairs) {
  OtSender sender;
  sender.keypair_ = generate_keypair();
  if (sender.keypair_) {
    sender.modulus_ = key_number(sender.keypair_.get(), OSSL_PKEY_PARAM_RSA_N);
  }
  ossl::Ptr<BIGNUM> e =
      sender.keypair_ ? key_number(sender.keypair_.get(), OSSL_PKEY_PARAM_RSA_E) : nullptr;
  if (!sender.modulus_ || !e) {
    // The error queue is emptied so that errors from key generation do not show up in a later
    // `from_queue` reading.
    ERR_clear_error();
    return fail(CircuitError::crypto(std::string(kOtKeygenFailed)));
  }
  // The byte encodings are kept so that each `public_key` call only has to copy them.
  sender.modulus_bytes_ = encode_number(sender.modulus_.get());
  sender.exponent_bytes_ = encode_number(e.get());

  // One BIGNUM is reused for every draw, and each message is encoded before the next draw
  // overwrites it.
  ossl::Ptr<BIGNUM> x(BN_new());
  if (!x) {
    return fail(sender_crypto_fault());
  }
  sender.messages_.reserve(label_pairs.size());
  for (std::size_t i = 0; i < label_pairs.size(); ++i) {
    BytesPair pair;
    for (Bytes& message : pair) {
      if (!random_number(x.get())) {
        return fail(sender_crypto_fault());
      }
      message = encode_number(x.get());
    }
    sender.messages_.push_back(std::move(pair));
  }
  // The label pairs are moved in only after every step that can fail, so a failure leaves the
  // caller's vector untouched.
  sender.label_pairs_ = std::move(label_pairs);
  return sender;
}

PublicKey OtSender::public_key() const {
  return PublicKey{modulus_bytes_, exponent_bytes_, messages_};
}

Result<CandidateValues> OtSender::candidate_values(const BlindedNonces& nonces) const {
  // Fewer values than label pairs are allowed, and only the first pairs are answered. The
  // receiver, however, requires as many candidate pairs as it has choice bits.
  if (nonces.values.size() > label_pairs_.size()) {
    return fail(CircuitError::eval(length_mismatch(label_pairs_.size(), nonces.values.size())));
  }

  // The private exponentiation is the key's raw RSA operation: CRT with
  // blinding and constant-time exponentiation. Its input is the base already
  // reduced into [0, n), padded to the modulus length.
  ossl::Ptr<EVP_PKEY_CTX> rsa(EVP_PKEY_CTX_new_from_pkey(nullptr, keypair_.get(), nullptr));
  if (!rsa || EVP_PKEY_decrypt_init(rsa.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_NO_PADDING) <= 0) {
    return fail(sender_crypto_fault());
  }
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) {
    return fail(sender_crypto_fault());
  }
  ossl::BnCtxScope scope(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* k = BN_CTX_get(ctx.get());
  BIGNUM* label = BN_CTX_get(ctx.get());
  // `BN_CTX_get` keeps returning null once it has failed, so checking the last of the five covers
  // them all.
  if (label == nullptr) {
    return fail(sender_crypto_fault());
  }

  std::array<std::uint8_t, kModulusBytes> base{};
  // `power` receives the private-key result, which for the unchosen bit masks that label, so it is
  // wiped on every way out. `base` is computed only from v and x, both of which the receiver
  // knows.
  CleansedBuffer<kModulusBytes> power;
  CandidateValues out;
  out.input_messages.reserve(nonces.values.size());
  for (std::size_t i = 0; i < nonces.values.size(); ++i) {
    if (!read_number(nonces.values[i], v)) {
      return fail(sender_crypto_fault());
    }
    BytesPair candidates;
    for (int bit = 0; bit < 2; ++bit) {
      const Label& l = label_pairs_[i].for_bit(bit == 1);
      // Reset on each pass, because the decrypt call overwrites it with the length of its output.
      std::size_t power_len = power.bytes.size();
      // k = ((v - x) mod n)^d mod n; c = k + L, not reduced.
      if (!read_number(messages_[i][bit], x) || BN_sub(t, v, x) != 1 ||
          BN_nnmod(t, t, modulus_.get(), ctx.get()) != 1 ||
          BN_bn2binpad(t, base.data(), static_cast<int>(base.size())) < 0 ||
          EVP_PKEY_decrypt(rsa.get(), power.bytes.data(), &power_len, base.data(),
                           base.size()) <= 0 ||
          BN_bin2bn(power.bytes.data(), static_cast<int>(power_len), k) == nullptr ||
          BN_bin2bn(l.bytes.data(), static_cast<int>(l.bytes.size()), label) == nullptr ||
          BN_add(t, k, label) != 1) {
        return fail(sender_crypto_fault());
      }
      // The sum is left unreduced, so the receiver's plain subtraction of k recovers L exactly.
      candidates[bit] = encode_number(t);
    }
    out.input_messages.push_back(std::move(candidates));
  }
  return out;
}

// ---------------------------------------------------------------------------
// OtReceiver

Result<OtReceiver> OtReceiver::create(std::vector<bool> choices, const PublicKey& pub_key) {
  // The count is checked before the key is even read.
  if (choices.size() != pub_key.messages.size()) {
    return fail(CircuitError::eval(length_mismatch(choices.size(), pub_key.messages.size())));
  }
  OtReceiver receiver;
  receiver.modulus_.reset(BN_new());
  receiver.exponent_.reset(BN_new());
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());
  // An empty modulus reads as zero. It passes these reads and fails later in `BN_nnmod` as a
  // crypto error.
  if (!receiver.modulus_ || !receiver.exponent_ || !ctx ||
      !read_number(pub_key.modulus, receiver.modulus_.get()) ||
      !read_number(pub_key.exponent, receiver.exponent_.get())) {
    return fail(receiver_crypto_fault());
  }
  // Refused before any exponentiation, whose cost grows with both.
  if (BN_num_bits(receiver.modulus_.get()) > kOtMaxModulusBits) {
    return fail(CircuitError::eval(std::string(kOtModulusTooLong)));
  }
  if (BN_num_bits(receiver.exponent_.get()) > kOtMaxExponentBits) {
    return fail(CircuitError::eval(std::string(kOtExponentTooLong)));
  }
  ossl::BnCtxScope scope(ctx.get());
  BIGNUM* r = BN_CTX_get(ctx.get());
  if (r == nullptr) {
    return fail(receiver_crypto_fault());
  }
  receiver.blinding_factors_.reserve(choices.size());
  // r is uniform in [0, 2^512) and its remainder mod n becomes k. Each k gets its own BIGNUM
  // because it is kept until `input_labels`.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    ossl::Ptr<BIGNUM> k(BN_new());
    if (!k || !random_number(r) ||
        BN_nnmod(k.get(), r, receiver.modulus_.get(), ctx.get()) != 1) {
      return fail(receiver_crypto_fault());
    }
    receiver.blinding_factors_.push_back(std::move(k));
  }
  receiver.choices_ = std::move(choices);
  // The whole message list is copied, though only the chosen message of each pair is read later.
  receiver.messages_ = pub_key.messages;
  return receiver;
}

Result<BlindedNonces> OtReceiver::blinded_nonces() const {
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) {
    return fail(receiver_crypto_fault());
  }
  ossl::BnCtxScope scope(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  // As in the sender, the last `BN_CTX_get` result stands for both.
  if (x == nullptr) {
    return fail(receiver_crypto_fault());
  }
  BlindedNonces out;
  out.values.reserve(choices_.size());
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    // v = (x_b + k^e) mod n.
    if (BN_mod_exp(t, blinding_factors_[i].get(), exponent_.get(), modulus_.get(), ctx.get()) !=
            1 ||
        !read_number(messages_[i][choices_[i] ? 1 : 0], x) || BN_add(t, x, t) != 1 ||
        BN_nnmod(t, t, modulus_.get(), ctx.get()) != 1) {
      return fail(receiver_crypto_fault());
    }
    out.values.push_back(encode_number(t));
  }
  return out;
}

Result<std::vector<Label>> OtReceiver::input_labels(const CandidateValues& candidates) const {
  // Unlike the sender's check, an exact match is required here, because every choice needs its
  // candidate pair.
  if (choices_.size() != candidates.input_messages.size()) {
    return fail(
        CircuitError::eval(length_mismatch(choices_.size(), candidates.input_messages.size())));
  }
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) {
    return fail(receiver_crypto_fault());
  }
  ossl::BnCtxScope scope(ctx.get());
  BIGNUM* c = BN_CTX_get(ctx.get());
  BIGNUM* r = BN_CTX_get(ctx.get());
  if (r == nullptr) {
    return fail(receiver_crypto_fault());
  }
  std::vector<Label> labels(choices_.size());
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    // L = c_b - k; a well-formed reply gives 0 <= L < 2^256.
    if (!read_number(candidates.input_messages[i][choices_[i] ? 1 : 0], c) ||
        BN_sub(r, c, blinding_factors_[i].get()) != 1) {
      return fail(receiver_crypto_fault());
    }
    // A difference longer than 32 bytes cannot be a label. The error names the failing input's
    // index.
    if (BN_num_bytes(r) > static_cast<int>(Label::kSize)) {
      return fail(CircuitError::eval(std::string(kOtInvalidCandidate) + std::to_string(i)));
    }
    BN_set_negative(r, 0);
    // The label is left-padded to 32 bytes, so a difference of 1 becomes 31 zero bytes followed by
    // 01.
    if (BN_bn2binpad(r, labels[i].bytes.data(), static_cast<int>(Label::kSize)) < 0) {
      return fail(receiver_crypto_fault());
    }
  }
  return labels;
}

}  // namespace norvane
