// The program's own error type, which also travels to the peer: a variant
// tag plus a message. A `Fault` (base/fault.h) holds it like any other
// concrete error.
#pragma once

#include "base/fault.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

// Takes the CircuitError out of `fault` if it holds one itself (not inside a
// context); otherwise hands `fault` back unchanged.
std::expected<CircuitError, Fault> take_circuit_error(Fault fault);

}  // namespace norvane
