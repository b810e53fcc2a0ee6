#include "service/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace norvane {

namespace {

constexpr int kLogFailureStatus = 101;

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
  }
  return "INFO";
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, not a cast: the milliseconds are cut, also before the epoch.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - seconds).count();
  const std::time_t t = system_clock::to_time_t(system_clock::time_point(seconds));
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  // The program never sets a locale, so %b is the English abbreviation.
  const std::size_t n = std::strftime(buf, sizeof buf, "%b %d %H:%M:%S", &local);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  return std::string(buf, n) + frac;
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view message) {
  std::string line = format_timestamp(time);
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

Result<void> write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(IoError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Logger::log(LogLevel level, std::string_view message) {
  const std::string line = format_log_line(std::chrono::system_clock::now(), level, message);
  std::lock_guard lock(mutex_);
  // Written straight to the descriptor: nothing is buffered, so once the
  // write returns the line is flushed.
  if (auto written = write_fully(fd_, line); !written) {
    const std::string report =
        "ERROR: unable to write log line to standard output: " + written.error().display() + "\n";
    (void)write_fully(STDERR_FILENO, report);
    std::_Exit(kLogFailureStatus);
  }
}

Logger build_logger() {
  tzset();
  return Logger(STDOUT_FILENO);
}

}  // namespace norvane
