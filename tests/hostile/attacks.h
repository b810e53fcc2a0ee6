// The attacks of the hostile-peer run. Each speaks raw frames to the running
// verifier, checks the answers the protocol fixes, and reports what it saw;
// connections an attack leaves idle on purpose stay open in `held` until the
// run ends, and those the verifier must time out go to `watch`, which is
// judged at the end of the run.
#pragma once

#include "hostile/harness.h"

#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace norvane::hostile {

// What the driver runs; the defaults are those of its flag table.
struct Settings {
  std::string binary;       // the verifier
  std::string auth_binary;  // the honest clients (default: `binary`)
  std::string netlist;
  std::string secret;
  int honest_clients{};          // `norvane auth` loops running beside the attacks
  double honest_p99_ms{};        // bound on their p99 in the phases that check it
  int idle_connections{};        // connections that fill their 256 sessions and idle
  int half_frames{};             // connections that stop half way through a frame
  int mass_connections{};        // connections opened at once
  int stalled_frames{};          // connections that stop one byte short of the largest frame
  int pipeliners{};              // connections that pipeline requests and never read
  int silent_connections{};      // connections that never send a byte
  Clock::duration silent_time{};  // how long they are held
  std::uint64_t silent_nofile{};  // the verifier's descriptor limit meanwhile
  int late_requests{};           // clients per delay whose first request comes late meanwhile
  int tricklers{};               // connections that are always inside a frame
  Clock::duration trickle_time{};  // how long they trickle
  std::uint64_t trickle_nofile{};  // the verifier's descriptor limit meanwhile
  int half_closed{};             // peers that pipeline, half-close and never read
  int no_proof{};                // connections looping a transfer and verify_secret, no proof
  int session_flood{};           // connections looping new_session and an empty verify_secret
  int provers{};                 // connections from another address running whole sessions
  Clock::duration loop_time{};   // how long each of those three kinds loops
  int shields{};                 // peers that end with a reply they never read
  int fillers{};                 // connections holding a session beside the shields
  int holders{};                 // connections holding a session, never a proof
  int reserve{};                 // theirs kept waiting in the accept queue
  Clock::duration hold_time{};   // how long shields and holders are held
  std::uint64_t hold_nofile{};   // the verifier's descriptor limit meanwhile
  Clock::duration hog_time{};    // how long a peer sends without reading
  Clock::duration pipeline_time{};  // most the pipeliners send for
  std::uint64_t rss_limit_mb{};
  std::string asan_options;      // appended to the verifier's ASAN_OPTIONS
  std::string only;              // runs only the attacks whose names contain it
  std::uint64_t nofile = 0;      // the verifier's descriptor limit (0: inherited), fitted
  int load_clients{};            // `load`: honest clients at once
  Clock::duration load_time{};   // `load`: how long they run
};

// The verifier closes a frame that is not complete 10 s after it began and
// a connection whose queued reply is not sent within 10 s, checking about
// once a second; the rest is slack for a loaded machine.
inline constexpr Clock::duration kStallLimit = 14s;
// When it runs out of descriptors the verifier resets a connection that an
// honest client would not be, and it closes a connection quiet with nothing
// in progress after 10 s: however many silent connections or peers that are
// always inside a frame wait beside it, an honest authentication gets in
// and succeeds within this time.
inline constexpr Clock::duration kHonestAuthLimit = 5s;
// When clients beside the silent connections send their first request after
// connecting: each must be answered.
inline constexpr std::array<std::chrono::milliseconds, 3> kLateDelays{
    std::chrono::milliseconds{0}, std::chrono::milliseconds{300}, std::chrono::milliseconds{900}};
// The most a peer that has half-closed and does not read may cost the
// verifier while it holds the peer: a tenth of its time.
inline constexpr double kHalfClosedCpuShare = 0.10;
// How many of the connections left stalled by the two large attacks go to
// the time-limit check; the others are closed when their attack ends.
inline constexpr int kWatchedStalledFrames = 16;
inline constexpr int kWatchedPipeliners = 8;

// The run's honest `norvane auth` loops, as the attack that runs now sees them.
class HonestLoops {
 public:
  // No more runs begin until `resume`; returns once those running have ended.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The runs begun in the current phase that have ended.
  virtual Stats ended_in_phase() = 0;

 protected:
  ~HonestLoops() = default;
};

struct Context {
  const Settings& settings;
  Verifier& verifier;
  std::vector<Conn> held;
  std::mt19937_64 rng{0x6e6f7276616e65ull};
  std::vector<std::string> problems;  // of the attack that runs now
  StallWatch watch;
  HonestLoops* honest = nullptr;

  void problem(std::string text) { problems.push_back(std::move(text)); }
};

struct Attack {
  std::string name;
  // Returns a one-line summary of what was observed; failures go to
  // `Context::problems`.
  std::function<std::string(Context&)> run;
  // Whether the p99 of the run's honest loops in this phase is bound by
  // `Settings::honest_p99_ms`: where the verifier promises them their
  // share of its time whatever the attacker does.
  bool bounds_p99 = false;
};

std::vector<Attack> all_attacks();

}  // namespace norvane::hostile
