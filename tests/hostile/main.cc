// norvane-hostile: runs a real `norvane verify` on a loopback port and either
// attacks it while honest `norvane auth` clients authenticate beside the
// attacks (`attack`), or drives it with K honest clients for T seconds
// (`load`). Both end with a verdict line and a non-zero status on failure.
//
//   norvane-hostile attack [--honest N] [--rss-limit-mb M] [--stalled N] ...
//   norvane-hostile load [--clients K] [--seconds T]
#include "hostile/attacks.h"
#include "hostile/harness.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::hostile {
namespace {

namespace fs = std::filesystem;

// Shared by the verifier and every honest run through `Settings::secret`, which `parse` sets;
// there is no flag for it, so every run of this program uses it.
constexpr const char* kSecret = "hostile-peer test secret, 32 by.";
// Bounds each honest `run_auth`; `leave_phase` also waits at most this plus 5 s for runs still
// going, so one stuck run cannot hold a phase change for longer.
constexpr auto kAuthLimit = 60s;

// Honest `norvane auth` loops on threads of their own until `stop`. With
// phases, each run counts to the phase in which it began too, and runs
// begin only within a phase (`set_phase`, `leave_phase`).
class HonestClients final : public HonestLoops {
 public:
  // With `phases` 0 (load mode), `phase_` starts at `kNoPhase`, so runs begin at once and count
  // only to the total. Otherwise it starts at `kPaused`, and the threads wait in `begin_run` until
  // the first `set_phase`.
  HonestClients(const Settings& s, const std::string& address, int count, std::size_t phases = 0)
      : phases_(phases), phase_(phases == 0 ? kNoPhase : kPaused) {
    for (int i = 0; i < count; ++i) {
      // `s` is captured by reference, so the `Settings` must outlive this object; the destructor
      // joins every thread through `stop`. `address` is copied into each thread.
      threads_.emplace_back([this, &s, address] {
        // Each run counts to the phase that `begin_run` returned when it began, even when
        // `set_phase` moves on while it is still going. The loop ends only once `stop` is seen.
        while (auto phase = begin_run()) {
          AuthRun run = run_auth(s.auth_binary, s.netlist, s.secret, address, kAuthLimit);
          end_run(*phase, run);
        }
      });
    }
  }
  // Joins the threads here, so none outlives the members it uses.
  ~HonestClients() { stop(); }
  // A thread sees `stop_` only between runs, so this can block until the runs still going end,
  // each within `kAuthLimit`.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Opens the phase for new runs and records it as `current_`, which `pause`, `resume` and
  // `ended_in_phase` use. `phase` must index `phases_`, because `begin_run` counts into
  // `phases_[phase_]`.
  void set_phase(std::size_t phase) {
    {
      std::lock_guard lock(mutex_);
      phase_ = phase;
      current_ = phase;
    }
    changed_.notify_all();
  }
  // Within the current phase: runs stop beginning and begin again; the
  // runs paused for count to the phase as before.
  void pause() override {
    // Does nothing without phases, since `current_` is then `kNoPhase`. Otherwise it blocks until
    // the runs of the current phase have ended.
    if (current_ < phases_.size()) leave_phase(current_);
  }
  // Reopens the same phase: runs begun from now on count to it together with those from before the
  // pause.
  void resume() override { set_phase(current_); }
  Stats ended_in_phase() override {
    std::lock_guard lock(mutex_);
    // Returns a copy of what has ended in the current phase so far, or empty `Stats` when no phase
    // is set.
    return current_ < phases_.size() ? phases_[current_].stats : Stats{};
  }
  // Lets no more runs begin until the next phase; the runs begun in
  // `phase`, once those still going have ended.
  Stats leave_phase(std::size_t phase) {
    std::unique_lock lock(mutex_);
    // Makes `begin_run` hold back new runs while the runs already begun in `phase` drain.
    phase_ = kPaused;
    // If the deadline passes first, the copy returned misses the runs still going. They are still
    // added to `phases_[phase]` later, but this caller no longer sees them.
    changed_.wait_until(lock, after(kAuthLimit + 5s),
                        [&] { return phases_[phase].running == 0; });
    return phases_[phase].stats;
  }
  Stats& stats() { return stats_; }

