// The message encoding: fixed-width little-endian integers, one byte per
// boolean, records as their fields in order, enums as a u32 variant index
// then the content, fixed arrays without a count, lists, byte strings and
// texts as a u64 count then the elements. Each record's fields are listed
// once in `Fields<T>`, which drives its `encoded_size`, `encode` and `decode`.
// Decoders never reserve more than 4,096 list elements ahead of reading, nor
// more bytes than are present; trailing bytes after a value are ignored.
#pragma once

#include "base/bytes.h"
#include "base/small_storage.h"
#include "protocol/messages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace norvane {

// A payload that does not hold a well-formed message; `text` is what a peer
// is told.
struct DecodeError {
  std::string text;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

inline constexpr std::size_t kPreallocCap = 4096;

inline constexpr std::string_view kShortRead = "io error: failed to fill whole buffer";

DecodeError short_read_error();
// "invalid value: integer `7`, expected variant index 0 <= i < 4".
DecodeError invalid_value_error(std::uint32_t index, std::string_view expected);
DecodeError invalid_bool_error(std::uint8_t byte);
DecodeError identifier_length_error(std::uint64_t count);
// The text of the first UTF-8 fault in `bytes`, or nothing when it is valid.
std::optional<DecodeError> check_utf8(std::span<const std::uint8_t> bytes);

// Appends to a byte buffer; the frame writer reserves the room beforehand.
class ByteWriter {
 public:
  // Appends to `out`.
  explicit ByteWriter(Bytes& out) : out_(&out) {}
  // Writes into `room`, front to back. The frame writer sizes it with
  // `encoded_size`, which is exact; a write beyond it throws
  // std::length_error and writes nothing.
  explicit ByteWriter(std::span<std::uint8_t> room)
      : at_(room.data()), end_(room.data() + room.size()) {}

  void put_u8(std::uint8_t v) {
    if (out_ != nullptr) {
      out_->push_back(v);
    } else if (at_ != end_) {
      *at_++ = v;
    } else {
      throw std::length_error("encoded beyond the room reserved for it");
    }
  }
  void put_u32_le(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put_bytes(b);
  }
  void put_u64_le(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put_bytes(b);
  }
  void put_u64_be(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    put_bytes(b);
  }
// g++ 12 at -O3 warns, where this is inlined into a caller that starts from
// an empty buffer, that growing it copies the old contents into a region of
// size 0; an empty buffer has no old contents to copy.
#if defined(__GNUC__) && !defined(__clang__)  // the warning is g++'s own
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  void put_bytes(std::span<const std::uint8_t> bytes) {
    if (out_ != nullptr) {
      out_->insert(out_->end(), bytes.begin(), bytes.end());
    } else {
      put_raw(bytes);
    }
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // Bytes left in the room (span mode).
  std::size_t room_left() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  void put_raw(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > room_left()) {
      throw std::length_error("encoded beyond the room reserved for it");
    }
    if (!bytes.empty()) {
      std::memcpy(at_, bytes.data(), bytes.size());
      at_ += bytes.size();
    }
  }

