// The command line of norvane: the subcommands `auth` and `verify` with their
// options, the `help` subcommand, and the help, version and error screens.
//
// Parsing is a pure function of the argument vector. It yields the `Command`,
// or the screen that ends the process with its exit status (help and version:
// standard output, 0; errors: standard error, 1). Values are stored unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace norvane {

inline constexpr std::string_view kProgramName = "norvane";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:5331";

// The parsed subcommand, its texts copied from the command line.
struct Command {
  struct Auth {
    std::string netlist_path;
    std::string remote_addr;
    std::string secret;
  };
  struct Verify {
    std::string listen_addr;
    std::string netlist_path;
    std::string secret;
  };
  std::variant<Auth, Verify> road;
};

// Bytes [offset, offset + length) of argument `index` of the vector.
struct ArgumentSpan {
  std::size_t index = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct ParsedCommandLine {
  Command command;
  // Where the secret's value was read from, so it can be wiped there.
  ArgumentSpan secret;
};

// Help, version or a command-line error: what to write where, and the status.
struct CommandLineExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;  // ends with one line feed
};

using CommandLineOutcome = std::variant<ParsedCommandLine, CommandLineExit>;

// `args` is the whole argument vector; args[0] gives the invocation name.
CommandLineOutcome parse_command_line(std::span<const std::string_view> args);

// The last path component of `argv0`, or the program name when it has none.
std::string invocation_name(std::string_view argv0);

// The help screens and version lines, each with its final line feed.
std::string top_level_help(std::string_view invocation);
std::string top_level_version();
// `subcommand` is "auth" or "verify"; anything else gives an empty text.
std::string subcommand_help(std::string_view invocation, std::string_view subcommand);
std::string subcommand_version(std::string_view invocation, std::string_view subcommand);

// Jaro-Winkler similarity in [0, 1], used for "Did you mean" suggestions.
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace norvane