 private:
  // Neither sentinel can be a real index of `phases_`, because a vector can never hold that many
  // elements.
  static constexpr std::size_t kNoPhase = SIZE_MAX;  // runs count to the total only
  static constexpr std::size_t kPaused = SIZE_MAX - 1;
  struct Phase {
    Stats stats;
    std::size_t running = 0;
  };
  // The phase of the next run, once one may begin; none once stopped.
  std::optional<std::size_t> begin_run() {
    std::unique_lock lock(mutex_);
    // The pause lasts while the previous phase's runs end.
    while (phase_ == kPaused && !stop_) changed_.wait_for(lock, 100ms);
    if (stop_) return std::nullopt;
    // Counted under the same lock that read `phase_`, so `leave_phase` cannot miss a run that
    // began in its phase.
    if (phase_ != kNoPhase) ++phases_[phase_].running;
    return phase_;
  }
  void end_run(std::size_t phase, const AuthRun& run) {
    {
      std::lock_guard lock(mutex_);
      // Every run counts to the total; a phased run also counts to its phase, and the notify below
      // may wake a `leave_phase` waiting for `running` to reach 0.
      stats_.add(run);
      if (phase == kNoPhase) return;
      phases_[phase].stats.add(run);
      --phases_[phase].running;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  Stats stats_;
  std::vector<Phase> phases_;
  std::size_t phase_;
  std::size_t current_ = kNoPhase;  // the phase last set
  std::vector<std::thread> threads_;
};

// `mode` is "attack" or "load", as `parse` checks.
struct Options {
  std::string mode;
  Settings settings;
};

// What `set` of a flag is given: the settings, the value's text, and where
// to say what it wants instead when it refuses the value.
using Setter = std::function<bool(Settings&, const char* text, std::string& wanted)>;

// One flag: its name, the word its value is shown as, its default (empty
// for none: the help says what then) and what it means.
struct Flag {
  // An empty `fallback` means `parse` sets nothing for the flag and `usage` shows no default.
  const char* name;
  const char* value;
  const char* fallback;
  const char* help;
  Setter set;
};

// Base 10 only. It refuses text with no digits (`end == text`), trailing characters (for "12x",
// `*end` is 'x'), overflow (`errno` is set to ERANGE), and values outside lo..hi. Leading
// whitespace passes, as `strtol` skips it.
bool parse_long(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A number from `lo` to `hi`, `convert`ed into `field`; `what` names it.
template <class T, class Convert>
Setter number(T Settings::*field, long lo, long hi, const char* what, Convert convert) {
  // Captures everything by value, so the `Setter` stays valid after this returns. On refusal it
  // fills `wanted`, for example "an integer from 1 to 64" for `--honest`.
  return [=](Settings& s, const char* text, std::string& wanted) {
    long v = 0;
    if (!parse_long(text, lo, hi, v)) {
      wanted = std::string(what) + " from " + std::to_string(lo) + " to " + std::to_string(hi);
      return false;
    }
    s.*field = convert(v);
    return true;
  };
}

template <class T>
Setter integer(T Settings::*field, long lo, long hi) {
  // The range check in `number` runs before the cast, so only values from `lo` to `hi` reach the
  // field.
  return number(field, lo, hi, "an integer", [](long v) { return static_cast<T>(v); });
}

// For example, "45" becomes `Clock::duration` of 45 s.
Setter seconds(Clock::duration Settings::*field, long lo, long hi) {
  return number(field, lo, hi, "whole seconds",
                [](long v) { return Clock::duration(std::chrono::seconds(v)); });
}

Setter text(std::string Settings::*field) {
  // Accepts any text and never refuses, so `wanted` is left as it is.
  return [=](Settings& s, const char* value, std::string&) {
    s.*field = value;
    return true;
  };
}

// The flags of both modes, those of `attack`, then those of `load`.
const std::vector<Flag>& flags() {
  // Built once, on the first call. The order sets the order in which `parse` applies the defaults
  // and `usage` lists the flags.
  static const std::vector<Flag> table{
      {"--binary", "PATH", NORVANE_BINARY, "the norvane program", text(&Settings::binary)},
      {"--auth-binary", "PATH", "",
       "the norvane program the honest clients run (default: --binary)",
       text(&Settings::auth_binary)},
      {"--netlist", "PATH", NORVANE_SOURCE_DIR "/examples/equality256.v",
       "netlist both sides load", text(&Settings::netlist)},
      {"--honest", "N", "2", "attack: honest auth loops beside the attacks",
       integer(&Settings::honest_clients, 1, 64)},
      {"--honest-p99-ms", "MS", "1000",
       "attack: bound on their p99 in the phases that promise them their share",
       integer(&Settings::honest_p99_ms, 1, 600000)},
      {"--rss-limit-mb", "M", "512", "attack: bound on the verifier's peak resident memory",
       integer(&Settings::rss_limit_mb, 1, 1 << 20)},
      {"--mass", "N", "1000", "attack: connections opened at once",
       integer(&Settings::mass_connections, 1, 4000)},
      {"--idle", "N", "4", "attack: connections that fill 256 sessions and idle",
       integer(&Settings::idle_connections, 0, 64)},
      {"--half", "N", "32", "attack: connections that stop half way through a frame",
       integer(&Settings::half_frames, 0, 256)},
      {"--hog-seconds", "S", "3", "attack: how long a peer sends without reading",
       seconds(&Settings::hog_time, 1, 60)},
      {"--stalled", "N", "2000",
       "attack: connections that stop one byte short of the largest frame",
       integer(&Settings::stalled_frames, 0, 20000)},
      {"--pipeliners", "N", "300", "attack: connections that pipeline requests and never read",
       integer(&Settings::pipeliners, 0, 5000)},
      {"--pipeline-seconds", "S", "45", "attack: most the pipeliners send for",
       seconds(&Settings::pipeline_time, 1, 600)},
      {"--silent", "N", "400", "attack: connections that never send a byte",
       integer(&Settings::silent_connections, 0, 4000)},
      {"--silent-seconds", "S", "40", "attack: how long they are held",
       seconds(&Settings::silent_time, 1, 600)},
      {"--silent-nofile", "N", "256", "attack: the verifier's descriptor limit meanwhile",
       integer(&Settings::silent_nofile, 32, 1 << 20)},
      {"--late", "N", "20",
       "attack: clients per delay (0, 300, 900 ms) whose first request comes late beside "
       "the silent connections",
       integer(&Settings::late_requests, 0, 200)},
      {"--tricklers", "N", "140", "attack: connections always inside a frame",
       integer(&Settings::tricklers, 0, 4000)},
      {"--trickle-seconds", "S", "20", "attack: how long they trickle",
       seconds(&Settings::trickle_time, 1, 600)},
      {"--trickle-nofile", "N", "128", "attack: the verifier's descriptor limit meanwhile",
       integer(&Settings::trickle_nofile, 32, 1 << 20)},
      {"--half-closed", "N", "20", "attack: peers that pipeline, half-close and never read",
       integer(&Settings::half_closed, 0, 200)},
      {"--no-proof", "N", "64",
       "attack: connections looping new_session, a transfer and verify_secret, never a proof",
       integer(&Settings::no_proof, 0, 4000)},
      {"--session-flood", "N", "300",
       "attack: connections looping new_session and an empty verify_secret",
       integer(&Settings::session_flood, 0, 4000)},
      {"--provers", "N", "64",
       "attack: connections from 127.0.0.2 running whole sessions as fast as they can",
       integer(&Settings::provers, 0, 4000)},
      {"--loop-seconds", "S", "7", "attack: how long each of those three kinds loops",
       seconds(&Settings::loop_time, 1, 600)},
      {"--shields", "N", "12",
       "attack: peers that end on an over-size header with replies they never read",
       integer(&Settings::shields, 0, 4000)},
      {"--fillers", "N", "120", "attack: connections holding a session beside the shields",
       integer(&Settings::fillers, 0, 4000)},
      {"--holders", "N", "140",
       "attack: connections holding a session with junk every 2 s, never a proof",
       integer(&Settings::holders, 0, 4000)},
      {"--reserve", "N", "32", "attack: theirs kept waiting in the verifier's accept queue",
       integer(&Settings::reserve, 0, 1000)},
      {"--hold-seconds", "S", "10", "attack: how long shields and holders are held",
       seconds(&Settings::hold_time, 1, 600)},
      {"--hold-nofile", "N", "128", "attack: the verifier's descriptor limit meanwhile",
       integer(&Settings::hold_nofile, 32, 1 << 20)},
      {"--verifier-asan-options", "TEXT", "", "attack: appended to the verifier's ASAN_OPTIONS",
       text(&Settings::asan_options)},
      {"--only", "TEXT", "", "attack: runs only the attacks whose names contain TEXT",
       text(&Settings::only)},
      {"--clients", "K", "8", "load: honest clients at once",
       integer(&Settings::load_clients, 1, 256)},
      {"--seconds", "T", "10", "load: how long they run",
       seconds(&Settings::load_time, 1, 600)},
  };
  // `parse` calls `flags()` several times; the iterators it compares all refer to this one static
  // table.
  return table;
}

void usage() {
  std::string text = "usage: norvane-hostile attack|load [options]\n";
  for (const Flag& f : flags()) {
    std::string left = std::string("  ") + f.name + " " + f.value;
    // Pads the name column to 26 characters, or to one space past a longer one. For example, "
    // --binary PATH" has 15 characters and is padded to 26, while "  --verifier-asan-options TEXT"
    // has 30 and becomes 31.
    left.resize(std::max<std::size_t>(left.size() + 1, 26), ' ');
    text += left + f.help;
    if (*f.fallback != '\0') text += " (default " + std::string(f.fallback) + ")";
    text += "\n";
  }
  std::fputs(text.c_str(), stderr);
}

// The options, or what is wrong with the command line ("" when only the
// usage is to be shown).
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  // `error` stays empty here, so `main` shows only the usage.
  if (argc < 2) return std::nullopt;
  Options o;
  o.mode = argv[1];
  if (o.mode != "attack" && o.mode != "load") {
    error = "unknown mode \"" + o.mode + "\"";
    return std::nullopt;
  }
  o.settings.secret = kSecret;
  std::string wanted;
  for (const Flag& f : flags()) {
    // Defaults go through the same setters as given values, so a default outside its own range is
    // reported as an error rather than used.
    if (*f.fallback != '\0' && !f.set(o.settings, f.fallback, wanted)) {
      error = std::string("the default of ") + f.name + " is not " + wanted;
      return std::nullopt;
    }
  }
  // Each flag takes the next argument as its value, even one that starts with "--". When a flag is
  // repeated, the last one wins.
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    // The match is on the exact name, so no "--flag=value" form is accepted.
    const auto flag = std::find_if(flags().begin(), flags().end(),
                                   [&](const Flag& f) { return name == f.name; });
    if (flag == flags().end()) {
      error = "unknown flag \"" + std::string(name) + "\"";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = std::string(flag->name) + " wants a value (" + flag->value + ")";
      return std::nullopt;
    }
    const char* value = argv[++i];
    if (!flag->set(o.settings, value, wanted)) {
      error = "bad value \"" + std::string(value) + "\" for " + flag->name + ": wants " + wanted;
      return std::nullopt;
    }
  }
  // Filled in after every flag has been read, so the order of `--binary` and `--auth-binary` makes
  // no difference.
  if (o.settings.auth_binary.empty()) o.settings.auth_binary = o.settings.binary;
  return o;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvane-hostile-XXXXXX").string();
    // `mkdtemp` rewrites the XXXXXX in `pattern`'s own buffer. On failure `path_` stays empty, and
    // the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The `error_code` overload does not throw, so a failed removal cannot escape from the
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Fits the attacks to the descriptors this process can have: the largest
// attack's connections at once, beside the idle and watched ones, the
// honest clients' and a margin. The stalled frames and the pipeliners
// shrink where the limit cannot be raised far enough. Returns this
// process's limit, or 0 when even the other attacks do not fit.
std::uint64_t fit_descriptors(Settings& s) {
  // Descriptors this process holds beside any one attack's crowd, plus 256 spare for the honest
  // clients and the rest.
  const std::uint64_t beside = static_cast<std::uint64_t>(s.half_frames + s.idle_connections +
                                                          kWatchedStalledFrames +
                                                          kWatchedPipeliners) + 256;
  // The crowds that must fit whole; the holders' grow by the verifier's
  // descriptors at most, as those it accepts are replaced in the queue.
  const int crowd = std::max(
      {s.mass_connections, s.silent_connections + static_cast<int>(kLateDelays.size()),
       s.tricklers, s.no_proof, s.session_flood, s.provers,
       s.shields + s.fillers + static_cast<int>(s.hold_nofile),
       s.holders + s.reserve + static_cast<int>(s.hold_nofile)});
  // With the defaults: `crowd` is 1000 (mass), because the other crowds are smaller. For example,
  // the holders come to 140 + 32 + 128 = 300. `largest` is then max(1000, 2000, 300) = 2000, the
  // stalled frames.
  const std::uint64_t largest =
      static_cast<std::uint64_t>(std::max({crowd, s.stalled_frames, s.pipeliners}));
  // Asks for enough for everything, but requires only the crowd, because the stalled frames and
  // the pipeliners can shrink.
  const std::uint64_t limit = raise_descriptor_limit(largest + beside);
  const std::uint64_t needed = static_cast<std::uint64_t>(crowd) + beside;
  if (limit < needed) {
    std::printf("FAIL setup: this process may open fewer than %llu descriptors\n",
                static_cast<unsigned long long>(needed));
    return 0;
  }
  // Capped at 20000, the most that `--stalled` accepts.
  const int fit = static_cast<int>(std::min<std::uint64_t>(limit - beside, 20000));
  if (s.stalled_frames > fit || s.pipeliners > fit) {
    std::printf("descriptor limit %llu: scaled down from %d stalled frames and %d pipeliners\n",
                static_cast<unsigned long long>(limit), s.stalled_frames, s.pipeliners);
    s.stalled_frames = std::min(s.stalled_frames, fit);
    s.pipeliners = std::min(s.pipeliners, fit);
  }
  // The verifier holds as many; the mass attack lowers its limit for a while.
  s.nofile = std::min<std::uint64_t>(
      limit, std::max<std::uint64_t>(1024, static_cast<std::uint64_t>(
                                               std::max(s.stalled_frames, s.pipeliners)) +
                                               beside));
  return limit;
}

int run_attacks(const Settings& requested) {
  Settings s = requested;
  // Works on a copy, so scaling down changes only this run's settings.
  const std::uint64_t own_limit = fit_descriptors(s);
  if (own_limit == 0) return 1;
  TempDir dir;
  std::string why;
  auto verifier =
      Verifier::start(s.binary, s.netlist, s.secret, s.nofile, s.asan_options, dir.path(), why);
  if (!verifier) {
    std::printf("FAIL setup: %s\n", why.c_str());
    return 1;
  }
  std::printf("verifier pid %d on %s; descriptor limits: verifier %llu, driver %llu; %d stalled "
              "large frames, %d pipeliners\n",
              verifier->pid(), verifier->address().c_str(),
              static_cast<unsigned long long>(s.nofile),
              static_cast<unsigned long long>(own_limit), s.stalled_frames,
              s.pipeliners);
  int passed = 0;
  int failed = 0;
  auto verdict = [&](bool ok, const std::string& name, const std::string& detail) {
    std::printf("%s %s: %s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.c_str());
    std::fflush(stdout);
    (ok ? passed : failed) += 1;
  };

  // A baseline run with no attack going on. Its verdict is recorded, and the attacks go ahead even
  // when it fails.
  AuthRun first = run_auth(s.auth_binary, s.netlist, s.secret, verifier->address(), kAuthLimit);
  verdict(first.ok, "honest authentication before the attacks",
          first.ok ? std::to_string(static_cast<long>(
                         std::chrono::duration<double, std::milli>(first.latency).count())) +
                         " ms"
                   : first.detail);
  // Kept for the memory verdict's idle figure.
  const Memory idle = verifier->memory();

  Context ctx{s, *verifier, {}, {}, {}, {}};
  std::vector<Attack> attacks = all_attacks();
  // An empty `only` keeps every attack, because `find("")` returns 0.
  std::erase_if(attacks, [&](const Attack& a) { return a.name.find(s.only) == std::string::npos; });
  const std::string stall_check =
      "stalled connections closed within " + std::to_string(kStallLimit / 1s) + " s";
  // The phases of the honest runs: the attacks, then the time-limit check.
  std::vector<std::string> phase_names;
  for (const Attack& attack : attacks) phase_names.push_back(attack.name);
  phase_names.push_back(stall_check);
  // Indexed like `attacks`; the last entry, at `attacks.size()`, is the stall check.
  std::vector<Stats> phases(phase_names.size());  // the honest runs begun in each phase
  const auto t0 = Clock::now();
  // Taken now, so the reported CPU leaves out the start-up and the first run.
  const double cpu0 = verifier->cpu_seconds();
  // The clients wait paused until `set_phase(0)`.
  HonestClients honest(s, verifier->address(), s.honest_clients, phase_names.size());
  ctx.honest = &honest;
  // Leaves phase `i`; its honest runs, for its verdict.
  auto leave_phase = [&](std::size_t i) -> Stats& {
    phases[i] = honest.leave_phase(i);
    return phases[i];
  };
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    // Cleared for each attack, so each verdict judges only its own problems.
    ctx.problems.clear();
    const auto started = Clock::now();
    honest.set_phase(i);
    std::string summary = attacks[i].run(ctx);
    const double took = seconds_since(started);
    // Sampled as the attack ends, before waiting for the honest runs to drain.
    const std::uint64_t rss_mb = verifier->memory().rss_kb / 1024;
    Stats& during = leave_phase(i);
    // `front()` is present whenever `failed` > 0, because `add` always keeps the first failure.
    if (during.failed > 0) {
      ctx.problem(std::to_string(during.failed) +
                  " honest authentications begun meanwhile failed, the first: " +
                  during.failures.front());
    }
    // A few runs at the least, so that the percentile says something.
    constexpr std::size_t kFewestForP99 = 3;
    // `pct` sorts `ms` and picks index floor(p·(n−1)). With 10 runs, floor(0.99·9) = 8 is the
    // second slowest. With no runs it gives 0, which the count check below catches.
    if (attacks[i].bounds_p99 && during.pct(0.99) > s.honest_p99_ms) {
      ctx.problem("honest p99 " + ms_text(during.pct(0.99)) + " ms, bound " +
                  ms_text(s.honest_p99_ms) + " ms");
    }
    if (attacks[i].bounds_p99 && during.ms.size() < kFewestForP99) {
      ctx.problem("only " + std::to_string(during.ms.size()) +
                  " honest authentications succeeded, " + std::to_string(kFewestForP99) +
                  " at least were wanted for their p99");
    }
    if (!verifier->alive()) {
      ctx.problem("the verifier ended (" + verifier->ending() + "): " + verifier->output());
    }
    // `to_string(took)` gives, for example, "3.214000", which `substr(0, 4)` cuts to "3.21".
    std::string detail = summary + " [" + std::to_string(took).substr(0, 4) + " s, verifier RSS " +
                         std::to_string(rss_mb) + " MB; honest runs begun meanwhile: " +
                         during.summary() + "]";
    for (const auto& p : ctx.problems) detail += "\n    " + p;
    verdict(ctx.problems.empty(), attacks[i].name, detail);
    // Skips the remaining attacks once the verifier has ended; the stall check below still runs.
    if (!verifier->alive()) break;
  }
  // Late in the run, so that most of the time limits have passed already.
  honest.set_phase(attacks.size());
  // Placed after every attack, so most stalls have already passed their limit and this wait is
  // short.
  const StallWatch::Verdict stalls = ctx.watch.check(kStallLimit);
  std::string stall_detail = stalls.summary + " [honest runs begun meanwhile: " +
                             leave_phase(attacks.size()).summary() + "]";
  for (const auto& p : stalls.problems) stall_detail += "\n    " + p;
  verdict(stalls.problems.empty(), stall_check, stall_detail);
  // Stops the honest loops before the totals are read. `attack_seconds` therefore includes the
  // wait for runs still going.
  honest.stop();
  const double attack_seconds = seconds_since(t0);
  const double cpu = verifier->cpu_seconds() - cpu0;
  const std::uint64_t faults = verifier->minor_faults();
  const Memory under_attack = verifier->memory();
  ctx.held.clear();

  Stats& st = honest.stats();
  std::string honest_detail =
      "in " + std::to_string(attack_seconds).substr(0, 5) + " s (" +
      std::to_string(static_cast<double>(st.ms.size()) / attack_seconds).substr(0, 5) +
      " auth/s): " + st.summary();
  // The phases whose runs were slowest, at the 99th percentile and at most.
  std::size_t by_p99 = 0;
  std::size_t by_max = 0;
  // Strict comparisons keep the earliest phase when values tie; an empty phase counts as 0.
  for (std::size_t i = 0; i < phases.size(); ++i) {
    if (phases[i].pct(0.99) > phases[by_p99].pct(0.99)) by_p99 = i;
    if (phases[i].max() > phases[by_max].max()) by_max = i;
  }
  // `by_max` points at an empty phase only when no phase has a successful run, and then there is
  // nothing to show.
  if (!phases[by_max].ms.empty()) {
    const std::string p99 = "p99 " + ms_text(phases[by_p99].pct(0.99)) + " ms";
    const std::string max = "max " + ms_text(phases[by_max].max()) + " ms";
    honest_detail += by_p99 == by_max
                         ? "; slowest phase: " + phase_names[by_max] + " (" + p99 + ", " + max + ")"
                         : "; slowest phase by p99: " + phase_names[by_p99] + " (" + p99 +
                               "), by max: " + phase_names[by_max] + " (" + max + ")";
  }
  for (const auto& f : st.failures) honest_detail += "\n    " + f;
  // Fails on any failed honest run in any phase, including the stall check, and also when none
  // succeeded.
  verdict(st.failed == 0 && !st.ms.empty(), "honest authentications under attack",
          honest_detail);

  // Runs after the honest loops have stopped, so it shows whether the verifier still serves on its
  // own.
  AuthRun last = run_auth(s.auth_binary, s.netlist, s.secret, verifier->address(), kAuthLimit);
  const bool alive = verifier->alive();
  verdict(alive && last.ok, "verifier alive and serving after the attacks",
          alive ? (last.ok ? "final authentication succeeded" : last.detail)
                : "ended: " + verifier->ending());
  const std::string output = verifier->output();
  // Any output at all fails this check; the report shows at most 2000 characters of it.
  verdict(output.empty(), "verifier wrote nothing to its standard streams",
          output.empty() ? "nothing" : output.substr(0, 2000));
  const std::uint64_t limit_kb = s.rss_limit_mb * 1024;
  // A peak of 0 fails too, so a missing memory reading cannot pass for one within the bound.
  verdict(under_attack.hwm_kb > 0 && under_attack.hwm_kb <= limit_kb,
          "verifier memory within bound",
          "VmHWM " + std::to_string(under_attack.hwm_kb / 1024) + " MB (bound " +
              std::to_string(s.rss_limit_mb) + " MB), VmRSS idle " +
              std::to_string(idle.rss_kb / 1024) + " MB, after the attacks " +
              std::to_string(under_attack.rss_kb / 1024) + " MB; verifier CPU " +
              std::to_string(cpu).substr(0, 5) + " s, " + std::to_string(faults) +
              " minor page faults");
  verifier->kill_and_wait();
  std::printf("hostile: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// No descriptor fitting here: the verifier keeps its inherited limit (`nofile` 0) and gets no
// extra ASAN options.
int run_load(const Settings& s) {
  const int clients = s.load_clients;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.load_time).count();
  TempDir dir;
  std::string why;
  auto verifier = Verifier::start(s.binary, s.netlist, s.secret, 0, "", dir.path(), why);
  if (!verifier) {
    std::printf("load: FAIL setup: %s\n", why.c_str());
    return 1;
  }
  // Must succeed before the timing starts; its latency is not counted in `stats`.
  AuthRun warm = run_auth(s.auth_binary, s.netlist, s.secret, verifier->address(), kAuthLimit);
  if (!warm.ok) {
    std::printf("load: FAIL warm-up authentication: %s\n", warm.detail.c_str());
    return 1;
  }
  const double cpu0 = verifier->cpu_seconds();
  const auto t0 = Clock::now();
  Stats stats;
  {
    // Without phases, the runs begin at once. `stop` waits for runs still going, so `elapsed` can
    // exceed `load_time` by up to one run.
    HonestClients honest(s, verifier->address(), clients);
    std::this_thread::sleep_for(s.load_time);
    honest.stop();
    // Moved only after `stop` has joined every thread, so nothing else is writing to it.
    stats = std::move(honest.stats());
  }
  const double elapsed = seconds_since(t0);
  const double cpu = verifier->cpu_seconds() - cpu0;
  const bool alive = verifier->alive();
  const Memory mem = verifier->memory();
  const std::string output = verifier->output();
  verifier->kill_and_wait();

  // Only successes count toward auth/s and CPU per authentication; with none, CPU per
  // authentication is shown as 0 instead of dividing by zero.
  const std::size_t ok = stats.ms.size();
  std::printf("load: K=%d T=%lld s: %zu authentications, %zu failed, %.1f auth/s; latency p50 "
              "%.1f ms, p99 %.1f ms, max %.1f ms; verifier CPU %.2f ms/auth, VmHWM %llu MB\n",
              clients, static_cast<long long>(seconds), ok, stats.failed, static_cast<double>(ok) / elapsed,
              stats.pct(0.5), stats.pct(0.99), stats.max(),
              ok ? cpu * 1000 / static_cast<double>(ok) : 0.0,
              static_cast<unsigned long long>(mem.hwm_kb / 1024));
  for (const auto& f : stats.failures) std::printf("load: failure: %s\n", f.c_str());
  if (!alive) std::printf("load: the verifier ended: %s\n", verifier->ending().c_str());
  if (!output.empty()) std::printf("load: the verifier wrote: %s\n", output.c_str());
  // Passing needs a live verifier, no failed run, at least one success and nothing written by the
  // verifier.
  const bool good = alive && stats.failed == 0 && ok > 0 && output.empty();
  std::printf("load: %d passed, %d failed\n", good ? 1 : 0, good ? 0 : 1);
  return good ? 0 : 1;
}

}  // namespace
}  // namespace norvane::hostile

// Ignores SIGPIPE first, so a write to a connection the verifier has closed fails with an error
// instead of ending this process. Returns 2 for a bad command line, otherwise the mode's own
// status.
int main(int argc, char** argv) {
  using namespace norvane::hostile;
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto options = parse(argc, argv, error);
  if (!options) {
    if (!error.empty()) std::fprintf(stderr, "norvane-hostile: %s\n", error.c_str());
    usage();
    return 2;
  }
  // Line buffering lets each report line appear as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (options->mode == "attack") return run_attacks(options->settings);
  return run_load(options->settings);
}
