/*
 * Starts the verifier under test, measures it, and gives the attacks raw tools for talking to it.
 * Verifier::start forks the verifier binary on a fresh loopback port with a chosen descriptor
 * limit and extra ASAN options, and tries again on another port when it does not start listening;
 * the Verifier then reads memory, CPU time, faults and descriptors from /proc until it is killed.
 * run_auth spawns one honest client and times it. Conn wraps a nonblocking socket with
 * deadline-bound sends, receives and frame reads, and Pipeliner keeps one full of requests.
 * StallWatch owns the connections handed to it and polls them on its own thread under a mutex;
 * check stops that thread and sorts the connections by whether the verifier closed them within a
 * limit.
 */
#include "hostile/harness.h"

#include "protocol/codec.h"
#include "rpc/framing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Start copies the environment for execve, and run_auth passes it to posix_spawn.
extern char** environ;

namespace norvane::hostile {
namespace {

namespace fs = std::filesystem;

// Each poll waits at most 1000 ms, so a distant deadline is rechecked about once a second; for
// example, 2500 ms left gives 1000. A deadline already passed gives 0, which turns the poll into a
// nonblocking check.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1000));
}

// Waits for `events` on `fd`; false when the deadline passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The loop runs again when a capped poll times out with time still left, or when poll is
  // interrupted. Any readiness counts as success, including POLLERR or POLLHUP, which poll reports
  // even when they were not asked for, so callers must check the socket themselves.
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = remaining_ms(deadline);
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    // A zero wait means this poll was the last nonblocking check at or after the deadline.
    if (ms == 0) return false;
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port the kernel just handed out for 127.0.0.1, released again.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Finds the first occurrence of the key and parses the number after it; strtoull skips the padding
// spaces. The values are in kB, and a missing key gives 0.
std::uint64_t status_field_kb(const std::string& status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
}

// Reads the first 8 bytes as a big-endian number, so the caller must pass at least 8 bytes; for
// example, bytes 00 00 00 00 00 00 01 00 give 256.
std::uint64_t get_u64_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// ---- Verifier ---------------------------------------------------------------

std::optional<Verifier> Verifier::start(const std::string& binary, const std::string& netlist,
                                        const std::string& secret, std::uint64_t nofile,
                                        std::string_view asan_options, const fs::path& workdir,
                                        std::string& why) {
  // The environment, with `asan_options` after the inherited ones.
  std::vector<std::string> env;
  // Any inherited ASAN_OPTIONS is taken out so the extra options can follow it after a ':'. For
  // example, "ASAN_OPTIONS=detect_leaks=0" plus "abort_on_error=1" gives
  // "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1".
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(asan)) {
      asan = *e;
    } else {
      env.emplace_back(*e);
    }
  }
  if (!asan_options.empty()) {
    if (asan.back() != '=') asan += ':';
    asan += asan_options;
  }
  // A value still ending in '=' means neither source gave options, and the variable is then left
  // out.
  if (asan.back() != '=') env.push_back(asan);
  // envp points into the strings of env, so env must stay unchanged until the execve; both live to
  // the end of this function.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each of the five attempts uses a fresh port and its own output files named by the attempt
  // number, and why keeps the reason of the last failure.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    if (port == 0) {
      why = "no free loopback port";
      continue;
    }
    const fs::path out = workdir / ("verifier-" + std::to_string(attempt) + ".out");
    const fs::path err = workdir / ("verifier-" + std::to_string(attempt) + ".err");
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{binary, "verify", "-n", netlist, "-s", secret, "-l", listen};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv and envp are built before the fork, so the child makes only system calls before execve.
    // Exit status 126 reports a failed setup and 127 a failed exec; alive reports these as "exit
    // 126" or "exit 127".
    const pid_t pid = ::fork();
    if (pid < 0) {
      why = std::string("fork: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (pid == 0) {
      // Soft and hard limits are both set to nofile, so set_descriptor_limit can never later raise
      // the verifier above nofile.
      if (nofile != 0) {
        rlimit lim{nofile, nofile};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      }
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || in < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // v owns the child from here: it is moved out on success and killed at the end of a failed
    // attempt.
    Verifier v(pid, port, out, err);
    // Sanitizer builds start slowly; the netlist load comes first.
    const auto deadline = after(30s);
    // A connect that succeeds is the sign that the verifier is listening, and the probe connection
    // closes at the end of its scope. The loop also stops early when alive finds that the child
    // has exited, and the exit is recorded.
    while (Clock::now() < deadline && v.alive()) {
      if (auto c = Conn::open(port, after(1s))) {
        return v;
      }
      std::this_thread::sleep_for(20ms);
    }
    // An empty ending means the process was still running when the 30 s ran out.
    why = "verifier did not start listening on " + listen + " (" +
          (v.ending().empty() ? std::string("still starting") : v.ending()) + "): " + v.output();
    v.kill_and_wait();
  }
  return std::nullopt;
}

