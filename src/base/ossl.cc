/*
 * Builds a CryptoError by draining this thread's OpenSSL error queue into one text, formatting
 * each entry as colon-separated fields and joining entries with ", ".
 */
#include "base/ossl.h"

#include <openssl/err.h>

#include <cstdio>

namespace norvane {

namespace {

// The library's own text, or "<kind>(<number>)" where it has none.
std::string text_or_number(const char* text, const char* kind, unsigned long number) {
  // A null or empty library string falls back to the kind and number, so a null function name
  // becomes "func(0)".
  if (text != nullptr && *text != '\0') {
    return text;
  }
  return std::string(kind) + "(" + std::to_string(number) + ")";
}

}  // namespace

CryptoError CryptoError::from_queue() {
  std::string out;
  const char* file = nullptr;
  int line = 0;
  const char* func = nullptr;
  const char* data = nullptr;
  int flags = 0;
  // Each call removes one entry; a zero code means the queue is empty and ends the loop.
  while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
    if (!out.empty()) {
      out += ", ";
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "%08lX", code);
    out += "error:";
    out += hex;
    out += ':';
    out += text_or_number(ERR_lib_error_string(code), "lib",
                          static_cast<unsigned long>(ERR_GET_LIB(code)));
    out += ':';
    out += text_or_number(func, "func", 0);
    out += ':';
    out += text_or_number(ERR_reason_error_string(code), "reason",
                          static_cast<unsigned long>(ERR_GET_REASON(code)));
    out += ':';
    out += file != nullptr ? file : "";
    out += ':';
    out += std::to_string(line);
    out += ':';
    // The data string is appended only when its flags mark it as text.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) {
      out += data;
    }
  }
  if (out.empty()) {
    out = "OpenSSL error";
  }
  return CryptoError{std::move(out)};
}

}  // namespace norvane
