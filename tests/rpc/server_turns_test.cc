// Connections take turns on the server's one thread, round the peer
// addresses first: a peer with many requests queued, on one connection or
// on many, does not hold up a request that arrives from another meanwhile.
#include "rpc/server.h"

#include "protocol/codec.h"
#include "rpc/framing.h"

#include "support/server_thread.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Every copy logs the method index of each request it handles, in order,
// and spends a little time on each, as key generation would.
struct SlowService {
  struct Log {
    std::mutex mutex;
    std::vector<std::size_t> methods;
    std::atomic<int> handled{0};
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::chrono::microseconds cost{2000};

  Reply handle_request(std::expected<Request, std::string> request) {
    const auto until = std::chrono::steady_clock::now() + cost;
    while (std::chrono::steady_clock::now() < until) {
    }
    {
      std::lock_guard lock(log->mutex);
      log->methods.push_back(request ? request->index() : 99);
    }
    ++log->handled;
    return ReplyError{MethodError{Method::NewSession, CircuitError::io("busy")}};
  }
};

Bytes frames_of(const Request& request, std::uint64_t first_id, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes payload;
    encode(request, payload);
    ByteWriter w(out);
    w.put_u64_be(first_id + static_cast<std::uint64_t>(i));
    w.put_u64_be(payload.size());
    w.put_bytes(payload);
  }
  return out;
}

void read_frame(tcp::socket& socket) {
  Bytes header(16);
  asio::read(socket, asio::buffer(header));
  ByteReader r(header);
  (void)*r.get_u64_be();
  Bytes payload(static_cast<std::size_t>(*r.get_u64_be()));
  asio::read(socket, asio::buffer(payload));
}

TEST(RpcTurns, QueuedRequestsOfOnePeerDoNotHoldUpAnother) {
  constexpr int kQueued = 60;
  SlowService prototype;
  auto log = prototype.log;
  std::optional<test::ServerThread<SlowService>> server;
  server.emplace(prototype);
  const tcp::endpoint endpoint = server->endpoint();

  asio::io_context io;
  tcp::socket busy(io);
  tcp::socket other(io);
  busy.connect(endpoint);
  other.connect(endpoint);
  // Both connections are accepted and served before the queue is sent.
  asio::write(other, asio::buffer(frames_of(VerifySecret{}, 0, 1)));
  read_frame(other);
  asio::write(busy, asio::buffer(frames_of(VerifySecret{}, 0, 1)));
  read_frame(busy);
  {
    std::lock_guard lock(log->mutex);
    log->methods.clear();
  }
  const int before = log->handled.load();

  // One write of many requests, then one request on the other connection
  // once the server has started on the queue.
  asio::write(busy, asio::buffer(frames_of(NewSession{}, 1, kQueued)));
  while (log->handled.load() < before + 3) std::this_thread::sleep_for(100us);
  asio::write(other, asio::buffer(frames_of(SubmitProof{}, 1, 1)));
  read_frame(other);
  for (int i = 0; i < kQueued; ++i) read_frame(busy);

  server.reset();
  std::lock_guard lock(log->mutex);
  const auto at = std::find(log->methods.begin(), log->methods.end(), std::size_t{1});
  ASSERT_NE(at, log->methods.end());
  // Served within a few turns, not behind the whole queue.
  EXPECT_LT(at - log->methods.begin(), kQueued / 2);
}

TEST(RpcTurns, ManyConnectionsOfOneAddressDoNotHoldUpAnotherAddress) {
  constexpr int kBusy = 16;
  constexpr int kQueued = 8;
  SlowService prototype;
  prototype.cost = 5ms;
  auto log = prototype.log;
  std::optional<test::ServerThread<SlowService>> server;
  server.emplace(prototype);
  const tcp::endpoint endpoint = server->endpoint();

  asio::io_context io;
  std::vector<tcp::socket> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.emplace_back(io);
    busy.back().open(tcp::v4());
    busy.back().bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    busy.back().connect(endpoint);
  }
  tcp::socket other(io);
  other.connect(endpoint);
  for (auto& s : busy) {
    asio::write(s, asio::buffer(frames_of(VerifySecret{}, 0, 1)));
    read_frame(s);
  }
  asio::write(other, asio::buffer(frames_of(VerifySecret{}, 0, 1)));
  read_frame(other);

  // Every busy connection queues its requests; once the server is well
  // into them, one request comes from the other address.
  {
    std::lock_guard lock(log->mutex);
    log->methods.clear();
  }
  const int before = log->handled.load();
  for (auto& s : busy) asio::write(s, asio::buffer(frames_of(NewSession{}, 1, kQueued)));
  while (log->handled.load() < before + kBusy) std::this_thread::sleep_for(100us);
  const int sent_at = log->handled.load() - before;
  asio::write(other, asio::buffer(frames_of(SubmitProof{}, 1, 1)));
  read_frame(other);
  for (auto& s : busy) {
    for (int i = 0; i < kQueued; ++i) read_frame(s);
  }

  server.reset();
  std::lock_guard lock(log->mutex);
  const auto at = std::find(log->methods.begin(), log->methods.end(), std::size_t{1});
  ASSERT_NE(at, log->methods.end());
  // Within a turn or two of the busy address, not behind a turn of each of
  // its 16 connections.
  EXPECT_LE(at - log->methods.begin() - sent_at, 4);
}

}  // namespace
}  // namespace norvane
