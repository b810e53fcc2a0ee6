// One connection of the RPC server. Each connection owns its socket and its
// own copy of the service value. Every frame's request (or the decoder's
// failure text) goes to that copy's `handle_request` on the event-loop
// thread, one at a time, and the reply is written as one frame with the
// request's id. Connections take turns, round the peer addresses first
// (server_state.h): each turn reads one chunk, or answers the complete
// frames for a short quantum. A connection whose unsent replies exceed
// `kMaxUnsentOutput` is not read until they drain. An over-size frame in
// either direction ends the connection: the replies to the complete frames
// before it are sent first, within the stall limit, and nothing more is
// read or answered.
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
//
// All of this is `ConnectionCore` (connection.cc); `Connection<Service>`
// adds only the service copy and the calls into it.
#pragma once

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "rpc/framing.h"
#include "rpc/server_state.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// A service that asks its peers for proofs of work counts the new valid
// ones it has been shown (`proofs_shown`); a connection holds its place
// for new connections by them (give_way.h).
template <class S>
concept ProvingRpcService = RpcService<S> && requires(const S& service) {
  { service.proofs_shown() } -> std::convertible_to<std::uint64_t>;
};

inline constexpr std::size_t kMaxUnsentOutput = 4 * 1024 * 1024;
inline constexpr std::size_t kReadChunkSize = 64 * 1024;
// How long one turn may go on answering a connection's queued frames:
// cheap requests are answered many to a turn, a costly one alone.
inline constexpr std::chrono::microseconds kTurnQuantum{250};
// What a connection may hold besides one request's growth of its service
// before it counts as hoarding: a request frame and a reply of a usual size
// on their way.
inline constexpr std::size_t kAllowance = 256 * 1024;

namespace rpc_detail {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>,
                       public SweptConnection,
                       private Holder,
                       private ReadinessSet::Watcher {
 public:
  // Enrolls with the server and waits for its first turn.
  void start();

 protected:
  // Takes ownership of the connected, non-blocking socket `fd`; one request
  // may make the service hold up to `growth` bytes more.
  ConnectionCore(int fd, std::shared_ptr<ServerState> server, std::size_t growth);
  ~ConnectionCore() override;

 private:
  // The calls into the service copy.
  virtual Reply serve(std::expected<Request, std::string> request) = 0;
  virtual std::size_t service_held() const = 0;
  virtual std::uint64_t service_proofs() const = 0;
  virtual void service_timer() = 0;
  virtual void drop_service() = 0;

  // Where a connection is in its life; it only moves forward.
  enum class Stage : std::uint8_t {
    Open,      // reads and answers
    PeerDone,  // the peer has closed its sending side: answers what it has
    Ending,    // broke the framing: sends what is queued, reads nothing more
    Draining,  // ending, all of it with the kernel, the write side shut
    Closed,
  };
  // What the connection waits for of its socket.
  struct Interest {
    bool read = false;
    bool write = false;
    bool operator==(const Interest&) const = default;
  };

  bool closed() const { return stage_ == Stage::Closed; }
  std::size_t held() const;
  bool holds_session() const { return service_held() > 0; }
  bool idle() const;
  void update_charge(ServerClock::time_point now);
  bool make_room(std::size_t extra, ServerClock::time_point now);
  void schedule_turn() {
    if (!closed()) server_->schedule_turn(*this);
  }
  bool may_read() const;
  void read_chunk(ServerClock::time_point now);
  void answer_frames(ServerClock::time_point now);
  void answer(Frame<Request> frame, ServerClock::time_point now);
  void end(ServerClock::time_point now);
  void end_sent(ServerClock::time_point now);
  bool delivered() const;
  void form_batch(ServerClock::time_point now);
  void flush(ServerClock::time_point now);
  void rewatch();
  void close();
  void abort();
  void finish();
  void close_socket();
  // Drops the buffers and the budget's charge and leaves the server.
  void release_held();

  // SweptConnection
  void sweep(ServerClock::time_point now) override;
  void take_turn() override;
  void give_way_for_descriptor() override { abort(); }
  void shut() override { close(); }
  ConnectionView view() const override;
  bool heard_unread(ServerClock::time_point now) override;
  std::shared_ptr<SweptConnection> pin_for_turn() override;
  // Holder
  void give_way() override { abort(); }
  // ReadinessSet::Watcher
  std::shared_ptr<void> pin() override { return shared_from_this(); }
  void on_ready(bool readable, bool writable) override;

  int fd_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ConnectionCore> self_;  // alive until closed
  std::size_t growth_;
  FrameReader<Request> reader_;
  OutputBuffer out_;
  Stage stage_ = Stage::Open;
  Interest want_;   // what it waits for
  Interest armed_;  // what the readiness set was last asked for
  bool watched_ = false;  // registered in the readiness set
  std::size_t queued_ = 0;     // reply bytes ever queued
  std::size_t sent_ = 0;       // reply bytes ever sent
  std::size_t batch_end_ = 0;  // `queued_` when the current batch was formed
  std::uint64_t proofs_seen_ = 0;  // the service's count at its last request
  ServerClock::time_point accepted_{};
  ServerClock::time_point last_activity_{};  // last byte received or sent
  ServerClock::time_point frame_since_{};    // when the frame being read began to arrive
  ServerClock::time_point batch_since_{};    // when the oldest reply of the batch was queued
  ServerClock::time_point ending_since_{};   // when it broke the framing
  ServerClock::time_point draining_since_{};  // when the last reply went to the kernel
  ServerClock::time_point session_ended_{};  // when the sweep found the last session expired
  std::optional<ServerClock::time_point> unbatched_since_;  // the oldest reply after the batch
  std::optional<ServerClock::time_point> first_heard_;
  std::optional<ServerClock::time_point> last_proof_;
};

template <RpcService Service>
class Connection final : public ConnectionCore {
 public:
  Connection(int fd, Service service, std::shared_ptr<ServerState> server)
      : ConnectionCore(fd, std::move(server), growth_of(service)), service_(std::move(service)) {}

 private:
  static std::size_t growth_of(const Service& service) {
    if constexpr (MeasuredRpcService<Service>) {
      return service.max_growth_per_request();
    } else {
      return 0;
    }
  }

  Reply serve(std::expected<Request, std::string> request) override {
    return service_->handle_request(std::move(request));
  }
  std::size_t service_held() const override {
    if constexpr (MeasuredRpcService<Service>) {
      return service_ ? static_cast<std::size_t>(service_->held_bytes()) : 0;
    } else {
      return 0;
    }
  }
  std::uint64_t service_proofs() const override {
    if constexpr (ProvingRpcService<Service>) {
      return service_ ? static_cast<std::uint64_t>(service_->proofs_shown()) : 0;
    } else {
      return 0;
    }
  }
  void service_timer() override {
    if constexpr (TimedRpcService<Service>) {
      if (service_) service_->on_timer();
    }
  }
  void drop_service() override { service_.reset(); }

  std::optional<Service> service_;
};

}  // namespace rpc_detail
}  // namespace norvane
