/*
 * Checks parse_command_line, which takes argv with the program path first. It returns either a
 * ParsedCommandLine for the auth or verify subcommand, or a CommandLineExit holding a status, a
 * text and whether the text goes to standard error. Help and version end with status 0 on standard
 * output. Errors end with status 1 on standard error, followed by the usage of the level where
 * they occurred. The helpers prepend a program path and unwrap the expected alternative, recording
 * a failure when the other comes back.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

// The full top-level help, compared byte for byte. It is also printed, to standard error, when no
// subcommand is given.
constexpr std::string_view kTopHelp =
    "norvane 0.2.0\n"
    "Authenticate to the network using the raw power of SMC\n"
    "\n"
    "USAGE:\n"
    "    norvane <SUBCOMMAND>\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "SUBCOMMANDS:\n"
    "    auth      Submit an authentication request to the verifier\n"
    "    help      Prints this message or the help of the given subcommand(s)\n"
    "    verify    Verify authentication requests\n";

constexpr std::string_view kAuthHelp =
    "norvane-auth 0.2.0\n"
    "Submit an authentication request to the verifier\n"
    "\n"
    "USAGE:\n"
    "    norvane auth [OPTIONS] --netlist <netlist_path> --secret <secret>\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "OPTIONS:\n"
    "    -n, --netlist <netlist_path>    Authentication function netlist in TG SCD format\n"
    "    -v, --verifier <remote_addr>    Verifier address [default: 127.0.0.1:5331]\n"
    "    -s, --secret <secret>           Authentication secret\n";

constexpr std::string_view kVerifyHelp =
    "norvane-verify 0.2.0\n"
    "Verify authentication requests\n"
    "\n"
    "USAGE:\n"
    "    norvane verify [OPTIONS] --netlist <netlist_path> --secret <secret>\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "OPTIONS:\n"
    "    -l, --listen <listen_addr>      Address to listen on [default: 127.0.0.1:5331]\n"
    "    -n, --netlist <netlist_path>    Authentication function netlist in TG SCD format\n"
    "    -s, --secret <secret>           Authentication secret\n";

// Usage tails that follow every error message. The tail is chosen by the level being parsed, so an
// error before any subcommand gets the top-level one.
constexpr std::string_view kTopUsage = "\nUSAGE:\n    norvane <SUBCOMMAND>\n\nFor more information try --help\n";
constexpr std::string_view kAuthUsage =
    "\nUSAGE:\n    norvane auth [OPTIONS] --netlist <netlist_path> --secret <secret>\n\n"
    "For more information try --help\n";
constexpr std::string_view kVerifyUsage =
    "\nUSAGE:\n    norvane verify [OPTIONS] --netlist <netlist_path> --secret <secret>\n\n"
    "For more information try --help\n";

// The fixed path's last component is norvane, which is the name the expected texts use.
CommandLineOutcome parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "/usr/bin/norvane");
  return parse_command_line(args);
}

// After recording a failure it returns a default exit, so the caller's comparisons still run and
// report.
CommandLineExit exit_of(std::vector<std::string_view> args) {
  auto outcome = parse(std::move(args));
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
    return *exit;
  }
  ADD_FAILURE() << "parsed into a command";
  return {};
}

// On an exit, the status and text are put in the failure message and an empty result is returned.
ParsedCommandLine parsed_of(std::vector<std::string_view> args) {
  auto outcome = parse(std::move(args));
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
    ADD_FAILURE() << "ended with status " << exit->status << ":\n" << exit->text;
    return {};
  }
  return std::get<ParsedCommandLine>(std::move(outcome));
}

std::string join(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Help and version end the parse where they appear. "-V auth" gives the top-level version without
// reading auth, and the cluster "-hV" gives help rather than the version.
TEST(CommandLine, HelpAndVersionAtEveryLevelGoToStandardOutput) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view text;
  } cases[] = {
      {{"--help"}, kTopHelp},
      {{"-h"}, kTopHelp},
      {{"help"}, kTopHelp},
      {{"help", "help"}, kTopHelp},
      {{"help", "auth"}, kAuthHelp},
      {{"help", "verify"}, kVerifyHelp},
      {{"auth", "--help"}, kAuthHelp},
      {{"auth", "-h"}, kAuthHelp},
      {{"verify", "-h"}, kVerifyHelp},
      // Help needs none of the required options and wins over later errors.
      {{"verify", "-n", "x", "--help", "--bogus"}, kVerifyHelp},
      {{"auth", "-nfile", "-hV"}, kAuthHelp},
      {{"--version"}, "norvane 0.2.0\n"},
      {{"-V"}, "norvane 0.2.0\n"},
      {{"-V", "auth"}, "norvane 0.2.0\n"},
      {{"auth", "-V"}, "norvane-auth 0.2.0\n"},
      {{"verify", "--version"}, "norvane-verify 0.2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLineExit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, c.text);
  }
}

// Usage lines and subcommand version lines use the last path component of argv[0], while the first
// line of top-level help stays "norvane 0.2.0".
TEST(CommandLine, InvocationNameIsTheLastPathComponent) {
  const std::vector<std::string_view> top{"./bin/nv", "--help"};
  const auto help = std::get<CommandLineExit>(parse_command_line(top)).text;
  EXPECT_TRUE(help.starts_with("norvane 0.2.0\n"));
  EXPECT_NE(help.find("\n    nv <SUBCOMMAND>\n"), std::string::npos);

  const std::vector<std::string_view> sub{"/opt/nv", "auth", "-V"};
  EXPECT_EQ(std::get<CommandLineExit>(parse_command_line(sub)).text, "nv-auth 0.2.0\n");

  // A trailing slash is ignored, so "dir/" gives dir. An empty argv[0] or a bare "/" falls back to
  // norvane.
  const struct {
    std::string_view argv0, name;
  } names[] = {{"norvane", "norvane"}, {"/usr/bin/norvane", "norvane"}, {"a/b/c", "c"},
               {"dir/", "dir"},        {"", "norvane"},                 {"/", "norvane"}};
  for (const auto& n : names) {
    EXPECT_EQ(invocation_name(n.argv0), n.name) << n.argv0;
  }
}

// A lone "--" leaves no subcommand, just like no arguments at all.
TEST(CommandLine, NoSubcommandWritesTheTopLevelHelpToStandardError) {
  for (const auto& args : {std::vector<std::string_view>{}, {"--"}}) {
    const CommandLineExit exit = exit_of(args);
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.text, kTopHelp);
  }
}

// A value option may appear once in any mix of forms, so -s followed by --secret=b is refused.
// After "--", even "-n" is a stray word, and flags accept no "=value". The top level has no -n, so
// "-n f auth" fails before auth is reached. help takes a single subcommand name, so a second one
// is unrecognized. Bytes that are not valid UTF-8 fail with the usage of the level being parsed.
TEST(CommandLine, ErrorsGoToStandardErrorWithUsage) {
  const std::string unexpected = "' which wasn't expected, or isn't valid in this context\n";
  const struct {
    std::vector<std::string_view> args;
    std::string text;
  } cases[] = {
      {{"auth", "-n", "f"},
       join("error: The following required arguments were not provided:\n"
            "    --secret <secret>\n",
            kAuthUsage)},
      {{"verify"},
       join("error: The following required arguments were not provided:\n"
            "    --netlist <netlist_path>\n"
            "    --secret <secret>\n",
            kVerifyUsage)},
      {{"verify", "-n", "a", "-s", "s", "-n", "b"},
       join("error: The argument '--netlist <netlist_path>' was provided more than once, but "
            "cannot be used multiple times\n",
            kVerifyUsage)},
      {{"auth", "-s", "a", "--secret=b"},
       join("error: The argument '--secret <secret>' was provided more than once, but cannot be "
            "used multiple times\n",
            kAuthUsage)},
      {{"auth", "-n", "f", "-s"},
       join("error: The argument '--secret <secret>' requires a value but none was supplied\n",
            kAuthUsage)},
      // A value that looks like an option is not taken as the value.
      {{"auth", "--netlist", "-x", "-s", "s"},
       join("error: The argument '--netlist <netlist_path>' requires a value but none was "
            "supplied\n",
            kAuthUsage)},
      {{"verify", "-v", "1.2.3.4:5"}, join("error: Found argument '-v" + unexpected, kVerifyUsage)},
      {{"auth", "-l", "x"}, join("error: Found argument '-l" + unexpected, kAuthUsage)},
      {{"auth", "-n", "f", "stray"}, join("error: Found argument 'stray" + unexpected, kAuthUsage)},
      {{"auth", "--", "-n"}, join("error: Found argument '-n" + unexpected, kAuthUsage)},
      {{"auth", "--help=yes"}, join("error: Found argument '--help=yes" + unexpected, kAuthUsage)},
      {{"auth", "-é"}, join("error: Found argument '-é" + unexpected, kAuthUsage)},
      {{"-n", "f", "auth"}, join("error: Found argument '-n" + unexpected, kTopUsage)},
      {{"zzz"}, join("error: Found argument 'zzz" + unexpected, kTopUsage)},
      {{"help", "zzz"}, join("error: The subcommand 'zzz' wasn't recognized\n", kTopUsage)},
      {{"help", "auth", "verify"},
       join("error: The subcommand 'verify' wasn't recognized\n", kTopUsage)},
      {{"auth", "-n", "\xff"},
       join("error: Invalid UTF-8 was detected in one or more arguments\n", kAuthUsage)},
      {{"\xc0\x80"}, join("error: Invalid UTF-8 was detected in one or more arguments\n", kTopUsage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLineExit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.text, c.text);
  }
}

// Each subcommand knows only its own address option, so the other one is reported as an unexpected
// argument.
TEST(CommandLine, ForeignOptionOfTheOtherSubcommandIsUnexpected) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view word;
  } cases[] = {{{"auth", "--listen", "[::1]:1"}, "--listen"},
               {{"verify", "--verifier", "1.2.3.4:5"}, "--verifier"}};
  for (const auto& c : cases) {
    const CommandLineExit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(exit.text.starts_with("error: Found argument '" + std::string(c.word) +
                                      "' which wasn't expected, or isn't valid in this context"))
        << exit.text;
  }
}

// Close misspellings of subcommands and long options add a "Did you mean" line after the error.
// With "--netlst=f" the error quotes only the part before '='.
TEST(CommandLine, CloseWordsDrawASuggestion) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view first_lines;
  } cases[] = {
      {{"verfy"},
       "error: Found argument 'verfy' which wasn't expected, or isn't valid in this context\n"
       "\tDid you mean 'verify'?\n\nUSAGE:\n    norvane <SUBCOMMAND>\n"},
      {{"auht"}, "\tDid you mean 'auth'?\n"},
      {{"--versoin"}, "error: Found argument '--versoin' which wasn't expected, or isn't valid "
                      "in this context\n\tDid you mean '--version'?\n"},
      {{"auth", "--netlst=f"}, "error: Found argument '--netlst' which wasn't expected, or isn't "
                               "valid in this context\n\tDid you mean '--netlist'?\n"},
      {{"verify", "--lisen", "x"}, "\tDid you mean '--listen'?\n"},
      {{"help", "verif"}, "error: The subcommand 'verif' wasn't recognized\n"
                          "\tDid you mean 'verify'?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLineExit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.text.find(c.first_lines), std::string::npos) << exit.text;
  }
  // Far from every name: no suggestion.
  EXPECT_EQ(exit_of({"xyzzy"}).text.find("Did you mean"), std::string::npos);
  EXPECT_EQ(exit_of({"auth", "--qqq"}).text.find("Did you mean"), std::string::npos);
}

TEST(CommandLine, ValuesAreTakenInEveryFormAndStoredUnchanged) {
  const struct {
    std::vector<std::string_view> args;
    std::string netlist, remote, secret;
  } cases[] = {
      {{"auth", "-n", "f.v", "-s", "S"}, "f.v", "127.0.0.1:5331", "S"},
      {{"auth", "--secret", "S", "--netlist", "f.v", "--verifier", "[::1]:9"}, "f.v", "[::1]:9", "S"},
      {{"auth", "--netlist=f.v", "--secret=a=b", "-vlocalhost"}, "f.v", "localhost", "a=b"},
      {{"auth", "-nf.v", "-s-dash", "-v", "-"}, "f.v", "-", "-dash"},
      {{"auth", "-n=f.v", "--secret=", "--verifier", ""}, "=f.v", "", ""},
      {{"auth", "-n", " spaced path ", "-s", "ééé"}, " spaced path ", "127.0.0.1:5331", "ééé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parsed_of(c.args);
    // The parsed command is a variant held in command.road, and these cases must yield
    // Command::Auth.
    const auto* auth = std::get_if<Command::Auth>(&parsed.command.road);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->netlist_path, c.netlist);
    EXPECT_EQ(auth->remote_addr, c.remote);
    EXPECT_EQ(auth->secret, c.secret);
  }

  const auto verify = parsed_of({"verify", "-s", "S", "-n", "f.v"});
  const auto* v = std::get_if<Command::Verify>(&verify.command.road);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->listen_addr, "127.0.0.1:5331");
  EXPECT_EQ(v->netlist_path, "f.v");
  EXPECT_EQ(v->secret, "S");
  // An explicit --listen replaces the default listen address.
  EXPECT_EQ(std::get<Command::Verify>(
                parsed_of({"verify", "--listen=[::1]:5331", "-nf", "-sS"}).command.road)
                .listen_addr,
            "[::1]:5331");
}

// The span locates the secret inside argv: offset is where the value starts within that argument,
// and length is its byte count. For "-sSECRET" at index 2 the offset is 2, just past "-s". For
// "--secret=SECRET" it is 9, the length of "--secret=".
TEST(CommandLine, RecordsWhereTheSecretWasRead) {
  const struct {
    std::vector<std::string_view> args;
    ArgumentSpan span;  // index counts argv[0]
  } cases[] = {
      {{"verify", "-n", "f", "-s", "SECRET"}, {5, 0, 6}},
      {{"verify", "-sSECRET", "-n", "f"}, {2, 2, 6}},
      {{"verify", "-n", "f", "--secret=SECRET"}, {4, 9, 6}},
      {{"auth", "--secret", "SECRET", "-n", "f"}, {3, 0, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parsed_of(c.args);
    EXPECT_EQ(parsed.secret.index, c.span.index);
    EXPECT_EQ(parsed.secret.offset, c.span.offset);
    EXPECT_EQ(parsed.secret.length, c.span.length);
  }
}

}  // namespace
}  // namespace norvane
