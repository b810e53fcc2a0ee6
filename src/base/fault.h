// The error value of every fallible operation, and `Result`.
//
// A `Fault` holds one concrete error, or a context text wrapped around another
// `Fault`; a context's display replaces the inner one, and a concrete error
// (the circuit layer's `CircuitError`, say) can be taken out of a `Fault` only
// while no context wraps it. The concrete errors of the platform's facilities
// live here; `CircuitError` lives in circuit/error.h, and a `Fault` holds it
// like any other error with a display text.
#pragma once

#include "base/ossl.h"

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace norvane {

// The circuit layer's own error type (circuit/error.h).
class CircuitError;

// An I/O failure: from a system call (errno != 0) it displays as the
// operating system's message and " (os error N)", else as its own text.
struct IoError {
  int os_error = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError custom(std::string text) { return {0, std::move(text)}; }
  std::string display() const;
  bool operator==(const IoError&) const = default;
};

// A text that is not an unsigned or signed integer of the wanted width.
struct IntParseError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind;
  std::string display() const;
  bool operator==(const IntParseError&) const = default;
};

// A text that is not a numeric socket address.
struct AddrParseError {
  std::string display() const { return "invalid IP address syntax"; }
  bool operator==(const AddrParseError&) const = default;
};

// The longest text of a peer that is shown whole, in bytes.
inline constexpr std::size_t kPeerTextShown = 4096;

// `text`, which came from a peer, made safe to show on a terminal: every
// control character (C0, DEL and the C1 code points U+0080 to U+009F) and
// every format character (Unicode Cf, Zl, Zp: bidirectional overrides,
// zero-width characters, line separators) is written as a visible escape,
// "\x1b" for a C0 character or DEL, "\u{9b}" or "\u{202e}" for the others;
// everything else is kept as it is. A text of more than `kPeerTextShown`
// bytes is cut there, on a character boundary, and
// " [... N more bytes not shown]" follows.
std::string visible_peer_text(std::string_view text);

// The concrete errors that a Fault can hold.
template <class E>
concept ConcreteError = std::same_as<E, CircuitError> || std::same_as<E, CryptoError> ||
                        std::same_as<E, IoError> || std::same_as<E, IntParseError> ||
                        std::same_as<E, AddrParseError>;

class Fault {
 public:
  template <ConcreteError E>
  Fault(E e) : held_(std::make_shared<const Holding<E>>(std::move(e))) {}

  // Wraps this fault in a context text, which then becomes its display.
  Fault context(std::string text) &&;

  // Marks the text of this fault as a peer's, so that its display shows it
  // through `visible_peer_text`; the error itself stays as the peer sent it.
  // Of an error with a message, only the message is the peer's: its prefix
  // ("I/O error: ") is shown before it and not counted in the cut.
  Fault from_peer() &&;

  std::string display() const;

  // The concrete error of type E, or nullptr when this is a context or
  // another kind.
  template <class E>
  const E* get() const {
    const auto* h = dynamic_cast<const Holding<E>*>(held_.get());
    return h != nullptr ? &h->error : nullptr;
  }
  template <class E = CircuitError>
  const E* circuit_error() const { return get<E>(); }
  const CryptoError* crypto_error() const { return get<CryptoError>(); }
  const IoError* io_error() const { return get<IoError>(); }
  bool is_context() const { return inner_ != nullptr; }
  // The inner fault of a context, else nullptr.
  const Fault* inner() const { return inner_.get(); }

 private:
  struct Held {
    virtual ~Held() = default;
    virtual std::string display() const = 0;
    // How many bytes of the display come before the error's message.
    virtual std::size_t prefix_size() const = 0;
  };
  template <class E>
  struct Holding final : Held {
    explicit Holding(E e) : error(std::move(e)) {}
    std::string display() const override {
      if constexpr (std::same_as<E, CryptoError>) {
        return error.text;
      } else {
        return error.display();
      }
    }
    std::size_t prefix_size() const override {
      if constexpr (requires { error.message(); }) {
        return error.display().size() - error.message().size();
      } else {
        return 0;
      }
    }
    E error;
  };

  Fault() = default;

  // Exactly one of the two is set: the concrete error, or the context's inner
  // fault (then `context_` is the display).
  std::shared_ptr<const Held> held_;
  std::shared_ptr<const Fault> inner_;
  std::string context_;
  bool from_peer_ = false;
};

template <class T>
using Result = std::expected<T, Fault>;

// The error of a failed Result as a Fault-typed unexpected, for `return fail(...)`.
inline std::unexpected<Fault> fail(Fault f) { return std::unexpected<Fault>(std::move(f)); }

// Evaluates `expr` (a Result); on failure returns its Fault from the enclosing
// function, else binds the value to `var`.
#define NORVANE_CONCAT_INNER(a, b) a##b
#define NORVANE_CONCAT(a, b) NORVANE_CONCAT_INNER(a, b)
#define NORVANE_TRY(var, expr) NORVANE_TRY_IMPL(NORVANE_CONCAT(try_result_, __LINE__), var, expr)
#define NORVANE_TRY_IMPL(tmp, var, expr)                     \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected<::norvane::Fault>(std::move(tmp).error()); \
  var = std::move(*tmp)
// Same for a Result<void>.
#define NORVANE_CHECK(expr) NORVANE_CHECK_IMPL(NORVANE_CONCAT(check_result_, __LINE__), expr)
#define NORVANE_CHECK_IMPL(tmp, expr) \
  if (auto tmp = (expr); !tmp) return std::unexpected<::norvane::Fault>(std::move(tmp).error())

}  // namespace norvane
