// One connection of the RPC server, and the state that all connections of
// a server share. Each connection owns its socket and its own copy of the
// service value. Every frame's request (or the decoder's failure text) goes
// to that copy's `handle_request` on the event-loop thread, one at a time,
// and the reply is written as one frame with the request's id. Connections
// take turns: each gets one chunk read, or its complete frames answered for
// a short quantum, per turn of the event loop. A connection whose unsent
// replies exceed `kMaxUnsentOutput` is not read until they drain. An
// over-size frame in either direction ends the connection: the replies to
// the complete frames before it are sent first, within the stall limit,
// and nothing more is read or answered.
//
// Connection sockets are not registered with the event loop itself but in a
// `ReadinessSet` of their own (readiness.h), so that the loop's timer and
// listener never wait behind thousands of busy sockets.
//
// What peers make the server hold is bounded across all connections by one
// `MemoryBudget` (memory_budget.h): the buffers of frames being received,
// the unsent replies and what each service copy reports holding (its
// sessions) are charged to it before they are taken, and large buffers are
// reused through its `BufferPool`. Time limits, checked by a sweep once a
// period: a frame must arrive whole within the stall limit of its first
// byte, and a batch of replies must leave whole within it of being queued,
// or the connection is reset; a connection with no session, no frame in
// progress and nothing unsent is closed once it has been quiet for the idle
// limit. Closing a connection drops its service copy with everything it
// holds. Nothing is written to the standard streams.
#pragma once

#include "base/bytes.h"
#include "base/fault.h"
#include "protocol/codec.h"
#include "rpc/framing.h"
#include "rpc/memory_budget.h"
#include "protocol/messages.h"
#include "rpc/readiness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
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
// (`max_growth_per_request`); both count toward the server's budget, and a
// connection whose service holds nothing counts as holding no session.
template <class S>
concept MeasuredRpcService = RpcService<S> && requires(const S& service) {
  { service.held_bytes() } -> std::convertible_to<std::size_t>;
  { service.max_growth_per_request() } -> std::convertible_to<std::size_t>;
};

