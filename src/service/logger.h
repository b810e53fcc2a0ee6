// The program logger: one line per record on standard output.
//
// A line is the local time as "%b %d %H:%M:%S%.3f" (milliseconds cut, not
// rounded), the level ("INFO" or "WARN") and the message. It is assembled
// whole and written in one write under the logger's mutex, so lines from
// several threads never interleave. A line that cannot be written is fatal.
#pragma once

#include "base/fault.h"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace norvane {

enum class LogLevel { Info, Warn };

// "INFO" or "WARN".
std::string_view level_name(LogLevel level);

// "Dec 14 15:21:11.043": local time, milliseconds of the second cut.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The timestamp, a space, the level, a space, the message and a line feed.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view message);

// Writes all of `text` to `fd`, resuming after partial writes and EINTR.
Result<void> write_fully(int fd, std::string_view text);

class Logger {
 public:
  // Logs to `fd`, which the logger borrows; it must stay open while in use.
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line. If it cannot be written, reports the write error on
  // standard error and ends the process with exit status 101.
  void log(LogLevel level, std::string_view message);
  void info(std::string_view message) { log(LogLevel::Info, message); }
  void warn(std::string_view message) { log(LogLevel::Warn, message); }

 private:
  int fd_;
  std::mutex mutex_;
};

// The program logger: standard output, local-time timestamps.
Logger build_logger();

}  // namespace norvane
