/*
 * Parses the program's arguments into either a ParsedCommandLine or a CommandLineExit that carries
 * the text to print and an exit status. parse_top_level scans for a help or version flag, "help"
 * or a subcommand name, and hands the rest to help_subcommand or parse_subcommand. The tables
 * kSubcommands, kHelpFlag and kVersionFlag drive parsing, usage lines, help screens and the
 * Jaro-Winkler suggestions alike, so a change to one table shows up in all of them.
 * parse_subcommand also records where the secret's text sits among the arguments.
 */
#include "cli/command_line.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <vector>

namespace norvane {

namespace {

constexpr std::string_view kAbout = "Authenticate to the network using the raw power of SMC";
constexpr std::string_view kHelpSubcommand = "help";
constexpr std::string_view kHelpSubcommandAbout =
    "Prints this message or the help of the given subcommand(s)";

constexpr std::string_view kMissingArguments =
    "The following required arguments were not provided:";
constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 was detected in one or more arguments";

// Suggestions are offered above this Jaro-Winkler similarity.
constexpr double kSuggestionThreshold = 0.8;

struct FlagSpec {
  char short_name;
  std::string_view long_name;
  std::string_view help;
};

constexpr FlagSpec kHelpFlag{'h', "help", "Prints help information"};
constexpr FlagSpec kVersionFlag{'V', "version", "Prints version information"};

// An option that takes exactly one value and may be given at most once.
struct OptionSpec {
  // id names the value in usage ("<netlist_path>"), orders the help's option list and is how
  // value_of finds an option.
  std::string_view id;
  char short_name;
  std::string_view long_name;
  bool required;
  std::string_view default_value;  // empty: no default
  std::string_view help;
};

// Required options have no default; an optional one that is absent takes its default in
// parse_subcommand.
constexpr OptionSpec kNetlistPath{"netlist_path", 'n', "netlist", true, "",
                                  "Authentication function netlist in TG SCD format"};
constexpr OptionSpec kRemoteAddr{"remote_addr", 'v', "verifier", false, kDefaultAddr,
                                 "Verifier address"};
constexpr OptionSpec kSecret{"secret", 's', "secret", true, "", "Authentication secret"};
constexpr OptionSpec kListenAddr{"listen_addr", 'l', "listen", false, kDefaultAddr,
                                 "Address to listen on"};

// values and spans in parse_subcommand are indexed by an option's position in
// SubcommandSpec::options.
constexpr std::size_t kOptionsPerSubcommand = 3;

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  std::array<OptionSpec, kOptionsPerSubcommand> options;  // declaration order
};

// parse_top_level reads kSubcommands[0] and [1] by index to build its suggestion candidates.
constexpr std::array<SubcommandSpec, 2> kSubcommands{{
    {"auth", "Submit an authentication request to the verifier",
     {kNetlistPath, kRemoteAddr, kSecret}},
    {"verify", "Verify authentication requests", {kListenAddr, kNetlistPath, kSecret}},
}};

// Exact-name lookup; "help" is not in the table and gives nullptr.
const SubcommandSpec* find_subcommand(std::string_view name) {
  for (const auto& sub : kSubcommands) {
    if (sub.name == name) {
      return &sub;
    }
  }
  return nullptr;
}

// "--netlist <netlist_path>"
std::string usage_form(const OptionSpec& option) {
  return "--" + std::string(option.long_name) + " <" + std::string(option.id) + ">";
}

std::string top_level_usage(std::string_view invocation) {
  return std::string(invocation) + " <SUBCOMMAND>";
}

// g++ 12 at -O3 warns that the memcpy inside `" " + usage_form(option)`
// (std::string::insert at position 0) may copy an overlapping range of
// nearly SIZE_MAX bytes. It cannot: the source is a string literal, never
// the string's own buffer, and the length is one byte. The range comes from
// a branch of the library's replace that the optimiser cannot rule out.
#if defined(__GNUC__) && !defined(__clang__)  // the warning is g++'s own
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Only required options appear, in declaration order; auth gives "<invocation> auth [OPTIONS]
// --netlist <netlist_path> --secret <secret>".
std::string subcommand_usage(std::string_view invocation, const SubcommandSpec& sub) {
  std::string usage = std::string(invocation) + " " + std::string(sub.name) + " [OPTIONS]";
  for (const auto& option : sub.options) {
    if (option.required) {
      usage += " " + usage_form(option);
    }
  }
  return usage;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct Entry {
  std::string term;
  std::string description;
};

// A titled section; descriptions start four spaces after the longest term.
std::string render_section(std::string_view title, const std::vector<Entry>& entries) {
  // Terms of lengths 5 and 12 give width 12, so the shorter term gets 7 + 4 spaces of padding and
  // both descriptions start in the same column.
  std::size_t width = 0;
  for (const auto& e : entries) {
    width = std::max(width, e.term.size());
  }
  std::string out = std::string(title) + ":\n";
  for (const auto& e : entries) {
    out += "    " + e.term + std::string(width - e.term.size() + 4, ' ') + e.description + "\n";
  }
  return out;
}

std::string flags_section() {
  std::vector<Entry> entries;
  for (const FlagSpec& f : {kHelpFlag, kVersionFlag}) {
    entries.push_back({std::string("-") + f.short_name + ", --" + std::string(f.long_name),
                       std::string(f.help)});
  }
  return render_section("FLAGS", entries);
}

std::string help_of(std::string_view invocation, const SubcommandSpec& sub) {
  std::vector<const OptionSpec*> sorted;
  for (const auto& option : sub.options) {
    sorted.push_back(&option);
  }
  // Options are listed by id, not by declaration order; for auth that is netlist_path,
  // remote_addr, secret.
  std::ranges::sort(sorted, {}, &OptionSpec::id);
  std::vector<Entry> entries;
  for (const OptionSpec* option : sorted) {
    std::string description(option->help);
    // An empty default_value means no default and adds nothing to the description.
    if (!option->default_value.empty()) {
      description += " [default: " + std::string(option->default_value) + "]";
    }
    entries.push_back({std::string("-") + option->short_name + ", --" +
                           std::string(option->long_name) + " <" + std::string(option->id) + ">",
                       std::move(description)});
  }
  // The first line names the subcommand as "<invocation>-<subcommand> <version>", matching
  // subcommand_version.
  return std::string(invocation) + "-" + std::string(sub.name) + " " + std::string(kVersion) +
         "\n" + std::string(sub.about) + "\n\nUSAGE:\n    " + subcommand_usage(invocation, sub) +
         "\n\n" + flags_section() + "\n" + render_section("OPTIONS", entries);
}

// Status 0 with the flag false, as opposed to error_exit's status 1 with the flag true.
CommandLineExit print(std::string text) { return {0, false, std::move(text)}; }

// The error screen: description, missing arguments, usage, pointer to --help.
CommandLineExit error_exit(std::string_view description, std::string_view usage,
                           const std::vector<std::string>& missing = {}) {
  // Each missing argument goes on its own line, indented four spaces, under the description.
  std::string text = "error: " + std::string(description) + "\n";
  for (const auto& m : missing) {
    text += "    " + m + "\n";
  }
  text += "\nUSAGE:\n    " + std::string(usage) + "\n\nFor more information try --help\n";
  return {1, true, std::move(text)};
}

std::string suggestion_line(std::string_view word, std::span<const std::string_view> candidates,
                            std::string_view prefix) {
  // Starting best at the threshold keeps only a score strictly above 0.8; among equal scores the
  // earlier candidate wins, and no candidate gives an empty line.
  double best = kSuggestionThreshold;
  std::string_view choice;
  for (std::string_view c : candidates) {
    const double score = jaro_winkler(word, c);
    if (score > best) {
      best = score;
      choice = c;
    }
  }
  if (choice.empty()) {
    return "";
  }
  // The leading newline and tab put the hint on its own indented line under the description.
  return "\n\tDid you mean '" + std::string(prefix) + std::string(choice) + "'?";
}

std::string unexpected_description(std::string_view word, std::string_view suggestion = "") {
  return "Found argument '" + std::string(word) +
         "' which wasn't expected, or isn't valid in this context" + std::string(suggestion);
}

// The description for "--name" or "--name=value" that names no option: the
// word shown is the name alone, unless the name is a flag given a value.
std::string unknown_long_option(std::string_view arg, std::span<const std::string_view> names) {
  // "--help=x" names the flag help, so the whole "--help=x" is reported; "--netlst=a" reports
  // "--netlst" and may suggest "--netlist".
  const std::string_view body = arg.substr(2);
  const std::string_view name = body.substr(0, body.find('='));
  if (name == kHelpFlag.long_name || name == kVersionFlag.long_name) {
    return unexpected_description(arg);
  }
  return unexpected_description("--" + std::string(name), suggestion_line(name, names, "--"));
}

// "-", "" and plain words are values; anything else starting with "-" is an
// option, so a value that begins with "-" must be joined to its option.
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

// args_ is a view, so the argument strings must stay alive while parsing; args_[0] gives only the
// invocation name and is never parsed.
class Parser {
 public:
  // With no arguments at all, invocation_name of "" yields kProgramName.
  explicit Parser(std::span<const std::string_view> args)
      : args_(args), invocation_(invocation_name(args.empty() ? "" : args[0])) {}

  CommandLineOutcome parse_top_level() {
    const std::string usage = top_level_usage(invocation_);
    const std::array<std::string_view, 2> long_flags{kHelpFlag.long_name,
                                                     kVersionFlag.long_name};
    const std::array<std::string_view, 3> subcommand_names{kSubcommands[0].name, kHelpSubcommand,
                                                           kSubcommands[1].name};
    // The first argument that decides anything returns, so later arguments go to the subcommand
    // parser or are never read.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string_view arg = args_[i];
      if (!is_valid_utf8(arg)) {
        return error_exit(kInvalidUtf8, usage);
      }
      // A lone "--" ends the top level: a word after it is refused, and with nothing after it the
      // loop ends in the no-subcommand help.
      if (arg == "--") {
        if (i + 1 < args_.size()) {
          return unexpected_word(i + 1, usage);
        }
        break;
      }
      if (arg.starts_with("--")) {
        const std::string_view name = arg.substr(2);
        if (name == kHelpFlag.long_name) {
          return print(top_level_help(invocation_));
        }
        if (name == kVersionFlag.long_name) {
          return print(top_level_version());
        }
        return error_exit(unknown_long_option(arg, long_flags), usage);
      }
      if (looks_like_option(arg)) {
        const std::string_view letter = arg.substr(1, utf8_char_length(arg.substr(1)));
        // Only the first byte of letter is compared, so "-hx" prints help and any other short
        // option is refused with its letter.
        if (letter[0] == kHelpFlag.short_name) {
          return print(top_level_help(invocation_));
        }
        if (letter[0] == kVersionFlag.short_name) {
          return print(top_level_version());
        }
        return error_exit(unexpected_description("-" + std::string(letter)), usage);
      }
      // "help" is checked before the table lookup, since find_subcommand does not know it.
      if (arg == kHelpSubcommand) {
        return help_subcommand(i + 1, usage);
      }
      if (const SubcommandSpec* sub = find_subcommand(arg)) {
        return parse_subcommand(*sub, i + 1);
      }
      // A plain word that names no subcommand, such as "auht", is refused with a suggestion among
      // auth, help and verify.
      return error_exit(unexpected_description(arg, suggestion_line(arg, subcommand_names, "")),
                        usage);
    }
    // No subcommand: the whole help, as an error.
    return CommandLineExit{1, true, top_level_help(invocation_)};
  }

 private:
  CommandLineExit unexpected_word(std::size_t i, std::string_view usage) const {
    if (!is_valid_utf8(args_[i])) {
      return error_exit(kInvalidUtf8, usage);
    }
    return error_exit(unexpected_description(args_[i]), usage);
  }

  // "help" [name]: the help of the named subcommand, or the top level's.
  CommandLineOutcome help_subcommand(std::size_t first, std::string_view usage) const {
    // "help" with nothing after it prints the top-level help with status 0, unlike a bare
    // invocation, which prints it as an error.
    if (first >= args_.size()) {
      return print(top_level_help(invocation_));
    }
    const std::string_view name = args_[first];
    if (!is_valid_utf8(name)) {
      return error_exit(kInvalidUtf8, usage);
    }
    const SubcommandSpec* target = find_subcommand(name);
    // "help help" is accepted and leads to the top-level help; any other unknown name is refused.
    if (target == nullptr && name != kHelpSubcommand) {
      const std::array<std::string_view, 2> names{kSubcommands[0].name, kSubcommands[1].name};
      return error_exit(not_recognized(name) + suggestion_line(name, names, ""), usage);
    }
    // The subcommands have no subcommands of their own.
    for (std::size_t i = first + 1; i < args_.size(); ++i) {
      // The loop body always returns, so only the first extra word is reported: "help auth x"
      // refuses "x".
      if (!is_valid_utf8(args_[i])) {
        return error_exit(kInvalidUtf8, usage);
      }
      return error_exit(not_recognized(args_[i]), usage);
    }
    return print(target != nullptr ? help_of(invocation_, *target) : top_level_help(invocation_));
  }

  static std::string not_recognized(std::string_view name) {
    return "The subcommand '" + std::string(name) + "' wasn't recognized";
  }

  // Collects each option's value by position, fills defaults, reports every missing required
  // option at once, and builds the Command for the subcommand's road.
  CommandLineOutcome parse_subcommand(const SubcommandSpec& sub, std::size_t first) {
    const std::string usage = subcommand_usage(invocation_, sub);
    std::array<std::optional<std::string>, kOptionsPerSubcommand> values;
    std::array<ArgumentSpan, kOptionsPerSubcommand> spans{};
    // Suggestions for an unknown long option come from this subcommand's option names plus help
    // and version.
    std::vector<std::string_view> long_names;
    for (const auto& option : sub.options) {
      long_names.push_back(option.long_name);
    }
    long_names.push_back(kHelpFlag.long_name);
    long_names.push_back(kVersionFlag.long_name);

    // Records the value of option k, taken from `inline_value` (joined to the
    // option inside argument i at `offset`) or else from the next argument.
    auto take_value = [&](std::size_t k, std::size_t& at, std::optional<std::string_view> inline_value,
                          std::size_t offset) -> std::optional<CommandLineExit> {
      const OptionSpec& option = sub.options[k];
      // A second occurrence is refused however either one was given, e.g. "-s a --secret b".
      if (values[k]) {
        return error_exit("The argument '" + usage_form(option) +
                              "' was provided more than once, but cannot be used multiple times",
                          usage);
      }
      // Inline values are taken as they are, even empty: "--secret=" sets an empty secret.
      if (inline_value) {
        values[k] = std::string(*inline_value);
        // The span is (argument index, byte offset of the value in that argument, length).
        spans[k] = {at, offset, inline_value->size()};
        return std::nullopt;
      }
      // A next argument that looks like an option is not taken as a value, so "--secret -x" fails
      // here; such a value must be joined, as "--secret=-x" or "-s-x".
      if (at + 1 >= args_.size() || looks_like_option(args_[at + 1])) {
        return error_exit(
            "The argument '" + usage_form(option) + "' requires a value but none was supplied",
            usage);
      }
      // at is the caller's loop index; advancing it keeps the consumed value from being parsed
      // again as an argument.
      ++at;
      if (!is_valid_utf8(args_[at])) {
        return error_exit(kInvalidUtf8, usage);
      }
      values[k] = std::string(args_[at]);
      spans[k] = {at, 0, args_[at].size()};
      return std::nullopt;
    };

    // After the first "--", every further word is refused, since no subcommand takes positional
    // arguments.
    bool words_only = false;
    for (std::size_t i = first; i < args_.size(); ++i) {
      const std::string_view arg = args_[i];
      if (!is_valid_utf8(arg)) {
        return error_exit(kInvalidUtf8, usage);
      }
      if (!words_only && arg == "--") {
        words_only = true;
        continue;
      }
      if (words_only || !looks_like_option(arg)) {
        return error_exit(unexpected_description(arg), usage);
      }
      if (arg.starts_with("--")) {
        const std::string_view body = arg.substr(2);
        const std::size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        // Help and version act only without '='; "--help=x" falls through to the unknown-option
        // report.
        if (eq == std::string_view::npos && name == kHelpFlag.long_name) {
          return print(help_of(invocation_, sub));
        }
        if (eq == std::string_view::npos && name == kVersionFlag.long_name) {
          return print(subcommand_version(invocation_, sub.name));
        }
        const auto k = option_index(sub, [&](const OptionSpec& o) { return o.long_name == name; });
        if (!k) {
          return error_exit(unknown_long_option(arg, long_names), usage);
        }
        std::optional<std::string_view> inline_value;
        if (eq != std::string_view::npos) {
          inline_value = body.substr(eq + 1);
        }
        // Two dashes, the name, then '=': for "--secret=abc", eq is 6, so the offset is 9 and the
        // length 3.
        if (auto err = take_value(*k, i, inline_value, 2 + eq + 1)) {
          return *err;
        }
        continue;
      }
      // A cluster of short flags, ending at the first option, whose value is
      // the rest of the argument or else the next argument.
      for (std::size_t j = 1; j < arg.size();) {
        // Only the first letter is ever handled, because each branch returns or breaks: "-sabc"
        // gives the secret "abc" and "-hs" prints help.
        const std::string_view letter = arg.substr(j, utf8_char_length(arg.substr(j)));
        if (letter[0] == kHelpFlag.short_name) {
          return print(help_of(invocation_, sub));
        }
        if (letter[0] == kVersionFlag.short_name) {
          return print(subcommand_version(invocation_, sub.name));
        }
        const auto k = option_index(sub, [&](const OptionSpec& o) {
          // A multibyte letter never matches, since every short name is a single byte.
          return letter.size() == 1 && o.short_name == letter[0];
        });
        if (!k) {
          return error_exit(unexpected_description("-" + std::string(letter)), usage);
        }
        // rest is the byte after the letter, which matched a one-byte short name.
        const std::size_t rest = j + 1;
        std::optional<std::string_view> inline_value;
        if (rest < arg.size()) {
          inline_value = arg.substr(rest);
        }
        if (auto err = take_value(*k, i, inline_value, rest)) {
          return *err;
        }
        break;
      }
    }

    // Missing required options are gathered so the error lists them together, in declaration
    // order.
    std::vector<std::string> missing;
    for (std::size_t k = 0; k < kOptionsPerSubcommand; ++k) {
      const OptionSpec& option = sub.options[k];
      if (!values[k]) {
        if (option.required) {
          missing.push_back(usage_form(option));
        } else {
          // After this loop, and the return for missing ones below, every values[k] holds a value.
          values[k] = std::string(option.default_value);
        }
      }
    }
    if (!missing.empty()) {
      return error_exit(kMissingArguments, usage, missing);
    }

    // Each id passed in belongs to both subcommands' tables or to the matched one, so *k and
    // *values[*k] are set.
    auto value_of = [&](std::string_view id) -> std::string& {
      const auto k = option_index(sub, [&](const OptionSpec& o) { return o.id == id; });
      return *values[*k];
    };
    const auto secret_k = *option_index(sub, [](const OptionSpec& o) { return o.id == kSecret.id; });
    ParsedCommandLine parsed;
    // secret is required in both subcommands, so its span is always one that take_value recorded.
    parsed.secret = spans[secret_k];
    // Any subcommand other than auth builds Verify; field order follows each Command type, and it
    // differs between the two.
    if (sub.name == "auth") {
      parsed.command.road = Command::Auth{std::move(value_of(kNetlistPath.id)),
                                          std::move(value_of(kRemoteAddr.id)),
                                          std::move(value_of(kSecret.id))};
    } else {
      parsed.command.road = Command::Verify{std::move(value_of(kListenAddr.id)),
                                            std::move(value_of(kNetlistPath.id)),
                                            std::move(value_of(kSecret.id))};
    }
    return parsed;
  }

  template <class Pred>
  static std::optional<std::size_t> option_index(const SubcommandSpec& sub, Pred pred) {
    for (std::size_t k = 0; k < sub.options.size(); ++k) {
      if (pred(sub.options[k])) {
        return k;
      }
    }
    return std::nullopt;
  }

  std::span<const std::string_view> args_;
  std::string invocation_;
};

}  // namespace