inline constexpr std::size_t kMaxUnsentOutput = 4 * 1024 * 1024;
inline constexpr std::size_t kReadChunkSize = 64 * 1024;
// How long one turn may go on answering a connection's queued frames:
// cheap requests are answered many to a turn, a costly one alone.
inline constexpr std::chrono::microseconds kTurnQuantum{250};
// When descriptors run out, a connection gives way for a new one by what an
// honest client never does (`ServerState::descriptor_victim`). An honest
// client sends its first request as soon as it has connected, writes each
// request whole at once, then talks all the time: its longest pause,
// solving the proof of work or evaluating the circuit, is a fraction of a
// second, or about a second in a sanitizer build; and its whole
// authentication ends within a session's lifetime of its first request.
//
// Nothing in progress (no session, frame, reply or unread byte) and quiet
// for a tenth of a second, once it has sent a byte or been connected for
// the first request's grace.
inline constexpr std::chrono::milliseconds kEvictableIdle{100};
inline constexpr std::chrono::milliseconds kFirstRequestGrace{1'000};
// A frame begun this long ago and still not whole, or this long ago and its
// 16-byte header not whole: an honest client writes each request whole at
// once, so its header arrives in the first segment, and even its largest
// request, over a slow link, within a round trip or two.
inline constexpr std::chrono::milliseconds kEvictableFrame{1'000};
inline constexpr std::chrono::milliseconds kEvictableHeader{250};
// Something in progress and quiet this long.
inline constexpr std::chrono::milliseconds kEvictableQuiet{3'000};
// Connected this long: twice a session's lifetime, so that whatever an
// honest client began has ended ten seconds before.
inline constexpr std::chrono::milliseconds kEvictableAge{20'000};
// What a connection may hold besides one request's growth of its service
// before it counts as hoarding: a request frame and a reply of a usual size
// on their way.
inline constexpr std::size_t kAllowance = 256 * 1024;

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
};

namespace rpc_detail {

// What every connection does for the server's sweep and for accepting.
class SweptConnection {
 public:
  virtual void sweep(ServerClock::time_point now) = 0;
  // Resets the connection to free its descriptor for a new one.
  virtual void give_way_for_descriptor() = 0;
  // Closes it because the server is going away.
  virtual void shut() = 0;
  // Whether it has nothing in progress: no session, no frame, no reply.
  virtual bool idle() const = 0;
  // The frame being received, while it is not whole: when it began to
  // arrive and whether its header has.
  struct FrameProgress {
    ServerClock::time_point begun;
    bool header_whole = false;
  };
  virtual std::optional<FrameProgress> frame_in_progress() const = 0;
  // Whether bytes it was sent wait unread in the kernel; if so, they count
  // as heard from it now.
  virtual bool heard_unread(ServerClock::time_point now) = 0;
  // When the connection last received or sent a byte (or was accepted).
  ServerClock::time_point last_activity() const { return last_activity_; }
  ServerClock::time_point accepted() const { return accepted_; }
  // Whether it has received a byte.
  bool heard() const { return heard_; }

 protected:
  SweptConnection() = default;
  virtual ~SweptConnection() = default;
  ServerClock::time_point last_activity_{};
  ServerClock::time_point accepted_{};
  bool heard_ = false;

 private:
  friend struct ServerState;
  std::size_t slot_ = kNoSlot;  // index among the server's connections
};

// State that the server and all of its connections share.
struct ServerState {
  ServerState(const asio::any_io_executor& ex, const RpcServerOptions& o)
      : executor(ex),
        options(o),
        budget(o.memory_budget),
        readiness(ex),
        sweep_due(ServerClock::now() + o.sweep_period) {}

  void enroll(SweptConnection& connection);
  void withdraw(SweptConnection& connection);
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
  // The connection to reset for a new one when descriptors run out, by the
  // first rule that some connection meets: nothing in progress, quiet for
  // `kEvictableIdle` and heard from or connected for `kFirstRequestGrace`,
  // the quietest first; a frame still arriving `kEvictableFrame` after it
  // began, or `kEvictableHeader` with its header not whole, the oldest
  // frame first; something in progress and quiet for
  // `kEvictableQuiet`, the quietest first; connected for `kEvictableAge`,
  // the oldest first. Nothing when no connection meets any.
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
};

template <RpcService Service>
class Connection : public std::enable_shared_from_this<Connection<Service>>,
                   private Holder,
                   private SweptConnection,
                   private ReadinessSet::Watcher {
 public:
  // Takes ownership of the connected, non-blocking socket `fd`.
  Connection(int fd, Service service, std::shared_ptr<ServerState> server)
      : fd_(fd),
        service_(std::move(service)),
        server_(std::move(server)),
        reader_(&server_->budget.pool()),
        out_(&server_->budget.pool()) {}
  ~Connection() override {
    release();
    close_socket();
  }

  void start() {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    last_activity_ = accepted_ = ServerClock::now();
    server_->enroll(*this);
    std::size_t allowance = kAllowance;
    if constexpr (MeasuredRpcService<Service>) {
      allowance += service_->max_growth_per_request();
    }
    set_allowance(allowance);
    schedule_turn();
    // Alive until closed, at the latest with the server; set last, so that
    // a start that throws leaves the connection to its owner to destroy.
    self_ = this->shared_from_this();
  }

 private:
  std::size_t held() const {
    std::size_t bytes = reader_.raw().capacity() + out_.capacity();
    if constexpr (MeasuredRpcService<Service>) {
      if (service_) bytes += service_->held_bytes();
    }
    return bytes;
  }

  bool holds_session() const {
    if constexpr (MeasuredRpcService<Service>) {
      return service_ && service_->held_bytes() > 0;
    } else {
      return false;
    }
  }

  void update_charge(ServerClock::time_point now) {
    if (!closed_) server_->budget.set(*this, held(), now, reader_.raw().capacity());
  }

  // Room for `extra` more bytes; false when this connection gave way.
  bool make_room(std::size_t extra, ServerClock::time_point now) {
    return extra == 0 || server_->budget.make_room(*this, extra, now);
  }

  void schedule_turn() {
    if (closed_ || turn_posted_) {
      return;
    }
    turn_posted_ = true;
    asio::post(server_->executor, [self = this->shared_from_this()] {
      self->turn_posted_ = false;
      self->turn();
    });
  }

  // Reads are taken only once no complete frame is left, which keeps the
  // buffered input within one read chunk and one frame.
  bool may_read() const {
    return !peer_done_ && !ending_ && !want_read_ && out_.size() <= kMaxUnsentOutput &&
           !reader_.raw().frame_ready();
  }

  // One turn: a chunk read, the complete frames answered for up to a
  // quantum, what is queued sent. Another turn follows at once while there
  // is more to do; otherwise the connection waits for its socket.
  void turn() {
    if (closed_) {
      return;
    }
    try {
      const auto now = ServerClock::now();
      server_->sweep_if_due(now);
      if (closed_) {
        return;  // by the sweep
      }
      if (may_read()) {
        read_chunk(now);
      }
      if (!closed_) answer_frames(now);
      if (!closed_) flush(now);
      if (closed_) {
        return;
      }
      if (ending_) {
        if (out_.empty()) {
          end_sent(now);
        } else {
          rewatch();
        }
        return;
      }
      const bool frames_left = reader_.raw().frame_ready() && out_.size() <= kMaxUnsentOutput;
      if (peer_done_ && !frames_left && out_.empty()) {
        close();
        return;
      }
      if (frames_left || may_read()) {
        schedule_turn();
      }
      rewatch();
    } catch (const std::bad_alloc&) {
      abort();  // out of memory: this connection goes, the server stays
    }
  }

  // Input is read straight into the frame reader, only after the budget has
  // room for the chunk. A chunk is what the frame being read still lacks,
  // between 4 KiB and 64 KiB.
  void read_chunk(ServerClock::time_point now) {
    RawFrameReader& raw = reader_.raw();
    const std::size_t want = raw.read_size(kReadChunkSize);
    if (!make_room(raw.fresh_bytes_for(want), now)) {
      return;
    }
    const bool was_idle = !raw.in_frame();
    const std::span<std::uint8_t> room = raw.prepare(want);
    const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    if (n > 0) {
      raw.commit(static_cast<std::size_t>(n));
      last_activity_ = now;
      heard_ = true;
      if (was_idle) {
        frame_since_ = now;  // a frame has started to arrive
      }
      update_charge(now);
      return;
    }
    raw.release_if_empty();
    update_charge(now);
    if (n == 0) {
      peer_done_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want_read_ = true;
    } else if (errno != EINTR) {
      close();
    }
  }

  // Answers the complete frames for up to one quantum, as long as the
  // unsent output stays within its bound, so that a peer with many requests
  // queued takes turns with every other connection instead of holding them
  // up.
  void answer_frames(ServerClock::time_point now) {
    const auto until = now + kTurnQuantum;
    bool answered = false;
    while (!ending_ && out_.size() <= kMaxUnsentOutput) {
      auto frame = reader_.next();
      if (!frame) {
        end(now);  // over-size length
        return;
      }
      if (!*frame) {
        break;
      }
      answered = true;
      answer(std::move(**frame), now);
      if (closed_ || ServerClock::now() >= until) {
        break;
      }
    }
    if (answered && !closed_) {
      frame_since_ = now;  // whatever follows is the next frame
      update_charge(now);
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
          !make_room(out_.fresh_bytes_for(kFrameHeaderSize + static_cast<std::size_t>(size)),
                     now)) {
        return;
      }
      if (!write_frame(out_, frame.request_id, reply)) {
        end(now);  // over-size reply: the connection ends without it
        return;
      }
      queued_ += kFrameHeaderSize + static_cast<std::size_t>(size);
      if (!unbatched_since_) {
        unbatched_since_ = now;
      }
      update_charge(now);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      close();
    }
  }

  // Ends the connection once the replies already queued have been sent:
  // nothing more is read or answered. The stall limit bounds the wait.
  void end(ServerClock::time_point now) {
    ending_ = true;
    want_read_ = false;
    reader_.raw().clear();
    update_charge(now);
  }

  // The last reply is with the kernel: the peer is told that nothing
  // follows, and the socket closes once the kernel has delivered it all, or
  // at the next sweep after that. Closing earlier, with bytes unread, would
  // make the kernel reset the connection and drop what it still holds.
  void end_sent(ServerClock::time_point now) {
    if (!write_shut_) {
      write_shut_ = true;
      ending_since_ = now;
      ::shutdown(fd_, SHUT_WR);
    }
    if (delivered()) close();
  }

  // Whether the kernel holds no byte of ours that the peer has not
  // acknowledged.
  bool delivered() const {
    int pending = 0;
    return ::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0;
  }

  // The replies queued since the last batch was formed become the batch
  // that must leave within the stall limit, timed from the oldest of them.
  void form_batch() {
    batch_end_ = queued_;
    batch_since_ = unbatched_since_.value_or(ServerClock::now());
    unbatched_since_.reset();
  }

  // Sends what is queued, as far as the socket takes it.
  void flush(ServerClock::time_point now) {
    bool sent_any = false;
    while (!want_write_ && !out_.empty()) {
      if (sent_ >= batch_end_) {
        form_batch();
      }
      const std::span<const std::uint8_t> unsent = out_.unsent();
      const ssize_t n = ::send(fd_, unsent.data(), unsent.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.consume(static_cast<std::size_t>(n));
        sent_ += static_cast<std::size_t>(n);
        last_activity_ = now;
        sent_any = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        want_write_ = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        close();
        return;
      }
    }
    if (sent_any) {
      update_charge(now);
    }
  }

  // Asks the readiness set for what the connection waits for, unless that
  // is asked already; a report it did not ask for is harmless.
  void rewatch() {
    if (closed_ || (!want_read_ && !want_write_) ||
        (want_read_ == armed_read_ && want_write_ == armed_write_)) {
      return;
    }
    armed_read_ = want_read_;
    armed_write_ = want_write_;
    watched_ = true;
    if (!server_->readiness.watch(fd_, *this, want_read_, want_write_)) {
      close();
    }
  }

  std::shared_ptr<void> pin() override { return this->shared_from_this(); }

  void on_ready(bool readable, bool writable) override {
    armed_read_ = false;
    armed_write_ = false;
    if (closed_) {
      return;
    }
    if (readable) want_read_ = false;
    if (writable) want_write_ = false;
    turn();
  }

  // The time limits, the service's periodic hook and the idle rule.
  void sweep(ServerClock::time_point now) override {
    if (closed_) {
      return;
    }
    const auto keep = this->shared_from_this();  // closing drops its own reference
    const RpcServerOptions& options = server_->options;
    const bool frame_stalled = reader_.raw().in_frame() && !reader_.raw().frame_ready() &&
                               now - frame_since_ >= options.stall_limit;
    const bool reply_stalled =
        !out_.empty() && sent_ < batch_end_ && now - batch_since_ >= options.stall_limit;
    if (frame_stalled || reply_stalled) {
      abort();
      return;
    }
    if (write_shut_) {
      // Ending: closes once all is delivered, or gives up after the limit.
      if (delivered()) {
        close();
      } else if (now - ending_since_ >= options.stall_limit) {
        abort();
      }
      return;
    }
    if constexpr (TimedRpcService<Service>) {
      const bool had_session = holds_session();
      service_->on_timer();
      update_charge(now);
      if (had_session && !holds_session()) {
        // A session that expires counts as activity: a late call still
        // hears that its session is gone, before the idle close.
        session_ended_ = now;
      }
    }
    if (!holds_session() && !reader_.raw().in_frame() && out_.empty() &&
        now - std::max(last_activity_, session_ended_) >= options.idle_limit) {
      close();
    }
  }

  void give_way() override { abort(); }
  void give_way_for_descriptor() override { abort(); }
  void shut() override { close(); }

  bool idle() const override {
    return !holds_session() && !reader_.raw().in_frame() && out_.empty();
  }

  std::optional<FrameProgress> frame_in_progress() const override {
    const RawFrameReader& raw = reader_.raw();
    if (raw.in_frame() && !raw.frame_ready()) return FrameProgress{frame_since_, raw.header_read()};
    return std::nullopt;
  }

  bool heard_unread(ServerClock::time_point now) override {
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
      last_activity_ = now;
      return true;
    }
    return false;
  }

  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    finish();
  }

  // Ends a connection that the budget, a time limit or a newcomer gave up
  // on with a reset: the peer learns of it at once, and the kernel drops the
  // unsent replies instead of keeping them for a peer that does not read.
  void abort() {
    if (closed_) {
      return;
    }
    closed_ = true;
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    finish();
  }

  void finish() {
    close_socket();
    release();
    self_.reset();  // the handler that closed it still holds a reference
  }

  void close_socket() {
    if (fd_ >= 0) {
      if (watched_) server_->readiness.forget(fd_);
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Drops everything held, the service copy with its sessions included.
  void release() {
    reader_.raw().clear();
    out_.clear();
    service_.reset();
    server_->budget.set(*this, 0, ServerClock::now());
    server_->withdraw(*this);
  }

  int fd_;
  std::optional<Service> service_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<Connection> self_;
  FrameReader<Request> reader_;
  OutputBuffer out_;
  std::size_t queued_ = 0;      // reply bytes ever queued
  std::size_t sent_ = 0;        // reply bytes ever sent
  std::size_t batch_end_ = 0;   // `queued_` when the current batch was formed
  ServerClock::time_point frame_since_{};  // when the frame being read began to arrive
  ServerClock::time_point batch_since_{};  // when the oldest reply of the batch was queued
  std::optional<ServerClock::time_point> unbatched_since_;  // the same for replies after it
  bool want_read_ = false;   // waits for the socket to be readable
  bool want_write_ = false;  // waits for the socket to be writable
  bool armed_read_ = false;  // what the readiness set was last asked for
  bool armed_write_ = false;
  bool watched_ = false;     // registered in the readiness set
  bool peer_done_ = false;   // the peer has closed its sending side
  bool ending_ = false;      // sends what is queued, then closes
  bool write_shut_ = false;  // ending, and all of it is with the kernel
  ServerClock::time_point ending_since_{};  // when the last reply went to the kernel
  ServerClock::time_point session_ended_{};  // when the sweep found the last session expired
  bool turn_posted_ = false;
  bool closed_ = false;
};

}  // namespace rpc_detail
}  // namespace norvane
