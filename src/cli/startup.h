// Process start-up: the command line, then the steps common to both roads in
// a fixed order (logger, netlist file read whole as UTF-8, circuit loaded,
// secret length checked), then the road of the subcommand. `process_entry`
// is the only place where a failure becomes the report "ERROR: " + display
// on standard error and exit status 101.
#pragma once

#include "circuit/error.h"
#include "cli/command_line.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

// Ignores SIGPIPE, parses the command line (help, version and errors end
// here), wipes the secret from the argument vector, runs `main` and returns
// the exit status.
int process_entry(int argc, char** argv);

// The common start-up steps and the road of the subcommand.
Result<void> main(Command command);

// The largest netlist file read, in bytes. The largest circuit whose
// messages fit in frames (about 8,800 gates on 256 + 256 inputs) takes under
// 1 MB in the shipped netlist's style, so this leaves room for names ten
// times as long, while loading the worst text of this size stays well under
// 1 GB of memory.
inline constexpr std::uint64_t kMaxNetlistBytes = std::uint64_t{8} << 20;

// The context of every failure to load the netlist at `path`, which replaces
// the failure's display: "unable to load circuit from " and the path.
std::string load_failure_context(const std::string& path);

// The whole file at `path`; an open or read failure is the I/O error, and
// content that is not valid UTF-8 is "stream did not contain valid UTF-8".
// A file of more than `max_bytes` (a device or a stream without end alike)
// is refused as a circuit that cannot be loaded, before it is held whole.
Result<std::string> read_text_file(const std::string& path,
                                   std::uint64_t max_bytes = kMaxNetlistBytes);

// CircuitError::Init "invalid secret length: N" unless `secret` is 32 bytes.
Result<void> check_secret_length(std::string_view secret);

// Overwrites the bytes of `span` in `argv` so that the process list no longer
// shows them; the argument keeps its length.
void wipe_argument(char** argv, const ArgumentSpan& span);

}  // namespace norvane
