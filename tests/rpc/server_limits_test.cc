// What peers can make the server hold: one budget across all connections,
// which the peers holding the most for the longest give way to, and time
// limits on frames that do not finish arriving and replies that are not read.
#include "rpc/server.h"

#include "protocol/codec.h"
#include "rpc/framing.h"

#include "frame_bytes.h"
#include "support/server_thread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using rpc_detail::Holder;
using rpc_detail::MemoryBudget;

constexpr std::size_t kMiB = 1024 * 1024;

// ---- The budget on its own ---------------------------------------------------

struct FakeHolder : Holder {
  using Holder::set_allowance;
  MemoryBudget* budget = nullptr;
  bool gave_way = false;
  void give_way() override {
    gave_way = true;
    budget->set(*this, 0, ServerClock::now());
  }
};

TEST(MemoryBudget, HoldersWithTheMostBytesForTheLongestGiveWayFirst) {
  MemoryBudget budget(100);
  const auto t0 = ServerClock::now();
  FakeHolder old_small, fresh_large, fresh_small, asking;
  for (FakeHolder* h : {&old_small, &fresh_large, &fresh_small, &asking}) h->budget = &budget;
  budget.set(old_small, 20, t0);             // weight 20 * (9 + 1) = 200
  budget.set(fresh_large, 40, t0 + 9s);      // weight 40 * (0 + 1) = 40
  budget.set(fresh_small, 10, t0 + 9s);      // weight 10
  budget.set(asking, 5, t0 + 9s);
  EXPECT_EQ(budget.total(), 75u);
  EXPECT_EQ(budget.holders(), 4u);

  EXPECT_TRUE(budget.make_room(asking, 25, t0 + 9s));  // fits exactly
  EXPECT_FALSE(old_small.gave_way);

  // 75 + 30 exceeds 100: the old holder goes first, although it holds less,
  // and enough goes to leave a sixteenth of the limit spare.
  EXPECT_TRUE(budget.make_room(asking, 30, t0 + 9s));
  EXPECT_TRUE(old_small.gave_way);
  EXPECT_FALSE(fresh_large.gave_way);
  EXPECT_EQ(budget.total(), 55u);

  EXPECT_TRUE(budget.make_room(asking, 50, t0 + 9s));
  EXPECT_TRUE(fresh_large.gave_way);
  EXPECT_FALSE(fresh_small.gave_way);
  EXPECT_EQ(budget.holders(), 2u);

  // A holder that is itself the heaviest gives way to its own request.
  budget.set(asking, 80, t0 + 9s);
  EXPECT_FALSE(budget.make_room(asking, 20, t0 + 10s));
  EXPECT_TRUE(asking.gave_way);
  EXPECT_EQ(budget.total(), 10u);
}

// Within their allowance, peers receiving frames go first, the largest
// first, and then the longest held.
TEST(MemoryBudget, WithinTheirAllowanceFramesInFlightGoFirst) {
  MemoryBudget budget(100);
  const auto t0 = ServerClock::now();
  FakeHolder hoarder, old_session, young_session, receiving, asking;
  for (FakeHolder* h : {&hoarder, &old_session, &young_session, &receiving, &asking}) {
    h->budget = &budget;
    h->set_allowance(30);
  }
  budget.set(old_session, 20, t0);
  budget.set(young_session, 20, t0 + 8s);
  budget.set(receiving, 15, t0 + 9s, 15);
  budget.set(hoarder, 35, t0 + 9s);  // only 5 beyond its allowance, and young
  EXPECT_TRUE(budget.make_room(asking, 20, t0 + 9s));
  EXPECT_TRUE(hoarder.gave_way);
  EXPECT_FALSE(receiving.gave_way);
  EXPECT_TRUE(budget.make_room(asking, 50, t0 + 9s));
  EXPECT_TRUE(receiving.gave_way);
  EXPECT_FALSE(old_session.gave_way);
  EXPECT_TRUE(budget.make_room(asking, 70, t0 + 9s));
  EXPECT_TRUE(old_session.gave_way);
  EXPECT_FALSE(young_session.gave_way);
}

