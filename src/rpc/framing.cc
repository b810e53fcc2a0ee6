/*
 * Frames outgoing messages and splits incoming bytes into frames, keeping both in pooled buffers.
 * OutputBuffer queues unsent bytes in a deque of chunks: a writer calls prepare for a whole frame,
 * encodes into the span it returns, then calls commit, while the sender reads unsent and calls
 * consume. RawFrameReader keeps received bytes between start_ and end_ of one buffer, and next
 * consumes the id, the length and the payload in turn. The sizing helpers report what prepare
 * would allocate without calling it.
 */
#include "rpc/framing.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace norvane {

Fault oversize_fault(std::uint64_t size) {
  return IoError::custom("Maximum payload size is " + std::to_string(MAX_PAYLOAD_SIZE) +
                         " bytes but got a payload of " + std::to_string(size));
}

// Doubles capacity whenever it must grow, so reallocations stay rare: size 100, capacity 128 and
// extra 50 need 150 and reserve 256.
void reserve_more(Bytes& out, std::size_t extra) {
  const std::size_t needed = out.size() + extra;
  if (needed > out.capacity()) {
    out.reserve(std::max(needed, out.capacity() * 2));
  }
}

std::span<const std::uint8_t> OutputBuffer::unsent() const {
  if (chunks_.empty()) {
    return {};
  }
  const Chunk& front = chunks_.front();
  return {front.storage.data() + front.start, front.end - front.start};
}

// A new chunk holds at least n bytes, so a frame is never split across chunks and the span from
// prepare is contiguous; the unused tail of the old last chunk stays unused. With no chunks, n =
// 100 asks capacity_for(4096); after a 4096-byte chunk, 8192; past kChunk the doubling stops, and
// a 1 MiB frame gets a chunk of its own.
std::size_t OutputBuffer::new_chunk_for(std::size_t n) const {
  if (!chunks_.empty()) {
    const Chunk& back = chunks_.back();
    if (back.end + n <= back.storage.capacity()) {
      return 0;
    }
  }
  const std::size_t last = chunks_.empty() ? 0 : chunks_.back().storage.capacity();
  const std::size_t grown = std::min(kChunk, std::max(kMinReadSize, last * 2));
  return PooledBuffer::capacity_for(std::max(n, grown));
}

std::size_t OutputBuffer::fresh_bytes_for(std::size_t n) const {
  const std::size_t size = new_chunk_for(n);
  return size == 0 || (pool_ != nullptr && pool_->has(size)) ? 0 : size;
}

std::span<std::uint8_t> OutputBuffer::prepare(std::size_t n) {
  if (const std::size_t size = new_chunk_for(n); size != 0) {
    Chunk chunk{PooledBuffer(pool_), 0, 0};
    chunk.storage.regrow(size, 0, 0);
    capacity_ += chunk.storage.capacity();
    chunks_.push_back(std::move(chunk));
  }
  Chunk& back = chunks_.back();
  return {back.storage.data() + back.end, n};
}

void OutputBuffer::commit(std::size_t n) {
  chunks_.back().end += n;
  size_ += n;
}

// Only the front chunk is touched, so any part of n beyond its unsent bytes is ignored; a drained
// chunk is popped and its capacity uncounted.
void OutputBuffer::consume(std::size_t n) {
  if (chunks_.empty()) {
    return;
  }
  Chunk& front = chunks_.front();
  const std::size_t taken = std::min(n, front.end - front.start);
  front.start += taken;
  size_ -= taken;
  if (front.start == front.end) {
    capacity_ -= front.storage.capacity();
    chunks_.pop_front();
  }
}

void OutputBuffer::clear() {
  chunks_.clear();
  size_ = 0;
  capacity_ = 0;
}

