/*
 * Tests the RPC server and client against each other and against hand-driven peers over loopback
 * TCP. Server tests run a ServerThread hosting TestService and talk to it through RpcClient or
 * RawPeer, which writes and reads frames by hand: an 8-byte big-endian id, an 8-byte big-endian
 * length, then the payload. Client tests point RpcClient at FakeServer, which accepts one
 * connection on its own thread, runs a script on the raw socket and then closes it. The service's
 * Tally sits behind a shared_ptr, so the test thread can watch counts that the server's copies of
 * the service update.
 */
#include "rpc/client.h"
#include "rpc/server.h"

#include "protocol/codec.h"
#include "rpc/framing.h"

#include "support/server_thread.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Port 0 lets the system choose a free port; the bound endpoint is then read back with
// local_endpoint.
const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Counts what every copy does, through one shared record.
struct Tally {
  // Atomic because the server thread increments these while the test thread polls them.
  std::atomic<int> handled{0};
  std::atomic<int> timer_ticks{0};
};

// Answers new_session with the number of requests this copy has seen as the
// first session byte, an undecodable payload with its text, verify_secret
// with as many `true` bits as it has labels and submit_blinded_nonces with
// an over-size reply when the first value is empty.
struct TestService {
  // Every copy of the service shares this one Tally, while `seen` below belongs to each copy.
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::size_t reply_bits = 0;  // extra bits added to every verify_secret reply
  // Incremented before anything else, so a connection's first request, even an undecodable one,
  // sees 1.
  int seen = 0;

  Reply handle_request(std::expected<Request, std::string> request) {
    ++seen;
    ++tally->handled;
    if (!request) {
      // A decode failure still gets a reply, and the connection keeps serving later frames.
      return ReplyError{UndecodableRequest{request.error()}};
    }
    if (std::holds_alternative<NewSession>(*request)) {
      SessionChallenge sc;
      // Truncated to one byte, so counts wrap every 256 requests.
      sc.session.bytes[0] = static_cast<std::uint8_t>(seen);
      return Response{sc};
    }
    if (auto* v = std::get_if<VerifySecret>(&*request)) {
      // With 3 labels and reply_bits 0 the reply holds 3 bits, which is how tests pair replies
      // with requests.
      return Response{OutputBits(v->output_labels.size() + reply_bits, true)};
    }
    if (std::holds_alternative<SubmitBlindedNonces>(*request)) {
      CandidateValues cv;
      // Any SubmitBlindedNonces gets this reply, whatever its values: a first value of
      // MAX_PAYLOAD_SIZE bytes makes the encoded reply larger than a frame may carry.
      cv.input_messages.push_back({Bytes(MAX_PAYLOAD_SIZE, 1), Bytes{}});
      return Response{cv};
    }
    // Every other request, SubmitProof included, gets this method error; the IPv6 test compares
    // against exactly this value.
    return ReplyError{MethodError{Method::SubmitProof, CircuitError::io("invalid session")}};
  }
};

struct TimedService : TestService {
  // The timer-hook test waits for this counter to move off zero.
  void on_timer() { ++tally->timer_ticks; }
};

using test::ServerThread;

// A blocking peer that speaks raw frames.
struct RawPeer {
  asio::io_context io;
  tcp::socket socket{io};

  void send(const Bytes& bytes) { asio::write(socket, asio::buffer(bytes)); }
  void send_frame(std::uint64_t id, const Bytes& payload) {
    Bytes out;
    ByteWriter w(out);
    w.put_u64_be(id);
    w.put_u64_be(payload.size());
    w.put_bytes(payload);
    send(out);
  }
  // The header is always 16 bytes, so both reads of it are dereferenced without a check; a short
  // read or a closed socket throws from asio::read instead.
  std::pair<std::uint64_t, Bytes> read_frame() {
    Bytes header(16);
    asio::read(socket, asio::buffer(header));
    ByteReader r(header);
    std::uint64_t id = *r.get_u64_be();
    std::uint64_t length = *r.get_u64_be();
    Bytes payload(static_cast<std::size_t>(length));
    asio::read(socket, asio::buffer(payload));
    return {id, payload};
  }
};

