// The RPC server: accepts TCP connections on an already listening acceptor
// and serves each with its own copy of a service value, taken at accept time.
// Every frame's request (or the decoder's failure text) goes to that copy's
// `handle_request` on the event-loop thread, one at a time, and the reply is
// written as one frame with the request's id. Connections take turns: each
// gets one request answered, or one chunk read, per turn of the event loop.
// A connection whose unsent replies exceed `kMaxUnsentOutput` is not read
// until they drain. An over-size frame in either direction closes the
// connection without a reply.
//
// What peers make the server hold is bounded across all connections: the
// buffers of frames being received, the unsent replies and what each
// service copy reports holding (its sessions) are charged to one
// server-wide `MemoryBudget` before they are taken. When a charge would
// exceed it, connections give way and are reset: those holding beyond one
// authentication's allowance first, then those receiving frames, then the
// longest held. A frame must arrive whole, and a reply must leave whole,
// within the stall limit of being started or queued; a connection that
// keeps one waiting longer is closed. Closing a connection drops its service
// copy with everything it holds.
//
// Accept failures that pass (descriptors exhausted, a connection aborted
// before it was accepted) do not end the server. Nothing is written to the
// standard streams.
#pragma once

#include "base/bytes.h"
#include "circuit/error.h"
#include "protocol/codec.h"
#include "protocol/framing.h"
#include "protocol/messages.h"
#include "protocol/socket_error.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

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
#include <vector>

namespace norvane {

// A copyable value that answers each request, or the decoder's failure text
// for an undecodable payload, with exactly one `Reply`.
template <class S>
concept RpcService = std::copy_constructible<S> &&
                     requires(S& service, std::expected<Request, std::string> request) {
                       { service.handle_request(std::move(request)) } -> std::same_as<Reply>;
                     };

// A service with `on_timer()` gets it called on each connection's copy once a
// sweep period while the connection lives.
template <class S>
concept TimedRpcService = RpcService<S> && requires(S& service) { service.on_timer(); };

// A service that holds memory on behalf of its peer tells how much
// (`held_bytes`) and the most that answering one request can add to it
// (`max_growth_per_request`); both count toward the server's budget.
template <class S>
concept MeasuredRpcService = RpcService<S> && requires(const S& service) {
  { service.held_bytes() } -> std::convertible_to<std::size_t>;
  { service.max_growth_per_request() } -> std::convertible_to<std::size_t>;
};

inline constexpr std::size_t kMaxUnsentOutput = 4 * 1024 * 1024;
inline constexpr std::size_t kReadChunkSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// What a connection may hold besides one request's growth of its service
// before it counts as hoarding: a request frame and a reply of a usual size
// on their way.
inline constexpr std::size_t kAllowance = 256 * 1024;

using ServerClock = std::chrono::steady_clock;

struct RpcServerOptions {
  // Most bytes that all connections together may hold. 256 MiB is room for
  // a thousand authentications in flight, each with its session and reply
  // (about 0.25 MB with the shipped netlist), or a hundred peers with a
  // largest frame in each direction, while the whole process stays well
  // under half a gigabyte even with one connection per descriptor.
  std::size_t memory_budget = 256 * 1024 * 1024;
  // How long a frame may take to arrive and a reply to leave. Ten seconds is
  // a session's whole lifetime: a client slower than that cannot finish an
  // authentication anyway.
  std::chrono::milliseconds stall_limit{10'000};
  // How often the time limits are checked and `on_timer` is called.
  std::chrono::milliseconds sweep_period{1'000};
};

namespace rpc_detail {

enum class AcceptOutcome {
  Retry,  // the connection went away before it was accepted: accept again
  Pause,  // descriptors or buffers are exhausted: wait, then accept again
  Fail,   // the acceptor itself is broken: stop serving
};

AcceptOutcome classify_accept_error(const asio::error_code& ec);

// The slot of something not in a list.
inline constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

// Something that holds memory charged to a `MemoryBudget` and can be made
// to give all of it up.
class Holder {
 public:
  // Releases everything held; the holder's charge must drop to zero.
  virtual void give_way() = 0;

 protected:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  virtual ~Holder() = default;

  // What this holder may hold and still count as one peer doing one thing
  // at a time: only bytes beyond it weigh as hoarding.
  void set_allowance(std::size_t bytes) { allowance_ = bytes; }

 private:
  friend class MemoryBudget;
  std::size_t held_ = 0;
  std::size_t input_ = 0;  // of `held_`, the bytes of frames being received
  std::size_t allowance_ = 0;
  ServerClock::time_point since_{};  // when the charge last rose from zero
  std::size_t slot_ = kNoSlot;       // index among the budget's holders
};

// The bytes held for all connections of one server, against a fixed limit.
// Single-threaded: it lives on the event loop's thread.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Records that `holder` now holds `bytes`, `input` of them for frames
  // being received.
  void set(Holder& holder, std::size_t bytes, ServerClock::time_point now,
           std::size_t input = 0);
  // Makes room for `asking` to hold `extra` bytes more. Over the limit,
  // holders give way until the charge fits with some slack: first those
  // holding beyond their allowance, the most bytes beyond it for the longest
  // first (excess times age plus one second); then those receiving frames,
  // the largest first, which is what a flood of unfinished frames holds;
  // then the others (a session or a reply each), the longest held first.
  // False when `asking` itself had to give way.
  bool make_room(Holder& asking, std::size_t extra, ServerClock::time_point now);

  std::size_t total() const { return total_; }
  std::size_t holders() const { return holders_.size(); }

 private:
  void unlink(Holder& holder);

  std::size_t limit_;
  std::size_t total_ = 0;
  std::vector<Holder*> holders_;  // those with a non-zero charge
};

// What every connection does for the server's periodic sweep.
class SweptConnection {
 public:
  virtual void sweep(ServerClock::time_point now) = 0;

 protected:
  SweptConnection() = default;
  virtual ~SweptConnection() = default;

 private:
  friend struct ServerState;
  std::size_t slot_ = kNoSlot;  // index among the server's connections
};

// State that the server and all of its connections share.
struct ServerState {
  explicit ServerState(const RpcServerOptions& o) : options(o), budget(o.memory_budget) {}

  void enroll(SweptConnection& connection);
  void withdraw(SweptConnection& connection);
  // Calls `sweep` on every live connection.
  void sweep_all(ServerClock::time_point now);

  RpcServerOptions options;
  MemoryBudget budget;
  std::vector<SweptConnection*> connections;
};

template <RpcService Service>
class Connection : public std::enable_shared_from_this<Connection<Service>>,
                   private Holder,
                   private SweptConnection {
 public:
  Connection(asio::ip::tcp::socket socket, Service service, std::shared_ptr<ServerState> server)
      : socket_(std::move(socket)), service_(std::move(service)), server_(std::move(server)) {}
  ~Connection() override { release(); }

  void start() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Reads are made without blocking once the socket is reported readable.
    socket_.non_blocking(true, ignored);
    server_->enroll(*this);
    std::size_t allowance = kAllowance;
    if constexpr (MeasuredRpcService<Service>) {
      allowance += service_->max_growth_per_request();
    }
    set_allowance(allowance);
    read();
  }

 private:
  std::size_t unsent() const { return sending_.size() + pending_.size(); }

  std::size_t held() const {
    std::size_t bytes = reader_.raw().capacity() + sending_.capacity() + pending_.capacity();
    if constexpr (MeasuredRpcService<Service>) {
      if (service_) bytes += service_->held_bytes();
    }
    return bytes;
  }

  void update_charge(ServerClock::time_point now) {
    if (!closed_) server_->budget.set(*this, held(), now, reader_.raw().capacity());
  }

  // Room for `extra` more bytes; false when this connection gave way.
  bool make_room(std::size_t extra, ServerClock::time_point now) {
    return extra == 0 || server_->budget.make_room(*this, extra, now);
  }

  // Input is read one chunk per turn of the event loop, straight into the
  // frame reader, and only after the budget has room for that chunk. A chunk
  // is what the frame being read still lacks, between 4 KiB and 64 KiB.
  void read() {
    if (closed_ || reading_ || peer_done_ || unsent() > kMaxUnsentOutput) {
      return;
    }
    reading_ = true;
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->read_chunk(); });
  }

