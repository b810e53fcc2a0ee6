// Reuse of large byte buffers. Frames of up to two megabytes come and go on
// every connection, and the first touch of each page of a freshly mapped
// buffer costs far more than copying into it. A `BufferPool` keeps the blocks
// that connections give back, sorted into a few size classes, and hands them
// out again, so that reading a frame or queueing a reply lands in pages that
// are already resident. What it keeps is counted (`free_bytes`) so that the
// server's memory budget covers it, and it gives blocks back to the system
// when told to: the oldest first, or those unused for a while.
//
// `PooledBuffer` is the storage of one growing buffer: it takes its blocks
// from a pool (or from the heap without one) and gives them back when it
// grows, is cleared or is destroyed. Single-threaded, like the event loop it
// serves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace norvane {

class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Buffers smaller than this are plain heap allocations, which the
  // allocator reuses by itself; larger ones come in the classes below.
  static constexpr std::size_t kSmallest = 128 * 1024;
  // The largest buffer a frame reader needs: a whole largest frame with its
  // header and one more read chunk, rounded up to whole pages.
  static constexpr std::size_t kFrameBlock = ((16 + 2'097'152 + 65'536) + 4095) / 4096 * 4096;

  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The size of the block that holds `n` bytes: `n` itself below
  // `kSmallest`, else the smallest class that fits (powers of two, with
  // `kFrameBlock` between 2 MiB and 4 MiB).
  static std::size_t block_size(std::size_t n);

  // Whether a kept block of `size` (a `block_size`) bytes, or of a larger
  // class up to `most` bytes, is at hand.
  bool has(std::size_t size, std::size_t most) const;
  bool has(std::size_t size) const { return has(size, size); }
  // The smallest kept block of `size` (a `block_size`) to `most` bytes if
  // there is one, else a fresh one of `size` bytes. Throws std::bad_alloc
  // when memory runs out.
  Block take(std::size_t size, std::size_t most);
  Block take(std::size_t size) { return take(size, size); }
  // Keeps a block for reuse; one below `kSmallest`, or not of a class, is
  // freed at once.
  void give(Block block);

  // Bytes of the blocks kept free.
  std::size_t free_bytes() const { return free_bytes_; }
  // Frees kept blocks, the longest unused first, until at most `keep` bytes
  // are kept.
  void release_to(std::size_t keep);
  // Frees the blocks given back before `before`.
  void release_unused_since(Clock::time_point before);

 private:
  static constexpr std::size_t kClasses = 8;  // 128 KiB .. 2 MiB, kFrameBlock, 4 MiB, 8 MiB
  static std::size_t class_of(std::size_t size);  // kClasses when not a class size
  // The smallest class from that of `size` to `most` bytes with a kept
  // block; kClasses when there is none.
  std::size_t kept_class(std::size_t size, std::size_t most) const;

  struct Kept {
    Block block;
    Clock::time_point since;
  };
  // Per class, the oldest at the front; blocks are taken from the back.
  std::array<std::deque<Kept>, kClasses> free_;
  std::size_t free_bytes_ = 0;
};

// The storage of one growing byte buffer. When the pool keeps no block of
// the size it needs, it may take a kept one up to `stretch` times larger
// instead: a buffer that is still growing would soon need it, and a block
// that is reused costs no fresh pages, whereas one of another size would be
// given back to the system to make room.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool* pool = nullptr, std::size_t stretch = 1)
      : pool_(pool), stretch_(stretch) {}
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { reset(); }

  std::uint8_t* data() { return block_.data.get(); }
  const std::uint8_t* data() const { return block_.data.get(); }
  std::size_t capacity() const { return block_.size; }

  // The capacity that holding `n` bytes takes.
  static std::size_t capacity_for(std::size_t n) { return BufferPool::block_size(n); }
  // Whether growing to hold `n` bytes would allocate memory that is not
  // already kept by the pool: the bytes that growth would add to what the
  // process holds (0 when a kept block serves).
  std::size_t fresh_bytes_for(std::size_t n) const;
  // Moves to storage that holds at least `n` bytes, keeping the `keep`
  // bytes that start at offset `from` at the start of the new storage.
  void regrow(std::size_t n, std::size_t from, std::size_t keep);
  // Gives the storage back.
  void reset();

 private:
  // The largest block that may serve a need of `size` bytes.
  std::size_t most_for(std::size_t size) const;

  BufferPool* pool_ = nullptr;
  std::size_t stretch_ = 1;
  BufferPool::Block block_;
};

}  // namespace norvane
