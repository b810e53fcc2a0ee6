/*
 * Keeps what the server and its connections share. Connections are enrolled under their peer's
 * key, and each Peer is owned by `peers_` and kept while it has connections or waits in the ring.
 * Queued turns hold pins on their connections and run one per posted handler, going round the
 * peers before going round each peer's connections. The sweep keeps its own schedule, and
 * `DescriptorVictims` ranks connections once for a run of accepts.
 */
#include "rpc/server_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace norvane::rpc_detail {

// `memcpy` reads the bytes in the host's byte order, which only matters within this process.
std::size_t PeerKeyHash::operator()(const PeerKey& key) const noexcept {
  std::uint64_t h = 0;
  std::memcpy(&h, key.bytes.data(), sizeof h);
  // Fibonacci hashing spreads addresses that differ in their last bytes.
  return static_cast<std::size_t>((h ^ key.family) * 0x9e3779b97f4a7c15ULL >> 16);
}

PeerKey peer_key_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  PeerKey key;
  // When the address cannot be read, or its family is neither IPv4 nor IPv6, the key stays default
  // with family 0, so all such sockets share one Peer.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return key;
  }
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    key.family = 4;
    std::memcpy(key.bytes.data(), &v4.sin_addr, 4);
  } else if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      key.family = 4;
      std::memcpy(key.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
    } else {
      key.family = 6;
      // Only the first 8 bytes are kept, so every address in one /64 maps to the same Peer.
      std::memcpy(key.bytes.data(), v6.sin6_addr.s6_addr, 8);
    }
  }
  return key;
}

ServerState::ServerState(const asio::any_io_executor& ex, RpcServerOptions o)
    : executor(ex), options(std::move(o)), budget(options.memory_budget), readiness(ex) {
  // This has to come before `sweep_due` is set, because `now()` calls `options.clock`.
  if (!options.clock) {
    options.clock = [] { return ServerClock::now(); };
  }
  sweep_due = now() + options.sweep_period;
}

void ServerState::enroll(SweptConnection& connection, const PeerKey& key) {
  // The slot is the index the pointer is about to take.
  connection.slot_ = connections.size();
  connections.push_back(&connection);
  auto& peer = peers_[key];
  if (!peer) {
    peer = std::make_unique<Peer>();
    peer->key = key;
  }
  ++peer->connections;
  connection.peer_ = peer.get();
}

void ServerState::withdraw(SweptConnection& connection) {
  remove_from_slot(connections, connection, &SweptConnection::slot_);
  // `exchange` clears `peer_`, so a second withdraw skips the peer's count, and `run_next_turn`
  // reads a null `peer_` as withdrawn.
  if (Peer* peer = std::exchange(connection.peer_, nullptr)) {
    --peer->connections;
    release_peer_if_unused(*peer);
  }
}

void ServerState::release_peer_if_unused(Peer& peer) {
  // A Peer still in the ring stays, because `ring_` points to it; it is released once its last
  // queued turn has been taken.
  if (peer.connections == 0 && !peer.in_ring) {
    peers_.erase(peer.key);
  }
}

void ServerState::schedule_turn(SweptConnection& connection) {
  Peer* peer = connection.peer_;
  // `turn_queued_` allows at most one queued turn per connection.
  if (connection.turn_queued_ || peer == nullptr) {
    return;
  }
  connection.turn_queued_ = true;
  peer->turns.push_back(connection.pin_for_turn());
  if (!peer->in_ring) {
    peer->in_ring = true;
    ring_.push_back(peer);
  }
  post_turn();
}

// One turn per event-loop handler, so that readiness reports, the timer and
// the listener come between turns as they did between the handlers of
// single connections.
void ServerState::run_next_turn() {
  turn_posted_ = false;
  if (ring_.empty()) {
    return;
  }
  Peer* peer = ring_.front();
  ring_.pop_front();
  std::shared_ptr<SweptConnection> connection = std::move(peer->turns.front());
  peer->turns.pop_front();
  if (peer->turns.empty()) {
    peer->in_ring = false;
    release_peer_if_unused(*peer);  // only when its connections are all gone
  } else {
    // If A queues three connections and B queues one, the turns run A1, B1, A2, A3.
    ring_.push_back(peer);
  }
  // This is cleared before `take_turn` so the connection can queue itself again during its turn.
  connection->turn_queued_ = false;
  if (!ring_.empty()) {
    post_turn();
  }
  // A withdrawn connection is only dropped here, when its pin goes out of scope.
  if (connection->peer_ != nullptr) {  // still enrolled
    connection->take_turn();
  }
}

