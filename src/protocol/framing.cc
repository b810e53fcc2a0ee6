/*
 * Implements the frame helpers: the over-size fault, buffer growth for queued frames, and the raw
 * reader that cuts fed bytes into frames. The reader keeps its phase, id and length across calls,
 * so a header split over feeds resumes.
 */
#include "protocol/framing.h"

#include <algorithm>
#include <string>

namespace norvane {

Fault oversize_fault(std::uint64_t size) {
  return IoError::custom("Maximum payload size is " + std::to_string(MAX_PAYLOAD_SIZE) +
                         " bytes but got a payload of " + std::to_string(size));
}

void reserve_more(Bytes& out, std::size_t extra) {
  const std::size_t needed = out.size() + extra;
  if (needed > out.capacity()) {
    // Reserving at least double keeps appends amortised. Size 100, capacity 128 and extra 50 need
    // 150, so 256 is reserved.
    out.reserve(std::max(needed, out.capacity() * 2));
  }
}

void RawFrameReader::feed(std::span<const std::uint8_t> bytes) {
  // Drop consumed bytes once they make up at least half of the buffer, so
  // compaction costs amortised constant time per byte.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<RawFrame>> RawFrameReader::next() {
  auto take_u64_be = [this]() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | buffer_[start_ + i];
    start_ += 8;
    return v;
  };
  if (phase_ == Phase::Id) {
    if (buffered() < 8) return std::optional<RawFrame>();
    request_id_ = take_u64_be();
    phase_ = Phase::Length;
  }
  if (phase_ == Phase::Length) {
    if (buffered() < 8) return std::optional<RawFrame>();
    payload_length_ = take_u64_be();
    // Checked before any payload is awaited, so an over-size frame fails without being buffered.
    if (payload_length_ > MAX_PAYLOAD_SIZE) {
      return fail(oversize_fault(payload_length_));
    }
    phase_ = Phase::Payload;
  }
  // The Payload phase skips the header. With length 5 and 3 bytes buffered this returns nothing;
  // after 2 more arrive it returns the frame.
  if (buffered() < payload_length_) return std::optional<RawFrame>();
  RawFrame frame{request_id_,
                 std::span<const std::uint8_t>(buffer_).subspan(
                     start_, static_cast<std::size_t>(payload_length_))};
  start_ += static_cast<std::size_t>(payload_length_);
  phase_ = Phase::Id;
  return std::optional<RawFrame>(frame);
}

}  // namespace norvane