std::string invocation_name(std::string_view argv0) {
  // Trailing slashes are dropped except a sole one, then everything up to the last slash;
  // "./bin/tool/" gives "tool".
  while (argv0.size() > 1 && argv0.back() == '/') {
    argv0.remove_suffix(1);
  }
  const std::size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) {
    argv0.remove_prefix(slash + 1);
  }
  // "/" leaves an empty name here, and "../" leaves "..", so both fall back to kProgramName.
  if (argv0.empty() || argv0 == "." || argv0 == "..") {
    return std::string(kProgramName);
  }
  return std::string(argv0);
}

std::string top_level_help(std::string_view invocation) {
  std::vector<Entry> subcommands;
  for (const auto& sub : kSubcommands) {
    subcommands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  subcommands.push_back({std::string(kHelpSubcommand), std::string(kHelpSubcommandAbout)});
  // Sorting by name puts help between auth and verify.
  std::ranges::sort(subcommands, {}, &Entry::term);
  return top_level_version() + std::string(kAbout) + "\n\nUSAGE:\n    " +
         top_level_usage(invocation) + "\n\n" + flags_section() + "\n" +
         render_section("SUBCOMMANDS", subcommands);
}

std::string top_level_version() {
  return std::string(kProgramName) + " " + std::string(kVersion) + "\n";
}

std::string subcommand_help(std::string_view invocation, std::string_view subcommand) {
  const SubcommandSpec* sub = find_subcommand(subcommand);
  // An unknown subcommand gives an empty string.
  return sub != nullptr ? help_of(invocation, *sub) : std::string();
}

std::string subcommand_version(std::string_view invocation, std::string_view subcommand) {
  return std::string(invocation) + "-" + std::string(subcommand) + " " + std::string(kVersion) +
         "\n";
}

CommandLineOutcome parse_command_line(std::span<const std::string_view> args) {
  return Parser(args).parse_top_level();
}

// Jaro similarity, from matched characters and half-counted transpositions, plus 0.1 of the
// remaining gap for each common leading character, up to four; "MARTHA" and "MARHTA" have m = 6
// and t = 2, so Jaro = (1 + 1 + 5/6) / 3 ≈ 0.944, and a prefix of 3 lifts it to about 0.961.
double jaro_winkler(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return 1.0;
  }
  if (a.empty() || b.empty()) {
    return 0.0;
  }
  // Half the longer length minus one: lengths 4 and 7 give 2, and longer lengths up to 3 give 0,
  // so only equal positions can match.
  const std::size_t window = std::max(a.size(), b.size()) / 2 > 0
                                 ? std::max(a.size(), b.size()) / 2 - 1
                                 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b is matched at most once, to the first unmatched equal character inside
      // the window.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) {
    return 0.0;
  }
  std::size_t transpositions = 0;
  // Matched characters are walked in order in both strings; each position where they differ counts
  // one transposition.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) {
      continue;
    }
    while (!b_matched[j]) {
      ++j;
    }
    if (a[i] != b[j]) {
      ++transpositions;
    }
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(transpositions) / 2.0) / m) /
                      3.0;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    ++prefix;
  }
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

}  // namespace norvane