// Setting the source pid to -1 keeps its destructor from killing the process that now belongs to
// this object.
Verifier::Verifier(Verifier&& other) noexcept
    : pid_(other.pid_),
      port_(other.port_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      ending_(std::move(other.ending_)) {
  other.pid_ = -1;
}

Verifier::~Verifier() { kill_and_wait(); }

// A reap with WNOHANG returns 0 while the child runs. Once reaped, or when waitpid fails ("lost"),
// pid_ becomes -1 and later calls return false without waiting.
bool Verifier::alive() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    ending_ = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
  } else {
    ending_ = "lost";
  }
  pid_ = -1;
  return false;
}

// VmRSS is the current resident size and VmHWM its peak, both in kB; without a process the Memory
// is empty.
Memory Verifier::memory() const {
  if (pid_ < 0) return {};
  const std::string status = slurp("/proc/" + std::to_string(pid_) + "/status");
  return {status_field_kb(status, "VmRSS:"), status_field_kb(status, "VmHWM:")};
}

namespace {

// Fields `first` to `last` of /proc/<pid>/stat (numbered from 1), summed.
double stat_fields(pid_t pid, int first, int last) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  double sum = 0;
  // The stream starts at field 3.
  for (int i = 3; i <= last && (fields >> field); ++i) {
    if (i >= first) sum += std::strtod(field.c_str(), nullptr);
  }
  return sum;
}

}  // namespace

