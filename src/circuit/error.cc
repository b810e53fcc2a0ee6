#include "circuit/error.h"

#include <cstdio>
#include <cstring>

namespace norvane {

std::string_view kind_name(CircuitError::Kind kind) {
  switch (kind) {
    case CircuitError::Kind::Parse: return "Parse";
    case CircuitError::Kind::Init: return "Init";
    case CircuitError::Kind::Eval: return "Eval";
    case CircuitError::Kind::Io: return "Io";
    case CircuitError::Kind::Crypto: return "Crypto";
  }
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

IoError IoError::from_errno(int err) {
  return IoError{err, std::strerror(err)};
}

std::string IoError::display() const {
  if (os_error == 0) {
    return text;
  }
  return text + " (os error " + std::to_string(os_error) + ")";
}

std::string IntParseError::display() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid integer";
}

std::string visible_peer_text(std::string_view text) {
  std::size_t shown = text.size();
  if (shown > kPeerTextShown) {
    shown = kPeerTextShown;
    // Back to the start of the character the cut falls in.
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
      --shown;
    }
  }
  std::string out;
  out.reserve(shown);
  char escape[8];
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < shown ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u{%02x}", next);
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown < text.size()) {
    out += " [... " + std::to_string(text.size() - shown) + " more bytes not shown]";
  }
  return out;
}

Fault Fault::context(std::string text) && {
  Fault out = std::move(*this);
  auto inner = std::make_shared<const Fault>(std::move(out));
  out.value_ = Context{std::move(text), std::move(inner)};
  // The context is the program's own text, shown as it is.
  out.from_peer_ = false;
  return out;
}

Fault Fault::from_peer() && {
  Fault out = std::move(*this);
  out.from_peer_ = true;
  return out;
}

std::string Fault::display() const {
  std::string own = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Context>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, CryptoError>) {
          return v.text;
        } else {
          return v.display();
        }
      },
      value_);
  return from_peer_ ? visible_peer_text(own) : own;
}

const Fault* Fault::inner() const {
  const auto* c = std::get_if<Context>(&value_);
  return c != nullptr ? c->inner.get() : nullptr;
}

std::expected<CircuitError, Fault> take_circuit_error(Fault fault) {
  if (const CircuitError* e = fault.circuit_error()) {
    return *e;
  }
  return std::unexpected(std::move(fault));
}

}  // namespace norvane
