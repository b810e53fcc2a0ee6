// Who gives way for a new connection when descriptors run out: a pure
// function of what a connection has done and the time.
//
// An honest client sends its first request as soon as it has connected,
// writes each request whole at once, shows a freshly solved proof of work
// within a fraction of a second of its first request (about a second in a
// sanitizer build), and ends its whole authentication within a session's
// lifetime. The rules, in order, are what such a client never does; within
// the peer address that gives way (server_state.h), the first rule that some
// connection meets chooses among the connections that meet it:
//   1. idle: nothing in progress (no session, frame, reply or unread byte)
//      and quiet for `kEvictableIdle`, once it has sent a byte or been
//      connected for `kFirstRequestGrace`; the quietest first;
//   2. ending: it broke the framing (an over-size frame or reply) and only
//      waits for its last replies to be delivered; the earliest first;
//   3. a frame still arriving `kEvictableFrame` after it began, or its
//      16-byte header not whole after `kEvictableHeader`; the oldest first;
//   4. its claim lapsed: no new valid proof of work shown within
//      `kProofGrace` of its first request, nor within `kClaimFresh` of its
//      last new one; the oldest claim first. A place is held by proofs,
//      which cost the peer, not by bytes, which cost it nothing;
//   5. connected for `kEvictableAge`, twice a session's lifetime; the oldest
//      first;
//   6. no valid proof shown `kUnprovenGrace` after its first request; the
//      longest since its first request first. Connections that wait in the
//      listen queue to take freed places, then hold them without paying,
//      give way within that time instead of holding them for the whole
//      grace of rule 4.
// Bytes waiting unread may be the rest of a frame or the next request, so
// they excuse rules 1 and 3 (the server asks the kernel before it chooses
// such a one), and the connection is then judged by the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace norvane {

using ServerClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kEvictableIdle{100};
inline constexpr std::chrono::milliseconds kFirstRequestGrace{1'000};
// An honest header arrives in its request's first segment, and even the
// largest request over a slow link within a round trip or two.
inline constexpr std::chrono::milliseconds kEvictableHeader{250};
inline constexpr std::chrono::milliseconds kEvictableFrame{1'000};
// Time for an honest client to solve and show its proof after its first
// request: about 30 ms in a release build, up to about a second in a
// sanitizer build on a loaded machine.
inline constexpr std::chrono::milliseconds kProofGrace{3'000};
// How long a new valid proof holds a place: longer than an honest client
// takes from its proof to its verdict.
inline constexpr std::chrono::milliseconds kClaimFresh{5'000};
inline constexpr std::chrono::milliseconds kEvictableAge{20'000};
// An honest client's proof comes within about 0.1 s of its first request in
// a release build, and rarely after a second in a sanitizer build.
inline constexpr std::chrono::milliseconds kUnprovenGrace{1'500};

// What the rules see of one connection.
struct ConnectionView {
  ServerClock::time_point accepted{};
  ServerClock::time_point last_activity{};  // last byte received or sent
  std::optional<ServerClock::time_point> first_heard;  // its first byte
  std::optional<ServerClock::time_point> last_proof;   // its last new valid proof
  bool idle = false;  // no session, frame or reply in progress
  // The frame being received while it is not whole: when it began to
  // arrive and whether its header has.
  std::optional<ServerClock::time_point> frame_begun;
  bool header_whole = false;
  std::optional<ServerClock::time_point> ending_since;  // when it broke the framing
};

enum class GiveWayRule : std::uint8_t { Idle, Ending, Frame, ClaimLapsed, Aged, Unproven };

// The rule a connection meets and its place within it (the earliest
// `since` goes first).
struct GiveWayRank {
  GiveWayRule rule;
  ServerClock::time_point since;
  // Whether bytes waiting unread would excuse it from this rule.
  bool excusable;

  friend bool operator<(const GiveWayRank& a, const GiveWayRank& b) {
    return a.rule != b.rule ? a.rule < b.rule : a.since < b.since;
  }
};

// The first rule that `c` meets at `now`, or nothing; with `unread`, bytes
// wait unread and the rules they excuse are passed over.
std::optional<GiveWayRank> give_way_rank(const ConnectionView& c, ServerClock::time_point now,
                                         bool unread = false);

}  // namespace norvane
