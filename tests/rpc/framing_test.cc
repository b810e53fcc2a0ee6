#include "rpc/framing.h"

#include "frame_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane {
namespace {

using test::frame_header;

// A `submit_blinded_nonces` request with one value of `n` bytes: 44 + n bytes.
using test::nonces_of_payload;

TEST(Framing, NewSessionFrameIsTwentyBytes) {
  Bytes out;
  ASSERT_TRUE(write_frame(out, 0, Request{NewSession{}}));
  EXPECT_EQ(to_hex(out), "0000000000000000" "0000000000000004" "00000000");
  ASSERT_TRUE(write_frame(out, 0x0102030405060708, Request{NewSession{}}));
  EXPECT_EQ(to_hex(out).substr(40), "0102030405060708" "0000000000000004" "00000000");
}

TEST(Framing, PayloadLimitIsInclusiveOnBothSides) {
  Request largest = nonces_of_payload(MAX_PAYLOAD_SIZE);
  ASSERT_EQ(encoded_size(largest), MAX_PAYLOAD_SIZE);
  Bytes out;
  ASSERT_TRUE(write_frame(out, 9, largest));
  ASSERT_EQ(out.size(), kFrameHeaderSize + MAX_PAYLOAD_SIZE);

  FrameReader<Request> reader;
  reader.feed(out);
  auto frame = reader.next();
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->request_id, 9u);
  ASSERT_TRUE((*frame)->message.has_value());
  EXPECT_TRUE(*(*frame)->message == largest);

  Bytes untouched = {1, 2, 3};
  auto refused = write_frame(untouched, 10, nonces_of_payload(MAX_PAYLOAD_SIZE + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Maximum payload size is 2097152 bytes but got a payload of 2097153");
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST(Framing, OversizeLengthFailsBeforeAnyPayloadByte) {
  FrameReader<Request> reader;
  Bytes h = frame_header(1, MAX_PAYLOAD_SIZE + 1);
  reader.feed(std::span(h).first(15));
  auto waiting = reader.next();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  reader.feed(std::span(h).last(1));
  auto r = reader.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Maximum payload size is 2097152 bytes but got a payload of 2097153");
}

// A stream of frames: new_session, an empty payload, an undecodable index,
// verify_secret with a label, and the decoded results expected of each.
struct Stream {
  Bytes bytes;
  std::vector<std::pair<std::uint64_t, std::string>> expected;  // id, hex of re-encoding or error
};

Stream sample_stream() {
  Stream s;
  EXPECT_TRUE(write_frame(s.bytes, 0, Request{NewSession{}}));
  s.expected.push_back({0, "00000000"});
  Bytes empty = frame_header(1, 0);
  s.bytes.insert(s.bytes.end(), empty.begin(), empty.end());
  s.expected.push_back({1, "io error: failed to fill whole buffer"});
  Bytes bad = frame_header(2, 4);
  bad.insert(bad.end(), {9, 0, 0, 0});
  s.bytes.insert(s.bytes.end(), bad.begin(), bad.end());
  s.expected.push_back({2, "invalid value: integer `9`, expected variant index 0 <= i < 4"});
  VerifySecret v;
  v.output_labels.resize(1);
  v.output_labels[0].bytes.fill(0xee);
  EXPECT_TRUE(write_frame(s.bytes, 3, Request{v}));
  Bytes enc;
  encode(Request{v}, enc);
  s.expected.push_back({3, to_hex(enc)});
  return s;
}

std::vector<std::pair<std::uint64_t, std::string>> read_in_chunks(const Bytes& bytes,
                                                                   std::size_t chunk) {
  FrameReader<Request> reader;
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    reader.feed(std::span(bytes).subspan(pos, std::min(chunk, bytes.size() - pos)));
    for (;;) {
      auto frame = reader.next();
      EXPECT_TRUE(frame.has_value());
      if (!frame || !*frame) break;
      if ((*frame)->message) {
        Bytes enc;
        encode(*(*frame)->message, enc);
        got.push_back({(*frame)->request_id, to_hex(enc)});
      } else {
        got.push_back({(*frame)->request_id, (*frame)->message.error().text});
      }
    }
  }
  EXPECT_EQ(reader.buffered(), 0u);
  return got;
}

// Decode failures concern their own frame only, and however the bytes are
// split across reads the frames come out the same.
TEST(Framing, ReaderYieldsTheSameFramesForAnySplit) {
  Stream s = sample_stream();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{16}, s.bytes.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(read_in_chunks(s.bytes, chunk), s.expected);
  }
}

// The reader's memory follows the frame being read: received in 64 KiB
// chunks, the largest frame takes little more than its own size, a frame
// that is only announced takes nothing beyond what arrived, and the buffer
// is given back once every byte is consumed.
TEST(Framing, ReaderHoldsAboutTheFrameItReads) {
  constexpr std::size_t kChunk = 64 * 1024;
  Bytes frame;
  ASSERT_TRUE(write_frame(frame, 5, nonces_of_payload(MAX_PAYLOAD_SIZE)));
  RawFrameReader reader;
  std::size_t most = 0;
  for (std::size_t pos = 0; pos < frame.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, frame.size() - pos);
    EXPECT_FALSE(reader.frame_ready());
    const std::size_t before = reader.capacity();
    const std::size_t growth = reader.growth_for(kChunk);
    std::span<std::uint8_t> room = reader.prepare(kChunk);
    ASSERT_EQ(reader.capacity() - before, growth);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(pos), n, room.begin());
    reader.commit(n);
    most = std::max(most, reader.capacity());
  }
  EXPECT_TRUE(reader.frame_ready());
  EXPECT_LE(most, PooledBuffer::capacity_for(frame.size() + kChunk));
  auto got = reader.next();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->payload.size(), MAX_PAYLOAD_SIZE);
  reader.release_if_empty();
  EXPECT_EQ(reader.capacity(), 0u);

  // Only a header announcing the largest payload, then a few bytes of it.
  reader.feed(frame_header(6, MAX_PAYLOAD_SIZE));
  reader.feed(Bytes(100, 1));
  EXPECT_LE(reader.capacity(), kFrameHeaderSize + 100);
  EXPECT_EQ(reader.growth_for(kChunk), kChunk + kFrameHeaderSize + 100 - reader.capacity());
  auto partial = reader.next();
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->has_value());
  EXPECT_FALSE(reader.frame_ready());
}

