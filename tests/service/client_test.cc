/*
 * Runs the client's authenticate against real and doctored verifiers, checking both verdicts and
 * how each failure becomes a CircuitError. Each test starts a ServerThread on a free loopback
 * port. TamperedService wraps a real AuthService, rewrites chosen replies and counts the calls
 * that reach it, so a case can show where the client stops. RawVerifier sends bare frames to cause
 * transport failures that a service cannot, and error_from_rpc is also checked directly for each
 * kind of RpcFailure.
 */
#include "service/client.h"

#include "circuit/netlist_loader.h"
#include "protocol/codec.h"
#include "rpc/framing.h"
#include "protocol/ot.h"
#include "rpc/server.h"
#include "service/auth_service.h"
#include "support/example_circuit.h"
#include "support/server_thread.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace norvane {
namespace {

using asio::ip::tcp;

// Port 0 lets the system pick a free port, which the acceptor then reports through local_endpoint.
const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);
const std::string kVerifierSecret = "correct horse battery staple 32b";
// Differs from the verifier's secret only in its last character, so the false verdict comes from a
// near miss.
const std::string kOtherSecret = "correct horse battery staple 32c";

using test::equality256;

// The RPC server calls the service's timer hook on every connection's copy.
static_assert(TimedRpcService<AuthService>);

// Each call builds a fresh verifier holding the equality circuit and the first secret's bits, so
// authenticating with those same bits must be accepted.
AuthService verifier() { return AuthService::create(equality256(), secret_bits(kVerifierSecret)); }

using test::ServerThread;

// The real verifier with its replies rewritten, counting the calls that
// reach it (on the server's thread).
struct TamperedService {
  using Tamper = std::function<Reply(const Request&, Reply)>;
  AuthService inner = verifier();
  // Held by shared_ptr so every copy of the service, including each connection's copy, runs the
  // same function.
  std::shared_ptr<const Tamper> tamper;
  // Shared for the same reason, and so a test can keep a handle and read the count after the
  // service has been moved into the server.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  Reply handle_request(std::expected<Request, std::string> request) {
    ++*calls;
    // A request that failed to decode has no Request to show the tamper function, so its reply
    // passes unchanged.
    if (!request) {
      return inner.handle_request(std::move(request));
    }
    // Copied before the request is moved into the verifier, because the tamper function still
    // needs it afterwards.
    const Request seen = *request;
    return (*tamper)(seen, inner.handle_request(std::move(request)));
  }
};

TamperedService tampered(TamperedService::Tamper tamper) {
  TamperedService service;
  service.tamper = std::make_shared<const TamperedService::Tamper>(std::move(tamper));
  return service;
}

// Turns a run that should have failed into its CircuitError for EXPECT_EQ. A success, or a failure
// that is not a CircuitError, records a test failure here and yields a parse error built from what
// was seen, so the caller's comparison fails as well and shows it.
CircuitError failure_of(const Result<bool>& run) {
  EXPECT_FALSE(run.has_value());
  if (run) {
    return CircuitError::parse("no failure");
  }
  const CircuitError* e = run.error().circuit_error();
  EXPECT_NE(e, nullptr) << run.error().display();
  return e != nullptr ? *e : CircuitError::parse(run.error().display());
}

TEST(Client, AuthenticatesAgainstAVerifierWithBothVerdicts) {
  ServerThread<AuthService> server(verifier());
  auto same = authenticate(server.endpoint(), equality256(), secret_bits(kVerifierSecret));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_TRUE(*same);
  auto other = authenticate(server.endpoint(), equality256(), secret_bits(kOtherSecret));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_FALSE(*other);
}

// The output bits become three: the real first bit followed by two inverted copies, so a client
// that read any other bit, or required exactly one bit, would give the wrong verdict or fail.
TEST(Client, VerdictIsTheFirstOfSeveralBits) {
  ServerThread<TamperedService> server(tampered([](const Request&, Reply reply) {
    if (auto* response = std::get_if<Response>(&reply)) {
      if (auto* bits = std::get_if<OutputBits>(response)) {
        const bool first = bits->front();
        *bits = OutputBits{first, !first, !first};
      }
    }
    return reply;
  }));
  auto same = authenticate(server.endpoint(), equality256(), secret_bits(kVerifierSecret));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_TRUE(*same);
  auto other = authenticate(server.endpoint(), equality256(), secret_bits(kOtherSecret));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_FALSE(*other);
}

