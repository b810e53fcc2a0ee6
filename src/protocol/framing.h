// RPC frames: a 16-byte big-endian header (`request_id`, `payload_length`)
// followed by one message in the message encoding. The writer measures the
// message first, refuses one above `MAX_PAYLOAD_SIZE` before encoding
// anything, reserves once and encodes straight behind the header. The reader
// is fed whatever bytes arrive and yields one frame at a time; an over-size
// length fails at once, while a payload that does not decode fails only its
// own frame.
#pragma once

#include "base/bytes.h"
#include "circuit/error.h"
#include "protocol/codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace norvane {

inline constexpr std::uint64_t MAX_PAYLOAD_SIZE = 2'097'152;
inline constexpr std::size_t kFrameHeaderSize = 16;

// "Maximum payload size is 2097152 bytes but got a payload of N".
Fault oversize_fault(std::uint64_t size);

// Grows `out` so that `extra` more bytes fit without reallocating, keeping
// appends amortised when many frames queue up in one buffer.
void reserve_more(Bytes& out, std::size_t extra);

// Appends one frame carrying `message` to `out`, or fails with the over-size
// fault and appends nothing.
template <class T>
Result<void> write_frame(Bytes& out, std::uint64_t request_id, const T& message) {
  const std::uint64_t size = encoded_size(message);
  if (size > MAX_PAYLOAD_SIZE) {
    return fail(oversize_fault(size));
  }
  reserve_more(out, kFrameHeaderSize + static_cast<std::size_t>(size));
  ByteWriter writer(out);
  writer.put_u64_be(request_id);
  writer.put_u64_be(size);
  encode(message, writer);
  return {};
}

// A frame's header and payload, the payload borrowed from the reader until
// its next `feed` or `next`.
struct RawFrame {
  std::uint64_t request_id = 0;
  std::span<const std::uint8_t> payload;
};

// The three-phase frame reader without decoding.
class RawFrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // A complete frame, nothing while more bytes are needed, or the over-size
  // fault, after which the reader must not be used again.
  Result<std::optional<RawFrame>> next();
  // Bytes received but not yet consumed by a frame.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  enum class Phase { Id, Length, Payload };

  Phase phase_ = Phase::Id;
  std::uint64_t request_id_ = 0;
  std::uint64_t payload_length_ = 0;
  Bytes buffer_;
  std::size_t start_ = 0;
};

template <class T>
struct Frame {
  std::uint64_t request_id = 0;
  Decoded<T> message;
};

// Frames whose payloads are decoded as `T` (`Request` on the verifier,
// `Reply` on the client).
template <class T>
class FrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes) { raw_.feed(bytes); }
  Result<std::optional<Frame<T>>> next() {
    NORVANE_TRY(auto raw, raw_.next());
    if (!raw) {
      return std::optional<Frame<T>>();
    }
    return std::optional<Frame<T>>(Frame<T>{raw->request_id, decode<T>(raw->payload)});
  }
  std::size_t buffered() const { return raw_.buffered(); }

 private:
  RawFrameReader raw_;
};

}  // namespace norvane
