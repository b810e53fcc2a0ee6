// The hostile-peer driver's harness: a real `norvane verify` process on a
// free loopback port, honest `norvane auth` runs with a time limit, and raw
// non-blocking TCP connections that speak the frame layout by hand. Every
// wait is bounded by a deadline; every process started here is killed by
// its owner.
#pragma once

#include "base/bytes.h"
#include "rpc/framing.h"
#include "protocol/messages.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvane::hostile {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline Clock::time_point after(Clock::duration d) { return Clock::now() + d; }
inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Memory {
  std::uint64_t rss_kb = 0;
  std::uint64_t hwm_kb = 0;
};

// A `norvane verify` child process.
class Verifier {
 public:
  // Starts the verifier on 127.0.0.1 at a free port with its descriptor
  // limit set to `nofile` (0 keeps the inherited one) and `asan_options`
  // appended to its ASAN_OPTIONS, and waits until it accepts connections.
  // Its standard streams go to files in `workdir`.
  static std::optional<Verifier> start(const std::string& binary, const std::string& netlist,
                                       const std::string& secret, std::uint64_t nofile,
                                       std::string_view asan_options,
                                       const std::filesystem::path& workdir, std::string& why);

  Verifier(Verifier&& other) noexcept;
  Verifier& operator=(Verifier&&) = delete;
  ~Verifier();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Still running (not exited, not a zombie); reaps it once it has ended.
  bool alive();
  // How it ended, once `alive()` said false: "exit N" or "signal N".
  const std::string& ending() const { return ending_; }
  Memory memory() const;
  // User plus system CPU time so far, in seconds.
  double cpu_seconds() const;
  // Page faults so far that needed no disk: mostly first touches of fresh
  // pages, which buffer reuse avoids.
  std::uint64_t minor_faults() const;
  std::size_t open_descriptors() const;
  // Its soft descriptor limit, and setting it (up to its hard limit).
  std::uint64_t descriptor_limit() const;
  bool set_descriptor_limit(std::uint64_t soft);
  // What it wrote to its standard streams.
  std::string output() const;
  void kill_and_wait();

 private:
  Verifier(pid_t pid, std::uint16_t port, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), port_(port), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::string ending_;
};

// One `norvane auth` run.
struct AuthRun {
  bool ok = false;            // exit 0 and "INFO authentication successful" logged
  Clock::duration latency{};  // process start to exit
  std::string detail;         // what it printed, or why it was stopped
};

AuthRun run_auth(const std::string& binary, const std::string& netlist, const std::string& secret,
                 const std::string& address, Clock::duration limit);

// Honest runs: the latencies of those that succeeded, in milliseconds, and
// the failures.
struct Stats {
  std::vector<double> ms;
  std::size_t failed = 0;
  std::vector<std::string> failures;  // the first few, for the report

  void add(const AuthRun& run) {
    if (run.ok) {
      ms.push_back(std::chrono::duration<double, std::milli>(run.latency).count());
    } else {
      ++failed;
      if (failures.size() < 5) failures.push_back(run.detail);
    }
  }
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))];
  }
  double max() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  // "N succeeded, F failed", then the latencies: "p50 X ms, p99 Y ms, max Z ms".
  std::string summary();
};

// Milliseconds with one decimal.
std::string ms_text(double ms);

// A raw reply frame.
struct ReplyFrame {
  std::uint64_t request_id = 0;
  Bytes payload;
};

// Kernel buffer sizes for a connection, set before it connects; 0 keeps the
// default. A small `segment` (the MSS announced to the peer) keeps the
// peer's send buffer small too.
struct SocketBuffers {
  int send = 0;
  int receive = 0;
  int segment = 0;
};

// The address honest clients connect from, and the one attackers that come
// from another host use: all of 127.0.0.0/8 is loopback on Linux.
inline constexpr std::string_view kHonestAddress = "127.0.0.1";
inline constexpr std::string_view kOtherAddress = "127.0.0.2";

// A non-blocking loopback TCP connection to 127.0.0.1.
class Conn {
 public:
  // Starts a connect without waiting for it (`wait_connected()` tells),
  // from the IPv4 address `from` when one is given (bound before the
  // connect), else from the one the kernel picks.
  static std::optional<Conn> begin(std::uint16_t port, const SocketBuffers& buffers = {},
                                   std::string_view from = {});
  // Connects and waits for the handshake to finish.
  static std::optional<Conn> open(std::uint16_t port, Clock::time_point deadline,
                                  std::string_view from = {});

