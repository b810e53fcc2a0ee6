// The program's error type and the error value of every fallible operation.
//
// `CircuitError` is a variant tag plus a message; it also travels to the peer.
// A `Fault` holds one concrete error, or a context text wrapped around another
// `Fault`; a context's display replaces the inner one, and a `CircuitError`
// can be taken out of a `Fault` only while no context wraps it.
#pragma once

#include "base/ossl.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace norvane {

class CircuitError {
 public:
  // Variant numbers are also the wire form's variant indices.
  enum class Kind : std::uint32_t { Parse = 0, Init = 1, Eval = 2, Io = 3, Crypto = 4 };
  static constexpr std::uint32_t kVariants = 5;

  CircuitError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static CircuitError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static CircuitError init(std::string m) { return {Kind::Init, std::move(m)}; }
  static CircuitError eval(std::string m) { return {Kind::Eval, std::move(m)}; }
  static CircuitError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static CircuitError crypto(std::string m) { return {Kind::Crypto, std::move(m)}; }

  Kind kind() const { return kind_; }
  std::uint32_t number() const { return static_cast<std::uint32_t>(kind_); }
  const std::string& message() const { return message_; }

  // "parse error: " ... "crypto error: " followed by the message.
  std::string display() const;
  // `Parse { message: "..." }`, with the message escaped; for diagnostics only.
  std::string debug() const;

  bool operator==(const CircuitError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

std::string_view kind_name(CircuitError::Kind kind);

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

class Fault {
 public:
  Fault(CircuitError e) : value_(std::move(e)) {}
  Fault(CryptoError e) : value_(std::move(e)) {}
  Fault(IoError e) : value_(std::move(e)) {}
  Fault(IntParseError e) : value_(e) {}
  Fault(AddrParseError e) : value_(e) {}

  // Wraps this fault in a context text, which then becomes its display.
  Fault context(std::string text) &&;

  // Marks the text of this fault as a peer's, so that its display shows it
  // through `visible_peer_text`; the error itself stays as the peer sent it.
  // Of a `CircuitError`, only the message is the peer's: its prefix ("I/O
  // error: ") is shown before it and not counted in the cut.
  Fault from_peer() &&;

  std::string display() const;

  // The concrete error, or nullptr when this is a context or another kind.
  const CircuitError* circuit_error() const { return std::get_if<CircuitError>(&value_); }
  const CryptoError* crypto_error() const { return std::get_if<CryptoError>(&value_); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  bool is_context() const { return std::holds_alternative<Context>(value_); }
  // The inner fault of a context, else nullptr.
  const Fault* inner() const;

 private:
  struct Context {
    std::string text;
    std::shared_ptr<const Fault> inner;
  };
  std::variant<CircuitError, CryptoError, IoError, IntParseError, AddrParseError, Context> value_;
  bool from_peer_ = false;
};

// Takes the CircuitError out of `fault` if it holds one itself (not inside a
// context); otherwise hands `fault` back unchanged.
std::expected<CircuitError, Fault> take_circuit_error(Fault fault);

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
