#include "rpc/connection.h"

#include <algorithm>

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

SweptConnection* ServerState::quietest(ServerClock::time_point now) {
  // Bytes waiting unread make a connection heard from; a few such are
  // passed over before the choice is given up for this time.
  for (int tries = 0; tries < 8; ++tries) {
    SweptConnection* idle_one = nullptr;  // nothing in progress
    SweptConnection* busy_one = nullptr;  // a session, a frame or a reply
    for (SweptConnection* c : connections) {
      const bool idle = c->idle();
      const std::chrono::milliseconds least = idle ? kEvictableIdle : kEvictableQuiet;
      SweptConnection*& found = idle ? idle_one : busy_one;
      if (now - c->last_activity() >= least &&
          (found == nullptr || c->last_activity() < found->last_activity())) {
        found = c;
      }
    }
    SweptConnection* chosen = idle_one != nullptr ? idle_one : busy_one;
    if (chosen == nullptr || !chosen->heard_unread(now)) {
      return chosen;
    }
  }
  return nullptr;
}

}  // namespace norvane::rpc_detail