// utime plus stime are counted in clock ticks; for example, 250 ticks at 100 ticks per second give
// 2.5 s.
double Verifier::cpu_seconds() const {
  if (pid_ < 0) return 0;
  // Fields 14 and 15: utime, stime.
  return stat_fields(pid_, 14, 15) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t Verifier::minor_faults() const {
  if (pid_ < 0) return 0;
  return static_cast<std::uint64_t>(stat_fields(pid_, 10, 10));  // minflt
}

// Counts the entries of /proc/<pid>/fd; if the directory cannot be read, the count stops at what
// was read so far, possibly 0.
std::size_t Verifier::open_descriptors() const {
  if (pid_ < 0) return 0;
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Returns the running verifier's soft limit through prlimit, or 0 when the process is gone or the
// call fails.
std::uint64_t Verifier::descriptor_limit() const {
  rlimit lim{};
  if (pid_ < 0 || ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &lim) != 0) return 0;
  return lim.rlim_cur;
}

// Changes only the soft limit, clamped to the hard limit. For example, with a hard limit of 4096
// from start, asking for 10000 sets 4096 and still returns true.
bool Verifier::set_descriptor_limit(std::uint64_t soft) {
  rlimit lim{};
  if (pid_ < 0 || ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = std::min<rlim_t>(soft, lim.rlim_max);
  return ::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

std::string Verifier::output() const { return slurp(out_) + slurp(err_); }

// SIGKILL and then a blocking reap leave no zombie. The ending becomes "killed" even if the
// process had already exited and was not yet reaped; after a move or a reap by alive this does
// nothing.
void Verifier::kill_and_wait() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ending_ = "killed";
  pid_ = -1;
}

// ---- Honest runs ------------------------------------------------------------

AuthRun run_auth(const std::string& binary, const std::string& netlist, const std::string& secret,
                 const std::string& address, Clock::duration limit) {
  // Stdout and stderr share one pipe. The parent closes its write end right after the spawn, so
  // the read sees end-of-file once the child and every holder of that end have exited. t0 is taken
  // before the spawn, so the latency includes the client's startup.
  AuthRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.detail = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> args{binary, "auth", "-n", netlist, "-s", secret, "-v", address};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    run.detail = std::string("spawn: ") + std::strerror(spawned);
    return run;
  }
  std::string output;
  const auto deadline = t0 + limit;
  bool timed_out = false;
  // Reads until end-of-file or a read error. wait_for failing means the deadline passed, and the
  // client is then killed. A hang-up makes wait_for succeed, and the read then returns 0 and ends
  // the loop.
  for (;;) {
    if (!wait_for(pipe_fds[0], POLLIN, deadline)) {
      timed_out = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.latency = Clock::now() - t0;
  // A run succeeds only when the client exited with status 0 before the deadline and its output
  // holds the exact success log line.
  const bool exited0 = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.ok = !timed_out && exited0 &&
           output.find(" INFO authentication successful\n") != std::string::npos;
  if (!run.ok) {
    // The status shown is the raw wait status, not the exit code.
    run.detail = timed_out ? "no result within the time limit; output: " + output
                           : "status " + std::to_string(status) + ", output: " + output;
  }
  return run;
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

// Each recorded latency counts as one success; with none, no percentiles are computed.
std::string Stats::summary() {
  std::string text =
      std::to_string(ms.size()) + " succeeded, " + std::to_string(failed) + " failed";
  if (ms.empty()) return text;
  return text + ", p50 " + ms_text(pct(0.5)) + " ms, p99 " + ms_text(pct(0.99)) + " ms, max " +
         ms_text(max()) + " ms";
}

// ---- Raw connections --------------------------------------------------------

std::optional<Conn> Conn::begin(std::uint16_t port, const SocketBuffers& buffers,
                                std::string_view from) {
  // The socket is nonblocking, so connect returns at once with EINPROGRESS. Callers other than
  // open must call wait_connected before treating the connection as made. c owns the descriptor
  // from here on, so every early return closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  Conn c(fd);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Buffer and segment options are set before connect so they apply from the start of the
  // connection; a value of 0 leaves the kernel default.
  if (buffers.send > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers.send, sizeof(int));
  if (buffers.receive > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers.receive, sizeof(int));
  if (buffers.segment > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &buffers.segment, sizeof(int));
  // A source address binds the local end to it, with the port still 0. It fails, returning
  // nothing, when the text does not parse as IPv4 or the bind is refused.
  if (!from.empty()) {
    sockaddr_in source = loopback(0);
    const std::string text(from);
    // The port is picked at the connect, for the pair of addresses.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::inet_pton(AF_INET, text.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return std::nullopt;
    }
  }
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    return std::nullopt;
  }
  return c;
}

std::optional<Conn> Conn::open(std::uint16_t port, Clock::time_point deadline,
                               std::string_view from) {
  auto c = begin(port, {}, from);
  if (!c || !c->wait_connected(deadline)) return std::nullopt;
  return c;
}

// Closes the descriptor it already owns before taking the other's; moving an object onto itself
// does nothing.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// A connecting socket becomes writable when the attempt ends either way, and SO_ERROR then tells
// success from refusal.
bool Conn::wait_connected(Clock::time_point deadline) {
  if (fd_ < 0 || !wait_for(fd_, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Returns 0 when the send would block or was interrupted and -1 on a real error. MSG_NOSIGNAL
// turns a closed peer into EPIPE instead of a SIGPIPE that would end the harness.
long Conn::send_some(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return -1;
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// When nothing could be sent, it waits for the socket to become writable before trying again. It
// fails on a send error or when the deadline passes with bytes still unsent.
bool Conn::send_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const long n = send_some(bytes);
    if (n < 0) return false;
    if (n == 0 && !wait_for(fd_, POLLOUT, deadline)) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns 0 when nothing is available yet, and nothing on end-of-file or an error, so callers can
// tell these cases apart.
std::optional<std::size_t> Conn::recv_some(std::span<std::uint8_t> into) {
  if (fd_ < 0) return std::nullopt;
  const ssize_t r = ::recv(fd_, into.data(), into.size(), 0);
  if (r > 0) return static_cast<std::size_t>(r);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return std::nullopt;
}

// Returns nothing when end-of-file, an error or the deadline comes before n bytes arrive; any
// bytes already received are then dropped.
std::optional<Bytes> Conn::recv_exact(std::size_t n, Clock::time_point deadline) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    if (fd_ < 0) return std::nullopt;
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return std::nullopt;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_for(fd_, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The header holds the request id and then the payload length, each as an 8-byte big-endian
// number. The length is checked against max_payload before any payload is allocated, so a huge
// declared length returns nothing instead.
std::optional<ReplyFrame> Conn::recv_frame(Clock::time_point deadline, std::uint64_t max_payload) {
  auto header = recv_exact(kFrameHeaderSize, deadline);
  if (!header) return std::nullopt;
  ReplyFrame frame;
  frame.request_id = get_u64_be(*header);
  const std::uint64_t length = get_u64_be(std::span(*header).subspan(8));
  if (length > max_payload) return std::nullopt;
  auto payload = recv_exact(static_cast<std::size_t>(length), deadline);
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

// Reads and counts any bytes until end-of-file. It returns true on end-of-file or an error such as
// a reset, and false when the deadline passes first. StallWatch passes the current time, which
// makes this one nonblocking check.
bool Conn::wait_closed(Clock::time_point deadline, std::size_t* discarded) {
  std::uint8_t buf[65536];
  for (;;) {
    if (fd_ < 0) return true;
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r > 0) {
      if (discarded != nullptr) *discarded += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_for(fd_, POLLIN, deadline)) return false;
      continue;
    }
    return true;  // reset by the peer
  }
}

// Only the sending side closes, and replies can still be read.
void Conn::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Linger on with a timeout of 0 makes close send a reset instead of a normal close and drop any
// unsent data.
void Conn::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Pipeliners -------------------------------------------------------------

std::optional<Pipeliner> Pipeliner::begin(std::uint16_t port) {
  // The connection is not waited on; the first pump may send nothing while it is still being made.
  auto conn = Conn::begin(port, {.send = 16 * 1024, .receive = 4096, .segment = 1024});
  if (!conn) return std::nullopt;
  return Pipeliner(std::move(*conn));
}

// Builds 1024 frames, each a 16-byte header (id, length 1) and one byte, making 17408 bytes. Ids
// keep rising across refills.
void Pipeliner::refill() {
  chunk_.clear();
  offset_ = 0;
  ByteWriter w(chunk_);
  for (int i = 0; i < 1024; ++i) {
    w.put_u64_be(next_id_++);
    w.put_u64_be(1);
    w.put_u8(0x07);
  }
}

// Sends until the socket would block (true) or fails (false). A chunk sent in part resumes at
// offset_, so no frame is cut short, and a new chunk is built only after the old one is fully
// sent. last_progress_ moves on every send that took bytes.
bool Pipeliner::pump() {
  for (;;) {
    if (offset_ == chunk_.size()) refill();
    const long n = conn_.send_some(std::span(chunk_).subspan(offset_));
    if (n < 0) return false;
    if (n == 0) return true;
    offset_ += static_cast<std::size_t>(n);
    bytes_sent_ += static_cast<std::uint64_t>(n);
    last_progress_ = Clock::now();
  }
}

// ---- Stall watch ------------------------------------------------------------

StallWatch::StallWatch() : thread_([this] { run(); }) {}

// run checks stop_ under the lock at least every 20 ms, so the join does not wait long. After
// check the thread is already joined and the join is skipped.
StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

// The watch takes ownership of the connection; the stall time is the one the caller passes.
void StallWatch::add_frame(std::string group, Conn conn, Clock::time_point stalled_since) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(group), std::move(conn), std::nullopt, stalled_since, {}, 0});
}

void StallWatch::add_pipeliner(std::string group, Pipeliner pipeliner) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(group), std::nullopt, std::move(pipeliner), {}, {}, 0});
}

