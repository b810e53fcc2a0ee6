#include "protocol/rpc_server.h"

#include <algorithm>
#include <cerrno>

namespace norvane::rpc_detail {

AcceptOutcome classify_accept_error(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) {
    return AcceptOutcome::Fail;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::Pause;
    // Linux passes pending network errors of the new connection to accept;
    // they concern that connection, not the listener.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return AcceptOutcome::Retry;
    default:
      return AcceptOutcome::Fail;
  }
}

namespace {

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

}  // namespace

void MemoryBudget::unlink(Holder& holder) { remove_from_slot(holders_, holder, &Holder::slot_); }

void MemoryBudget::set(Holder& holder, std::size_t bytes, ServerClock::time_point now,
                       std::size_t input) {
  holder.input_ = input;
  total_ = total_ - holder.held_ + bytes;
  if (holder.held_ == 0 && bytes > 0) {
    holder.since_ = now;
    holder.slot_ = holders_.size();
    holders_.push_back(&holder);
  } else if (holder.held_ > 0 && bytes == 0) {
    unlink(holder);
  }
  holder.held_ = bytes;
}

bool MemoryBudget::make_room(Holder& asking, std::size_t extra, ServerClock::time_point now) {
  if (total_ + extra <= limit_) {
    return true;
  }
  // Free a sixteenth of the limit beyond the need, so that one ranking of
  // the holders serves for many charges.
  const std::size_t slack = limit_ / 16;
  const std::size_t target = extra + slack >= limit_ ? 0 : limit_ - slack - extra;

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
    return a.weight > b.weight;
  });
  bool asked_gave_way = false;
  for (const Ranked& r : ranked) {
    if (total_ <= target) {
      break;
    }
    asked_gave_way = asked_gave_way || r.holder == &asking;
    r.holder->give_way();
  }
  return !asked_gave_way;
}

void ServerState::enroll(SweptConnection& connection) {
  connection.slot_ = connections.size();
  connections.push_back(&connection);
}

void ServerState::withdraw(SweptConnection& connection) {
  remove_from_slot(connections, connection, &SweptConnection::slot_);
}

void ServerState::sweep_all(ServerClock::time_point now) {
  // A connection may withdraw itself during its sweep.
  const std::vector<SweptConnection*> live = connections;
  for (SweptConnection* connection : live) {
    connection->sweep(now);
  }
}

}  // namespace norvane::rpc_detail
