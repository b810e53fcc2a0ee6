// RPC frames: a 16-byte big-endian header (`request_id`, `payload_length`)
// followed by one message in the message encoding. The writer measures the
// message first, refuses one above `MAX_PAYLOAD_SIZE` before encoding
// anything, reserves once and encodes straight behind the header. The reader
// is fed whatever bytes arrive and yields one frame at a time; an over-size
// length fails at once, while a payload that does not decode fails only its
// own frame.
#pragma once

#include "base/bytes.h"
#include "base/fault.h"
#include "rpc/buffer_pool.h"
#include "protocol/codec.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

namespace norvane {

inline constexpr std::uint64_t MAX_PAYLOAD_SIZE = 2'097'152;
inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kMinReadSize = 4096;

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

// Frames written but not yet sent, appended at the back and sent from the
// front. The bytes are kept in a chain of chunks: the first ones small and
// from the heap, growing to `kChunk`, and a frame larger than a chunk in one
// of its own. Queued replies thus take about their own size, and the large
// chunks are all of one size, which a pool reuses from one connection to
// the next however much each has queued.
class OutputBuffer {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;

  explicit OutputBuffer(BufferPool* pool = nullptr) : pool_(pool) {}

  // The unsent bytes of the front chunk; empty only when nothing is unsent.
  std::span<const std::uint8_t> unsent() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of memory the chunks take.
  std::size_t capacity() const { return capacity_; }
  // Bytes of memory that appending `n` bytes would newly allocate.
  std::size_t fresh_bytes_for(std::size_t n) const;
  // Room for `n` more bytes at the end; `commit` then counts them.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // Drops `n` sent bytes, at most those of the front chunk; a chunk that
  // is all sent goes back to the pool.
  void consume(std::size_t n);
  void clear();

 private:
  struct Chunk {
    PooledBuffer storage;
    std::size_t start = 0;  // first unsent byte
    std::size_t end = 0;    // one past the last written byte
  };
  // The capacity of the chunk that appending `n` bytes needs, or 0 when
  // they fit in the last one.
  std::size_t new_chunk_for(std::size_t n) const;

  BufferPool* pool_;
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Appends one frame carrying `message` to `out`, encoded in place, or fails
// with the over-size fault and appends nothing.
template <class T>
Result<void> write_frame(OutputBuffer& out, std::uint64_t request_id, const T& message) {
  const std::uint64_t size = encoded_size(message);
  if (size > MAX_PAYLOAD_SIZE) {
    return fail(oversize_fault(size));
  }
  const std::size_t whole = kFrameHeaderSize + static_cast<std::size_t>(size);
  ByteWriter writer(out.prepare(whole));
  writer.put_u64_be(request_id);
  writer.put_u64_be(size);
  encode(message, writer);
  out.commit(whole);
  return {};
}

// A frame's header and payload, the payload borrowed from the reader until
// it is next fed, prepared, read or released.
struct RawFrame {
  std::uint64_t request_id = 0;
  std::span<const std::uint8_t> payload;
};

// The three-phase frame reader without decoding. It owns its buffer and
// grows it to no more than the current frame needs plus what arrived beyond
// it, so a frame's bytes cost at most about their own size; the buffer is
// given back whenever every received byte has been consumed.
class RawFrameReader {
 public:
  // Takes its buffers from `pool` when one is given, any kept one that is
  // large enough: a frame that needs a large buffer usually goes on to need
  // the largest.
  explicit RawFrameReader(BufferPool* pool = nullptr)
      : buffer_(pool, BufferPool::kFrameBlock) {}
  RawFrameReader(RawFrameReader&&) noexcept = default;
  RawFrameReader& operator=(RawFrameReader&&) noexcept = default;

  // Appends received bytes.
  void feed(std::span<const std::uint8_t> bytes);
  // Room for up to `max` bytes to be received straight into the buffer;
  // `commit` then counts the `n` bytes written there.
  std::span<std::uint8_t> prepare(std::size_t max);
  void commit(std::size_t n);
  // How much `prepare(max)` would add to `capacity()` without a pool (with
  // one, a larger kept block may serve).
  std::size_t growth_for(std::size_t max) const;
  // Bytes of memory that `prepare(max)` would newly allocate: its growth,
  // unless the pool keeps a block for it.
  std::size_t fresh_bytes_for(std::size_t max) const;
  // How many bytes to receive next: what the frame being read still lacks,
  // but at least `kMinReadSize` (so that small frames sent together arrive
  // together) and at most `most`.
  std::size_t read_size(std::size_t most) const;

  // A complete frame, nothing while more bytes are needed, or the over-size
  // fault, after which the reader must not be used again.
  Result<std::optional<RawFrame>> next();
  // Bytes received but not yet consumed by a frame.
  std::size_t buffered() const { return end_ - start_; }
  // Whether part of a frame has arrived: a frame has begun and is not done.
  bool in_frame() const { return phase_ != Phase::Id || buffered() > 0; }
  // Whether `next()` would yield a frame (or the over-size fault) at once.
  bool frame_ready() const;
  // Whether `next()` has read the header of the frame being received.
  bool header_read() const { return phase_ == Phase::Payload; }
  // Bytes of memory the buffer takes.
  std::size_t capacity() const { return buffer_.capacity(); }
  // Frees the buffer if no received byte is left in it.
  void release_if_empty();
  // Frees the buffer and drops what it holds, a frame begun included.
  void clear();

 private:
  enum class Phase { Id, Length, Payload };

  // The size of buffer that `max` more bytes need, after compaction.
  std::size_t capacity_for(std::size_t max) const;
  // Bytes still missing from the frame being read, as far as is known.
  std::size_t frame_remaining() const;
  std::uint64_t take_u64_be();

  Phase phase_ = Phase::Id;
  std::uint64_t request_id_ = 0;
  std::uint64_t payload_length_ = 0;
  PooledBuffer buffer_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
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
  explicit FrameReader(BufferPool* pool = nullptr) : raw_(pool) {}
  void feed(std::span<const std::uint8_t> bytes) { raw_.feed(bytes); }
  Result<std::optional<Frame<T>>> next() {
    NORVANE_TRY(auto raw, raw_.next());
    if (!raw) {
      return std::optional<Frame<T>>();
    }
    Frame<T> frame{raw->request_id, decode<T>(raw->payload)};
    raw_.release_if_empty();  // an idle connection holds no buffer
    return std::optional<Frame<T>>(std::move(frame));
  }
  std::size_t buffered() const { return raw_.buffered(); }
  RawFrameReader& raw() { return raw_; }
  const RawFrameReader& raw() const { return raw_; }

 private:
  RawFrameReader raw_;
};

}  // namespace norvane
