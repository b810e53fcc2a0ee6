// The cost of one log line: formatting alone, and formatting plus the locked
// write to /dev/null.
#include "service/logger.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace norvane {
namespace {

void BM_FormatLogLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_log_line(now, LogLevel::Info, "authentication successful"));
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_LogLineToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    Logger logger(fd);
    for (auto _ : state) {
      logger.info("authentication successful");
    }
  }
  ::close(fd);
}
BENCHMARK(BM_LogLineToDevNull);

}  // namespace
}  // namespace norvane
