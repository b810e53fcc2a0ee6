#include "cli/verify.h"

#include "cli/socket_address.h"
#include "rpc/server.h"
#include "rpc/socket_error.h"
#include "service/auth_service.h"
#include "service/message_fit.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/detail/socket_option.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace norvane {

namespace {

using asio::ip::tcp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::string_view kEventLoopFailed = "unable to execute authentication server event loop";
constexpr const char* kServerFailed = "unable to create authentication server";
// How long the kernel keeps a connection that has sent nothing before it
// hands it to the server: a session's lifetime. An honest client sends its
// first request as soon as it has connected, and is accepted with it; a
// connection that says nothing costs no descriptor meanwhile.
constexpr int kDeferAcceptSeconds = 10;

// Frame and reply buffers of this size and more each get a mapping of their
// own (see run_verify).
constexpr int kBufferMappingThreshold = 128 * 1024;

// Descriptors that peers never get, for the process's own needs.
constexpr std::size_t kDescriptorHeadroom = 16;

// Every descriptor the system allows the process: one per connection.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What an Asio call threw, as an I/O error.
IoError io_error(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    return io_error_from(system->code());
  }
  return IoError::custom(e.what());
}

// The event loop with everything it needs to run. Asio makes the reactor
// (its epoll descriptor, interrupter and timer descriptor) only when the
// first socket or timer is made; making a timer and an acceptor here, and
// with them the services the server uses, brings all of it into being now,
// so that a shortage of descriptors fails this step and no later one.
Result<std::unique_ptr<asio::io_context>> create_event_loop() {
  try {
    // One thread runs the loop, so the loop needs no locking of its own.
    auto io = std::make_unique<asio::io_context>(1);
    asio::steady_timer timer(*io);
    tcp::acceptor acceptor(*io);
    return io;
  } catch (const std::exception& e) {
    return fail(Fault(io_error(e)).context("unable to create event loop"));
  }
}

}  // namespace

Result<tcp::acceptor> open_listener(asio::io_context& io, const tcp::endpoint& endpoint) try {
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return fail(io_error_from(ec));
  }
  // Several verifier processes may share one address; the kernel spreads
  // the connections among them.
  if (acceptor.set_option(ReusePort(true), ec); ec) {
    return fail(io_error_from(ec));
  }
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return fail(io_error_from(ec));
  }
  if (acceptor.bind(endpoint, ec); ec) {
    return fail(io_error_from(ec));
  }
  if (acceptor.listen(kListenBacklog, ec); ec) {
    return fail(io_error_from(ec));
  }
  // Without it the server only accepts connections earlier; it still works.
  (void)::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                     &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds);
  return acceptor;
} catch (const std::exception& e) {
  // Making the acceptor throws when the loop's reactor is not made yet and
  // cannot be made now.
  return fail(io_error(e));
}

Result<void> run_verify(const Command::Verify& command, Circuit circuit, SecretBits secret,
                        Logger&) {
  // Frame and reply buffers of peers come and go in sizes up to a few
  // megabytes; the server keeps some for reuse, counted in its budget. A
  // fixed threshold keeps every such buffer in its own mapping, returned to
  // the system when the server lets it go, so that the process's resident
  // memory follows what the budget counts instead of the allocator's heap
  // growing with churn.
  ::mallopt(M_MMAP_THRESHOLD, kBufferMappingThreshold);
  raise_descriptor_limit();
  NORVANE_TRY(const std::unique_ptr<asio::io_context> io, create_event_loop());
  // Tested here, reported once the steps before serving have passed, so
  // that their failures keep their order.
  Result<void> usable = check_can_authenticate(circuit);
  AuthService service = AuthService::create(std::move(circuit), std::move(secret));
  NORVANE_TRY(const tcp::endpoint endpoint, parse_socket_address(command.listen_addr));

  // Passing accept failures (descriptors exhausted, a connection reset before
  // it was accepted) keep the server running; any other ends it, and is
  // reported as the failure it is. The server is made before its socket, so
  // that once the socket listens, nothing is left that could fail for want
  // of a descriptor.
  std::optional<IoError> accept_failure;
  std::shared_ptr<RpcServer<AuthService>> server;
  RpcServerOptions options;
  options.descriptor_headroom = kDescriptorHeadroom;
  try {
    server = RpcServer<AuthService>::create(io->get_executor(), std::move(service),
                                            [&](IoError error) {
                                              accept_failure = std::move(error);
                                              io->stop();
                                            },
                                            options);
  } catch (const std::exception& e) {
    return fail(Fault(io_error(e)).context(kServerFailed));
  }
  auto acceptor = open_listener(*io, endpoint);
  if (!acceptor) {
    return fail(std::move(acceptor).error().context(kServerFailed));
  }
  // A circuit whose inputs do not match the secrets, or whose reply cannot
  // travel, would be served without a single authentication ever succeeding.
  NORVANE_CHECK(std::move(usable));
  try {
    server->serve_on(std::move(*acceptor));
  } catch (const std::exception& e) {
    return fail(Fault(io_error(e)).context(kServerFailed));
  }
  // Nothing in the program stops the server: the handle is dropped, and the
  // server keeps itself alive through its pending accept.
  server.reset();
  try {
    io->run();
  } catch (const std::exception&) {
    return fail(CircuitError::eval(std::string(kEventLoopFailed)));
  }
  if (accept_failure) {
    return fail(std::move(*accept_failure));
  }
  return {};
}

}  // namespace norvane
