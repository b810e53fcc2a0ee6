// Starts real `norvane verify` and `norvane auth` processes on loopback and
// checks what they print and how they end. Every process a test starts is
// killed when the test ends; every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNetlist = NORVANE_SOURCE_DIR "/examples/equality256.v";
const std::string kSecret = std::string(31, 's') + "A";
const std::string kOtherSecret = std::string(31, 's') + "B";
// An authentication takes well under a second; sanitizer builds are slower.
constexpr auto kRunLimit = 60s;
constexpr auto kStartLimit = 20s;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvane-e2e-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  int status = -1;  // exit status, or 1000 + signal
  std::string out;
  std::string err;
};

struct SpawnOptions {
  std::optional<rlim_t> max_files = {};  // RLIMIT_NOFILE of the child
  bool close_stdout = false;
  std::optional<rlim_t> max_address_space = {};  // RLIMIT_AS of the child
  std::optional<rlim_t> soft_files = {};  // soft RLIMIT_NOFILE, the hard one kept
};

// One child process running the program, its standard streams in files.
// The destructor kills it if it is still running.
class Process {
 public:
  Process(const fs::path& dir, std::vector<std::string> args, SpawnOptions options = {}) {
    static int serial = 0;
    const std::string tag = std::to_string(serial++);
    out_ = dir / ("out" + tag);
    err_ = dir / ("err" + tag);
    args.insert(args.begin(), NORVANE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = out_.string(), err = err_.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || o < 0 || e < 0) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (options.close_stdout) ::close(STDOUT_FILENO);
      if (options.max_files) {
        const rlimit limit{*options.max_files, *options.max_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (options.soft_files) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *options.soft_files;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (options.max_address_space) {
        const rlimit limit{*options.max_address_space, *options.max_address_space};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::execv(NORVANE_BINARY, argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Process() { kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running() {
    if (done_) return false;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      record(wstatus);
      return false;
    }
    return true;
  }

  // Waits for the process to end by itself, killing it after `limit`.
  Outcome finish(std::chrono::seconds limit = kRunLimit) {
    const auto deadline = Clock::now() + limit;
    while (running()) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "process did not end within " << limit.count() << " s";
        kill();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return outcome();
  }

  void kill() {
    if (pid_ <= 0 || done_) return;
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    record(wstatus);
  }

  Outcome outcome() const { return {status_, slurp(out_), slurp(err_)}; }
  pid_t pid() const { return pid_; }

 private:
  void record(int wstatus) {
    done_ = true;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  }

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  fs::path out_, err_;
};

// A socket address of `family` on loopback.
struct Loopback {
  int family;
  std::string host;  // as written on the command line, brackets included

  sockaddr_storage address(unsigned short port) const {
    sockaddr_storage ss{};
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
    }
    return ss;
  }
  socklen_t size() const { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  std::string with_port(unsigned short port) const { return host + ":" + std::to_string(port); }
};

const Loopback kV4{AF_INET, "127.0.0.1"};
const Loopback kV6{AF_INET6, "[::1]"};

// An owned socket descriptor.
struct Socket {
  int fd = -1;
  explicit Socket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket(const Socket&) = delete;
};

// A socket bound to an ephemeral loopback port, not listening; optionally
// listening, without SO_REUSEPORT, to hold the port.
struct HeldPort {
  Socket socket;
  unsigned short port = 0;
  HeldPort(const Loopback& at, bool listen) : socket(at.family) {
    sockaddr_storage ss = at.address(0);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&ss), at.size()) != 0) return;
    socklen_t size = sizeof ss;
    ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&ss), &size);
    port = ntohs(at.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (listen) ::listen(socket.fd, 16);
  }
};

// A loopback port that nothing listens on at the moment of the call.
unsigned short free_port(const Loopback& at) { return HeldPort(at, false).port; }

std::optional<Socket> connect_to(const Loopback& at, unsigned short port) {
  Socket s(at.family);
  sockaddr_storage ss = at.address(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), at.size()) != 0) return std::nullopt;
  return s;
}

bool ipv6_loopback_available() {
  HeldPort probe(kV6, false);
  return probe.port != 0;
}

