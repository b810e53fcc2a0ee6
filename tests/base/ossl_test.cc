/*
 * Checks how CryptoError::from_queue turns the OpenSSL error queue into text. An empty queue gives
 * a fixed fallback. Otherwise each entry appears in queue order as
 * error:code:library:function:reason:file:line:data, the entries are joined by ", ", and the queue
 * is left empty. Entries come from a real failing bignum call and from hand-raised errors, which
 * covers both the library's own names and the numeric forms it prints when it has no text.
 */
#include "base/ossl.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

namespace norvane {
namespace {

// Formats a packed error code as eight uppercase zero-padded hex digits, the form the expected
// texts use; 24 bytes hold any unsigned long printed this way.
std::string code_hex(unsigned long code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08lX", code);
  return buf;
}

TEST(CryptoError, EmptyQueueReadsOpenSslError) {
  ERR_clear_error();
  EXPECT_EQ(CryptoError::from_queue().text, "OpenSSL error");
}

TEST(CryptoError, LibraryFailureNamesLibraryFunctionReasonAndPlace) {
  ERR_clear_error();
  ossl::Ptr<BIGNUM> r(BN_new()), a(BN_new()), zero(BN_new());
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());
  BN_set_word(a.get(), 5);
  BN_zero(zero.get());
  // A zero modulus makes the division fail inside BN_div. The file part is then matched by
  // pattern, since its path depends on where the library was built.
  ASSERT_EQ(BN_nnmod(r.get(), a.get(), zero.get(), ctx.get()), 0);

  std::string text = CryptoError::from_queue().text;
  std::string prefix = "error:" + code_hex(ERR_PACK(ERR_LIB_BN, 0, BN_R_DIV_BY_ZERO)) +
                       ":bignum routines:BN_div:div by zero:";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex(R"([^:,]*bn_div\.c:[0-9]+:)")))
      << text;
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is drained";
  EXPECT_EQ(CryptoError::from_queue().text, "OpenSSL error");
}

// Entries whose parts the library has no text for, extra data, and several
// entries at once, in queue order.
TEST(CryptoError, EveryEntryInQueueOrderWithNumbersWhereTextIsMissing) {
  ERR_clear_error();
  const std::string file = __FILE__;
  const std::string func = OPENSSL_FUNC;  // the name ERR_raise records here

  // The line of the next statement, which the first entry must name; line3 below works the same
  // way.
  const int line1 = __LINE__ + 1;
  ERR_raise_data(ERR_LIB_BN, BN_R_DIV_BY_ZERO, "modulus %d", 0);
  ERR_new();  // no function name, unknown library and reason, no data
  ERR_set_debug("somewhere.c", 42, nullptr);
  ERR_set_error(ERR_LIB_USER, 4000, nullptr);
  const int line3 = __LINE__ + 1;
  ERR_raise(ERR_LIB_SYS, ENOENT);

  // The hand-made entry has no text for its library, function or reason, so each is shown by
  // number, and its empty data leaves a trailing colon.
  std::string want =
      "error:" + code_hex(ERR_PACK(ERR_LIB_BN, 0, BN_R_DIV_BY_ZERO)) + ":bignum routines:" + func +
      ":div by zero:" + file + ":" + std::to_string(line1) + ":modulus 0" +
      ", error:" + code_hex(ERR_PACK(ERR_LIB_USER, 0, 4000)) + ":lib(128):func(0):reason(4000)" +
      ":somewhere.c:42:" +
      ", error:" + code_hex(ERR_SYSTEM_FLAG | ENOENT) + ":system library:" + func + ":reason(" +
      std::to_string(ENOENT) + "):" + file + ":" + std::to_string(line3) + ":";
  EXPECT_EQ(CryptoError::from_queue().text, want);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace norvane
