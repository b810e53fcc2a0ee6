// The RPC server: accepts TCP connections on an already listening acceptor
// and serves each with its own copy of a service value, taken at accept time.
// Every frame's request (or the decoder's failure text) goes to that copy's
// `handle_request` on the event-loop thread, one at a time, and the reply is
// written as one frame with the request's id. Connections take turns: each
// gets one request answered per turn of the event loop. A connection whose unsent
// replies exceed `kMaxUnsentOutput` is not read until they drain. An
// over-size frame in either direction closes the connection without a reply.
// Accept failures that pass (descriptors exhausted, a connection aborted
// before it was accepted) do not end the server. Nothing is written to the
// standard streams.
#pragma once

#include "base/bytes.h"
#include "circuit/error.h"
#include "protocol/codec.h"
#include "protocol/framing.h"
#include "protocol/messages.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace norvane {

// A copyable value that answers each request, or the decoder's failure text
// for an undecodable payload, with exactly one `Reply`.
template <class S>
concept RpcService = std::copy_constructible<S> &&
                     requires(S& service, std::expected<Request, std::string> request) {
                       { service.handle_request(std::move(request)) } -> std::same_as<Reply>;
                     };

// A service with `on_timer()` gets it called on each connection's copy once a
// second while the connection lives.
template <class S>
concept TimedRpcService = RpcService<S> && requires(S& service) { service.on_timer(); };

inline constexpr std::size_t kMaxUnsentOutput = 4 * 1024 * 1024;
inline constexpr std::size_t kReadChunkSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr std::chrono::seconds kServiceTimerPeriod{1};

namespace rpc_detail {

enum class AcceptOutcome {
  Retry,  // the connection went away before it was accepted: accept again
  Pause,  // descriptors or buffers are exhausted: wait, then accept again
  Fail,   // the acceptor itself is broken: stop serving
};

AcceptOutcome classify_accept_error(const asio::error_code& ec);
IoError io_error_from(const asio::error_code& ec);

template <RpcService Service>
class Connection : public std::enable_shared_from_this<Connection<Service>> {
 public:
  Connection(asio::ip::tcp::socket socket, Service service)
      : socket_(std::move(socket)),
        service_(std::move(service)),
        timer_(socket_.get_executor()),
        read_buffer_(std::make_unique<std::array<std::uint8_t, kReadChunkSize>>()) {}

  void start() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    if constexpr (TimedRpcService<Service>) {
      arm_timer();
    }
    read();
  }

 private:
  std::size_t unsent() const { return sending_.size() + pending_.size(); }

  void read() {
    if (closed_ || reading_ || peer_done_ || unsent() > kMaxUnsentOutput) {
      return;
    }
    reading_ = true;
    socket_.async_read_some(asio::buffer(*read_buffer_),
                            [self = this->shared_from_this()](const asio::error_code& ec,
                                                              std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) {
      return;
    }
    if (n > 0) {
      reader_.feed(std::span<const std::uint8_t>(read_buffer_->data(), n));
    }
    if (ec == asio::error::eof) {
      peer_done_ = true;
    } else if (ec) {
      close();
      return;
    }
    process();
  }

  // Answers one complete frame per turn of the event loop, as long as the
  // unsent output stays within its bound, so that a peer with many requests
  // queued takes turns with every other connection instead of holding them
  // up. Reads on only once no complete frame is left, which keeps the
  // buffered input within one read chunk and one frame.
  void process() {
    if (closed_) {
      return;
    }
    if (!turn_pending_ && unsent() <= kMaxUnsentOutput) {
      auto frame = reader_.next();
      if (!frame) {
        close();  // over-size length
        return;
      }
      if (*frame) {
        answer(std::move(**frame));
        if (closed_) {
          return;
        }
        turn_pending_ = true;
        asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
          self->turn_pending_ = false;
          self->process();
        });
      }
    }
    write();
    if (turn_pending_) {
      return;
    }
    read();
    if (peer_done_ && !writing_ && pending_.empty()) {
      close();
    }
  }

  void answer(Frame<Request> frame) {
    std::expected<Request, std::string> request =
        frame.message ? std::expected<Request, std::string>(std::move(*frame.message))
                      : std::unexpected(std::move(frame.message.error().text));
    try {
      Reply reply = service_.handle_request(std::move(request));
      if (!write_frame(pending_, frame.request_id, reply)) {
        close();  // over-size reply: the connection ends without it
      }
    } catch (...) {
      close();
    }
  }

  void write() {
    if (closed_ || writing_ || pending_.empty()) {
      return;
    }
    std::swap(sending_, pending_);
    writing_ = true;
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = this->shared_from_this()](const asio::error_code& ec, std::size_t) {
                        self->on_write(ec);
                      });
  }

  void on_write(const asio::error_code& ec) {
    writing_ = false;
    if (closed_) {
      return;
    }
    if (ec) {
      close();
      return;
    }
    sending_.clear();
    if (sending_.capacity() > kMaxUnsentOutput) {
      Bytes().swap(sending_);  // give back the room of a burst
    }
    process();
  }

  void arm_timer() {
    timer_.expires_after(kServiceTimerPeriod);
    timer_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) {
        return;
      }
      if constexpr (TimedRpcService<Service>) {
        self->service_.on_timer();
      }
      self->arm_timer();
    });
  }

  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if constexpr (TimedRpcService<Service>) {
      timer_.cancel();
    }
  }

  asio::ip::tcp::socket socket_;
  Service service_;
  asio::steady_timer timer_;
  std::unique_ptr<std::array<std::uint8_t, kReadChunkSize>> read_buffer_;
  FrameReader<Request> reader_;
  Bytes sending_;  // the frames of the write in flight
  Bytes pending_;  // frames waiting for the next write
  bool reading_ = false;
  bool writing_ = false;
  bool peer_done_ = false;  // the peer has closed its sending side
  bool turn_pending_ = false;  // a posted turn will answer the next frame
  bool closed_ = false;
};

}  // namespace rpc_detail