// Everything an output buffer still holds, taken out as a peer would read it.
Bytes drain(OutputBuffer& out) {
  Bytes all;
  while (!out.empty()) {
    const auto front = out.unsent();
    all.insert(all.end(), front.begin(), front.end());
    out.consume(front.size());
  }
  return all;
}

// Frames encoded in place into an output buffer are the bytes of the
// ordinary frame writer; a frame goes into the last chunk while it fits,
// else into a new one (pooled when large), and sent chunks go back.
TEST(Framing, OutputBufferHoldsTheFramesWrittenIntoIt) {
  BufferPool pool;
  OutputBuffer out(&pool);
  Bytes expected;
  const Request requests[] = {Request{NewSession{}}, nonces_of_payload(300'000),
                              Request{NewSession{}}, Request{NewSession{}}};
  std::uint64_t id = 0;
  for (const Request& r : requests) {
    ASSERT_TRUE(write_frame(out, id, r));
    ASSERT_TRUE(write_frame(expected, id++, r));
  }
  ASSERT_EQ(out.size(), expected.size());
  // 4 KiB for the first frame, 512 KiB for the large one and those after it.
  EXPECT_EQ(out.capacity(), (4 + 512) * 1024u);
  EXPECT_EQ(out.fresh_bytes_for(100), 0u);

  out.consume(20);  // the first frame, which was a chunk of its own
  EXPECT_EQ(out.size(), expected.size() - 20);
  EXPECT_EQ(out.capacity(), 512 * 1024u);
  const std::size_t before = out.size();
  EXPECT_FALSE(write_frame(out, 9, nonces_of_payload(MAX_PAYLOAD_SIZE + 1)));
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(drain(out), Bytes(expected.begin() + 20, expected.end()));
  EXPECT_EQ(out.capacity(), 0u);
  EXPECT_EQ(pool.free_bytes(), 512u * 1024);  // kept for the next replies
  EXPECT_EQ(out.fresh_bytes_for(300'000), 0u);
}

TEST(Framing, FrameReadyAgreesWithNext) {
  Stream s = sample_stream();
  Bytes oversize = frame_header(1, MAX_PAYLOAD_SIZE + 1);
  for (const Bytes* bytes : {&s.bytes, &oversize}) {
    RawFrameReader reader;
    for (std::uint8_t b : *bytes) {
      reader.feed(std::span(&b, 1));
      for (;;) {
        const bool ready = reader.frame_ready();
        auto got = reader.next();
        EXPECT_EQ(ready, !got.has_value() || got->has_value());
        if (!got || !*got) break;
      }
    }
  }
}

}  // namespace
}  // namespace norvane