  Bytes* out_ = nullptr;
  std::uint8_t* at_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

// Reads a payload front to back; every read goes through the one checked
// `take`, which fails with the short-read error and then leaves the position
// where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  Decoded<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) {
      return std::unexpected(short_read_error());
    }
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  Decoded<std::uint8_t> get_u8() {
    auto b = take(1);
    if (!b) return std::unexpected(std::move(b).error());
    return (*b)[0];
  }
  Decoded<std::uint32_t> get_u32_le() {
    auto b = take(4);
    if (!b) return std::unexpected(std::move(b).error());
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
    return v;
  }
  Decoded<std::uint64_t> get_u64_le() {
    // The read behind every count and length: checked here without a span.
    if (remaining() < 8) [[unlikely]] {
      return std::unexpected(short_read_error());
    }
    const std::uint8_t* b = data_.data() + pos_;
    pos_ += 8;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  Decoded<std::uint64_t> get_u64_be() {
    auto b = take(8);
    if (!b) return std::unexpected(std::move(b).error());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
    return v;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The wire rules of one type: `size`, `encode` and `decode`.
template <class T>
struct Wire;

// A record's fields in wire order, as member pointers.
template <class T>
struct Fields;

// The expectation an out-of-range variant index is reported against.
template <class V>
struct VariantExpectation {
  static std::string text() {
    return "variant index 0 <= i < " + std::to_string(std::variant_size_v<V>);
  }
};

template <class T>
std::uint64_t encoded_size(const T& value) {
  return Wire<T>::size(value);
}

template <class T>
void encode(const T& value, ByteWriter& out) {
  Wire<T>::encode(value, out);
}

template <class T>
void encode(const T& value, Bytes& out) {
  ByteWriter writer(out);
  Wire<T>::encode(value, writer);
}

template <class T>
Decoded<T> decode(ByteReader& in) {
  return Wire<T>::decode(in);
}

template <class T>
Decoded<T> decode(std::span<const std::uint8_t> payload) {
  ByteReader reader(payload);
  return Wire<T>::decode(reader);
}

// ---- Scalars -------------------------------------------------------------

template <>
struct Wire<std::uint8_t> {
  static std::uint64_t size(std::uint8_t) { return 1; }
  static void encode(std::uint8_t v, ByteWriter& out) { out.put_u8(v); }
  static Decoded<std::uint8_t> decode(ByteReader& in) { return in.get_u8(); }
};

template <>
struct Wire<std::uint32_t> {
  static std::uint64_t size(std::uint32_t) { return 4; }
  static void encode(std::uint32_t v, ByteWriter& out) { out.put_u32_le(v); }
  static Decoded<std::uint32_t> decode(ByteReader& in) { return in.get_u32_le(); }
};

template <>
struct Wire<std::uint64_t> {
  static std::uint64_t size(std::uint64_t) { return 8; }
  static void encode(std::uint64_t v, ByteWriter& out) { out.put_u64_le(v); }
  static Decoded<std::uint64_t> decode(ByteReader& in) { return in.get_u64_le(); }
};

template <>
struct Wire<bool> {
  static std::uint64_t size(bool) { return 1; }
  static void encode(bool v, ByteWriter& out) { out.put_u8(v ? 1 : 0); }
  static Decoded<bool> decode(ByteReader& in) {
    auto b = in.get_u8();
    if (!b) return std::unexpected(std::move(b).error());
    if (*b > 1) return std::unexpected(invalid_bool_error(*b));
    return *b == 1;
  }
};

// Text: the UTF-8 bytes with a count; must be valid UTF-8.
template <>
struct Wire<std::string> {
  static std::uint64_t size(const std::string& v) { return 8 + v.size(); }
  static void encode(const std::string& v, ByteWriter& out) {
    out.put_u64_le(v.size());
    out.put_bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
  static Decoded<std::string> decode(ByteReader& in) {
    auto n = in.get_u64_le();
    if (!n) return std::unexpected(std::move(n).error());
    auto bytes = in.take(*n);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (auto bad = check_utf8(*bytes)) return std::unexpected(std::move(*bad));
    return std::string(bytes->begin(), bytes->end());
  }
};

template <>
struct Wire<SessionId> {
  static std::uint64_t size(const SessionId&) { return 24; }
  static void encode(const SessionId& v, ByteWriter& out);
  static Decoded<SessionId> decode(ByteReader& in);
};

template <>
struct Wire<CircuitError> {
  static std::uint64_t size(const CircuitError& v) { return 4 + 8 + v.message().size(); }
  static void encode(const CircuitError& v, ByteWriter& out);
  static Decoded<CircuitError> decode(ByteReader& in);
};

template <>
struct Wire<MethodError> {
  static std::uint64_t size(const MethodError& v) { return 4 + Wire<CircuitError>::size(v.error); }
  static void encode(const MethodError& v, ByteWriter& out);
  static Decoded<MethodError> decode(ByteReader& in);
};

// ---- Sequences -----------------------------------------------------------

// Fixed array of bytes: the bytes alone.
template <std::size_t N>
struct Wire<std::array<std::uint8_t, N>> {
  using T = std::array<std::uint8_t, N>;
  static std::uint64_t size(const T&) { return N; }
  static void encode(const T& v, ByteWriter& out) { out.put_bytes(v); }
  static Decoded<T> decode(ByteReader& in) {
    auto bytes = in.take(N);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    T v;
    std::memcpy(v.data(), bytes->data(), N);
    return v;
  }
};

// Fixed array of other elements: the elements alone.
template <class E, std::size_t N>
struct Wire<std::array<E, N>> {
  using T = std::array<E, N>;
  static std::uint64_t size(const T& v) {
    std::uint64_t total = 0;
    for (const E& e : v) total += Wire<E>::size(e);
    return total;
  }
  static void encode(const T& v, ByteWriter& out) {
    for (const E& e : v) Wire<E>::encode(e, out);
  }
  static Decoded<T> decode(ByteReader& in) {
    T v;
    for (E& e : v) {
      auto r = Wire<E>::decode(in);
      if (!r) return std::unexpected(std::move(r).error());
      e = std::move(*r);
    }
    return v;
  }
};

// Byte string: a count, then the bytes. Reading them at once gives the same
// result as reading them one by one, and reserves only what is present.
template <>
struct Wire<Bytes> {
  static std::uint64_t size(const Bytes& v) { return 8 + v.size(); }
  static void encode(const Bytes& v, ByteWriter& out) {
    out.put_u64_le(v.size());
    out.put_bytes(v);
  }
  static Decoded<Bytes> decode(ByteReader& in) {
    auto n = in.get_u64_le();
    if (!n) return std::unexpected(std::move(n).error());
    auto bytes = in.take(*n);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return Bytes(bytes->begin(), bytes->end());
  }
};

// A byte string with inline room: the same wire form as `Bytes`.
template <std::size_t N>
struct Wire<SmallBytes<N>> {
  using T = SmallBytes<N>;
  static std::uint64_t size(const T& v) { return 8 + v.size(); }
  static void encode(const T& v, ByteWriter& out) {
    out.put_u64_le(v.size());
    out.put_bytes(v);
  }
  static Decoded<T> decode(ByteReader& in) {
    auto bytes = decode_view(in);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return T(*bytes);
  }
  // The bytes in the payload, for a caller that builds the value in place.
  static Decoded<std::span<const std::uint8_t>> decode_view(ByteReader& in) {
    auto n = in.get_u64_le();
    if (!n) return std::unexpected(std::move(n).error());
    return in.take(*n);
  }
};

template <>
struct Wire<std::vector<bool>> {
  using T = std::vector<bool>;
  static std::uint64_t size(const T& v) { return 8 + v.size(); }
  static void encode(const T& v, ByteWriter& out) {
    out.put_u64_le(v.size());
    for (bool b : v) out.put_u8(b ? 1 : 0);
  }
  static Decoded<T> decode(ByteReader& in) {
    auto n = in.get_u64_le();
    if (!n) return std::unexpected(std::move(n).error());
    T v;
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kPreallocCap)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto b = Wire<bool>::decode(in);
      if (!b) return std::unexpected(std::move(b).error());
      v.push_back(*b);
    }
    return v;
  }
};

// List: a count, then the elements; room is reserved for at most
// `kPreallocCap` elements before they are read.
template <class E>
struct Wire<std::vector<E>> {
  using T = std::vector<E>;
  static std::uint64_t size(const T& v) {
    std::uint64_t total = 8;
    for (const E& e : v) total += Wire<E>::size(e);
    return total;
  }
  static void encode(const T& v, ByteWriter& out) {
    out.put_u64_le(v.size());
    for (const E& e : v) Wire<E>::encode(e, out);
  }
  static Decoded<T> decode(ByteReader& in) {
    auto n = in.get_u64_le();
    if (!n) return std::unexpected(std::move(n).error());
    T v;
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kPreallocCap)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      if constexpr (requires(E& e) { Wire<E>::decode_into(in, e); }) {
        // Records are filled where they are stored, not moved there.
        if (auto error = Wire<E>::decode_into(in, v.emplace_back())) {
          return std::unexpected(std::move(*error));
        }
      } else {
        auto e = Wire<E>::decode(in);
        if (!e) return std::unexpected(std::move(e).error());
        v.push_back(std::move(*e));
      }
    }
    return v;
  }
};