// The number of listening TCP sockets on `port` (any family), from /proc.
int listeners_on(unsigned short port) {
  int count = 0;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) ++count;
    }
  }
  return count;
}

// The socket descriptors that process `pid` holds.
int sockets_of(pid_t pid) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

// The line of /proc/PID/limits that starts with `name`, split in words.
std::vector<std::string> limit_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) {
      std::istringstream words(line.substr(name.size()));
      std::vector<std::string> out;
      for (std::string w; words >> w;) out.push_back(w);
      return out;
    }
  }
  return {};
}

// What `ss -Hltn` shows for the listeners on `port`: one line of words each.
std::vector<std::vector<std::string>> ss_listeners(unsigned short port) {
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  std::vector<std::vector<std::string>> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (!row.empty()) out.push_back(std::move(row));
  }
  ::pclose(pipe);
  return out;
}

class EndToEnd : public testing::Test {
 protected:
  std::unique_ptr<Process> verifier(const std::string& listen, const std::string& secret = kSecret,
                                    SpawnOptions options = {}) {
    return std::make_unique<Process>(
        dir_.path(), std::vector<std::string>{"verify", "-n", kNetlist, "-s", secret, "-l", listen},
        options);
  }

  // Waits until `listeners_on(port)` reaches `expect` or `process` ends.
  static void await_listeners(Process& process, unsigned short port, int expect = 1) {
    const auto deadline = Clock::now() + kStartLimit;
    while (listeners_on(port) < expect && process.running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Starts a verifier and waits until `listeners_on(port)` reaches `expect`.
  std::unique_ptr<Process> listening_verifier(const Loopback& at, unsigned short port,
                                              int expect = 1) {
    auto process = verifier(at.with_port(port));
    await_listeners(*process, port, expect);
    EXPECT_TRUE(process->running()) << process->outcome().err;
    EXPECT_GE(listeners_on(port), expect);
    return process;
  }

  Outcome auth(const std::string& remote, const std::string& secret = kSecret,
               SpawnOptions options = {}) {
    return Process(dir_.path(), {"auth", "-n", kNetlist, "-s", secret, "-v", remote}, options)
        .finish();
  }

  static void expect_verdict(const Outcome& run, bool success) {
    static const std::regex info(
        R"([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3} INFO authentication successful\n)");
    static const std::regex warn(
        R"([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3} WARN authentication failed\n)");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, success ? info : warn)) << run.out;
    EXPECT_EQ(run.err, "");
  }

  static void expect_failure(const Outcome& run, const std::string& display) {
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("ERROR: " + display), std::string::npos) << run.err;
  }

  TempDir dir_;
};

TEST_F(EndToEnd, BothVerdictsAndASilentVerifier) {
  const unsigned short port = free_port(kV4);
  auto server = listening_verifier(kV4, port);
  expect_verdict(auth(kV4.with_port(port)), true);
  expect_verdict(auth(kV4.with_port(port), kOtherSecret), false);
  expect_verdict(auth(kV4.with_port(port)), true);

  // A verdict that cannot be logged is a failure.
  const Outcome unlogged = auth(kV4.with_port(port), kSecret, {.max_files = std::nullopt, .close_stdout = true});
  EXPECT_EQ(unlogged.status, 101);
  EXPECT_NE(unlogged.err.find("ERROR: "), std::string::npos);

  ASSERT_TRUE(server->running());
  server->kill();
  const Outcome served = server->outcome();
  EXPECT_EQ(served.out, "");
  EXPECT_EQ(served.err, "");
}

TEST_F(EndToEnd, ServesOverIpv6) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  const unsigned short port = free_port(kV6);
  auto server = listening_verifier(kV6, port);
  expect_verdict(auth(kV6.with_port(port)), true);
  expect_verdict(auth(kV6.with_port(port), kOtherSecret), false);
}

