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

using FrameProgress = rpc_detail::SweptConnection::FrameProgress;

// A connection as the descriptor rule sees it.
struct FakeConnection : rpc_detail::SweptConnection {
  bool idle_ = true;
  std::optional<FrameProgress> frame;
  bool unread = false;
  bool reset = false;

  FakeConnection(ServerClock::time_point accepted, ServerClock::time_point last, bool heard) {
    accepted_ = accepted;
    last_activity_ = last;
    heard_ = heard;
  }
  void sweep(ServerClock::time_point) override {}
  void give_way_for_descriptor() override { reset = true; }
  void shut() override {}
  bool idle() const override { return idle_; }
  std::optional<FrameProgress> frame_in_progress() const override { return frame; }
  bool heard_unread(ServerClock::time_point now) override {
    if (unread) last_activity_ = now;
    return unread;
  }
};

TEST(DescriptorRule, ChoosesByWhatHonestClientsNeverDo) {
  asio::io_context io;
  rpc_detail::ServerState state(io.get_executor(), RpcServerOptions{});
  const auto now = ServerClock::now();
  std::vector<std::unique_ptr<FakeConnection>> all;
  auto add = [&](std::chrono::milliseconds age, std::chrono::milliseconds quiet, bool heard) {
    all.push_back(std::make_unique<FakeConnection>(now - age, now - quiet, heard));
    state.enroll(*all.back());
    return all.back().get();
  };

  // Silent since its connect 0.9 s ago; a session holder quiet for 2.9 s;
  // one whose frame began 0.9 s ago, one whose frame header began 0.2 s
  // ago; one connected for 19 s: all honest.
  add(900ms, 900ms, false);
  FakeConnection* heading = add(1s, 0ms, true);
  heading->idle_ = false;
  heading->frame = FrameProgress{now - 200ms, false};
  FakeConnection* thinking = add(5s, 2900ms, true);
  thinking->idle_ = false;
  FakeConnection* sending = add(2s, 0ms, true);
  sending->idle_ = false;
  sending->frame = FrameProgress{now - 900ms, true};
  FakeConnection* long_lived = add(19s, 0ms, true);
  long_lived->idle_ = false;
  EXPECT_EQ(state.descriptor_victim(now), nullptr);

  // Each rule in turn, the last first: connected for 20 s; quiet for 3 s
  // with a session; a frame header still arriving after 0.25 s, or a frame
  // after 1 s (the oldest frame first); silent since its connect 1 s ago,
  // or answered and quiet for 0.1 s.
  FakeConnection* ancient = add(25s, 0ms, true);
  ancient->idle_ = false;
  EXPECT_EQ(state.descriptor_victim(now), ancient);
  FakeConnection* stuck = add(5s, 3s, true);
  stuck->idle_ = false;
  EXPECT_EQ(state.descriptor_victim(now), stuck);
  FakeConnection* header_trickler = add(1s, 0ms, true);
  header_trickler->idle_ = false;
  header_trickler->frame = FrameProgress{now - 300ms, false};
  EXPECT_EQ(state.descriptor_victim(now), header_trickler);
  FakeConnection* trickler = add(9s, 0ms, true);
  trickler->idle_ = false;
  trickler->frame = FrameProgress{now - 1500ms, true};
  FakeConnection* slower = add(9s, 0ms, true);
  slower->idle_ = false;
  slower->frame = FrameProgress{now - 2s, true};
  EXPECT_EQ(state.descriptor_victim(now), slower);
  FakeConnection* silent = add(1s, 1s, false);
  EXPECT_EQ(state.descriptor_victim(now), silent);
  FakeConnection* done = add(2s, 2s, true);
  EXPECT_EQ(state.descriptor_victim(now), done);

  // Bytes waiting unread excuse a quiet one or a frame, but not age.
  done->unread = true;
  silent->unread = true;
  slower->unread = true;
  trickler->unread = true;
  header_trickler->unread = true;
  stuck->unread = true;
  EXPECT_EQ(state.descriptor_victim(now), ancient);
  for (auto& c : all) state.withdraw(*c);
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
