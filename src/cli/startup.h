// Process start-up: the command line, then the steps common to both roads in
// a fixed order (logger, netlist file read whole as UTF-8, circuit loaded,
// secret length checked), then the road of the subcommand. `process_entry`
// is the only place where a failure becomes the report "ERROR: " + display
// on standard error and exit status 101.
#pragma once

#include "circuit/error.h"
#include "cli/command_line.h"

#include <string>
#include <string_view>

namespace norvane {

// Ignores SIGPIPE, parses the command line (help, version and errors end
// here), wipes the secret from the argument vector, runs `main` and returns
// the exit status.
int process_entry(int argc, char** argv);

// The common start-up steps and the road of the subcommand.
Result<void> main(Command command);

// The whole file at `path`; an open or read failure is the I/O error, and
// content that is not valid UTF-8 is "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

// CircuitError::Init "invalid secret length: N" unless `secret` is 32 bytes.
Result<void> check_secret_length(std::string_view secret);

// Overwrites the bytes of `span` in `argv` so that the process list no longer
// shows them; the argument keeps its length.
void wipe_argument(char** argv, const ArgumentSpan& span);

}  // namespace norvane