// When the peer that asks gives way itself, its request is void: nobody else
// is closed to make room for it.
TEST(MemoryBudget, AnAskerThatGivesWayTakesNobodyWithIt) {
  MemoryBudget budget(1000);
  const auto t0 = ServerClock::now();
  FakeHolder asking, first, second;
  for (FakeHolder* h : {&asking, &first, &second}) {
    h->budget = &budget;
    h->set_allowance(200);
  }
  budget.set(asking, 300, t0);
  budget.set(first, 200, t0);
  budget.set(second, 200, t0);
  EXPECT_FALSE(budget.make_room(asking, 600, t0 + 1s));
  EXPECT_TRUE(asking.gave_way);
  EXPECT_FALSE(first.gave_way);
  EXPECT_FALSE(second.gave_way);
  EXPECT_EQ(budget.total(), 400u);
}

// The same with the budget nearly full and blocks kept: the asker's going
// is all that happens, however little it frees of the spare room.
TEST(MemoryBudget, AnAskerThatGivesWayInAFullBudgetTakesNobodyWithIt) {
  MemoryBudget budget(256 * kMiB);
  const auto t0 = ServerClock::now();
  {
    std::vector<BufferPool::Block> kept;
    for (int i = 0; i < 5; ++i) kept.push_back(budget.pool().take(2 * kMiB));
    for (auto& block : kept) budget.pool().give(std::move(block));
  }
  ASSERT_EQ(budget.pool().free_bytes(), 10 * kMiB);
  FakeHolder hoarder;
  hoarder.budget = &budget;
  hoarder.set_allowance(kMiB);
  budget.set(hoarder, 6 * kMiB, t0);
  std::vector<std::unique_ptr<FakeHolder>> others;
  for (int i = 0; i < 120; ++i) {
    others.push_back(std::make_unique<FakeHolder>());
    others.back()->budget = &budget;
    others.back()->set_allowance(4 * kMiB);
    budget.set(*others.back(), 2 * kMiB, t0);
  }
  ASSERT_EQ(budget.total(), 256 * kMiB);

  EXPECT_FALSE(budget.make_room(hoarder, 256 * 1024, t0 + 1s));
  EXPECT_TRUE(hoarder.gave_way);
  int gone = 0;
  for (const auto& h : others) gone += h->gave_way ? 1 : 0;
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(budget.held(), 240 * kMiB);
}

// Blocks kept for reuse count toward the limit and go before any holder.
TEST(MemoryBudget, KeptBlocksGoBeforeHolders) {
  constexpr std::size_t kBlock = 256 * 1024;
  MemoryBudget budget(4 * kBlock);
  const auto t0 = ServerClock::now();
  FakeHolder holder, asking;
  holder.budget = &budget;
  asking.budget = &budget;
  budget.set(holder, kBlock, t0);
  {
    BufferPool::Block a = budget.pool().take(kBlock);
    BufferPool::Block b = budget.pool().take(kBlock);
    budget.pool().give(std::move(a));
    budget.pool().give(std::move(b));
  }
  EXPECT_EQ(budget.pool().free_bytes(), 2 * kBlock);
  EXPECT_EQ(budget.total(), 3 * kBlock);
  EXPECT_TRUE(budget.make_room(asking, 2 * kBlock, t0));
  EXPECT_FALSE(holder.gave_way);
  EXPECT_EQ(budget.pool().free_bytes(), kBlock);
  EXPECT_TRUE(budget.make_room(asking, 3 * kBlock, t0));
  EXPECT_FALSE(holder.gave_way);
  EXPECT_EQ(budget.pool().free_bytes(), 0u);
  EXPECT_TRUE(budget.make_room(asking, 4 * kBlock, t0));
  EXPECT_TRUE(holder.gave_way);
}

// ---- Who gives way for a new connection ---------------------------------------

