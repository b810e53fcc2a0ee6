// The bytes that peers make a server hold, across all of its connections,
// against one fixed limit. Each connection is a `Holder` that reports what it
// holds; the budget also counts the free blocks that its `BufferPool` keeps
// for reuse. Before a holder takes more, it asks the budget for room: kept
// blocks are given back to the system first, and then, when that is not
// enough, holders give way: those holding beyond one authentication's
// allowance first, then those receiving frames, then the rest, oldest first.
// Single-threaded: it lives on the event loop's thread.
#pragma once

#include "rpc/buffer_pool.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace norvane {

using ServerClock = std::chrono::steady_clock;

namespace rpc_detail {

// The slot of something not in a list.
inline constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

// Something that holds memory charged to a `MemoryBudget` and can be made
// to give all of it up.
class Holder {
 public:
  // Releases everything held; the holder's charge must drop to zero.
  virtual void give_way() = 0;

 protected:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  virtual ~Holder() = default;

  // What this holder may hold and still count as one peer doing one thing
  // at a time: only bytes beyond it weigh as hoarding.
  void set_allowance(std::size_t bytes) { allowance_ = bytes; }

 private:
  friend class MemoryBudget;
  std::size_t held_ = 0;
  std::size_t input_ = 0;  // of `held_`, the bytes of frames being received
  std::size_t allowance_ = 0;
  ServerClock::time_point since_{};  // when the charge last rose from zero
  std::size_t slot_ = kNoSlot;       // index among the budget's holders
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Records that `holder` now holds `bytes`, `input` of them for frames
  // being received.
  void set(Holder& holder, std::size_t bytes, ServerClock::time_point now,
           std::size_t input = 0);
  // Makes room for `asking` to hold `extra` bytes more. Over the limit, the
  // pool's kept blocks go first, the longest unused first, down to a
  // sixteenth of the limit. If that leaves no room, holders give way until
  // the charge fits beside those kept blocks with another sixteenth of the
  // limit spare: first those holding beyond their allowance, the most
  // bytes beyond it for the longest first (excess times age plus one
  // second); then those receiving frames, the largest first (the older
  // of two alike), which is what a flood of unfinished frames holds; then
  // the others (a session or a
  // reply each), the longest held first. Once `asking` itself has given
  // way, its request is void and nobody else gives way for it. False when
  // `asking` gave way.
  bool make_room(Holder& asking, std::size_t extra, ServerClock::time_point now);

  // Everything counted: what holders hold and what the pool keeps.
  std::size_t total() const { return held_ + pool_.free_bytes(); }
  // What holders hold.
  std::size_t held() const { return held_; }
  std::size_t holders() const { return holders_.size(); }
  std::size_t limit() const { return limit_; }
  BufferPool& pool() { return pool_; }
  const BufferPool& pool() const { return pool_; }

 private:
  void unlink(Holder& holder);
  // What the limit leaves beside the holders and `extra` more bytes.
  std::size_t room_beside(std::size_t extra) const;

  std::size_t limit_;
  std::size_t held_ = 0;
  std::vector<Holder*> holders_;  // those with a non-zero charge
  BufferPool pool_;
};

// Takes `item` out of `list` by moving the last element into its slot.
template <class T>
void remove_from_slot(std::vector<T*>& list, T& item, std::size_t T::*slot) {
  const std::size_t at = item.*slot;
  if (at >= list.size() || list[at] != &item) {
    return;
  }
  T* last = list.back();
  list[at] = last;
  last->*slot = at;
  list.pop_back();
  item.*slot = kNoSlot;
}

}  // namespace rpc_detail
}  // namespace norvane
