#include "rpc/memory_budget.h"

#include <algorithm>

namespace norvane::rpc_detail {

void MemoryBudget::unlink(Holder& holder) { remove_from_slot(holders_, holder, &Holder::slot_); }

void MemoryBudget::set(Holder& holder, std::size_t bytes, ServerClock::time_point now,
                       std::size_t input) {
  holder.input_ = input;
  held_ = held_ - holder.held_ + bytes;
  if (holder.held_ == 0 && bytes > 0) {
    holder.since_ = now;
    holder.slot_ = holders_.size();
    holders_.push_back(&holder);
  } else if (holder.held_ > 0 && bytes == 0) {
    unlink(holder);
  }
  holder.held_ = bytes;
}

std::size_t MemoryBudget::room_beside(std::size_t extra) const {
  return held_ + extra >= limit_ ? 0 : limit_ - held_ - extra;
}

bool MemoryBudget::make_room(Holder& asking, std::size_t extra, ServerClock::time_point now) {
  if (total() + extra <= limit_) {
    return true;
  }
  // Kept blocks go first, but a sixteenth of the limit of them stays while
  // holders are made to give way: in a flood of large frames, those are
  // what the next peers' buffers are made of.
  const std::size_t floor = limit_ / 16;
  pool_.release_to(std::max(floor, room_beside(extra)));
  if (total() + extra <= limit_) {
    return true;
  }
  // Free a sixteenth of the limit beyond the need, so that one ranking of
  // the holders serves for many charges.
  const std::size_t slack = limit_ / 16;

  struct Ranked {
    int tier;       // 0 hoarding, 1 receiving frames, 2 the rest
    double weight;  // within a tier, the larger goes first
    Holder* holder;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(holders_.size());
  for (Holder* h : holders_) {
    const double age = std::max(std::chrono::duration<double>(now - h->since_).count(), 0.0);
    if (h->held_ > h->allowance_) {
      ranked.push_back({0, static_cast<double>(h->held_ - h->allowance_) * (age + 1.0), h});
    } else if (h->input_ > 0) {
      ranked.push_back({1, static_cast<double>(h->input_), h});
    } else {
      ranked.push_back({2, age, h});
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.holder->since_ < b.holder->since_;  // the older first
  });
  bool asked_gave_way = false;
  for (const Ranked& r : ranked) {
    if (held_ + extra + std::min(pool_.free_bytes(), floor) + slack <= limit_) {
      break;
    }
    r.holder->give_way();
    if (r.holder == &asking) {
      // The request is void with its asker: nobody else goes for it.
      asked_gave_way = true;
      break;
    }
  }
  // What the holders gave back is kept for reuse as far as the limit allows.
  pool_.release_to(room_beside(asked_gave_way ? 0 : extra));
  return !asked_gave_way;
}

}  // namespace norvane::rpc_detail
