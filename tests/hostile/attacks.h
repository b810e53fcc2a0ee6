// The attacks of the hostile-peer run. Each speaks raw frames to the running
// verifier, checks the answers the protocol fixes, and reports what it saw;
// connections an attack leaves idle on purpose stay open in `held` until the
// run ends.
#pragma once

#include "hostile/harness.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace norvane::hostile {

struct Settings {
  std::string binary;       // the verifier
  std::string auth_binary;  // the honest clients (default: `binary`)
  std::string netlist;
  std::string secret;
  int honest_clients = 2;        // `norvane auth` loops running beside the attacks
  int idle_connections = 4;      // connections that fill their 256 sessions and idle
  int half_frames = 32;          // connections that stop half way through a frame
  int mass_connections = 1000;   // connections opened at once
  std::uint64_t nofile = 1024;   // the verifier's descriptor limit
  Clock::duration hog_time = 3s; // how long a peer sends without reading
  std::uint64_t rss_limit_mb = 256;
};

struct Context {
  const Settings& settings;
  Verifier& verifier;
  std::vector<Conn> held;
  std::mt19937_64 rng{0x6e6f7276616e65ull};
  std::vector<std::string> problems;  // of the attack that runs now

  void problem(std::string text) { problems.push_back(std::move(text)); }
};

struct Attack {
  std::string name;
  // Returns a one-line summary of what was observed; failures go to
  // `Context::problems`.
  std::function<std::string(Context&)> run;
};

std::vector<Attack> all_attacks();

}  // namespace norvane::hostile