// Accepts connections and gives each a copy of the prototype service.
template <RpcService Service>
class RpcServer : public std::enable_shared_from_this<RpcServer<Service>> {
 public:
  // Accepting runs on `acceptor`'s executor; `on_failure` is called once,
  // with the I/O error that ends accepting.
  static std::shared_ptr<RpcServer> start(asio::ip::tcp::acceptor acceptor, Service prototype,
                                          std::function<void(IoError)> on_failure) {
    auto server = std::shared_ptr<RpcServer>(
        new RpcServer(std::move(acceptor), std::move(prototype), std::move(on_failure)));
    server->accept();
    return server;
  }

  asio::ip::tcp::endpoint local_endpoint() const {
    asio::error_code ignored;
    return acceptor_.local_endpoint(ignored);
  }

 private:
  RpcServer(asio::ip::tcp::acceptor acceptor, Service prototype,
            std::function<void(IoError)> on_failure)
      : acceptor_(std::move(acceptor)),
        prototype_(std::move(prototype)),
        pause_(acceptor_.get_executor()),
        on_failure_(std::move(on_failure)) {}

  void accept() {
    acceptor_.async_accept([self = this->shared_from_this()](const asio::error_code& ec,
                                                             asio::ip::tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  void on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (!ec) {
      std::make_shared<rpc_detail::Connection<Service>>(std::move(socket), Service(prototype_))
          ->start();
      accept();
      return;
    }
    switch (rpc_detail::classify_accept_error(ec)) {
      case rpc_detail::AcceptOutcome::Retry:
        accept();
        return;
      case rpc_detail::AcceptOutcome::Pause:
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([self = this->shared_from_this()](const asio::error_code&) {
          self->accept();
        });
        return;
      case rpc_detail::AcceptOutcome::Fail:
        if (on_failure_) {
          auto notify = std::move(on_failure_);
          notify(rpc_detail::io_error_from(ec));
        }
        return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  Service prototype_;
  asio::steady_timer pause_;
  std::function<void(IoError)> on_failure_;
};

// Serves `prototype` on `acceptor` (bound and listening), running `io` on the
// calling thread. Returns the I/O error that ends accepting; returns success
// only when the event loop is stopped by its owner.
template <RpcService Service>
Result<void> serve(asio::io_context& io, asio::ip::tcp::acceptor&& acceptor, Service prototype) {
  auto failure = std::make_shared<std::optional<IoError>>();
  try {
    RpcServer<Service>::start(std::move(acceptor), std::move(prototype),
                              [&io, failure](IoError error) {
                                *failure = std::move(error);
                                io.stop();
                              });
    io.run();
  } catch (const std::exception& e) {
    return fail(IoError::custom(e.what()));
  }
  if (*failure) {
    return fail(std::move(**failure));
  }
  return {};
}

}  // namespace norvane
