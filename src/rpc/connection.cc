#include "rpc/connection.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace norvane::rpc_detail {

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
  budget.pool().release_unused_since(now - options.keep_unused);
}

void ServerState::run_sweep(ServerClock::time_point now) {
  worst_sweep_delay = std::max(worst_sweep_delay, now - sweep_due);
  const auto period = options.sweep_period;
  sweep_due = now - sweep_due < period ? sweep_due + period : now + period;
  sweep_all(now);
}

void ServerState::shut_all() {
  const std::vector<SweptConnection*> live = connections;
  for (SweptConnection* connection : live) {
    connection->shut();
  }
}

namespace {

// The rule that `c` meets to give way for a new connection, 0 the first,
// and its rank within the rule (the earliest goes first); nothing when it
// meets none.
std::optional<std::pair<int, ServerClock::time_point>> victim_rank(const SweptConnection& c,
                                                                   ServerClock::time_point now) {
  const bool idle = c.idle();
  if (idle && now - c.last_activity() >= kEvictableIdle &&
      (c.heard() || now - c.accepted() >= kFirstRequestGrace)) {
    return std::pair{0, c.last_activity()};
  }
  if (const auto frame = c.frame_in_progress();
      frame && now - frame->begun >= (frame->header_whole ? kEvictableFrame : kEvictableHeader)) {
    return std::pair{1, frame->begun};
  }
  if (!idle && now - c.last_activity() >= kEvictableQuiet) {
    return std::pair{2, c.last_activity()};
  }
  if (now - c.accepted() >= kEvictableAge) {
    return std::pair{3, c.accepted()};
  }
  return std::nullopt;
}

}  // namespace

SweptConnection* ServerState::descriptor_victim(ServerClock::time_point now) {
  // Bytes waiting unread make a connection heard from, and may be the rest
  // of its frame: such a one is passed over, a few times at most before the
  // choice is given up for this time. Age alone is not excused by them.
  constexpr int kTries = 8;
  std::array<const SweptConnection*, kTries> passed{};
  for (int tries = 0; tries < kTries; ++tries) {
    SweptConnection* chosen = nullptr;
    std::pair<int, ServerClock::time_point> chosen_rank{};
    for (SweptConnection* c : connections) {
      if (std::find(passed.begin(), passed.begin() + tries, c) != passed.begin() + tries) {
        continue;
      }
      const auto rank = victim_rank(*c, now);
      if (rank && (chosen == nullptr || *rank < chosen_rank)) {
        chosen = c;
        chosen_rank = *rank;
      }
    }
    if (chosen == nullptr || chosen_rank.first == 3 || !chosen->heard_unread(now)) {
      return chosen;
    }
    passed[static_cast<std::size_t>(tries)] = chosen;
  }
  return nullptr;
}

}  // namespace norvane::rpc_detail
