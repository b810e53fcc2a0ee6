/*
 * Recycles large byte blocks through eight ascending size classes. give files a block under its
 * exact class with the time it came back. take looks for the smallest non-empty class from the
 * wanted size up to a ceiling, and allocates fresh only when none is found. Each class deque gains
 * blocks at the back, so its front is its oldest; free_bytes_ sums them for the two release calls.
 * PooledBuffer holds one block: it draws a larger one when it grows and returns the old one on
 * reset, move-assignment or destruction.
 */
#include "rpc/buffer_pool.h"

#include <cstring>
#include <utility>

namespace norvane {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// The class sizes in ascending order.
constexpr std::size_t kClassSizes[] = {128 * 1024,          256 * 1024, 512 * 1024, kMiB,
                                       2 * kMiB, BufferPool::kFrameBlock, 4 * kMiB, 8 * kMiB};

}  // namespace

// For example, 300 KiB maps to 512 KiB, while 9 MiB exceeds every class and stays 9 MiB, which
// give then frees instead of keeping.
std::size_t BufferPool::block_size(std::size_t n) {
  if (n < kSmallest) {
    return n;
  }
  for (std::size_t size : kClassSizes) {
    if (n <= size) return size;
  }
  return n;
}

std::size_t BufferPool::class_of(std::size_t size) {
  for (std::size_t i = 0; i < kClasses; ++i) {
    if (kClassSizes[i] == size) return i;
  }
  return kClasses;
}

std::size_t BufferPool::kept_class(std::size_t size, std::size_t most) const {
  // A size that is not a class size starts at kClasses and finds nothing. With size 1 MiB and most
  // 2 MiB, a 2 MiB block may serve, but a 4 MiB one never does.
  for (std::size_t c = class_of(size); c < kClasses && kClassSizes[c] <= most; ++c) {
    if (!free_[c].empty()) return c;
  }
  return kClasses;
}

bool BufferPool::has(std::size_t size, std::size_t most) const {
  return kept_class(size, most) < kClasses;
}

BufferPool::Block BufferPool::take(std::size_t size, std::size_t most) {
  const std::size_t c = kept_class(size, most);
  if (c < kClasses) {
    // Takes the newest block, leaving the oldest at the front for the release calls.
    Block block = std::move(free_[c].back().block);
    free_[c].pop_back();
    free_bytes_ -= block.size;
    return block;
  }
  // A fresh block is not counted in free_bytes_ until it is given back.
  return Block{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
}

void BufferPool::give(Block block) {
  const std::size_t c = class_of(block.size);
  if (c == kClasses || block.data == nullptr) {
    return;  // freed here
  }
  free_bytes_ += block.size;
  free_[c].push_back({std::move(block), Clock::now()});
}

void BufferPool::release_to(std::size_t keep) {
  while (free_bytes_ > keep) {
    std::deque<Kept>* oldest = nullptr;
    for (auto& list : free_) {
      // On equal times the earlier scanned, smaller class is chosen.
      if (!list.empty() && (oldest == nullptr || list.front().since < oldest->front().since)) {
        oldest = &list;
      }
    }
    free_bytes_ -= oldest->front().block.size;
    oldest->pop_front();
  }
}

void BufferPool::release_unused_since(Clock::time_point before) {
  for (auto& list : free_) {
    // Each list is ordered by time, so scanning stops at its first newer block.
    while (!list.empty() && list.front().since < before) {
      free_bytes_ -= list.front().block.size;
      list.pop_front();
    }
  }
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(other.pool_), stretch_(other.stretch_), block_(std::move(other.block_)) {
  // The moved-from buffer then reports zero capacity.
  other.block_.size = 0;
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = other.pool_;
    stretch_ = other.stretch_;
    block_ = std::move(other.block_);
    other.block_.size = 0;
  }
  return *this;
}

std::size_t PooledBuffer::most_for(std::size_t size) const {
  // When size times stretch_ would overflow, only the exact size may serve.
  return size > static_cast<std::size_t>(-1) / stretch_ ? size : size * stretch_;
}

std::size_t PooledBuffer::fresh_bytes_for(std::size_t n) const {
  if (n <= block_.size) {
    return 0;
  }
  const std::size_t size = capacity_for(n);
  return pool_ != nullptr && pool_->has(size, most_for(size)) ? 0 : size;
}

void PooledBuffer::regrow(std::size_t n, std::size_t from, std::size_t keep) {
  const std::size_t size = capacity_for(n);
  BufferPool::Block grown =
      pool_ != nullptr
          ? pool_->take(size, most_for(size))
          : BufferPool::Block{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
  // Copying before reset matters, because reset hands the old block back to the pool.
  if (keep > 0) {
    std::memcpy(grown.data.get(), block_.data.get() + from, keep);
  }
  reset();
  block_ = std::move(grown);
}

void PooledBuffer::reset() {
  if (block_.data != nullptr && pool_ != nullptr) {
    pool_->give(std::move(block_));
  }
  block_.data.reset();
  block_.size = 0;
}

}  // namespace norvane
