// Owned OpenSSL handles and the crypto library's error text.
//
// Every OpenSSL object is held by an `ossl::Ptr<T>` from the line that creates
// it, so no path leaks one. `CryptoError::from_queue` drains the thread's
// error queue into one text that names every queued entry.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace norvane {

namespace ossl {

template <class T>
struct Deleter;

#define NORVANE_OSSL_DELETER(type, free_fn)            \
  template <>                                          \
  struct Deleter<type> {                               \
    void operator()(type* p) const noexcept { free_fn(p); } \
  }

NORVANE_OSSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
NORVANE_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
NORVANE_OSSL_DELETER(EVP_MD, EVP_MD_free);
NORVANE_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
NORVANE_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
NORVANE_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
NORVANE_OSSL_DELETER(BN_CTX, BN_CTX_free);
NORVANE_OSSL_DELETER(BN_MONT_CTX, BN_MONT_CTX_free);
#undef NORVANE_OSSL_DELETER

// BIGNUMs may hold secrets (private exponents, blinding factors): clear them.
template <>
struct Deleter<BIGNUM> {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};

template <class T>
using Ptr = std::unique_ptr<T, Deleter<T>>;

// Pairs BN_CTX_start with BN_CTX_end.
class BnCtxScope {
 public:
  explicit BnCtxScope(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~BnCtxScope() { BN_CTX_end(ctx_); }
  BnCtxScope(const BnCtxScope&) = delete;
  BnCtxScope& operator=(const BnCtxScope&) = delete;

 private:
  BN_CTX* ctx_;
};

}  // namespace ossl

// A failure inside the crypto library: the entries of its error queue.
struct CryptoError {
  // "error:CODE:lib:func:reason:file:line:data" per entry, joined by ", ";
  // "OpenSSL error" when the queue was empty.
  std::string text;

  // Takes every entry off this thread's error queue.
  static CryptoError from_queue();

  bool operator==(const CryptoError&) const = default;
};

}  // namespace norvane