// A snapshot of the open entries is taken under the lock, and then poll runs without it, so adding
// entries never waits for a poll. which maps each poll slot back to its entry index. Those indexes
// stay valid because entries_ only grows while this thread runs and is cleared only after the
// join.
void StallWatch::run() {
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  for (;;) {
    fds.clear();
    which.clear();
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.closed_at) continue;
        if (e.pipeliner) {
          fds.push_back({e.pipeliner->fd(), POLLOUT | POLLRDHUP, 0});
        } else {
          fds.push_back({e.frame->fd(), POLLIN | POLLRDHUP, 0});
        }
        which.push_back(i);
      }
    }
    // A timeout or error leads to a new snapshot, which also picks up stop_ and any new entries;
    // with no entries the poll simply sleeps 20 ms.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Entry& e = entries_[which[k]];
      if (e.pipeliner) {
        // Replies wait unread, so the verifier's close arrives as a reset.
        if ((fds[k].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 || !e.pipeliner->pump()) {
          e.closed_at = now;
          e.pipeliner->reset();
        }
      } else if (e.frame->wait_closed(now, &e.unexpected_bytes)) {
        e.closed_at = now;
        e.frame->close();
      }
    }
  }
}

// Waits until each entry is closed or has been stalled longer than the limit, but no longer than
// the limit from now. It then stops and joins the thread, so connections added after check are
// never polled.
StallWatch::Verdict StallWatch::check(Clock::duration limit) {
  // A pipeliner whose requests the verifier keeps taking never falls due:
  // wait no longer than the limit.
  const auto give_up = after(limit);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      const bool settled = std::all_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.closed_at || now - stalled_since(e) > limit;
      });
      if (settled || now >= give_up) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();

  struct Group {
    std::string name;
    std::size_t total = 0;
    std::size_t in_time = 0;
    std::size_t late = 0;       // closed after the limit
    std::size_t overdue = 0;    // still open after the limit
    std::size_t taking = 0;     // still open, the verifier still taking requests
    std::size_t talkative = 0;  // the verifier sent bytes on a stalled frame
    Clock::duration latest{};   // the longest a connection stayed after stalling
  };
  std::vector<Group> groups;
  const auto now = Clock::now();
  for (const Entry& e : entries_) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.name == e.group; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{e.group});
    ++g->total;
    // For a connection still open, the time held is counted up to now.
    const auto held = (e.closed_at ? *e.closed_at : now) - stalled_since(e);
    g->latest = std::max(g->latest, held);
    // Example with a 14 s limit: closed after 9 s counts as in time, closed after 16 s as late,
    // open at 15 s as overdue, and open at 3 s as still taking requests.
    if (held > limit) {
      ++(e.closed_at ? g->late : g->overdue);
    } else {
      ++(e.closed_at ? g->in_time : g->taking);
    }
    if (e.unexpected_bytes != 0) ++g->talkative;
  }
  // The entries are dropped here, together with the connections they own.
  entries_.clear();

  Verdict verdict;
  for (const Group& g : groups) {
    // Seconds are cut to four characters; for example, 12.345678 gives "12.3" and 9.5 gives
    // "9.50". Groups are reported in the order they first appeared.
    const std::string longest =
        std::to_string(std::chrono::duration<double>(g.latest).count()).substr(0, 4) + " s";
    if (!verdict.summary.empty()) verdict.summary += "; ";
    verdict.summary += g.name + ": " + std::to_string(g.in_time) + "/" + std::to_string(g.total) +
                       " closed in time, the longest after " + longest;
    auto note = [&](std::size_t count, const std::string& what) {
      if (count != 0) verdict.problems.push_back(g.name + ": " + std::to_string(count) + " " + what);
    };
    note(g.late, "closed only later, the last " + longest + " after it stalled");
    note(g.overdue, "still open, the longest " + longest + " after it stalled");
    note(g.taking, "still open, the verifier still taking requests");
    note(g.talkative, "got bytes from the verifier");
  }
  return verdict;
}