  Conn(Conn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  ~Conn() { close(); }

  int fd() const { return fd_; }
  // Waits until a started connect has finished; false if it failed.
  bool wait_connected(Clock::time_point deadline);

  // Sends all of `bytes`; false on an error or when the deadline passes.
  bool send_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
  // Sends what fits now without blocking; the count sent, or -1 on an error.
  long send_some(std::span<const std::uint8_t> bytes);
  // Reads what has arrived, without blocking: the count read (0 when
  // nothing waits), or nothing once the peer has closed or reset.
  std::optional<std::size_t> recv_some(std::span<std::uint8_t> into);
  // Reads exactly `n` bytes.
  std::optional<Bytes> recv_exact(std::size_t n, Clock::time_point deadline);
  // Reads one frame whose payload is at most `max_payload` bytes.
  std::optional<ReplyFrame> recv_frame(Clock::time_point deadline,
                                       std::uint64_t max_payload = 64ull << 20);
  // True once the peer has closed or reset the connection; bytes that
  // arrive first are counted into `discarded` and dropped.
  bool wait_closed(Clock::time_point deadline, std::size_t* discarded = nullptr);
  // Half-closes the sending side.
  void shutdown_send();
  // Closes with a reset (SO_LINGER 0) instead of an orderly FIN.
  void reset();
  void close();

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A connection that pipelines undecodable one-byte requests (17-byte frames,
// each answered with an error reply) as fast as the verifier takes them and
// never reads. Its receive buffer and segments are small, so the replies
// pile up in the verifier rather than in the kernel.
class Pipeliner {
 public:
  static std::optional<Pipeliner> begin(std::uint16_t port);

  int fd() const { return conn_.fd(); }
  // Sends what fits now; false once the verifier has closed or reset the
  // connection (or the connect failed).
  bool pump();
  // When the verifier last took request bytes (at first, the start).
  Clock::time_point last_progress() const { return last_progress_; }
  // Whole requests handed to the kernel so far.
  std::uint64_t requests_sent() const { return bytes_sent_ / (kFrameHeaderSize + 1); }
  void reset() { conn_.reset(); }

 private:
  explicit Pipeliner(Conn conn) : conn_(std::move(conn)), last_progress_(Clock::now()) {}
  void refill();

  Conn conn_;
  Bytes chunk_;  // frames with the next request ids, from `offset_` on unsent
  std::size_t offset_ = 0;
  std::uint64_t next_id_ = 0;
  std::uint64_t bytes_sent_ = 0;
  Clock::time_point last_progress_;
};

// Connections that stall in a way the verifier must end within a time
// limit: a frame that stops short (`add_frame`, stalled since the given
// time) or a peer whose replies pile up unread (`add_pipeliner`, stalled
// since the verifier last took its requests; it goes on pipelining). A
// thread of its own notes when the verifier closes each; `check` then tells
// which it did not close in time.
class StallWatch {
 public:
  StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch();

  void add_frame(std::string group, Conn conn, Clock::time_point stalled_since);
  void add_pipeliner(std::string group, Pipeliner pipeliner);

  struct Verdict {
    std::string summary;                // per group: how many closed in time, the latest
    std::vector<std::string> problems;  // connections not closed in time, bytes sent
  };
  // Waits until every connection is closed or overdue (stalled for more
  // than `limit`), then judges them all and stops watching.
  Verdict check(Clock::duration limit);

 private:
  struct Entry {
    std::string group;
    std::optional<Conn> frame;         // one of these two
    std::optional<Pipeliner> pipeliner;
    Clock::time_point stalled_since;   // frames; pipeliners keep their own
    std::optional<Clock::time_point> closed_at;
    std::size_t unexpected_bytes = 0;  // sent by the verifier on a stalled frame
  };
  Clock::time_point stalled_since(const Entry& e) const {
    return e.pipeliner ? e.pipeliner->last_progress() : e.stalled_since;
  }
  void run();

  std::mutex mutex_;
  std::vector<Entry> entries_;  // only appended while the thread runs
  bool stop_ = false;
  std::thread thread_;
};

// Frame bytes: the 16-byte big-endian header and the payload.
Bytes frame_bytes(std::uint64_t request_id, std::span<const std::uint8_t> payload);
Bytes frame_header(std::uint64_t request_id, std::uint64_t payload_length);
Bytes request_frame(std::uint64_t request_id, const Request& request);

// Sends `request` and reads one reply frame, which must carry the same id
// and decode as a `Reply`; `why` says what went wrong otherwise.
std::optional<Reply> call(Conn& conn, std::uint64_t request_id, const Request& request,
                          Clock::time_point deadline, std::string& why);

// A short description of a reply, for failure messages.
std::string describe(const Reply& reply);

// The reply is `Err` `Method` of `method` carrying `CircuitError::Io` with `message`.
bool is_method_refusal(const Reply& reply, Method method, std::string_view message);
// The reply is `Err` `UndecodableRequest` with `text`.
bool is_undecodable(const Reply& reply, std::string_view text);

template <class T>
const T* response_as(const Reply& reply) {
  const auto* response = std::get_if<Response>(&reply);
  return response == nullptr ? nullptr : std::get_if<T>(response);
}

// Solves a session's proof of work.
std::optional<Proof> solve(const Challenge& challenge);

// Raises this process's descriptor limit to `wanted` where it is lower,
// the hard limit too where this process may (up to fs.nr_open); returns the
// soft limit in force afterwards.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted);

}  // namespace norvane::hostile