// A connection's state as the rules see it, built up by what it has done.
struct Seen {
  ConnectionView v;
  Seen(ServerClock::time_point accepted, ServerClock::time_point last) {
    v.accepted = accepted;
    v.last_activity = last;
  }
  Seen& heard(ServerClock::time_point at) { v.first_heard = at; return *this; }
  Seen& proved(ServerClock::time_point at) { v.last_proof = at; return *this; }
  Seen& idle() { v.idle = true; return *this; }
  Seen& frame(ServerClock::time_point begun, bool header_whole) {
    v.frame_begun = begun;
    v.header_whole = header_whole;
    return *this;
  }
  Seen& ending(ServerClock::time_point at) { v.ending_since = at; return *this; }
  operator ConnectionView() const { return v; }
};

const ServerClock::time_point t0{std::chrono::hours(1)};
ServerClock::time_point ago(std::chrono::milliseconds d) { return t0 - d; }

// The rules on a fake clock: each row a connection's state and the rule it
// meets at t0, if any, and since when.
TEST(GiveWayRule, MeetsTheFirstRuleOfWhatHonestClientsNeverDo) {
  using R = GiveWayRule;
  struct Row {
    const char* what;
    ConnectionView c;
    std::optional<R> rule;
    ServerClock::time_point since{};
  };
  const std::vector<Row> rows = {
      {"silent 0.9 s after connecting", Seen(ago(900ms), ago(900ms)).idle(), {}},
      {"silent 1 s after connecting", Seen(ago(1s), ago(1s)).idle(), R::Idle, ago(1s)},
      {"answered, quiet 99 ms", Seen(ago(2s), ago(99ms)).heard(ago(2s)).proved(ago(1s)).idle(),
       {}},
      {"answered, quiet 100 ms", Seen(ago(2s), ago(100ms)).heard(ago(2s)).idle(), R::Idle,
       ago(100ms)},
      {"header begun 249 ms ago",
       Seen(ago(1s), t0).heard(ago(1s)).proved(ago(1s)).frame(ago(249ms), false), {}},
      {"header begun 250 ms ago", Seen(ago(1s), t0).heard(ago(250ms)).frame(ago(250ms), false),
       R::Frame, ago(250ms)},
      {"frame begun 999 ms ago",
       Seen(ago(2s), t0).heard(ago(2s)).proved(ago(1s)).frame(ago(999ms), true), {}},
      {"frame begun 1 s ago", Seen(ago(2s), t0).heard(ago(1s)).frame(ago(1s), true), R::Frame,
       ago(1s)},
      {"session, no proof 1.499 s after its first request",
       Seen(ago(2s), t0).heard(ago(1499ms)), {}},
      {"session, no proof 1.5 s after its first request", Seen(ago(2s), t0).heard(ago(1500ms)),
       R::Unproven, ago(1500ms)},
      {"session, no proof 2.999 s after its first request", Seen(ago(3s), t0).heard(ago(2999ms)),
       R::Unproven, ago(2999ms)},
      {"connected, nothing heard", Seen(ago(500ms), t0), {}},
      {"session, no proof 3 s after its first request", Seen(ago(3s), t0).heard(ago(3s)),
       R::ClaimLapsed, ago(3s)},
      {"proof 4.999 s ago", Seen(ago(9s), t0).heard(ago(9s)).proved(ago(4999ms)), {}},
      {"proof 5 s ago", Seen(ago(9s), t0).heard(ago(9s)).proved(ago(5s)), R::ClaimLapsed,
       ago(5s)},
      {"fresh proof, connected 19.999 s", Seen(ago(19999ms), t0).heard(ago(19s)).proved(ago(1s)),
       {}},
      {"fresh proof, connected 20 s", Seen(ago(20s), t0).heard(ago(19s)).proved(ago(1s)), R::Aged,
       ago(20s)},
      {"ending just now, with a fresh proof",
       Seen(ago(2s), t0).heard(ago(2s)).proved(t0).ending(t0), R::Ending, t0},
  };
  for (const Row& row : rows) {
    const auto rank = give_way_rank(row.c, t0);
    ASSERT_EQ(rank.has_value(), row.rule.has_value()) << row.what;
    if (rank) {
      EXPECT_EQ(rank->rule, *row.rule) << row.what;
      EXPECT_EQ(rank->since, row.since) << row.what;
      // Unread bytes may be the rest of a frame or the next request; they
      // excuse nothing that costs the peer.
      EXPECT_EQ(rank->excusable, rank->rule == R::Idle || rank->rule == R::Frame) << row.what;
    }
  }
  // Excused, a connection is judged by the other rules.
  const ConnectionView stuck_unproven = Seen(ago(9s), t0).heard(ago(9s)).frame(ago(2s), true);
  EXPECT_EQ(give_way_rank(stuck_unproven, t0)->rule, R::Frame);
  EXPECT_EQ(give_way_rank(stuck_unproven, t0, true)->rule, R::ClaimLapsed);
}