namespace {

std::uint64_t u64_be_at(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::size_t RawFrameReader::frame_remaining() const {
  const std::size_t live = buffered();
  const std::uint8_t* at = buffer_.data() + start_;
  // Bytes of the frame that are already consumed (its id, its length).
  std::size_t header_left = 0;
  switch (phase_) {
    case Phase::Id:
      header_left = kFrameHeaderSize;
      break;
    case Phase::Length:
      header_left = 8;
      break;
    case Phase::Payload:
      return payload_length_ > live ? static_cast<std::size_t>(payload_length_) - live : 0;
  }
  if (live < header_left) {
    return header_left - live;
  }
  // The length starts at offset 8 in the Id phase and at 0 in the Length phase, and is only
  // peeked: in the Id phase, 20 bytes buffered and a length of 100 give a 116-byte frame with 96
  // missing.
  const std::uint64_t length = u64_be_at(at + header_left - 8);
  // An over-size length counts as ready, so next() is called and reports the fault instead of
  // waiting for its payload.
  if (length > MAX_PAYLOAD_SIZE) {
    return 0;
  }
  const std::size_t whole = header_left + static_cast<std::size_t>(length);
  return whole > live ? whole - live : 0;
}

bool RawFrameReader::frame_ready() const { return frame_remaining() == 0; }

std::size_t RawFrameReader::capacity_for(std::size_t max) const {
  const std::size_t live = buffered();
  const std::size_t capacity = buffer_.capacity();
  if (live + max <= capacity) {
    return capacity;  // fits, after compaction at most
  }
  // Double for amortised growth, but never beyond what the current frame
  // and one more delivery of `max` bytes need.
  const std::size_t frame_end = live + frame_remaining();
  // With capacity 4096, 3000 bytes buffered, max 4096 and 10000 bytes of the frame missing,
  // frame_end is 13000 and this gives max(7096, min(8192, 17096)) = 8192.
  const std::size_t doubled = std::max(live + max, std::min(capacity * 2, frame_end + max));
  // Beyond the sizes the heap serves, the whole frame is provided for at
  // once: one pooled block of the frame's own class, rather than a climb
  // through every class, which many large frames arriving together would
  // keep out of step with what the pool holds.
  return doubled < BufferPool::kSmallest ? doubled : std::max(doubled, frame_end + max);
}

std::size_t RawFrameReader::growth_for(std::size_t max) const {
  const std::size_t wanted = capacity_for(max);
  return wanted == buffer_.capacity() ? 0 : PooledBuffer::capacity_for(wanted) - buffer_.capacity();
}

std::size_t RawFrameReader::fresh_bytes_for(std::size_t max) const {
  const std::size_t wanted = capacity_for(max);
  return wanted == buffer_.capacity() ? 0 : buffer_.fresh_bytes_for(wanted);
}

std::size_t RawFrameReader::read_size(std::size_t most) const {
  return std::min(std::max(frame_remaining(), kMinReadSize), most);
}

// Growing moves the live bytes to offset 0 of the new buffer; otherwise, if the tail lacks room,
// they slide down in place. Either way earlier spans and RawFrame payloads no longer point at the
// same bytes.
std::span<std::uint8_t> RawFrameReader::prepare(std::size_t max) {
  const std::size_t live = buffered();
  const std::size_t wanted = capacity_for(max);
  if (wanted != buffer_.capacity()) {
    buffer_.regrow(wanted, start_, live);
    start_ = 0;
    end_ = live;
  } else if (end_ + max > buffer_.capacity()) {
    std::memmove(buffer_.data(), buffer_.data() + start_, live);
    start_ = 0;
    end_ = live;
  }
  return std::span<std::uint8_t>(buffer_.data() + end_, max);
}

void RawFrameReader::commit(std::size_t n) { end_ += n; }

void RawFrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  std::span<std::uint8_t> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Only the bytes go: phase_, request_id_ and payload_length_ stay, so a frame whose header was
// already read carries on with the next bytes fed.
void RawFrameReader::release_if_empty() {
  if (buffered() == 0) {
    buffer_.reset();
    start_ = 0;
    end_ = 0;
  }
}

void RawFrameReader::clear() {
  buffer_.reset();
  start_ = 0;
  end_ = 0;
  phase_ = Phase::Id;
}

std::uint64_t RawFrameReader::take_u64_be() {
  const std::uint64_t v = u64_be_at(buffer_.data() + start_);
  start_ += 8;
  return v;
}

// Each field is consumed only once whole and the phase recorded, so a header split over many feeds
// is read once; the checks fall through, letting one call read a whole frame. A zero length yields
// an empty payload as soon as the 16 header bytes are in.
Result<std::optional<RawFrame>> RawFrameReader::next() {
  if (phase_ == Phase::Id) {
    if (buffered() < 8) return std::optional<RawFrame>();
    request_id_ = take_u64_be();
    phase_ = Phase::Length;
  }
  if (phase_ == Phase::Length) {
    if (buffered() < 8) return std::optional<RawFrame>();
    payload_length_ = take_u64_be();
    if (payload_length_ > MAX_PAYLOAD_SIZE) {
      return fail(oversize_fault(payload_length_));
    }
    phase_ = Phase::Payload;
  }
  if (buffered() < payload_length_) return std::optional<RawFrame>();
  RawFrame frame{request_id_,
                 std::span<const std::uint8_t>(buffer_.data() + start_,
                                               static_cast<std::size_t>(payload_length_))};
  start_ += static_cast<std::size_t>(payload_length_);
  phase_ = Phase::Id;
  return std::optional<RawFrame>(frame);
}

}  // namespace norvane
