// Fuzzes the frame reader with a byte stream cut into arbitrary chunks: the
// frames it yields, the point where an over-size length stops it, and the
// bytes it still holds must be those of a one-pass reading of the whole
// stream, however the stream is cut. The payloads go through the request
// decoder as on the verifier.
#include "check.h"
#include "protocol/codec.h"
#include "rpc/framing.h"
#include "protocol/messages.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using norvane::Bytes;

struct Parsed {
  std::vector<std::uint64_t> ids;
  std::vector<Bytes> payloads;
  bool oversize = false;
  std::size_t left = 0;  // bytes after the last whole frame
};

// What a reader holds of `left` trailing bytes: the id and the length are
// taken out of the buffer as soon as each is complete.
std::size_t held_of(std::size_t left) {
  if (left >= norvane::kFrameHeaderSize) return left - norvane::kFrameHeaderSize;
  if (left >= 8) return left - 8;
  return left;
}

std::uint64_t read_be(const Bytes& s, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | s[at + i];
  return v;
}

// The whole stream read front to back in one pass.
Parsed parse_whole(const Bytes& stream) {
  Parsed out;
  std::size_t pos = 0;
  while (stream.size() - pos >= norvane::kFrameHeaderSize) {
    const std::uint64_t id = read_be(stream, pos);
    const std::uint64_t length = read_be(stream, pos + 8);
    if (length > norvane::MAX_PAYLOAD_SIZE) {
      out.oversize = true;
      return out;
    }
    if (stream.size() - pos - norvane::kFrameHeaderSize < length) break;
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(pos + norvane::kFrameHeaderSize);
    out.ids.push_back(id);
    out.payloads.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
    pos += norvane::kFrameHeaderSize + static_cast<std::size_t>(length);
  }
  out.left = stream.size() - pos;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane;
  FuzzedDataProvider provider(data, size);
  std::vector<Bytes> chunks;
  Bytes stream;
  while (provider.remaining_bytes() > 0 && chunks.size() < 4096) {
    const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 64);
    Bytes chunk = provider.ConsumeBytes<std::uint8_t>(length);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    chunks.push_back(std::move(chunk));
  }
  const Parsed expected = parse_whole(stream);

  RawFrameReader raw;
  FrameReader<Request> requests;
  Parsed got;
  std::size_t fed = 0;
  for (const Bytes& chunk : chunks) {
    raw.feed(chunk);
    requests.feed(chunk);
    fed += chunk.size();
    while (true) {
      auto frame = raw.next();
      auto decoded = requests.next();
      NORVANE_FUZZ_CHECK(frame.has_value() == decoded.has_value());
      if (!frame) {
        got.oversize = true;
        break;
      }
      NORVANE_FUZZ_CHECK(frame->has_value() == decoded->has_value());
      if (!*frame) break;
      const RawFrame& f = **frame;
      NORVANE_FUZZ_CHECK(f.payload.size() <= MAX_PAYLOAD_SIZE);
      NORVANE_FUZZ_CHECK((**decoded).request_id == f.request_id);
      NORVANE_FUZZ_CHECK((**decoded).message == decode<Request>(f.payload));
      got.ids.push_back(f.request_id);
      got.payloads.emplace_back(f.payload.begin(), f.payload.end());
    }
    if (got.oversize) break;
    // Never holds more than it was given.
    NORVANE_FUZZ_CHECK(raw.buffered() <= fed);
  }
  NORVANE_FUZZ_CHECK(got.oversize == expected.oversize);
  NORVANE_FUZZ_CHECK(got.ids == expected.ids);
  NORVANE_FUZZ_CHECK(got.payloads == expected.payloads);
  if (!got.oversize) {
    NORVANE_FUZZ_CHECK(raw.buffered() == held_of(expected.left));
    NORVANE_FUZZ_CHECK(requests.buffered() == held_of(expected.left));
  }
  return 0;
}
