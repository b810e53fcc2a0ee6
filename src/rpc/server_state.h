// What the RPC server and all of its connections share: the options, the
// memory budget, the readiness set, the sweep, the connections grouped by
// peer address, the turns they take and the choice of who gives way for a
// new connection when descriptors run out.
//
// Peers are told apart by address: an IPv4 address, or the /64 prefix of an
// IPv6 one, since one host is usually given a whole /64. Turns go round the
// addresses first, then round the connections of each, so that a peer
// opening many connections gets no more turns than one opening a single
// connection. When descriptors run out, the address holding the most
// connections gives way first, by the rules of give_way.h within it.
#pragma once

#include "rpc/give_way.h"
#include "rpc/memory_budget.h"
#include "rpc/readiness.h"

#include <asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace norvane {

struct RpcServerOptions {
  // Most bytes that all connections together may hold, with the buffers
  // kept for reuse. 256 MiB is room for a thousand authentications in
  // flight, each with its session and reply (about 0.25 MB with the shipped
  // netlist), or a hundred peers with a largest frame in each direction,
  // while the whole process stays well under half a gigabyte even with one
  // connection per descriptor.
  std::size_t memory_budget = 256 * 1024 * 1024;
  // How long a frame may take to arrive and a reply to leave. Ten seconds is
  // a session's whole lifetime: a client slower than that cannot finish an
  // authentication anyway.
  std::chrono::milliseconds stall_limit{10'000};
  // How long a connection with no session and nothing in progress may stay
  // quiet: a session's lifetime again.
  std::chrono::milliseconds idle_limit{10'000};
  // How often the time limits are checked and `on_timer` is called.
  std::chrono::milliseconds sweep_period{1'000};
  // How long buffers kept for reuse may stay unused before they go back to
  // the system.
  std::chrono::milliseconds keep_unused{10'000};
  // Descriptors that connections leave free under the process's current
  // limit, beside those open when serving began; 0 lets connections take
  // all. Free descriptors keep the process itself working when peers take
  // all they can (a sanitizer's checks, for one, need some of their own);
  // at that point the server behaves as when descriptors run out.
  std::size_t descriptor_headroom = 0;
  // The clock that the server's rules read; the steady clock when empty.
  std::function<ServerClock::time_point()> clock;
};

namespace rpc_detail {

// A peer's address as far as fairness goes.
struct PeerKey {
  std::array<std::uint8_t, 8> bytes{};  // the IPv4 address, or the IPv6 /64 prefix
  std::uint8_t family = 0;              // 4 or 6; 0 when unknown
  bool operator==(const PeerKey&) const = default;
};

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& key) const noexcept;
};

// The key of the peer at the other end of connected socket `fd`; an
// IPv4-mapped IPv6 address counts as its IPv4 address.
PeerKey peer_key_of(int fd);

class SweptConnection;

// The connections of one peer address and the turns they wait for.
struct Peer {
  PeerKey key;
  std::size_t connections = 0;
  std::deque<std::shared_ptr<SweptConnection>> turns;
  bool in_ring = false;  // waits in the server's round of turns
  // Its group in the `DescriptorVictims` of choice number `choice`.
  std::uint64_t choice = 0;
  std::size_t group = 0;
};

// What every connection does for the server.
class SweptConnection {
 public:
  // The time limits, checked once a sweep period.
  virtual void sweep(ServerClock::time_point now) = 0;
  // One turn: some reading, answering and sending.
  virtual void take_turn() = 0;
  // Resets the connection to free its descriptor for a new one.
  virtual void give_way_for_descriptor() = 0;
  // Closes it because the server is going away.
  virtual void shut() = 0;
  // What the rules of give_way.h see of it.
  virtual ConnectionView view() const = 0;
  // Whether bytes it was sent wait unread in the kernel; if so, they count
  // as heard from it now.
  virtual bool heard_unread(ServerClock::time_point now) = 0;
  // Keeps it alive while it waits for its turn.
  virtual std::shared_ptr<SweptConnection> pin_for_turn() = 0;

 protected:
  SweptConnection() = default;
  SweptConnection(const SweptConnection&) = delete;
  SweptConnection& operator=(const SweptConnection&) = delete;
  virtual ~SweptConnection() = default;

 private:
  friend struct ServerState;
  friend class DescriptorVictims;
  std::size_t slot_ = kNoSlot;  // index among the server's connections
  Peer* peer_ = nullptr;
  bool turn_queued_ = false;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(const asio::any_io_executor& ex, RpcServerOptions o);

  ServerClock::time_point now() const { return options.clock(); }

  void enroll(SweptConnection& connection, const PeerKey& peer);
  void withdraw(SweptConnection& connection);
  // Queues `connection` for a turn, unless it waits for one already.
  void schedule_turn(SweptConnection& connection);
  // Calls `sweep` on every live connection and lets unused kept buffers go.
  void sweep_all(ServerClock::time_point now);
  // Runs the sweep if it is due. Called from the server's timer and at the
  // start of every connection's turn: the timer alone could run late
  // behind a long turn of the event loop. A run that is late does not push
  // the next one back, unless it is a whole period late.
  void sweep_if_due(ServerClock::time_point now) {
    if (now >= sweep_due) run_sweep(now);
  }
  // Closes every live connection.
  void shut_all();
  // The one connection that would give way now (see `DescriptorVictims`).
  SweptConnection* descriptor_victim(ServerClock::time_point now);

  asio::any_io_executor executor;
  RpcServerOptions options;
  MemoryBudget budget;
  ReadinessSet readiness;
  std::vector<SweptConnection*> connections;
  ServerClock::time_point sweep_due;
  ServerClock::duration worst_sweep_delay{};  // the latest a sweep has run

 private:
  void run_sweep(ServerClock::time_point now);
  // Runs the turn of the first connection of the next peer in the round.
  void run_next_turn();
  void post_turn();
  void release_peer_if_unused(Peer& peer);

  std::unordered_map<PeerKey, std::unique_ptr<Peer>, PeerKeyHash> peers_;
  std::deque<Peer*> ring_;  // peers with connections waiting for a turn
  bool turn_posted_ = false;
  friend class DescriptorVictims;
  std::uint64_t choices_ = 0;  // how many `DescriptorVictims` were made
};

// The connections to reset for new ones, in order, chosen once for a run of
// accepts: the peer address holding the most connections gives way first
// (with what it has given way since counted off), and within it the
// connection that ranks first by the rules of give_way.h. A candidate that
// bytes waiting unread excuse is ranked again by the rules they do not
// excuse. Valid while no connection closes but by being handed out.
class DescriptorVictims {
 public:
  DescriptorVictims(ServerState& state, ServerClock::time_point now);
  // The next connection to give way, or nothing when none meets a rule.
  SweptConnection* next();

 private:
  struct Candidate {
    GiveWayRank rank;
    SweptConnection* connection;
  };
  struct Group {
    std::size_t held;  // the peer's connections less those handed out
    std::vector<Candidate> candidates;  // a heap, the best at its front
  };
  ServerClock::time_point now_;
  std::vector<Group> groups_;
};

}  // namespace rpc_detail
}  // namespace norvane