// ---- Frames and calls -------------------------------------------------------

Bytes frame_header(std::uint64_t request_id, std::uint64_t payload_length) {
  Bytes out;
  ByteWriter w(out);
  w.put_u64_be(request_id);
  w.put_u64_be(payload_length);
  return out;
}

Bytes frame_bytes(std::uint64_t request_id, std::span<const std::uint8_t> payload) {
  Bytes out = frame_header(request_id, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes request_frame(std::uint64_t request_id, const Request& request) {
  Bytes payload;
  encode(request, payload);
  return frame_bytes(request_id, payload);
}

// Assumes no other reply is waiting on the connection. The first frame read must carry this
// request's id, or the call fails with why set.
std::optional<Reply> call(Conn& conn, std::uint64_t request_id, const Request& request,
                          Clock::time_point deadline, std::string& why) {
  if (!conn.send_all(request_frame(request_id, request), deadline)) {
    why = "request could not be sent";
    return std::nullopt;
  }
  auto frame = conn.recv_frame(deadline);
  if (!frame) {
    why = "no reply frame";
    return std::nullopt;
  }
  if (frame->request_id != request_id) {
    why = "reply id " + std::to_string(frame->request_id) + " for request " +
          std::to_string(request_id);
    return std::nullopt;
  }
  auto reply = decode<Reply>(frame->payload);
  if (!reply) {
    why = "reply does not decode: " + reply.error().text;
    return std::nullopt;
  }
  return std::move(*reply);
}

// kNames is indexed by the alternative of Response, so it must list them in that order.
std::string describe(const Reply& reply) {
  if (const auto* response = std::get_if<Response>(&reply)) {
    static constexpr const char* kNames[] = {"SessionChallenge", "SessionCreated",
                                             "CandidateValues", "OutputBits"};
    return std::string("Ok ") + kNames[response->index()];
  }
  const auto& error = std::get<ReplyError>(reply);
  if (const auto* undecodable = std::get_if<UndecodableRequest>(&error)) {
    return "UndecodableRequest \"" + undecodable->text + "\"";
  }
  const auto& method = std::get<MethodError>(error);
  return "MethodError " + std::to_string(static_cast<std::uint32_t>(method.method)) + " " +
         method.error.display();
}

// True only for a MethodError of that method whose error is of kind Io and whose message matches
// exactly.
bool is_method_refusal(const Reply& reply, Method method, std::string_view message) {
  const auto* error = std::get_if<ReplyError>(&reply);
  const auto* m = error == nullptr ? nullptr : std::get_if<MethodError>(error);
  return m != nullptr && m->method == method && m->error.kind() == CircuitError::Kind::Io &&
         m->error.message() == message;
}

bool is_undecodable(const Reply& reply, std::string_view text) {
  const auto* error = std::get_if<ReplyError>(&reply);
  const auto* u = error == nullptr ? nullptr : std::get_if<UndecodableRequest>(error);
  return u != nullptr && u->text == text;
}

// The nonce is stored in the proof from its lowest byte up; for example, 0x0102 gives proof[0] =
// 0x02 and proof[1] = 0x01.
std::optional<Proof> solve(const Challenge& challenge) {
  auto nonce = challenge.solve();
  if (!nonce) return std::nullopt;
  Proof proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) {
    proof[i] = static_cast<std::uint8_t>(*nonce >> (8 * i));
  }
  return proof;
}

// Raises this process's own soft limit toward wanted and returns the limit actually in force
// afterwards, or 0 if it cannot be read. For example, with a soft limit of 1024, a hard limit of
// 4096 and an unprivileged process asking for 100000, the hard raise fails and 4096 is returned.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur >= wanted) return lim.rlim_cur;
  if (lim.rlim_max < wanted) {
    // Only a privileged process may raise its hard limit; fs.nr_open caps it.
    const std::uint64_t nr_open = std::strtoull(slurp("/proc/sys/fs/nr_open").c_str(), nullptr, 10);
    rlimit raised{lim.rlim_cur, std::max<rlim_t>(lim.rlim_max, std::min(wanted, nr_open))};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_max = raised.rlim_max;
  }
  lim.rlim_cur = std::min<rlim_t>(wanted, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

}  // namespace norvane::hostile
