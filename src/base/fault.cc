#include "base/fault.h"

#include <cstdio>
#include <cstring>

namespace norvane {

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
  return from_peer_ ? visible_peer_text(own) : own;
}

}  // namespace norvane
