#include "base/fault.h"

#include "base/format_characters.h"

#include <cstdio>
#include <cstring>

namespace norvane {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The character that starts `text` (not empty) and its length in bytes. A
// byte that does not start a well-formed sequence stands for itself, as a
// code point no escape is made for.
Decoded decode_utf8(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length;
  char32_t cp;
  if (b0 < 0x80) {
    return {b0, 1};
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (text.size() < length) {
    return {0xFFFD, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) {
      return {0xFFFD, 1};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length};
}

}  // namespace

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
  char escape[16];
  for (std::size_t i = 0; i < shown;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
      continue;
    }
    const auto [code_point, length] = decode_utf8(text.substr(i, shown - i));
    if ((code_point >= 0x80 && code_point <= 0x9F) || is_format_character(code_point)) {
      std::snprintf(escape, sizeof escape, "\\u{%02x}", static_cast<unsigned>(code_point));
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  if (shown < text.size()) {
    out += " [... " + std::to_string(text.size() - shown) + " more bytes not shown]";
  }
  return out;
}

Fault Fault::context(std::string text) && {
  Fault out;
  out.inner_ = std::make_shared<const Fault>(std::move(*this));
  out.context_ = std::move(text);
  // The context is the program's own text, shown as it is.
  return out;
}

Fault Fault::from_peer() && {
  Fault out = std::move(*this);
  out.from_peer_ = true;
  return out;
}

std::string Fault::display() const {
  std::string own = inner_ != nullptr ? context_ : held_->display();
  if (!from_peer_) {
    return own;
  }
  // The prefix is the program's own; only the peer's message is cut.
  const std::size_t prefix = inner_ != nullptr ? 0 : held_->prefix_size();
  return own.substr(0, prefix) + visible_peer_text(std::string_view(own).substr(prefix));
}

}  // namespace norvane