// A connection as the choice among connections sees it.
struct FakeConnection : rpc_detail::SweptConnection {
  ConnectionView state;
  bool unread = false;
  void sweep(ServerClock::time_point) override {}
  void take_turn() override {}
  void give_way_for_descriptor() override {}
  void shut() override {}
  ConnectionView view() const override { return state; }
  bool heard_unread(ServerClock::time_point) override { return unread; }
  std::shared_ptr<SweptConnection> pin_for_turn() override { return nullptr; }
};

rpc_detail::PeerKey v4(std::uint8_t last) {
  rpc_detail::PeerKey key;
  key.family = 4;
  key.bytes = {127, 0, 0, last};
  return key;
}

class DescriptorRule : public ::testing::Test {
 protected:
  ~DescriptorRule() override {
    for (auto& c : all_) state_.withdraw(*c);
  }
  FakeConnection* add(std::uint8_t address, ConnectionView view, bool unread = false) {
    all_.push_back(std::make_unique<FakeConnection>());
    all_.back()->state = view;
    all_.back()->unread = unread;
    state_.enroll(*all_.back(), v4(address));
    return all_.back().get();
  }

  asio::io_context io_;
  rpc_detail::ServerState state_{io_.get_executor(), RpcServerOptions{}};
  std::vector<std::unique_ptr<FakeConnection>> all_;
};

TEST_F(DescriptorRule, TheAddressHoldingTheMostGivesWayFirstByTheRulesWithinIt) {
  const ConnectionView working = Seen(ago(1s), t0).heard(ago(1s)).proved(ago(500ms));
  // 127.0.0.1: one lapsed claim and two working; 127.0.0.2: four working
  // and one whose claim lapsed later than 127.0.0.1's.
  FakeConnection* honest_lapsed = add(1, Seen(ago(9s), t0).heard(ago(9s)));
  add(1, working);
  add(1, working);
  for (int i = 0; i < 4; ++i) add(2, working);
  FakeConnection* attacker_lapsed = add(2, Seen(ago(9s), t0).heard(ago(4s)));
  EXPECT_EQ(state_.descriptor_victim(t0), attacker_lapsed);

  // Within an address the first rule met goes first; what gives way is
  // counted off, so the addresses then take their turns by what they hold.
  FakeConnection* attacker_idle = add(2, Seen(ago(9s), ago(2s)).heard(ago(9s)).idle());
  rpc_detail::DescriptorVictims victims(state_, t0);
  EXPECT_EQ(victims.next(), attacker_idle);    // 127.0.0.2 holds 6 of 9
  EXPECT_EQ(victims.next(), attacker_lapsed);  // then 5 of the 8 left
  EXPECT_EQ(victims.next(), honest_lapsed);    // then only 127.0.0.1 has a candidate
  EXPECT_EQ(victims.next(), nullptr);
}

