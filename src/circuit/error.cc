/*
 * Renders a CircuitError as a prefixed message for users, or as an escaped variant form for
 * diagnostics. It also names the kinds and takes a CircuitError out of a Fault that holds one
 * directly.
 */
#include "circuit/error.h"

#include <cstdio>

namespace norvane {

std::string_view kind_name(CircuitError::Kind kind) {
  switch (kind) {
    case CircuitError::Kind::Parse: return "Parse";
    case CircuitError::Kind::Init: return "Init";
    case CircuitError::Kind::Eval: return "Eval";
    case CircuitError::Kind::Io: return "Io";
    case CircuitError::Kind::Crypto: return "Crypto";
  }
  // Only a kind value outside the five enumerators reaches here.
  return "Invalid";
}

std::string CircuitError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Parse: prefix = "parse error: "; break;
    case Kind::Init: prefix = "initialization error: "; break;
    case Kind::Eval: prefix = "evaluation error: "; break;
    case Kind::Io: prefix = "I/O error: "; break;
    case Kind::Crypto: prefix = "crypto error: "; break;
  }
  return std::string(prefix) + message_;
}

std::string CircuitError::debug() const {
  std::string out(kind_name(kind_));
  out += " { message: \"";
  for (unsigned char c : message_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\" }";
  return out;
}

std::expected<CircuitError, Fault> take_circuit_error(Fault fault) {
  // circuit_error() is null for a Context, so a wrapped error comes back unchanged as the
  // unexpected value.
  if (const CircuitError* e = fault.circuit_error()) {
    return *e;
  }
  return std::unexpected(std::move(fault));
}

}  // namespace norvane