// A list with inline room: the same wire form and reservation as a list.
template <class E, std::size_t N>
struct Wire<SmallVector<E, N>> {
  using T = SmallVector<E, N>;
  static std::uint64_t size(const T& v) {
    std::uint64_t total = 8;
    for (const E& e : v) total += Wire<E>::size(e);
    return total;
  }
  static void encode(const T& v, ByteWriter& out) {
    out.put_u64_le(v.size());
    for (const E& e : v) Wire<E>::encode(e, out);
  }
  static Decoded<T> decode(ByteReader& in) {
    T v;
    if (auto error = decode_into(in, v)) return std::unexpected(std::move(*error));
    return v;
  }
  // Appends to `v`, which starts empty; on failure `v` holds what was read.
  static std::optional<DecodeError> decode_into(ByteReader& in, T& v) {
    auto n = in.get_u64_le();
    if (!n) return std::move(n).error();
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kPreallocCap)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      if constexpr (requires { Wire<E>::decode_view(in); }) {
        // Byte strings are made where they are stored, not moved there.
        auto bytes = Wire<E>::decode_view(in);
        if (!bytes) return std::move(bytes).error();
        v.emplace_back(*bytes);
      } else {
        auto e = Wire<E>::decode(in);
        if (!e) return std::move(e).error();
        v.push_back(std::move(*e));
      }
    }
    return std::nullopt;
  }
};

// ---- Records -------------------------------------------------------------

template <class T>
concept WireRecord = requires { Fields<T>::members; };