TEST_F(DescriptorRule, ForWantOfAProofTheLongestUnprovenGoesLastOfAll) {
  const ConnectionView working = Seen(ago(9s), t0).heard(ago(9s)).proved(ago(1s));
  // 127.0.0.2 holds the most, all working; 127.0.0.1 one still proving
  // 1.5 s after its first request and one that began 1.6 s ago.
  for (int i = 0; i < 3; ++i) add(2, working);
  FakeConnection* newer = add(1, Seen(ago(2s), t0).heard(ago(1500ms)));
  FakeConnection* older = add(1, Seen(ago(2s), t0).heard(ago(1600ms)));
  rpc_detail::DescriptorVictims victims(state_, t0);
  EXPECT_EQ(victims.next(), older);
  EXPECT_EQ(victims.next(), newer);
  EXPECT_EQ(victims.next(), nullptr);
  // Any other rule goes first.
  FakeConnection* aged = add(2, Seen(ago(20s), t0).heard(ago(9s)).proved(ago(1s)));
  EXPECT_EQ(state_.descriptor_victim(t0), aged);
}

TEST_F(DescriptorRule, UnreadBytesExcuseOnlyWhatTheyMayEnd) {
  // Twenty quiet ones and twenty stuck frames with fresh proofs, all with
  // bytes unread, are passed over, however many.
  const ConnectionView quiet = Seen(ago(9s), ago(2s)).heard(ago(9s)).proved(ago(1s)).idle();
  const ConnectionView stuck = Seen(ago(9s), t0).heard(ago(9s)).proved(ago(1s)).frame(ago(2s), true);
  for (int i = 0; i < 20; ++i) {
    add(1, quiet, true);
    add(1, stuck, true);
  }
  EXPECT_EQ(state_.descriptor_victim(t0), nullptr);
  // An ending connection reads nothing more: its unread bytes excuse nothing.
  FakeConnection* shield = add(1, Seen(ago(9s), t0).heard(ago(9s)).ending(ago(1s)), true);
  EXPECT_EQ(state_.descriptor_victim(t0), shield);
}

// ---- A real server -----------------------------------------------------------

// Answers every request with `reply_bits` booleans (16 + reply_bits bytes of
// payload), an undecodable one with its text, and holds `per_request` bytes
// for each request it has answered.
struct HoldingService {
  std::size_t reply_bits = 0;
  std::size_t per_request = 0;
  std::size_t answered = 0;

  Reply handle_request(std::expected<Request, std::string> request) {
    ++answered;
    if (!request) return ReplyError{UndecodableRequest{request.error()}};
    return Response{OutputBits(reply_bits, true)};
  }
  std::size_t held_bytes() const { return answered * per_request; }
  std::size_t max_growth_per_request() const { return per_request; }
};

using Server = test::ServerThread<HoldingService>;