void ServerState::post_turn() {
  if (turn_posted_) {
    return;
  }
  turn_posted_ = true;
  // The handler holds only a weak pointer, so a queued turn does nothing once the state is gone.
  asio::post(executor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->run_next_turn();
  });
}

void ServerState::sweep_all(ServerClock::time_point at) {
  // A connection may withdraw itself during its sweep.
  const std::vector<SweptConnection*> live = connections;
  for (SweptConnection* connection : live) {
    connection->sweep(at);
  }
  budget.pool().release_unused_since(at - options.keep_unused);
}

void ServerState::run_sweep(ServerClock::time_point at) {
  // With a 1000 ms period and a due time of 5000, a run at 5300 records a 300 ms delay and sets
  // the next due time to 6000. A run at 6500 instead sets it to 7500.
  worst_sweep_delay = std::max(worst_sweep_delay, at - sweep_due);
  const auto period = options.sweep_period;
  sweep_due = at - sweep_due < period ? sweep_due + period : at + period;
  sweep_all(at);
}

void ServerState::shut_all() {
  // The list is copied because `shut` may withdraw the connection.
  const std::vector<SweptConnection*> live = connections;
  for (SweptConnection* connection : live) {
    connection->shut();
  }
  // The turns still queued hold their connections, which hold this state.
  std::deque<Peer*> ring = std::move(ring_);
  for (Peer* peer : ring) {
    peer->turns.clear();
    peer->in_ring = false;
    release_peer_if_unused(*peer);
  }
}

SweptConnection* ServerState::descriptor_victim(ServerClock::time_point at) {
  return DescriptorVictims(*this, at).next();
}

namespace {

// Orders a heap of candidates with the first to give way at its front.
struct GoesLater {
  template <class C>
  bool operator()(const C& a, const C& b) const {
    return b.rank < a.rank;
  }
};

}  // namespace

DescriptorVictims::DescriptorVictims(ServerState& state, ServerClock::time_point now)
    : now_(now) {
  // A fresh number marks which Peers already have a group in this choice, so nothing earlier needs
  // clearing.
  const std::uint64_t choice = ++state.choices_;
  for (SweptConnection* c : state.connections) {
    const auto rank = give_way_rank(c->view(), now);
    if (!rank || c->peer_ == nullptr) {
      continue;
    }
    Peer& peer = *c->peer_;
    if (peer.choice != choice) {
      peer.choice = choice;
      peer.group = groups_.size();
      // `held` counts all of the peer's connections, including those that are not candidates.
      groups_.push_back(Group{peer.connections, {}});
    }
    groups_[peer.group].candidates.push_back(Candidate{*rank, c});
  }
  for (Group& g : groups_) {
    // `GoesLater` reverses the comparison, so the lowest rank sits at the front of each heap.
    std::make_heap(g.candidates.begin(), g.candidates.end(), GoesLater{});
  }
}

SweptConnection* DescriptorVictims::next() {
  for (;;) {
    // The peer holding the most; of two alike, the one whose best candidate
    // ranks first.
    Group* chosen = nullptr;
    for (Group& g : groups_) {
      if (g.candidates.empty()) {
        continue;
      }
      // If A holds 5 and B holds 3, A gives way until it ties with B, and from then on the better
      // front rank decides.
      if (chosen == nullptr || g.held > chosen->held ||
          (g.held == chosen->held && g.candidates.front().rank < chosen->candidates.front().rank)) {
        chosen = &g;
      }
    }
    if (chosen == nullptr) {
      return nullptr;
    }
    std::vector<Candidate>& heap = chosen->candidates;
    std::pop_heap(heap.begin(), heap.end(), GoesLater{});
    const Candidate candidate = heap.back();
    heap.pop_back();
    SweptConnection* c = candidate.connection;
    // An excused candidate is ranked again with the excuse set aside, and it is dropped if no rule
    // still ranks it.
    if (candidate.rank.excusable && c->heard_unread(now_)) {
      if (const auto rank = give_way_rank(c->view(), now_, true)) {
        heap.push_back(Candidate{*rank, c});
        std::push_heap(heap.begin(), heap.end(), GoesLater{});
      }
      continue;
    }
    // Counting off what was handed out lets the next call compare what each peer has left.
    --chosen->held;
    return c;
  }
}

}  // namespace norvane::rpc_detail