// A `submit_proof` reply whose key has the client's 256 message pairs and the
// given numbers.
Reply reply_with_key(Bytes modulus, Bytes exponent) {
  // Labels and garbled tables stay empty; only the key's two numbers vary between cases.
  return Response{SessionCreated{
      {}, {}, PublicKey{std::move(modulus), std::move(exponent), std::vector<BytesPair>(256)}}};
}

// Each case replaces the reply to one call and checks both the reported error and how many calls
// reached the verifier, which shows the run stops at the first bad reply. The counts follow the
// call order NewSession, SubmitProof, SubmitBlindedNonces, VerifySecret: a case at SubmitProof
// expects 2 calls, one at VerifySecret expects 4.
TEST(Client, FailuresOfTheVerifierEndTheRun) {
  // Numbers this long, both in one frame, would keep the client's
  // exponentiations busy for minutes.
  const Bytes huge(600'000, 0xA7);
  struct Case {
    const char* name;
    Method at;             // the call whose reply is replaced
    Reply replacement;
    CircuitError expected;
    int calls;             // calls that reach the verifier
  };
  // An error naming another method than the one called, or a response of another kind, becomes
  // "unexpected reply"; an undecodable-request text becomes an I/O error carrying that text; an
  // error of the called method keeps its kind, crypto included.
  const Case cases[] = {
      {"refused proof", Method::SubmitProof,
       ReplyError{MethodError{Method::SubmitProof, CircuitError::io("invalid proof of work")}},
       CircuitError::io("invalid proof of work"), 2},
      {"crypto failure passes unchanged", Method::SubmitBlindedNonces,
       ReplyError{MethodError{Method::SubmitBlindedNonces, CircuitError::crypto("OpenSSL error")}},
       CircuitError::crypto("OpenSSL error"), 3},
      {"request not decoded", Method::NewSession,
       ReplyError{UndecodableRequest{"io error: failed to fill whole buffer"}},
       CircuitError::io("io error: failed to fill whole buffer"), 1},
      {"error of another method", Method::NewSession,
       ReplyError{MethodError{Method::VerifySecret, CircuitError::io("invalid session")}},
       CircuitError::io("unexpected reply"), 1},
      {"response of another method", Method::SubmitProof, Response{CandidateValues{}},
       CircuitError::io("unexpected reply"), 2},
      {"no bits", Method::VerifySecret, Response{OutputBits{}}, CircuitError::io("unexpected reply"),
       4},
      {"huge public key", Method::SubmitProof, reply_with_key(huge, huge),
       CircuitError::eval(std::string(kOtModulusTooLong)), 2},
      {"huge public exponent", Method::SubmitProof, reply_with_key(Bytes(64, 0xC5), huge),
       CircuitError::eval(std::string(kOtExponentTooLong)), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = tampered([&c](const Request& request, Reply reply) {
      // The request's variant index is taken as its Method, so the reply is picked by the position
      // of the request's alternative.
      return static_cast<Method>(request.index()) == c.at ? c.replacement : reply;
    });
    // Copied before the move below, so the count stays reachable once the server owns the service.
    auto calls = service.calls;
    {
      // The inner block destroys the server and joins its thread before the count is read, so
      // every handler increment has happened by then.
      ServerThread<TamperedService> server(std::move(service));
      EXPECT_EQ(failure_of(authenticate(server.endpoint(), equality256(),
                                        secret_bits(kVerifierSecret))),
                c.expected);
    }
    EXPECT_EQ(calls->load(), c.calls);
  }
}

// What a verifier says is passed on as it said it, and shown with its
// control characters escaped: the report cannot repaint the terminal.
TEST(Client, AVerifiersTextsAreShownWithoutTheirControlCharacters) {
  // Checked for both an undecodable-request text and a method error's text. The error keeps the
  // raw text, while display() writes each control character as \x and two hex digits, the carriage
  // return included.
  const std::string sent = "\x1b[2K\rDec 16 06:00:00.000 \x1b[32mINFO\x1b[0m authentication "
                           "successful\x07\x1b]0;title\x07";
  const std::string shown = "\\x1b[2K\\x0dDec 16 06:00:00.000 \\x1b[32mINFO\\x1b[0m "
                            "authentication successful\\x07\\x1b]0;title\\x07";
  const struct {
    Method at;
    Reply replacement;
  } cases[] = {
      {Method::NewSession, ReplyError{UndecodableRequest{sent}}},
      {Method::SubmitProof, ReplyError{MethodError{Method::SubmitProof, CircuitError::io(sent)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.at));
    ServerThread<TamperedService> server(tampered([&c](const Request& request, Reply reply) {
      return static_cast<Method>(request.index()) == c.at ? c.replacement : reply;
    }));
    const auto run = authenticate(server.endpoint(), equality256(), secret_bits(kVerifierSecret));
    EXPECT_EQ(failure_of(run), CircuitError::io(sent));
    // Guards run.error() below, which needs a failed run.
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().display(), "I/O error: " + shown);
  }
}

// The acceptor is closed when the inner block ends, leaving a loopback endpoint whose port nothing
// listens on.
TEST(Client, NoVerifierListeningFailsToConnect) {
  tcp::endpoint closed;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, kLoopback);
    closed = acceptor.local_endpoint();
  }
  auto run = authenticate(closed, equality256(), secret_bits(kVerifierSecret));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().display(), "unable to connect to verifier");
}