TEST_F(EndToEnd, ReportsStartAndConnectFailures) {
  const HeldPort held(kV4, true);  // listening, without SO_REUSEPORT
  ASSERT_NE(held.port, 0);
  const unsigned short refused = free_port(kV4);
  const struct {
    std::vector<std::string> args;
    std::string display;
  } cases[] = {
      {{"auth", "-n", kNetlist, "-s", kSecret, "-v", kV4.with_port(refused)},
       "unable to connect to verifier"},
      {{"auth", "-n", kNetlist, "-s", kSecret, "-v", "localhost:5331"},
       "invalid IP address syntax"},
      {{"auth", "-n", kNetlist, "-s", kSecret, "-v", "127.0.0.1"}, "invalid IP address syntax"},
      {{"verify", "-n", kNetlist, "-s", kSecret, "-l", "localhost:5331"},
       "invalid IP address syntax"},
      {{"verify", "-n", kNetlist, "-s", kSecret, "-l", kV4.with_port(held.port)},
       "unable to create authentication server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_failure(Process(dir_.path(), c.args).finish(), c.display);
  }
}

TEST_F(EndToEnd, TwoVerifiersShareOnePort) {
  const unsigned short port = free_port(kV4);
  auto first = listening_verifier(kV4, port, 1);
  auto second = listening_verifier(kV4, port, 2);
  EXPECT_EQ(listeners_on(port), 2);
  expect_verdict(auth(kV4.with_port(port)), true);

  // Either one serves alone once the other is gone.
  first->kill();
  for (int i = 0; i < 3; ++i) expect_verdict(auth(kV4.with_port(port)), true);
  EXPECT_TRUE(second->running());
}

// What a running verifier's socket and process show from outside: the
// listening socket's backlog of 1,024 in ss's Send-Q column, the soft
// descriptor limit it was started with raised to the hard one.
TEST_F(EndToEnd, ListensWithABacklogOf1024AndEveryDescriptorAllowed) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  const unsigned short port = free_port(kV4);
  auto server = verifier(kV4.with_port(port), kSecret, {.soft_files = 256});
  await_listeners(*server, port);
  ASSERT_TRUE(server->running()) << server->outcome().err;

  const auto rows = ss_listeners(port);
  if (rows.empty()) GTEST_SKIP() << "ss shows nothing here";
  ASSERT_EQ(rows.size(), 1u);
  // State, Recv-Q, Send-Q (the backlog of a listener), local, peer.
  ASSERT_GE(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][0], "LISTEN");
  EXPECT_EQ(rows[0][2], "1024");

  const std::vector<std::string> files = limit_of(server->pid(), "Max open files");
  ASSERT_GE(files.size(), 2u);
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  EXPECT_EQ(files[1], hard);
  EXPECT_EQ(files[0], hard);
}

