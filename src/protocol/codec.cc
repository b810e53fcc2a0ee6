/*
 * Holds the out-of-line parts of the message encoding: decode-failure texts, the UTF-8 check
 * behind text decoding, and the wire rules of session identifiers, circuit errors and method
 * errors. Every decoder returns the reader's short-read error as soon as a read fails. Range and
 * length checks follow each successful read.
 */
#include "protocol/codec.h"

#include "base/utf8.h"

namespace norvane {

DecodeError short_read_error() { return {std::string(kShortRead)}; }

// For example, index 7 with expectation "`Ok` or `Err`" gives "invalid value: integer `7`,
// expected `Ok` or `Err`".
DecodeError invalid_value_error(std::uint32_t index, std::string_view expected) {
  std::string text = "invalid value: integer `";
  text += std::to_string(index);
  text += "`, expected ";
  text += expected;
  return {std::move(text)};
}

DecodeError invalid_bool_error(std::uint8_t byte) {
  return {"invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(byte)};
}

DecodeError identifier_length_error(std::uint64_t count) {
  return {"Invalid length; expecting 32 or 36 chars, found " + std::to_string(count)};
}

namespace {

// A present length reports a bad sequence of that many bytes; an absent one reports input that
// ends partway through a sequence.
DecodeError utf8_error(std::size_t index, std::optional<std::size_t> length) {
  std::string text = "string is not valid utf8: ";
  if (length) {
    text += "invalid utf-8 sequence of " + std::to_string(*length) + " bytes from index " +
            std::to_string(index);
  } else {
    text += "incomplete utf-8 byte sequence from index " + std::to_string(index);
  }
  return {std::move(text)};
}

}  // namespace

std::optional<DecodeError> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const std::optional<Utf8Fault> fault = first_utf8_fault(text)) {
    return utf8_error(fault->index, fault->valid);
  }
  return std::nullopt;
}

void Wire<SessionId>::encode(const SessionId& v, ByteWriter& out) {
  // Written like a byte string: an eight-byte count (16 here), then the bytes, 24 in all, matching
  // size.
  out.put_u64_le(v.bytes.size());
  out.put_bytes(v.bytes);
}

Decoded<SessionId> Wire<SessionId>::decode(ByteReader& in) {
  auto n = in.get_u64_le();
  if (!n) return std::unexpected(std::move(n).error());
  // The bytes are taken before the count is compared. A count beyond what remains fails as a short
  // read. A count of 20 with 20 bytes present fails with the identifier-length error reporting 20.
  auto bytes = in.take(*n);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  SessionId id;
  if (bytes->size() != id.bytes.size()) return std::unexpected(identifier_length_error(*n));
  std::memcpy(id.bytes.data(), bytes->data(), id.bytes.size());
  return id;
}

void Wire<CircuitError>::encode(const CircuitError& v, ByteWriter& out) {
  out.put_u32_le(v.number());
  Wire<std::string>::encode(v.message(), out);
}

Decoded<CircuitError> Wire<CircuitError>::decode(ByteReader& in) {
  auto index = in.get_u32_le();
  if (!index) return std::unexpected(std::move(index).error());
  // Checked before the message is read, so an unknown variant fails without consuming its text.
  if (*index >= CircuitError::kVariants) {
    return std::unexpected(
        invalid_value_error(*index, "variant index 0 <= i < " + std::to_string(CircuitError::kVariants)));
  }
  auto message = Wire<std::string>::decode(in);
  if (!message) return std::unexpected(std::move(message).error());
  return CircuitError(static_cast<CircuitError::Kind>(*index), std::move(*message));
}

namespace {
// One per Method enumerator, numbered 0 to 3.
constexpr std::uint32_t kMethods = 4;
}

void Wire<MethodError>::encode(const MethodError& v, ByteWriter& out) {
  out.put_u32_le(static_cast<std::uint32_t>(v.method));
  Wire<CircuitError>::encode(v.error, out);
}

Decoded<MethodError> Wire<MethodError>::decode(ByteReader& in) {
  auto index = in.get_u32_le();
  if (!index) return std::unexpected(std::move(index).error());
  if (*index >= kMethods) {
    return std::unexpected(
        invalid_value_error(*index, "variant index 0 <= i < " + std::to_string(kMethods)));
  }
  auto error = Wire<CircuitError>::decode(in);
  if (!error) return std::unexpected(std::move(error).error());
  return MethodError{static_cast<Method>(*index), std::move(*error)};
}

}  // namespace norvane