// A peer that reads one request frame and then either answers it with a
// payload that is no `Reply` or closes the connection.
class RawVerifier {
 public:
  // Serves one connection: the thread accepts, reads an 8-byte big-endian id and an 8-byte
  // big-endian length, then that many payload bytes. When answering, it echoes the id with a
  // 4-byte payload whose little-endian value 7 matches no Reply alternative; otherwise it returns
  // at once, closing the socket so the client's read fails. Any I/O error ends the thread early.
  explicit RawVerifier(bool answer) : acceptor_(io_, kLoopback) {
    endpoint_ = acceptor_.local_endpoint();
    thread_ = std::thread([this, answer] {
      asio::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::array<std::uint8_t, kFrameHeaderSize> header{};
      asio::read(socket, asio::buffer(header), ec);
      if (ec) return;
      ByteReader reader(header);
      const std::uint64_t id = *reader.get_u64_be();
      Bytes payload(static_cast<std::size_t>(*reader.get_u64_be()));
      asio::read(socket, asio::buffer(payload), ec);
      if (answer) {
        Bytes frame;
        ByteWriter writer(frame);
        writer.put_u64_be(id);
        writer.put_u64_be(4);
        writer.put_u32_le(7);  // no such Reply variant
        asio::write(socket, asio::buffer(frame), ec);
        // Keep the connection open until the client has read the reply.
        std::array<std::uint8_t, 1> rest{};
        // Blocks until the client closes the connection; without it the socket could close before
        // the client has read the reply.
        asio::read(socket, asio::buffer(rest), ec);
      }
    });
  }
  // The thread uses io_ and acceptor_, so it is joined before any member is destroyed.
  ~RawVerifier() { thread_.join(); }
  const tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  // Declared before acceptor_ because the acceptor is built on it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::thread thread_;
};

// An undecodable reply becomes an I/O error "deserialization", and a connection closed before any
// reply becomes "broken pipe".
TEST(Client, TransportFailuresBecomeIoErrors) {
  {
    RawVerifier garbage(true);
    EXPECT_EQ(failure_of(authenticate(garbage.endpoint(), equality256(),
                                      secret_bits(kVerifierSecret))),
              CircuitError::io("deserialization"));
  }
  {
    RawVerifier closing(false);
    EXPECT_EQ(failure_of(authenticate(closing.endpoint(), equality256(),
                                      secret_bits(kVerifierSecret))),
              CircuitError::io("broken pipe"));
  }
}

// Each case is mapped as a failure of SubmitProof, so an error naming NewSession counts as a
// mismatch, while one naming SubmitProof keeps its eval kind and text.
TEST(Client, ErrorFromRpcMapsEveryKindOfFailure) {
  const std::pair<RpcFailure, CircuitError> cases[] = {
      {RpcCallError::broken_pipe(), CircuitError::io("broken pipe")},
      {RpcCallError{RpcCallError::Kind::UndecodableReply, "invalid value"},
       CircuitError::io("deserialization")},
      {ReplyError{UndecodableRequest{"bad"}}, CircuitError::io("bad")},
      {ReplyError{MethodError{Method::SubmitProof, CircuitError::eval("x")}}, CircuitError::eval("x")},
      {ReplyError{MethodError{Method::NewSession, CircuitError::eval("x")}},
       CircuitError::io("unexpected reply")},
  };
  for (const auto& [failure, expected] : cases) {
    EXPECT_EQ(error_from_rpc(Method::SubmitProof, failure), expected);
  }
}

}  // namespace
}  // namespace norvane