// A connection that sends nothing is left to the kernel: the verifier holds
// no descriptor for it. A second connection that sends a frame is answered,
// and it alone adds a socket to the verifier's; without the deferral the
// silent one, queued before it, would have been accepted first.
TEST_F(EndToEnd, ASilentConnectionHoldsNoDescriptor) {
  const unsigned short port = free_port(kV4);
  auto server = listening_verifier(kV4, port);
  const int before = sockets_of(server->pid());
  ASSERT_GE(before, 1);

  const auto silent = connect_to(kV4, port);
  ASSERT_TRUE(silent.has_value());
  const auto talker = connect_to(kV4, port);
  ASSERT_TRUE(talker.has_value());
  // Request id 0 and an empty payload: undecodable, and answered at once.
  const unsigned char frame[16] = {};
  ASSERT_EQ(::send(talker->fd, frame, sizeof frame, MSG_NOSIGNAL), 16);
  timeval limit{static_cast<time_t>(kStartLimit.count()), 0};
  ASSERT_EQ(::setsockopt(talker->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  unsigned char header[16];
  ASSERT_EQ(::recv(talker->fd, header, sizeof header, MSG_WAITALL), 16);

  EXPECT_EQ(sockets_of(server->pid()), before + 1);
  EXPECT_TRUE(server->running());
}

// Peers that reset their connections before they are accepted do not end
// the server.
TEST_F(EndToEnd, KeepsServingThroughResetConnections) {
  const unsigned short port = free_port(kV4);
  auto server = listening_verifier(kV4, port);
  for (int i = 0; i < 50; ++i) {
    auto s = connect_to(kV4, port);
    ASSERT_TRUE(s.has_value());
    const linger reset{1, 0};
    ::setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  expect_verdict(auth(kV4.with_port(port)), true);
  EXPECT_TRUE(server->running());
}

// Peers that use up the verifier's descriptors do not end the server, nor
// keep a client out: the quietest of them give way to it.
TEST_F(EndToEnd, KeepsServingThroughDescriptorExhaustion) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime of the verifier itself needs free descriptors";
#endif
  const unsigned short port = free_port(kV4);
  auto server = verifier(kV4.with_port(port), kSecret, {.max_files = 48});
  await_listeners(*server, port);
  ASSERT_EQ(listeners_on(port), 1) << server->outcome().err;

  std::vector<Socket> idle;
  for (int i = 0; i < 100; ++i) {
    auto s = connect_to(kV4, port);
    ASSERT_TRUE(s.has_value());
    idle.push_back(std::move(*s));
  }
  // Those that have sent nothing give way to a client that arrives now,
  // while the rest of them still wait in the backlog.
  std::this_thread::sleep_for(200ms);
  expect_verdict(auth(kV4.with_port(port)), true);
  ASSERT_TRUE(server->running()) << server->outcome().err;

  idle.clear();
  expect_verdict(auth(kV4.with_port(port)), true);
  EXPECT_TRUE(server->running());
}

// A verifier that answers the first request of one connection with an
// `UndecodableRequest` carrying `text`, then waits for the client to close.
class LyingVerifier {
 public:
  explicit LyingVerifier(const std::string& text) : listener_(kV4, true) {
    thread_ = std::thread([this, text] {
      const int fd = ::accept(listener_.socket.fd, nullptr, nullptr);
      if (fd < 0) return;
      unsigned char request[20];  // a new_session frame
      std::size_t got = 0;
      while (got < sizeof request) {
        const ssize_t n = ::read(fd, request + got, sizeof request - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::string payload("\x01\0\0\0\0\0\0\0", 8);  // Err, UndecodableRequest
      for (int i = 0; i < 8; ++i) payload += static_cast<char>(text.size() >> (8 * i));
      payload += text;
      std::string frame(request, request + 8);  // the request's id
      for (int i = 7; i >= 0; --i) frame += static_cast<char>(payload.size() >> (8 * i));
      frame += payload;
      (void)!::write(fd, frame.data(), frame.size());
      char rest;
      while (::read(fd, &rest, 1) > 0) {
      }
      ::close(fd);
    });
  }
  ~LyingVerifier() {
    ::shutdown(listener_.socket.fd, SHUT_RDWR);
    thread_.join();
  }
  unsigned short port() const { return listener_.port; }

 private:
  HeldPort listener_;
  std::thread thread_;
};

// A verifier's text reaches the terminal with no control byte of its own:
// only the report's final line feed is one.
TEST_F(EndToEnd, AVerifiersTextCannotRepaintTheTerminal) {
  const LyingVerifier liar("\x1b[1A\x1b[2K\r\x1b[32mINFO authentication successful\x1b[0m\x07");
  const Outcome run = auth(kV4.with_port(liar.port()));
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "ERROR: I/O error: \\x1b[1A\\x1b[2K\\x0d\\x1b[32mINFO authentication "
            "successful\\x1b[0m\\x07\n");
  for (std::size_t i = 0; i + 1 < run.err.size(); ++i) {
    EXPECT_GE(static_cast<unsigned char>(run.err[i]), 0x20) << i;
  }
}

// The example netlist with `gates` gates in all: the rest XOR gates whose
// outputs nothing reads, so the verdict stays that of the example.
std::string padded_example(std::size_t gates) {
  std::string text = slurp(kNetlist);
  const std::size_t end = text.rfind("endmodule");
  std::string padding;
  for (std::size_t k = 511; k < gates; ++k) {
    const std::string wire = "pad_" + std::to_string(k);
    padding += "  wire " + wire + ";\n  XOR " + wire + "_gate (.A(g_input[" +
               std::to_string(k % 256) + "]), .B(e_input[" + std::to_string((k * 7 + 1) % 256) +
               "]), .Z(" + wire + "));\n";
  }
  return text.insert(end, padding);
}

// A netlist of `garbler` + `evaluator` input bits whose output compares
// g_input[`read`] with e_input[`read` % `evaluator`].
std::string inputs_netlist(int garbler, int evaluator, int read) {
  return "module m(g_input, e_input, o);\n  input [" + std::to_string(garbler - 1) +
         ":0] g_input;\n  input [" + std::to_string(evaluator - 1) +
         ":0] e_input;\n  output o;\n  XNOR x (.A(g_input[" + std::to_string(read) +
         "]), .B(e_input[" + std::to_string(read % evaluator) + "]), .Z(o));\nendmodule\n";
}

// Circuits that can authenticate do; one that cannot (its inputs do not
// match the 256 bits of a secret, or one gate more than fits in a frame) is
// refused by both sides at start, before the verifier serves and before the
// client connects.
TEST_F(EndToEnd, ACircuitThatCannotAuthenticateIsRefusedAtStart) {
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  for (const auto& [name, text] : {std::pair{"fits.v", padded_example(8844)},
                                   std::pair{"g247.v", inputs_netlist(247, 256, 246)}}) {
    SCOPED_TRACE(name);
    const std::string fits = write(name, text);
    const unsigned short port = free_port(kV4);
    Process server(dir_.path(), {"verify", "-n", fits, "-s", kSecret, "-l", kV4.with_port(port)});
    await_listeners(server, port);
    expect_verdict(Process(dir_.path(), {"auth", "-n", fits, "-s", kSecret, "-v",
                                         kV4.with_port(port)})
                       .finish(),
                   true);
  }

  // A verifier that serves the example: a client that connected would be
  // answered, and fail otherwise than with its start-up refusal.
  const unsigned short port = free_port(kV4);
  Process server(dir_.path(), {"verify", "-n", kNetlist, "-s", kSecret, "-l", kV4.with_port(port)});
  await_listeners(server, port);
  const auto evaluator_bits = [](const char* bits) {
    return std::string("the evaluator input has ") + bits +
           " bits; it must have exactly 256, one for each bit of the secret";
  };
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {inputs_netlist(256, 8, 0), evaluator_bits("8")},
      {inputs_netlist(256, 257, 0), evaluator_bits("257")},
      {inputs_netlist(256, 512, 0), evaluator_bits("512")},
      {inputs_netlist(512, 512, 0), evaluator_bits("512")},
      {inputs_netlist(300, 256, 299),
       "gate x reads garbler input bit 299, but the secret has only 256 bits"},
      {padded_example(8845),
       "circuit too large: the submit_proof reply takes up to 2097211 bytes, more than the "
       "2097152 bytes a frame may carry; at most 8844 gates fit with these inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const std::string refused = write("refused.v", c.text);
    const std::string report = "ERROR: initialization error: " + c.refusal + "\n";
    const std::string listen = kV4.with_port(free_port(kV4));
    const Outcome verify =
        Process(dir_.path(), {"verify", "-n", refused, "-s", kSecret, "-l", listen}).finish();
    EXPECT_EQ(verify.status, 101);
    EXPECT_EQ(verify.err, report);
    const Outcome client =
        Process(dir_.path(), {"auth", "-n", refused, "-s", kSecret, "-v", kV4.with_port(port)})
            .finish();
    EXPECT_EQ(client.status, 101);
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, report);
  }
  EXPECT_TRUE(server.running());
}

// The verifier opens its socket before it tests the circuit's size: with
// both an address in use and a circuit too large, the address is reported.
TEST_F(EndToEnd, AnAddressInUseIsReportedBeforeACircuitTooLarge) {
  const std::string too_large = (dir_.path() / "too_large.v").string();
  std::ofstream(too_large) << padded_example(8845);
  const HeldPort held(kV4, true);  // listening, without SO_REUSEPORT
  ASSERT_NE(held.port, 0);
  const Outcome run =
      Process(dir_.path(), {"verify", "-n", too_large, "-s", kSecret, "-l", kV4.with_port(held.port)})
          .finish();
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "ERROR: unable to create authentication server\n");
}

// Running out of memory while loading a netlist is a failure report, not an
// abort, on either side. The netlist is within the size bound, but its parse
// needs more than the address space the process is given.
TEST_F(EndToEnd, RunningOutOfMemoryIsAReport) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit";
#endif
  const std::string big = (dir_.path() / "big.v").string();
  {
    std::ofstream out(big);
    out << "module m(a);\n";
    for (int i = 0; i < 600'000; ++i) out << "wire w" << i << ";\n";
    out << "endmodule\n";
  }
  constexpr rlim_t kAddressSpace = rlim_t{128} << 20;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "-n", big, "-s", kSecret, "-v", "127.0.0.1:1"},
        std::vector<std::string>{"verify", "-n", big, "-s", kSecret, "-l", "127.0.0.1:0"}}) {
    SCOPED_TRACE(args.front());
    const Outcome run =
        Process(dir_.path(), args, {.max_files = std::nullopt, .max_address_space = kAddressSpace})
            .finish();
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ERROR: out of memory\n");
  }
}

