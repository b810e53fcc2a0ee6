// The RPC server: accepts TCP connections on an already listening acceptor
// and serves each with its own copy of a service value, taken at accept
// time, as a `Connection` (connection.h). Accepting takes up to
// `kAcceptBatch` waiting connections per turn of the event loop. When it
// runs out of descriptors, a connection that does what an honest client
// never does is reset to make room (`ServerState::descriptor_victim`); only
// when none does is accepting paused. Other passing accept failures (a connection
// aborted before it was accepted, buffers exhausted) do not end the server.
// Nothing is written to the standard streams.
#pragma once

#include "base/fault.h"
#include "rpc/connection.h"
#include "rpc/socket_error.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace norvane {

inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Most connections taken from the listen queue per turn of the event loop:
// a flood of them is admitted at a bounded rate, so that those already
// connected keep being served meanwhile.
inline constexpr int kAcceptBatch = 64;

namespace rpc_detail {

enum class AcceptOutcome {
  Retry,   // the connection went away before it was accepted: accept again
  Evict,   // descriptors are exhausted: a quiet connection may give way
  Pause,   // buffers are exhausted: wait, then accept again
  Fail,    // the acceptor itself is broken: stop serving
};

// Classifies the errno value of a failed accept.
AcceptOutcome classify_accept_error(int error);

// How many descriptors the process has open.
std::size_t open_descriptors();

}  // namespace rpc_detail

// Accepts connections and gives each a copy of the prototype service.
template <RpcService Service>
class RpcServer : public std::enable_shared_from_this<RpcServer<Service>> {
 public:
  // A server on `executor` that accepts nothing until `serve_on`; everything
  // it needs of its own is made now. `on_failure` is called once, with the
  // I/O error that ends accepting. Throws std::system_error when the
  // server's readiness set cannot be made.
  static std::shared_ptr<RpcServer> create(const asio::any_io_executor& executor,
                                           Service prototype,
                                           std::function<void(IoError)> on_failure,
                                           RpcServerOptions options = {}) {
    return std::shared_ptr<RpcServer>(
        new RpcServer(executor, std::move(prototype), std::move(on_failure), options));
  }

  // Starts accepting on `acceptor`, bound and listening on the server's
  // executor. Throws std::system_error when it cannot be made non-blocking.
  void serve_on(asio::ip::tcp::acceptor acceptor) {
    acceptor_ = std::move(acceptor);
    acceptor_.non_blocking(true);
    base_descriptors_ = rpc_detail::open_descriptors();
    wait_acceptable();
    arm_sweep();
  }

  // `create` on `acceptor`'s executor, then `serve_on` it.
  static std::shared_ptr<RpcServer> start(asio::ip::tcp::acceptor acceptor, Service prototype,
                                          std::function<void(IoError)> on_failure,
                                          RpcServerOptions options = {}) {
    auto server = create(acceptor.get_executor(), std::move(prototype), std::move(on_failure),
                         options);
    server->serve_on(std::move(acceptor));
    return server;
  }

  // A server that goes away, as when its event loop is destroyed, closes
  // the connections it still has.
  ~RpcServer() { state_->shut_all(); }

  asio::ip::tcp::endpoint local_endpoint() const {
    asio::error_code ignored;
    return acceptor_.local_endpoint(ignored);
  }

  // What the connections hold together, for tests and diagnostics.
  const rpc_detail::MemoryBudget& budget() const { return state_->budget; }
  std::size_t connections() const { return state_->connections.size(); }
  // The most that a sweep has run behind its schedule.
  ServerClock::duration worst_sweep_delay() const { return state_->worst_sweep_delay; }

 private:
  RpcServer(const asio::any_io_executor& executor, Service prototype,
            std::function<void(IoError)> on_failure, const RpcServerOptions& options)
      : acceptor_(executor),
        prototype_(std::move(prototype)),
        state_(std::make_shared<rpc_detail::ServerState>(executor, options)),
        pause_(executor),
        sweep_(executor),
        on_failure_(std::move(on_failure)) {}

  void wait_acceptable() {
    acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                         [self = this->shared_from_this()](const asio::error_code& ec) {
                           if (self->failed_) return;
                           if (ec) {
                             self->fail(ec);
                             return;
                           }
                           self->accept_batch();
                         });
  }

  // Takes up to one batch of waiting connections, then waits for more.
  void accept_batch() {
    std::optional<rpc_detail::DescriptorVictims> victims;  // chosen once per batch
    // A connection given way for one that waits; false when none would.
    auto make_way = [&] {
      if (!victims) victims.emplace(*state_, state_->now());
      if (auto* victim = victims->next()) {
        victim->give_way_for_descriptor();
        return true;
      }
      return false;
    };
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      if (at_capacity()) {
        if (!connection_waiting()) {
          break;
        }
        if (!make_way()) {
          pause();
          return;
        }
      }
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        break;
      }
      switch (rpc_detail::classify_accept_error(error)) {
        case rpc_detail::AcceptOutcome::Retry:
          continue;
        case rpc_detail::AcceptOutcome::Evict:
          if (make_way()) {
            continue;
          }
          pause();
          return;
        case rpc_detail::AcceptOutcome::Pause:
          pause();
          return;
        case rpc_detail::AcceptOutcome::Fail:
          fail(asio::error_code(error, asio::system_category()));
          return;
      }
    }
    wait_acceptable();
  }

  // Whether one more connection would eat into the descriptor headroom.
  bool at_capacity() const {
    const std::size_t headroom = state_->options.descriptor_headroom;
    rlimit limit{};
    if (headroom == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
      return false;
    }
    return base_descriptors_ + state_->connections.size() + headroom >= limit.rlim_cur;
  }

  // Whether a connection waits in the listen queue.
  bool connection_waiting() {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  // Without memory for its state, a connection is refused: its socket is
  // closed, by the connection's destructor once it has been made.
  void admit(int fd) {
    std::shared_ptr<rpc_detail::Connection<Service>> connection;
    try {
      connection =
          std::make_shared<rpc_detail::Connection<Service>>(fd, Service(prototype_), state_);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return;
    }
    try {
      connection->start();
    } catch (const std::bad_alloc&) {
    }
  }

  void pause() {
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([self = this->shared_from_this()](const asio::error_code&) {
      if (!self->failed_) self->accept_batch();
    });
  }

  void fail(const asio::error_code& ec) {
    failed_ = true;
    sweep_.cancel();
    if (on_failure_) {
      auto notify = std::move(on_failure_);
      notify(io_error_from(ec));
    }
  }

  // Wakes up for the sweep when no connection's turn has run it already.
  void arm_sweep() {
    sweep_.expires_at(state_->sweep_due);
    sweep_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
      if (ec || self->failed_) {
        return;
      }
      self->state_->sweep_if_due(self->state_->now());
      self->arm_sweep();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  Service prototype_;
  std::shared_ptr<rpc_detail::ServerState> state_;
  asio::steady_timer pause_;
  asio::steady_timer sweep_;
  std::function<void(IoError)> on_failure_;
  bool failed_ = false;
  std::size_t base_descriptors_ = 0;  // open when serving began
};

}  // namespace norvane