// A one-connection fake verifier that runs `script` on the accepted socket,
// then closes it.
class FakeServer {
 public:
  // The acceptor is bound and listening before the thread starts, so a client may connect as soon
  // as the constructor returns and will wait in the backlog.
  explicit FakeServer(std::function<void(RawPeer&)> script) : acceptor_(peer_.io, kLoopback) {
    endpoint_ = acceptor_.local_endpoint();
    // Errors thrown by the accept or the script become test failures instead of ending the
    // process.
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        acceptor_.accept(peer_.socket);
        script(peer_);
        peer_.socket.close();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "fake server: " << e.what();
      }
    });
  }
  // Blocks until the script returns, so a script that reads until the client closes needs the
  // client destroyed first; tests declare the client after the FakeServer so it is.
  ~FakeServer() { thread_.join(); }
  const tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  // Declared before acceptor_ because members are built in order and acceptor_ is built from
  // peer_.io.
  RawPeer peer_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::thread thread_;
};

Bytes payload_of(const Request& r) {
  Bytes out;
  encode(r, out);
  return out;
}

Bytes payload_of(const Reply& r) {
  Bytes out;
  encode(r, out);
  return out;
}

Request verify_with(std::size_t labels) { return VerifySecret{SessionId{}, std::vector<Label>(labels)}; }

// When the call failed, this records a failure and returns 0 so the test can carry on.
std::size_t bits_of(const CallResult& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return 0;
  return std::get<OutputBits>(std::get<Response>(*r)).size();
}