// A blocking loopback peer that speaks raw bytes, every wait bounded.
class Peer {
 public:
  explicit Peer(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { ::close(fd_); }

  void send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads one frame's payload, or nothing on an error, an end or a timeout.
  std::optional<Bytes> read_frame(std::chrono::milliseconds limit = 5s) {
    Bytes header(kFrameHeaderSize);
    if (!read_exact(header, limit)) return std::nullopt;
    ByteReader r(header);
    (void)r.get_u64_be();
    Bytes payload(static_cast<std::size_t>(*r.get_u64_be()));
    if (!read_exact(payload, limit)) return std::nullopt;
    return payload;
  }

  // True once the server has reset the connection, read or not: a peer that
  // reads would be served, so this waits without reading.
  bool reset_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, 0, 0};  // hang-ups and errors are always reported
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // True once the server has closed the connection (after any bytes it sent).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t sink[65536];
    for (;;) {
      if (!readable_before(deadline)) return false;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool readable_before(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  bool read_exact(Bytes& out, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t done = 0;
    while (done < out.size()) {
      if (!readable_before(deadline)) return false;
      const ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

using test::frame_header;

// `count` frames carrying an undecodable one-byte payload.
Bytes cheap_requests(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes h = frame_header(static_cast<std::uint64_t>(i), 1);
    out.insert(out.end(), h.begin(), h.end());
    out.push_back(7);
  }
  return out;
}

// `count` new_session requests.
Bytes requests(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(write_frame(out, static_cast<std::uint64_t>(i), Request{NewSession{}}));
  }
  return out;
}

// The start of the largest frame: its header and `n` payload bytes.
Bytes largest_frame_start(std::size_t n) {
  Bytes out = frame_header(1, MAX_PAYLOAD_SIZE);
  out.insert(out.end(), n, 0x5a);
  return out;
}

RpcServerOptions with_budget(std::size_t bytes) {
  RpcServerOptions o;
  o.memory_budget = bytes;
  return o;
}

RpcServerOptions with_idle_limit(std::chrono::milliseconds limit) {
  RpcServerOptions o;
  o.idle_limit = limit;
  o.sweep_period = 50ms;
  return o;
}

RpcServerOptions with_stall_limit(std::chrono::milliseconds limit) {
  RpcServerOptions o;
  o.stall_limit = limit;
  o.sweep_period = 50ms;
  return o;
}

TEST(RpcLimits, StalledFramesGiveWayToNewPeers) {
  Server server({}, with_budget(5 * kMiB));
  // Two frames that stop short, together taking most of the budget.
  Peer oldest(server.port());
  oldest.send(largest_frame_start(3 * kMiB / 2));
  ASSERT_TRUE(server.wait_held([](std::size_t h) { return h >= 3 * kMiB / 2; }));
  Peer older(server.port());
  older.send(largest_frame_start(3 * kMiB / 2));
  ASSERT_TRUE(server.wait_held([](std::size_t h) { return h >= 3 * kMiB; }));

  // A third makes room by closing the oldest, and only that one; a small
  // request is answered meanwhile. Nothing held ever exceeds the budget.
  Peer fresh(server.port());
  fresh.send(largest_frame_start(3 * kMiB / 2));
  EXPECT_TRUE(oldest.closed_within(5s));
  Peer honest(server.port());
  honest.send(cheap_requests(1));
  EXPECT_TRUE(honest.read_frame().has_value());
  EXPECT_LE(server.total(), 5 * kMiB);
  EXPECT_FALSE(older.closed_within(200ms));

  // The fresh frame can still be finished, and is answered.
  fresh.send(Bytes(MAX_PAYLOAD_SIZE - 3 * kMiB / 2, 0x5a));
  EXPECT_TRUE(fresh.read_frame().has_value());
}

TEST(RpcLimits, PeerThatDoesNotReadGivesWay) {
  HoldingService service;
  service.reply_bits = 256 * 1024;
  Server server(service, with_budget(3 * kMiB));
  Peer hog(server.port(), 4096);
  hog.send(requests(40));  // 10 MiB of replies
  Peer honest(server.port());
  honest.send(cheap_requests(1));
  EXPECT_TRUE(honest.read_frame().has_value());
  EXPECT_TRUE(hog.reset_within(5s));
  EXPECT_TRUE(server.wait_held([](std::size_t h) { return h == 0; }));
}

TEST(RpcLimits, WhatAServiceHoldsCountsAndGoesWithItsConnection) {
  HoldingService service;
  service.per_request = 100 * 1024;
  Server server(service, with_budget(kMiB));
  {
    Peer hoarder(server.port());
    hoarder.send(cheap_requests(6));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(hoarder.read_frame().has_value());
    EXPECT_TRUE(server.wait_held([](std::size_t h) { return h == 600u * 1024; }));

    // The hoarder holds the most and gives way to another peer's requests.
    Peer other(server.port());
    other.send(cheap_requests(5));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(other.read_frame().has_value());
    EXPECT_TRUE(hoarder.closed_within(5s));
    EXPECT_TRUE(server.wait_held([](std::size_t h) { return h == 500u * 1024; }));
  }
  // Closed connections hold nothing, and neither does an idle one that was
  // answered (its buffers are given back).
  EXPECT_TRUE(server.wait_held([](std::size_t h) { return h == 0; }));
  Server plain({}, {});
  Peer idle(plain.port());
  idle.send(cheap_requests(3));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(idle.read_frame().has_value());
  EXPECT_TRUE(plain.wait_held([](std::size_t h) { return h == 0; }));
  EXPECT_EQ(plain.connections(), 1u);
}

TEST(RpcLimits, FrameThatStopsArrivingIsClosedAfterTheLimit) {
  Server server({}, with_stall_limit(300ms));
  // Stopped inside the id, right after the header, inside the payload.
  std::vector<std::unique_ptr<Peer>> stalled;
  for (std::size_t sent : {std::size_t{5}, kFrameHeaderSize, kFrameHeaderSize + 10}) {
    stalled.push_back(std::make_unique<Peer>(server.port()));
    const Bytes start = largest_frame_start(10);
    stalled.back()->send(Bytes(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(sent)));
  }
  // A frame sent in two parts within the limit is served as usual.
  Peer split(server.port());
  const Bytes frame = cheap_requests(1);
  split.send(Bytes(frame.begin(), frame.begin() + 10));
  std::this_thread::sleep_for(100ms);
  split.send(Bytes(frame.begin() + 10, frame.end()));
  EXPECT_TRUE(split.read_frame().has_value());

  for (auto& peer : stalled) EXPECT_TRUE(peer->closed_within(5s));
  EXPECT_FALSE(split.closed_within(100ms));
}

// A connection with nothing in progress and no session goes once it has
// been quiet for the idle limit; one whose service holds a session stays.
TEST(RpcLimits, QuietConnectionsWithoutSessionsAreClosedAfterTheIdleLimit) {
  Server plain({}, with_idle_limit(300ms));
  Peer silent(plain.port());
  Peer answered(plain.port());
  answered.send(cheap_requests(2));
  ASSERT_TRUE(answered.read_frame().has_value());
  ASSERT_TRUE(answered.read_frame().has_value());
  EXPECT_FALSE(silent.closed_within(150ms));
  EXPECT_TRUE(silent.closed_within(2s));
  EXPECT_TRUE(answered.closed_within(2s));

  HoldingService service;
  service.per_request = 1000;
  Server holding(service, with_idle_limit(300ms));
  Peer with_session(holding.port());
  with_session.send(cheap_requests(1));
  ASSERT_TRUE(with_session.read_frame().has_value());
  EXPECT_FALSE(with_session.closed_within(1s));
}

// Holds a session from each request until half a second later, when the
// timer hook finds it expired.
struct ExpiringService : HoldingService {
  std::optional<ServerClock::time_point> expires;
  Reply handle_request(std::expected<Request, std::string> request) {
    expires = ServerClock::now() + 500ms;
    return HoldingService::handle_request(std::move(request));
  }
  void on_timer() {
    if (expires && ServerClock::now() >= *expires) expires.reset();
  }
  std::size_t held_bytes() const { return expires ? 1000 : 0; }
  std::size_t max_growth_per_request() const { return 1000; }
};

// A session's expiry counts as activity: a call soon after it still hears
// that its session is gone instead of finding the connection closed.
TEST(RpcLimits, TheIdleLimitRunsFromASessionsExpiry) {
  test::ServerThread<ExpiringService> server(ExpiringService{}, with_idle_limit(1s));
  Peer late(server.port());
  late.send(cheap_requests(1));
  ASSERT_TRUE(late.read_frame().has_value());
  // Quiet for more than the idle limit, but not for it since the expiry.
  std::this_thread::sleep_for(1200ms);
  late.send(cheap_requests(1));
  EXPECT_TRUE(late.read_frame().has_value());
}

TEST(RpcLimits, RepliesThatAreNotReadAreClosedAfterTheLimit) {
  HoldingService service;
  service.reply_bits = 256 * 1024;
  Server server(service, with_stall_limit(300ms));
  Peer hog(server.port(), 4096);
  hog.send(requests(400));  // 100 MiB of replies, more than the socket buffers take
  EXPECT_TRUE(hog.reset_within(10s));
}

}  // namespace
}  // namespace norvane