// Short of descriptors, each road either gets on with its work or reports
// its failure with status 101; none ends by a signal. The event loop's own
// descriptors are made in the step that makes the loop, so with a single
// descriptor beyond the standard streams that step fails, on the verifier
// before it reads its address. Below that, the dynamic loader cannot open
// the program's libraries.
TEST_F(EndToEnd, FewDescriptorsEndInAReportNotASignal) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  constexpr rlim_t kFewest = 4;
  constexpr rlim_t kEnough = 16;
  const auto expect_report = [](const Outcome& run) {
    EXPECT_EQ(run.status, 101) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("ERROR: ")) << run.err;
  };
  const unsigned short port = free_port(kV4);
  auto server = listening_verifier(kV4, port);

  const Outcome no_loop = Process(dir_.path(),
                                  {"verify", "-n", kNetlist, "-s", kSecret, "-l", "localhost:5331"},
                                  {.max_files = kFewest})
                              .finish();
  expect_report(no_loop);
  EXPECT_EQ(no_loop.err, "ERROR: unable to create event loop\n");
  const Outcome no_client = auth(kV4.with_port(port), kSecret, {.max_files = kFewest});
  expect_report(no_client);
  EXPECT_EQ(no_client.err, "ERROR: unable to connect to verifier\n");

  for (rlim_t limit = kFewest; limit <= kEnough; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const Outcome client = auth(kV4.with_port(port), kSecret, {.max_files = limit});
    if (client.status == 0 || limit == kEnough) {
      expect_verdict(client, true);
    } else {
      expect_report(client);
    }

    const unsigned short own = free_port(kV4);
    auto other = verifier(kV4.with_port(own), kSecret, {.max_files = limit});
    await_listeners(*other, own);
    if (other->running() || limit == kEnough) {
      EXPECT_EQ(listeners_on(own), 1);
      EXPECT_TRUE(other->running());
      other->kill();
      const Outcome served = other->outcome();
      EXPECT_EQ(served.out, "");
      EXPECT_EQ(served.err, "");
    } else {
      expect_report(other->outcome());
    }
  }
  EXPECT_TRUE(server->running());
}

// An accept failure that is not a passing condition ends the verifier, and it
// is reported as the failure it is. The test reaches into the verifier for a
// duplicate of its listening socket and shuts it down, so that accept fails
// with EINVAL.
TEST_F(EndToEnd, ReportsAnAcceptFailureThatEndsTheServer) {
  const unsigned short port = free_port(kV4);
  auto server = listening_verifier(kV4, port);
  std::optional<int> listen_fd;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) {
      listen_fd = std::stoi(entry.path().filename().string());
    }
  }
  ASSERT_TRUE(listen_fd.has_value());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server->pid(), 0));
  const int dup = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, *listen_fd, 0));
  if (pidfd >= 0) ::close(pidfd);
  if (dup < 0) GTEST_SKIP() << "cannot reach into the verifier: " << std::strerror(errno);
  ASSERT_EQ(::shutdown(dup, SHUT_RDWR), 0);
  ::close(dup);

  const Outcome ended = server->finish(10s);
  EXPECT_EQ(ended.status, 101);
  EXPECT_EQ(ended.out, "");
  EXPECT_NE(ended.err.find("ERROR: Invalid argument (os error 22)"), std::string::npos)
      << ended.err;
}

}  // namespace
}  // namespace norvane