  void wait_readable() {
    reading_ = true;
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = this->shared_from_this()](const asio::error_code& ec) {
                         self->reading_ = false;
                         if (self->closed_) return;
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->read_chunk();
                       });
  }

  void read_chunk() {
    reading_ = false;
    if (closed_) {
      return;
    }
    const auto now = ServerClock::now();
    RawFrameReader& raw = reader_.raw();
    const std::size_t want = raw.read_size(kReadChunkSize);
    if (!make_room(raw.growth_for(want), now)) {
      return;
    }
    const bool was_idle = !raw.in_frame();
    const std::span<std::uint8_t> room = raw.prepare(want);
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    raw.commit(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      raw.release_if_empty();
      update_charge(now);
      wait_readable();
      return;
    }
    if (n > 0 && was_idle) {
      frame_since_ = now;  // a frame has started to arrive
    }
    update_charge(now);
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
        const auto now = ServerClock::now();
        frame_since_ = now;  // whatever follows is the next frame
        answer(std::move(**frame), now);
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

  void answer(Frame<Request> frame, ServerClock::time_point now) {
    std::expected<Request, std::string> request =
        frame.message ? std::expected<Request, std::string>(std::move(*frame.message))
                      : std::unexpected(std::move(frame.message.error().text));
    update_charge(now);  // the frame's bytes are consumed
    if constexpr (MeasuredRpcService<Service>) {
      if (!make_room(service_->max_growth_per_request(), now)) {
        return;
      }
    }
    try {
      Reply reply = service_->handle_request(std::move(request));
      update_charge(now);
      const std::uint64_t size = encoded_size(reply);
      if (size <= MAX_PAYLOAD_SIZE &&
          !make_room(reserve_growth(pending_, kFrameHeaderSize + static_cast<std::size_t>(size)),
                     now)) {
        return;
      }
      const bool was_empty = pending_.empty();
      if (!write_frame(pending_, frame.request_id, reply)) {
        close();  // over-size reply: the connection ends without it
        return;
      }
      if (was_empty) {
        pending_since_ = now;
      }
      update_charge(now);
    } catch (...) {
      close();
    }
  }

  void write() {
    if (closed_ || writing_ || pending_.empty()) {
      return;
    }
    std::swap(sending_, pending_);
    sending_since_ = pending_since_;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = this->shared_from_this()](const asio::error_code& ec, std::size_t) {
                        self->on_write(ec);
                      });
  }

  void on_write(const asio::error_code& ec) {
    writing_ = false;
    Bytes().swap(sending_);  // an idle connection holds no output buffer
    if (closed_) {
      return;
    }
    if (ec) {
      close();
      return;
    }
    update_charge(ServerClock::now());
    process();
  }

  // The time limits, and the service's periodic hook.
  void sweep(ServerClock::time_point now) override {
    if (closed_) {
      return;
    }
    const auto limit = server_->options.stall_limit;
    const bool frame_stalled = reader_.raw().in_frame() && !reader_.raw().frame_ready() &&
                               now - frame_since_ >= limit;
    const bool reply_stalled = writing_ && now - sending_since_ >= limit;
    if (frame_stalled || reply_stalled) {
      abort();
      return;
    }
    if constexpr (TimedRpcService<Service>) {
      service_->on_timer();
      update_charge(now);
    }
  }

  void give_way() override { abort(); }

  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    release();
  }

  // Ends a connection that the budget or a time limit gave up on with a
  // reset: the peer learns of it at once, and the kernel drops the unsent
  // replies instead of keeping them for a peer that does not read.
  void abort() {
    if (closed_) {
      return;
    }
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    closed_ = true;
    socket_.close(ignored);
    release();
  }

  // Drops everything held, the service copy with its sessions included; the
  // bytes of a write in flight go when its handler runs.
  void release() {
    reader_.raw().clear();
    Bytes().swap(pending_);
    service_.reset();
    server_->budget.set(*this, 0, ServerClock::now());
    server_->withdraw(*this);
  }

  asio::ip::tcp::socket socket_;
  std::optional<Service> service_;
  std::shared_ptr<ServerState> server_;
  FrameReader<Request> reader_;
  Bytes sending_;  // the frames of the write in flight
  Bytes pending_;  // frames waiting for the next write
  ServerClock::time_point frame_since_{};    // when the frame being read began to arrive
  ServerClock::time_point pending_since_{};  // when the oldest frame in `pending_` was queued
  ServerClock::time_point sending_since_{};  // the same for `sending_`
  bool reading_ = false;       // a read is posted or waits for the socket
  bool writing_ = false;
  bool peer_done_ = false;     // the peer has closed its sending side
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
                                          std::function<void(IoError)> on_failure,
                                          RpcServerOptions options = {}) {
    auto server = std::shared_ptr<RpcServer>(new RpcServer(
        std::move(acceptor), std::move(prototype), std::move(on_failure), options));
    server->accept();
    server->arm_sweep();
    return server;
  }

  asio::ip::tcp::endpoint local_endpoint() const {
    asio::error_code ignored;
    return acceptor_.local_endpoint(ignored);
  }

  // What the connections hold together, for tests and diagnostics.
  const rpc_detail::MemoryBudget& budget() const { return state_->budget; }
  std::size_t connections() const { return state_->connections.size(); }

 private:
  RpcServer(asio::ip::tcp::acceptor acceptor, Service prototype,
            std::function<void(IoError)> on_failure, const RpcServerOptions& options)
      : acceptor_(std::move(acceptor)),
        prototype_(std::move(prototype)),
        state_(std::make_shared<rpc_detail::ServerState>(options)),
        pause_(acceptor_.get_executor()),
        sweep_(acceptor_.get_executor()),
        on_failure_(std::move(on_failure)) {}

  void accept() {
    acceptor_.async_accept([self = this->shared_from_this()](const asio::error_code& ec,
                                                             asio::ip::tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  void on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (!ec) {
      std::make_shared<rpc_detail::Connection<Service>>(std::move(socket), Service(prototype_),
                                                        state_)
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
        failed_ = true;
        sweep_.cancel();
        if (on_failure_) {
          auto notify = std::move(on_failure_);
          notify(io_error_from(ec));
        }
        return;
    }
  }

  void arm_sweep() {
    sweep_.expires_after(state_->options.sweep_period);
    sweep_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
      if (ec || self->failed_) {
        return;
      }
      self->state_->sweep_all(ServerClock::now());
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
};

// Serves `prototype` on `acceptor` (bound and listening), running `io` on the
// calling thread. Returns the I/O error that ends accepting; returns success
// only when the event loop is stopped by its owner.
template <RpcService Service>
Result<void> serve(asio::io_context& io, asio::ip::tcp::acceptor&& acceptor, Service prototype,
                   RpcServerOptions options = {}) {
  auto failure = std::make_shared<std::optional<IoError>>();
  try {
    RpcServer<Service>::start(
        std::move(acceptor), std::move(prototype),
        [&io, failure](IoError error) {
          *failure = std::move(error);
          io.stop();
        },
        options);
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