template <WireRecord T>
struct Wire<T> {
  static std::uint64_t size(const T& v) {
    return std::apply(
        [&](auto... m) {
          return (std::uint64_t{0} + ... + Wire<std::remove_cvref_t<decltype(v.*m)>>::size(v.*m));
        },
        Fields<T>::members);
  }
  static void encode(const T& v, ByteWriter& out) {
    std::apply([&](auto... m) { (Wire<std::remove_cvref_t<decltype(v.*m)>>::encode(v.*m, out), ...); },
               Fields<T>::members);
  }
  static Decoded<T> decode(ByteReader& in) {
    T v{};
    if (auto error = decode_into(in, v)) return std::unexpected(std::move(*error));
    return v;
  }
  // Fills the fields of `v`, a value-initialised record, in wire order; on
  // failure `v` holds what was read.
  static std::optional<DecodeError> decode_into(ByteReader& in, T& v) {
    std::optional<DecodeError> error;
    std::apply([&](auto... m) { static_cast<void>((decode_field(in, v.*m, error) && ...)); },
               Fields<T>::members);
    return error;
  }

 private:
  template <class F>
  static bool decode_field(ByteReader& in, F& field, std::optional<DecodeError>& error) {
    if constexpr (requires { Wire<F>::decode_into(in, field); }) {
      error = Wire<F>::decode_into(in, field);
      return !error;
    } else {
      auto r = Wire<F>::decode(in);
      if (!r) {
        error = std::move(r).error();
        return false;
      }
      field = std::move(*r);
      return true;
    }
  }
};

template <>
struct Fields<Label> {
  static constexpr auto members = std::tuple{&Label::bytes};
};
template <>
struct Fields<GarbledTable> {
  static constexpr auto members = std::tuple{&GarbledTable::rows};
};
template <>
struct Fields<Challenge> {
  static constexpr auto members = std::tuple{&Challenge::prefix, &Challenge::difficulty};
};
template <>
struct Fields<BlindedNonces> {
  static constexpr auto members = std::tuple{&BlindedNonces::values};
};
template <>
struct Fields<PublicKey> {
  static constexpr auto members =
      std::tuple{&PublicKey::modulus, &PublicKey::exponent, &PublicKey::messages};
};
template <>
struct Fields<CandidateValues> {
  static constexpr auto members = std::tuple{&CandidateValues::input_messages};
};
template <>
struct Fields<SessionChallenge> {
  static constexpr auto members = std::tuple{&SessionChallenge::session, &SessionChallenge::challenge};
};
template <>
struct Fields<SessionCreated> {
  static constexpr auto members = std::tuple{
      &SessionCreated::input_labels, &SessionCreated::garbled_tables, &SessionCreated::pub_key};
};
template <>
struct Fields<NewSession> {
  static constexpr auto members = std::tuple{};
};
template <>
struct Fields<SubmitProof> {
  static constexpr auto members = std::tuple{&SubmitProof::session_id, &SubmitProof::proof};
};
template <>
struct Fields<SubmitBlindedNonces> {
  static constexpr auto members =
      std::tuple{&SubmitBlindedNonces::session_id, &SubmitBlindedNonces::nonces};
};
template <>
struct Fields<VerifySecret> {
  static constexpr auto members =
      std::tuple{&VerifySecret::session_id, &VerifySecret::output_labels};
};
template <>
struct Fields<UndecodableRequest> {
  static constexpr auto members = std::tuple{&UndecodableRequest::text};
};

// ---- Enums ---------------------------------------------------------------

template <>
struct VariantExpectation<Reply> {
  static std::string text() { return "`Ok` or `Err`"; }
};

// Enum: the u32 variant index, then the alternative's content.
template <class... Ts>
struct Wire<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static std::uint64_t size(const V& v) {
    return 4 + std::visit([](const auto& alt) {
             return Wire<std::remove_cvref_t<decltype(alt)>>::size(alt);
           }, v);
  }
  static void encode(const V& v, ByteWriter& out) {
    out.put_u32_le(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { Wire<std::remove_cvref_t<decltype(alt)>>::encode(alt, out); }, v);
  }
  static Decoded<V> decode(ByteReader& in) {
    auto index = in.get_u32_le();
    if (!index) return std::unexpected(std::move(index).error());
    if (*index >= sizeof...(Ts)) {
      return std::unexpected(invalid_value_error(*index, VariantExpectation<V>::text()));
    }
    return decode_alternative(in, *index, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t I>
  static Decoded<V> decode_at(ByteReader& in) {
    using Alt = std::variant_alternative_t<I, V>;
    auto r = Wire<Alt>::decode(in);
    if (!r) return std::unexpected(std::move(r).error());
    return V(std::in_place_index<I>, std::move(*r));
  }
  template <std::size_t... Is>
  static Decoded<V> decode_alternative(ByteReader& in, std::uint32_t index,
                                       std::index_sequence<Is...>) {
    using Fn = Decoded<V> (*)(ByteReader&);
    static constexpr Fn table[] = {&decode_at<Is>...};
    return table[index](in);
  }
};

}  // namespace norvane
