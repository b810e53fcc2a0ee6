#include "cli/startup.h"

#include "base/utf8.h"
#include "circuit/netlist_loader.h"
#include "circuit/secret_bits.h"
#include "cli/auth.h"
#include "cli/verify.h"
#include "service/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

namespace norvane {

namespace {

constexpr int kFailureStatus = 101;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr char kWipeByte = 'x';
constexpr std::string_view kOutOfMemoryReport = "ERROR: out of memory\n";

// Owns a file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void report_failure(const Fault& fault) {
  (void)write_fully(STDERR_FILENO, "ERROR: " + fault.display() + "\n");
}

}  // namespace

std::string load_failure_context(const std::string& path) {
  return "unable to load circuit from " + path;
}

Result<std::string> read_text_file(const std::string& path, std::uint64_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(IoError::from_errno(errno));
  }
  const FileDescriptor file(fd);
  const auto too_large = [&] {
    return fail(Fault(IoError::custom("file larger than " + std::to_string(max_bytes) + " bytes"))
                    .context(load_failure_context(path)));
  };
  std::string text;
  // A regular file says its size; anything else (a pipe, a device) is read
  // until it ends or passes the bound.
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
      return too_large();
    }
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    if (static_cast<std::uint64_t>(n) > max_bytes - text.size()) {
      return too_large();
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    return fail(IoError::custom(std::string(kNotUtf8)));
  }
  return text;
}

Result<void> check_secret_length(std::string_view secret) {
  if (secret.size() != kSecretLength) {
    return fail(CircuitError::init("invalid secret length: " + std::to_string(secret.size())));
  }
  return {};
}

void wipe_argument(char** argv, const ArgumentSpan& span) {
  char* arg = argv[span.index];
  const std::size_t size = std::strlen(arg);
  if (span.offset > size) {
    return;
  }
  const std::size_t length = std::min(span.length, size - span.offset);
  std::memset(arg + span.offset, kWipeByte, length);
}

Result<void> main(Command command) {
  Logger logger = build_logger();
  const std::string& netlist_path =
      std::visit([](const auto& c) -> const std::string& { return c.netlist_path; }, command.road);
  const std::string& secret =
      std::visit([](const auto& c) -> const std::string& { return c.secret; }, command.road);

  NORVANE_TRY(const std::string text, read_text_file(netlist_path));
  auto loaded = load_circuit(text);
  if (!loaded) {
    return fail(std::move(loaded).error().context(load_failure_context(netlist_path)));
  }
  NORVANE_CHECK(check_secret_length(secret));

  if (auto* verify = std::get_if<Command::Verify>(&command.road)) {
    return run_verify(*verify, std::move(*loaded), secret_bits(secret), logger);
  }
  return run_auth(std::get<Command::Auth>(command.road), std::move(*loaded), secret_bits(secret),
                  logger);
}

int process_entry(int argc, char** argv) {
  // A write to a closed socket or pipe then fails with EPIPE instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<Command> command;
  {
    std::vector<std::string_view> args(argv, argv + argc);
    CommandLineOutcome outcome = parse_command_line(args);
    if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
      auto written = write_fully(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
      // A command-line error keeps its status even when its message cannot
      // be written; only help and version that cannot be shown are failures.
      if (!written && exit->status == 0) {
        report_failure(std::move(written).error().context(
            std::string("unable to write to standard ") + (exit->to_stderr ? "error" : "output")));
        return kFailureStatus;
      }
      return exit->status;
    }
    auto& parsed = std::get<ParsedCommandLine>(outcome);
    // The secret stays readable in /proc/PID/cmdline for the life of the
    // process unless it is wiped from the argument vector.
    wipe_argument(argv, parsed.secret);
    command = std::move(parsed.command);
  }

  // Running out of memory while loading, garbling, evaluating or decoding
  // unwinds to here, which gives the memory back before the report is made.
  try {
    if (auto run = main(std::move(*command)); !run) {
      report_failure(run.error());
      return kFailureStatus;
    }
  } catch (const std::bad_alloc&) {
    (void)write_fully(STDERR_FILENO, kOutOfMemoryReport);
    return kFailureStatus;
  }
  return 0;
}

}  // namespace norvane
