/*
 * Checks the logger's line format, its use of local time, that lines written from several threads
 * stay whole, and that a failed write ends the process with status 101 and a message naming the OS
 * error.
 */
#include "service/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

class LoggerTest : public testing::Test {
 protected:
  // Pins the time zone so expected timestamps do not depend on the machine; a test needing another
  // zone sets TZ again after this.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Reads whatever the write end has produced, once it is closed.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(LoggerTest, LineFormatCutsTheMilliseconds) {
  const auto base = sys_days{std::chrono::year{2023} / 12 / 14} + 15h + 21min + 11s;
  EXPECT_EQ(format_log_line(base + 43999us, LogLevel::Info, "authentication successful"),
            "Dec 14 15:21:11.043 INFO authentication successful\n");
  EXPECT_EQ(format_log_line(base + 999999999ns, LogLevel::Warn, "authentication failed"),
            "Dec 14 15:21:11.999 WARN authentication failed\n");
  const auto jan = sys_days{std::chrono::year{2024} / 1 / 5} + 3h + 4min + 5s;
  EXPECT_EQ(format_timestamp(jan), "Jan 05 03:04:05.000");
}

TEST_F(LoggerTest, TimestampsAreLocalTime) {
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  const auto t = sys_days{std::chrono::year{2023} / 12 / 31} + 23h + 30min;
  EXPECT_EQ(format_timestamp(t), "Jan 01 01:30:00.000");
}

// Four threads write 100 lines each; all 400 lines read back must match a whole-line pattern,
// which a mix of two lines would not.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  {
    Logger logger(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) {
          if (t % 2 == 0) {
            logger.info("authentication successful");
          } else {
            logger.warn("authentication failed");
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  const std::string out = drain(fds[0]);
  ::close(fds[0]);

  const std::regex line(
      R"([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3} (INFO authentication successful|WARN authentication failed))");
  std::istringstream in(out);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The output ends with a newline, so the last line is complete too.
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(LoggerTest, UnwritableLineEndsTheProcessWithStatus101) {
  // The threadsafe style re-runs the test binary for each death test instead of forking a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A closed descriptor, and a pipe whose reader is gone (SIGPIPE ignored).
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        ::close(fds[1]);
        Logger(fds[1]).info("authentication successful");
      },
      testing::ExitedWithCode(101),
      "ERROR: unable to write log line to standard output: Bad file descriptor \\(os error 9\\)");
  // SIGPIPE is ignored so the write fails with EPIPE and reaches the logger's error path instead
  // of killing the process by signal.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        ::close(fds[0]);
        Logger(fds[1]).warn("authentication failed");
      },
      testing::ExitedWithCode(101), "ERROR: .*Broken pipe \\(os error 32\\)");
}

}  // namespace
}  // namespace norvane
