// Runs the built program as a real process and checks its streams and exit
// status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;
const std::string kNetlist = NORVANE_SOURCE_DIR "/tests/data/cli_two_bit.v";
const std::string kSecret32(32, 'k');

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Options {
  std::string argv0 = NORVANE_BINARY;
  bool close_stdout = false;
  std::string stdout_to = {};  // a file instead of the temp dir's
  std::string stderr_to = {};
  // A pipe whose reading end is closed before the program starts.
  bool stdout_unread = false;
  bool stderr_unread = false;
};

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-proc-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, std::string_view content) const {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Starts the program with stdout and stderr sent to files in the temp dir.
  pid_t spawn(const std::vector<std::string>& args, const Options& options = {}) const {
    std::vector<std::string> all{options.argv0};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.stdout_to.empty() ? out_path() : options.stdout_to;
    const std::string err = options.stderr_to.empty() ? err_path() : options.stderr_to;
    int unread[2] = {-1, -1};
    if (options.stdout_unread || options.stderr_unread) {
      EXPECT_EQ(::pipe2(unread, O_CLOEXEC), 0);
      ::close(unread[0]);
    }
    if (options.close_stdout) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else if (options.stdout_unread) {
      posix_spawn_file_actions_adddup2(&actions, unread[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (options.stderr_unread) {
      posix_spawn_file_actions_adddup2(&actions, unread[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The program starts with SIGPIPE at its default action, whatever this
    // test process inherited, so that ignoring it is the program's own doing.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, NORVANE_BINARY, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (unread[1] >= 0) ::close(unread[1]);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Waits for `pid`, killing it after the timeout.
  Outcome finish(pid_t pid) const {
    Outcome run;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "timed out";
        return run;
      }
      std::this_thread::sleep_for(5ms);
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    run.out = slurp(out_path());
    run.err = slurp(err_path());
    return run;
  }

  Outcome run(const std::vector<std::string>& args, const Options& options = {}) const {
    return finish(spawn(args, options));
  }

  std::string out_path() const { return (dir_ / "stdout").string(); }
  std::string err_path() const { return (dir_ / "stderr").string(); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(ProcessTest, StreamsAndStatusesOfTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err_prefix;
  } cases[] = {
      {{}, 1, "", "norvane 0.2.0\nAuthenticate to the network"},
      {{"--help"}, 0, "norvane 0.2.0\nAuthenticate to the network", ""},
      {{"help", "verify"}, 0, "norvane-verify 0.2.0\n", ""},
      {{"auth", "--help"}, 0, "norvane-auth 0.2.0\n", ""},
      {{"-V"}, 0, "norvane 0.2.0\n", ""},
      {{"verify", "--version"}, 0, "norvane-verify 0.2.0\n", ""},
      {{"auth", "-n", kNetlist}, 1, "",
       "error: The following required arguments were not provided:\n    --secret <secret>\n"},
      {{"verify", "-n", "a", "-n", "b", "-s", kSecret32}, 1, "", "error: The argument '--netlist"},
      {{"bogus"}, 1, "", "error: Found argument 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n") && !r.out.ends_with("\n\n")) << r.out;
    }
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
  }
  // The whole top-level help is the same on either stream.
  EXPECT_EQ(run({}).err, run({"--help"}).out);
}

TEST_F(ProcessTest, InvocationNameComesFromArgvZero) {
  const Outcome r = run({"auth", "-V"}, {.argv0 = "/some/where/nv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nv-auth 0.2.0\n");
}

TEST_F(ProcessTest, StartupFailuresAreReportedInOrderWithStatus101) {
  const std::string bad_netlist = file("bad.v", "module m(a); XOR endmodule");
  const std::string latin1 = file("latin1.v", "module caf\xe9(a); endmodule");
  const std::string short_secret(31, 'k');
  std::string wide_secret;  // 32 characters of two bytes each
  for (int i = 0; i < 32; ++i) wide_secret += "\xc3\xa9";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // A bad netlist is reported before a bad secret.
      {{"auth", "-n", (dir_ / "missing.v").string(), "-s", short_secret},
       "ERROR: No such file or directory (os error 2)\n"},
      {{"verify", "-n", dir_.string(), "-s", short_secret}, "ERROR: Is a directory (os error 21)\n"},
      {{"verify", "-n", latin1, "-s", short_secret}, "ERROR: stream did not contain valid UTF-8\n"},
      {{"auth", "--netlist", bad_netlist, "-s", short_secret},
       "ERROR: unable to load circuit from " + bad_netlist + "\n"},
      // A device that never ends is refused once it passes the bound.
      {{"auth", "-n", "/dev/zero", "-s", short_secret},
       "ERROR: unable to load circuit from /dev/zero\n"},
      {{"verify", "-n", "/dev/zero", "-s", short_secret},
       "ERROR: unable to load circuit from /dev/zero\n"},
      {{"auth", "-n", kNetlist, "-s", short_secret},
       "ERROR: initialization error: invalid secret length: 31\n"},
      {{"verify", "-n", kNetlist, "--secret", wide_secret},
       "ERROR: initialization error: invalid secret length: 64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ProcessTest, SecretOfSixteenTwoByteCharactersPassesTheLengthCheck) {
  std::string secret;
  for (int i = 0; i < 16; ++i) secret += "\xc3\xa9";
  // An address that is no numeric socket address keeps the run off the network.
  const Outcome r = run({"auth", "-n", kNetlist, "-s", secret, "-v", "not-an-address"});
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
  EXPECT_EQ(r.err.find("secret length"), std::string::npos) << r.err;
}

// Help and version that cannot be shown are failures; a command-line error
// keeps its status 1 even when its message cannot be written.
TEST_F(ProcessTest, ScreensThatCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const struct {
    std::vector<std::string> args;
    Options options;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{"--help"}, {.close_stdout = true}, 101, "ERROR: unable to write to standard output"},
      {{"verify", "-V"}, {.stdout_to = "/dev/full"}, 101,
       "ERROR: unable to write to standard output"},
      {{"bogus"}, {.stderr_to = "/dev/full"}, 1, ""},
      {{"auth", "-n", kNetlist}, {.stderr_to = "/dev/full"}, 1, ""},
      {{}, {.stderr_to = "/dev/full"}, 1, ""},  // the help written as an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = run(c.args, c.options);
    EXPECT_EQ(r.status, c.status);
    if (!c.err_prefix.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
  }
}

// Writing into a pipe that nobody reads fails with EPIPE instead of ending
// the process by SIGPIPE (status 141 in a shell): help that cannot be shown
// is a failure, a failure report keeps its status, and a command-line error
// keeps status 1.
TEST_F(ProcessTest, OutputIntoAPipeThatNobodyReads) {
  const struct {
    std::vector<std::string> args;
    Options options;
    int status;
  } cases[] = {
      {{"--help"}, {.stdout_unread = true}, 101},
      {{"auth", "-V"}, {.stdout_unread = true}, 101},
      {{"auth", "-n", (dir_ / "missing.v").string(), "-s", kSecret32}, {.stderr_unread = true}, 101},
      {{"verify", "-n", kNetlist, "-s", "short"}, {.stderr_unread = true}, 101},
      {{"bogus"}, {.stderr_unread = true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(run(c.args, c.options).status, c.status);
  }
}

// The netlist path is a FIFO, so the program blocks opening it after the
// command line is parsed; meanwhile its process list entry is read.
TEST_F(ProcessTest, SecretIsWipedFromTheProcessList) {
  const std::string fifo = (dir_ / "netlist.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string secret = "0123456789abcdef0123456789ABCDEF";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"verify", "-l", "127.0.0.1:0", "-n", fifo, "-s", secret},
           {"verify", "-l", "127.0.0.1:0", "-n", fifo, "--secret=" + secret}}) {
    SCOPED_TRACE(args.back());
    const pid_t pid = spawn(args);
    // Opening the write end succeeds once the program has opened the read end.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(writer, 0) << "the program never opened the netlist";
    const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    ::kill(pid, SIGKILL);
    finish(pid);
    if (writer >= 0) ::close(writer);

    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_NE(cmdline.find(std::string(32, 'x')), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(fifo), std::string::npos);  // the rest is untouched
  }
}

}  // namespace
}  // namespace norvane