RpcClient connect_to(const tcp::endpoint& endpoint) {
  auto client = RpcClient::connect(endpoint);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

TEST(RpcServer, AnswersEachFrameUnderItsIdAndSurvivesDecodeFailures) {
  ServerThread<TestService> server{TestService{}};
  RawPeer peer;
  peer.socket.connect(server.endpoint());

  // An empty payload fails decoding with kShortRead; the reply carries the frame's id 41.
  peer.send_frame(41, {});
  auto [id, payload] = peer.read_frame();
  EXPECT_EQ(id, 41u);
  EXPECT_EQ(payload.size(), 53u);
  EXPECT_EQ(payload, payload_of(Reply{ReplyError{UndecodableRequest{std::string(kShortRead)}}}));

  // Two frames in one write, the second with trailing bytes in its payload.
  Bytes both;
  // Ids 7 then 3: replies must carry each frame's own id rather than a count.
  ASSERT_TRUE(write_frame(both, 7, Request{NewSession{}}));
  Bytes padded = payload_of(Request{NewSession{}});
  // A trailing byte after a complete NewSession; the expected session byte below shows the request
  // is still served as NewSession.
  padded.push_back(0xff);
  ByteWriter w(both);
  w.put_u64_be(3);
  w.put_u64_be(padded.size());
  w.put_bytes(padded);
  peer.send(both);
  auto first = peer.read_frame();
  auto second = peer.read_frame();
  EXPECT_EQ(first.first, 7u);
  EXPECT_EQ(second.first, 3u);
  // The connection's own copy counts its requests: 2 and 3.
  EXPECT_EQ(first.second[16], 2);
  EXPECT_EQ(second.second[16], 3);
}

TEST(RpcServer, EachConnectionServesItsOwnCopy) {
  ServerThread<TestService> server{TestService{}};
  RpcClient a = connect_to(server.endpoint());
  RpcClient b = connect_to(server.endpoint());
  auto session_byte = [](const CallResult& r) {
    return std::get<SessionChallenge>(std::get<Response>(*r)).session.bytes[0];
  };
  EXPECT_EQ(session_byte(a.call(NewSession{})), 1);
  EXPECT_EQ(session_byte(a.call(NewSession{})), 2);
  EXPECT_EQ(session_byte(b.call(NewSession{})), 1);
}

TEST(RpcServer, OversizeFramesEndTheConnectionWithoutAReply) {
  ServerThread<TestService> server{TestService{}};
  {
    SCOPED_TRACE("over-size reply");
    RpcClient client = connect_to(server.endpoint());
    // Because the reply would be over-size, the server ends the connection without writing it, and
    // the client reports a broken pipe.
    auto r = client.call(SubmitBlindedNonces{SessionId{}, BlindedNonces{{Bytes{}}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RpcCallError::broken_pipe());
  }
  // A header alone, announcing one byte more than the largest allowed payload.
  Bytes oversize_header;
  ByteWriter w(oversize_header);
  w.put_u64_be(9);
  w.put_u64_be(MAX_PAYLOAD_SIZE + 1);
  // A whole, valid request whose reply will be over-size.
  Bytes oversize_reply;
  ASSERT_TRUE(write_frame(oversize_reply, 9,
                          Request{SubmitBlindedNonces{SessionId{}, BlindedNonces{{Bytes{}}}}}));
  // Complete requests sent in the same write before the frame that ends the
  // connection are answered first, in order.
  for (int before : {0, 1, 3}) {
    for (const Bytes* ending : {&oversize_header, &oversize_reply}) {
      SCOPED_TRACE(std::to_string(before) + " requests, then an over-size " +
                   (ending == &oversize_header ? "length" : "reply"));
      RawPeer peer;
      peer.socket.connect(server.endpoint());
      Bytes bytes;
      for (int i = 0; i < before; ++i) {
        // Request i has i+1 labels, so reply i must have i+1 bits.
        ASSERT_TRUE(write_frame(bytes, static_cast<std::uint64_t>(i),
                                verify_with(static_cast<std::size_t>(i + 1))));
      }
      bytes.insert(bytes.end(), ending->begin(), ending->end());
      peer.send(bytes);
      for (int i = 0; i < before; ++i) {
        auto [id, payload] = peer.read_frame();
        EXPECT_EQ(id, static_cast<std::uint64_t>(i));
        auto reply = decode<Reply>(payload);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(std::get<OutputBits>(std::get<Response>(*reply)).size(),
                  static_cast<std::size_t>(i + 1));
      }
      std::uint8_t byte;
      asio::error_code ec;
      // Reading end-of-file right after the expected replies proves nothing else was sent before
      // the close.
      asio::read(peer.socket, asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

// A peer that sends requests but never reads cannot make the server queue
// their replies without bound; once it reads, every reply arrives.
TEST(RpcServer, StopsReadingWhileRepliesPileUp) {
  TestService service;
  // Each payload is then 16 + 262144 bytes, as the read loop below checks.
  service.reply_bits = 256 * 1024;  // 256 KiB replies
  auto tally = service.tally;
  ServerThread<TestService> server{service};
  RawPeer peer;
  peer.socket.connect(server.endpoint());

  // 400 replies of 256 KiB each.
  constexpr int kRequests = 400;  // 100 MiB of replies if nothing held back
  Bytes burst;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(write_frame(burst, static_cast<std::uint64_t>(i), verify_with(0)));
  }
  peer.send(burst);

  int last = -1;
  // Polls every 50 ms until the count stops changing, for at most about 2 s.
  for (int i = 0; i < 40 && tally->handled != last; ++i) {
    last = tally->handled;
    std::this_thread::sleep_for(50ms);
  }
  // The bound plus what the kernel's socket buffers hold.
  EXPECT_LT(tally->handled.load(), 150);

  // Once the peer reads, the server must resume and answer every request, in order.
  for (int i = 0; i < kRequests; ++i) {
    auto [id, payload] = peer.read_frame();
    ASSERT_EQ(id, static_cast<std::uint64_t>(i));
    ASSERT_EQ(payload.size(), 16u + service.reply_bits);
  }
  EXPECT_EQ(tally->handled.load(), kRequests);
}

TEST(RpcServer, CallsTheTimerHookOnLiveConnections) {
  TimedService service;
  auto tally = service.tally;
  ServerThread<TimedService> server{service};
  RpcClient client = connect_to(server.endpoint());
  EXPECT_EQ(bits_of(client.call(verify_with(1))), 1u);
  // Waits up to 2.5 s for at least one tick.
  for (int i = 0; i < 50 && tally->timer_ticks == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(tally->timer_ticks.load(), 1);
}

TEST(RpcServer, ReturnsTheErrorThatEndsAccepting) {
  ServerThread<TestService> server{TestService{}};
  // The future is taken before accepting is made to fail, so the result is not missed.
  auto result = server.result();
  RpcClient client = connect_to(server.endpoint());
  EXPECT_EQ(bits_of(client.call(verify_with(2))), 2u);
  ASSERT_EQ(::shutdown(server.listen_fd(), SHUT_RDWR), 0);  // accept now fails with EINVAL
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->os_error, EINVAL);
}

// Polls for input; a limit of 0 ms only checks, without waiting.
bool readable_within(RawPeer& peer, std::chrono::milliseconds limit) {
  pollfd p{peer.socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Running out of descriptors pauses accepting; it does not end the server.
TEST(RpcServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
  ServerThread<TestService> server{TestService{}};
  // One whole call first, then no connection left: while the table is
  // full, the server thread runs nothing it has not run before, which the
  // sanitizer runtime would need descriptors of its own to check.
  {
    RpcClient client = connect_to(server.endpoint());
    EXPECT_EQ(bits_of(client.call(verify_with(1))), 1u);
  }
  // Waits up to 5 s for the server to drop the finished connection.
  for (int i = 0; i < 500 && server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.connections(), 0u);
  RawPeer peer;
  peer.socket.open(tcp::v4());  // before the table fills: the connect needs no new descriptor

  // Fills the descriptor table under a lowered limit; gives both back on exit.
  struct Exhaustion {
    rlimit saved{};
    std::vector<int> filler;
    Exhaustion() {
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit lowered = saved;
      // Caps the limit at 512, so filling the table takes at most a few hundred opens.
      lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
      ::setrlimit(RLIMIT_NOFILE, &lowered);
      // Opens until open fails, leaving errno set by that failure.
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    }
    ~Exhaustion() { release(); }
    void release() {
      for (int fd : filler) ::close(fd);
      filler.clear();
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } exhaustion;
  // Confirms the loop stopped because the table is full, not for some other error.
  EXPECT_EQ(errno, EMFILE);

  // The connection waits in the backlog while every accept fails with EMFILE.
  // Plain system calls here, for the same reason.
  const auto address = server.endpoint().data();
  // The socket was opened earlier, so this connect allocates no descriptor in this process.
  ASSERT_EQ(::connect(peer.socket.native_handle(), address, server.endpoint().size()), 0);
  Bytes frame;
  ASSERT_TRUE(write_frame(frame, 5, Request{NewSession{}}));
  ASSERT_EQ(::send(peer.socket.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  // Gives the server time to try accepting; with no readable reply, nothing was accepted.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(readable_within(peer, 0ms));

  // The server is given no signal; it must retry accepting on its own once descriptors are free.
  exhaustion.release();
  ASSERT_TRUE(readable_within(peer, 5000ms));
  auto [id, payload] = peer.read_frame();
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(payload.size(), 72u);
}

// The client numbers its calls 0, 1, 2, 3, and the script checks each id and payload.
TEST(RpcClient, NumbersCallsFromZero) {
  FakeServer fake([](RawPeer& peer) {
    for (std::uint64_t expected = 0; expected < 4; ++expected) {
      auto [id, payload] = peer.read_frame();
      EXPECT_EQ(id, expected);
      EXPECT_EQ(payload, payload_of(verify_with(expected)));
      // Replies with `id` bits, so call i should report i bits.
      peer.send_frame(id, payload_of(Reply{Response{OutputBits(id, false)}}));
    }
  });
  RpcClient client = connect_to(fake.endpoint());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bits_of(client.call(verify_with(i))), i);
  }
}

// The script reads all four requests before answering any of them, so every call must be in flight
// at once.
TEST(RpcClient, OverlappingCallsCompleteInReplyOrder) {
  constexpr int kCalls = 4;
  FakeServer fake([](RawPeer& peer) {
    std::vector<std::pair<std::uint64_t, Bytes>> requests;
    for (int i = 0; i < kCalls; ++i) requests.push_back(peer.read_frame());
    // Answer in reverse order, each with as many bits as the request had labels.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      auto request = decode<Request>(it->second);
      ASSERT_TRUE(request.has_value());
      std::size_t labels = std::get<VerifySecret>(*request).output_labels.size();
      peer.send_frame(it->first, payload_of(Reply{Response{OutputBits(labels, true)}}));
    }
  });
  RpcClient client = connect_to(fake.endpoint());
  std::vector<std::future<std::size_t>> results;
  for (int i = 0; i < kCalls; ++i) {
    // Four threads share one client; each matches its reply by id, not by arrival order.
    results.push_back(std::async(std::launch::async, [&client, i] {
      return bits_of(client.call(verify_with(static_cast<std::size_t>(i + 1))));
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), static_cast<std::size_t>(i + 1));
  }
}

TEST(RpcClient, UndecodableReplyFailsOnlyItsCall) {
  FakeServer fake([](RawPeer& peer) {
    auto [id, payload] = peer.read_frame();
    // A payload that does not decode as a Reply, answered under the call's own id.
    peer.send_frame(id, Bytes{2, 0, 0, 0});
    auto second = peer.read_frame();
    peer.send_frame(second.first, payload_of(Reply{Response{OutputBits{true}}}));
  });
  RpcClient client = connect_to(fake.endpoint());
  auto r = client.call(NewSession{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RpcCallError::Kind::UndecodableReply);
  EXPECT_EQ(r.error().text, "invalid value: integer `2`, expected `Ok` or `Err`");
  // The connection survives that failure, and the next call gets its one-bit reply.
  EXPECT_EQ(bits_of(client.call(NewSession{})), 1u);
}

// Every way the connection ends fails the pending call, and every later
// one, with "broken pipe".
TEST(RpcClient, ConnectionEndFailsPendingCallsWithBrokenPipe) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> script;
  };
  const Case cases[] = {
      {"peer closes mid-call", [](RawPeer& peer) { peer.read_frame(); }},
      {"reply id matches no call",
       [](RawPeer& peer) {
         auto [id, payload] = peer.read_frame();
         // An id matching no pending call; the client treats it as the end of the connection.
         peer.send_frame(id + 99, payload_of(Reply{Response{OutputBits{}}}));
         std::uint8_t byte;
         asio::error_code ec;
         asio::read(peer.socket, asio::buffer(&byte, 1), ec);  // until the client closes
       }},
      {"over-size reply length",
       [](RawPeer& peer) {
         auto [id, payload] = peer.read_frame();
         Bytes header;
         ByteWriter w(header);
         w.put_u64_be(id);
         // A header announcing more than the largest allowed payload, with no payload after it.
         w.put_u64_be(MAX_PAYLOAD_SIZE + 1);
         peer.send(header);
         std::uint8_t byte;
         asio::error_code ec;
         asio::read(peer.socket, asio::buffer(&byte, 1), ec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client below is destroyed before the fake, so scripts waiting for the client to close
    // can return.
    FakeServer fake(c.script);
    RpcClient client = connect_to(fake.endpoint());
    auto r = client.call(NewSession{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RpcCallError::broken_pipe());
    EXPECT_EQ(r.error().io_error().display(), "broken pipe");
    // Once broken, the client fails every later call the same way without reconnecting.
    EXPECT_EQ(client.call(NewSession{}).error(), RpcCallError::broken_pipe());
  }
}

TEST(RpcClient, OversizeRequestEndsTheConnection) {
  FakeServer fake([](RawPeer& peer) {
    std::uint8_t byte;
    asio::error_code ec;
    asio::read(peer.socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // nothing of the frame was sent
  });
  RpcClient client = connect_to(fake.endpoint());
  // A value of MAX_PAYLOAD_SIZE bytes plus its encoding exceeds the limit, so the client ends the
  // connection without sending the frame.
  auto r = client.call(SubmitBlindedNonces{SessionId{}, BlindedNonces{{Bytes(MAX_PAYLOAD_SIZE, 0)}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RpcCallError::broken_pipe());
  EXPECT_EQ(client.call(NewSession{}).error(), RpcCallError::broken_pipe());
}

TEST(RpcClient, ConnectFailureIsTheSystemError) {
  // Binds to get a free port and then closes the acceptor, so nothing is listening there and the
  // connect is refused.
  tcp::endpoint closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, kLoopback);
    closed = a.local_endpoint();
  }
  auto client = RpcClient::connect(closed);
  ASSERT_FALSE(client.has_value());
  ASSERT_NE(client.error().io_error(), nullptr);
  EXPECT_EQ(client.error().io_error()->os_error, ECONNREFUSED);
  EXPECT_EQ(client.error().display(), "Connection refused (os error 111)");
}

TEST(RpcEndToEnd, ClientAndServerOverIpv6Loopback) {
  // Probes IPv6 loopback first and skips the test where it cannot be bound.
  const tcp::endpoint v6(asio::ip::make_address("::1"), 0);
  {
    asio::io_context io;
    asio::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(v6, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback";
  }
  ServerThread<TestService> server(TestService{}, {}, v6);
  RpcClient client = connect_to(server.endpoint());
  EXPECT_EQ(bits_of(client.call(verify_with(3))), 3u);
  auto err = client.call(SubmitProof{});
  // A method error is still a successful call: the transport worked and the reply holds a
  // ReplyError.
  ASSERT_TRUE(err.has_value());
  const ReplyError expected = MethodError{Method::SubmitProof, CircuitError::io("invalid session")};
  EXPECT_TRUE(std::get<ReplyError>(*err) == expected);
}

}  // namespace
}  // namespace norvane
