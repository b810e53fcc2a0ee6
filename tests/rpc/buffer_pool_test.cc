// Large buffers are reused instead of freshly allocated, in a few size
// classes, and what the pool keeps can be given back oldest first.
#include "rpc/buffer_pool.h"

#include "rpc/framing.h"

#include "frame_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace norvane {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

TEST(BufferPool, SizesRoundUpToTheirClass) {
  const struct {
    std::size_t n, size;
  } cases[] = {
      {1, 1},
      {128 * kKiB - 1, 128 * kKiB - 1},  // below the classes: the heap's own
      {128 * kKiB, 128 * kKiB},
      {128 * kKiB + 1, 256 * kKiB},
      {2 * kMiB, 2 * kMiB},
      {2 * kMiB + 1, BufferPool::kFrameBlock},
      {kFrameHeaderSize + MAX_PAYLOAD_SIZE + 64 * kKiB, BufferPool::kFrameBlock},
      {BufferPool::kFrameBlock + 1, 4 * kMiB},
      {8 * kMiB, 8 * kMiB},
      {8 * kMiB + 1, 8 * kMiB + 1},  // beyond the classes: not kept
  };
  for (const auto& c : cases) EXPECT_EQ(BufferPool::block_size(c.n), c.size) << c.n;
}

TEST(BufferPool, GivenBlocksAreHandedOutAgainAndReleasedOldestFirst) {
  BufferPool pool;
  BufferPool::Block a = pool.take(256 * kKiB);
  BufferPool::Block b = pool.take(kMiB);
  const std::uint8_t* a_memory = a.data.get();
  pool.give(std::move(a));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto between = BufferPool::Clock::now();
  pool.give(std::move(b));
  pool.give(pool.take(100 * kKiB));  // small: freed, not kept
  EXPECT_EQ(pool.free_bytes(), 256 * kKiB + kMiB);
  EXPECT_TRUE(pool.has(256 * kKiB));
  EXPECT_FALSE(pool.has(512 * kKiB));

  BufferPool::Block again = pool.take(256 * kKiB);
  EXPECT_EQ(again.data.get(), a_memory);
  EXPECT_EQ(pool.free_bytes(), kMiB);
  pool.give(std::move(again));  // now the most recently given

  pool.release_to(kMiB);  // the 1 MiB block is the older one now
  EXPECT_EQ(pool.free_bytes(), 256 * kKiB);
  EXPECT_TRUE(pool.has(256 * kKiB));
  pool.release_unused_since(between);
  EXPECT_EQ(pool.free_bytes(), 256 * kKiB);
  pool.release_unused_since(BufferPool::Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(pool.free_bytes(), 0u);
}

TEST(BufferPool, GrowingKeepsTheBytesAndGivesTheOldBlockBack) {
  BufferPool pool;
  PooledBuffer buffer(&pool);
  EXPECT_EQ(buffer.fresh_bytes_for(200 * kKiB), 256 * kKiB);
  buffer.regrow(200 * kKiB, 0, 0);
  std::fill_n(buffer.data(), 200 * kKiB, std::uint8_t{7});
  buffer.data()[1000] = 9;
  buffer.regrow(300 * kKiB, 1000, 5000);
  EXPECT_EQ(buffer.capacity(), 512 * kKiB);
  EXPECT_EQ(buffer.data()[0], 9);
  EXPECT_EQ(buffer.data()[4999], 7);
  EXPECT_EQ(pool.free_bytes(), 256 * kKiB);
  EXPECT_EQ(buffer.fresh_bytes_for(512 * kKiB), 0u);  // fits already
  buffer.reset();
  EXPECT_EQ(pool.free_bytes(), 768 * kKiB);
  EXPECT_EQ(buffer.fresh_bytes_for(200 * kKiB), 0u);  // a kept block serves
}

// Once one largest frame has been read, reading another one the same way
// needs no fresh memory beyond its first small buffer, which the heap reuses
// by itself: every large buffer comes from the pool.
TEST(BufferPool, ASecondLargestFrameIsReadIntoKeptBuffers) {
  constexpr std::size_t kChunk = 64 * kKiB;
  Bytes frame;
  ASSERT_TRUE(write_frame(frame, 1, test::nonces_of_payload(MAX_PAYLOAD_SIZE)));
  BufferPool pool;
  RawFrameReader reader(&pool);
  for (int round = 0; round < 2; ++round) {
    std::size_t fresh = 0;
    for (std::size_t pos = 0; pos < frame.size(); pos += kChunk) {
      const std::size_t n = std::min(kChunk, frame.size() - pos);
      fresh += reader.fresh_bytes_for(kChunk);
      std::span<std::uint8_t> room = reader.prepare(kChunk);
      std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(pos), n, room.begin());
      reader.commit(n);
    }
    auto got = reader.next();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->payload.size(), MAX_PAYLOAD_SIZE);
    reader.release_if_empty();
    if (round == 0) {
      EXPECT_GT(fresh, MAX_PAYLOAD_SIZE);
    } else {
      EXPECT_LT(fresh, BufferPool::kSmallest);
    }
  }
}

}  // namespace
}  // namespace norvane
