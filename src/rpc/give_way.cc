/*
 * Ranks a connection for eviction by testing the rules in a fixed order and returning the first
 * that holds, with the time that orders it among others meeting that rule.
 */
#include "rpc/give_way.h"

namespace norvane {

std::optional<GiveWayRank> give_way_rank(const ConnectionView& c, ServerClock::time_point now,
                                         bool unread) {
  // Tested first, so an ending connection is ranked only by when it ended, and unread bytes never
  // excuse it.
  if (c.ending_since) {
    return GiveWayRank{GiveWayRule::Ending, *c.ending_since, false};
  }
  if (!unread && c.idle && now - c.last_activity >= kEvictableIdle &&
      (c.first_heard || now - c.accepted >= kFirstRequestGrace)) {
    return GiveWayRank{GiveWayRule::Idle, c.last_activity, true};
  }
  if (!unread && c.frame_begun &&
      now - *c.frame_begun >= (c.header_whole ? kEvictableFrame : kEvictableHeader)) {
    return GiveWayRank{GiveWayRule::Frame, *c.frame_begun, true};
  }
  if (c.first_heard) {
    const auto claim = c.last_proof.value_or(*c.first_heard);
    if (now - claim >= (c.last_proof ? kClaimFresh : kProofGrace)) {
      return GiveWayRank{GiveWayRule::ClaimLapsed, claim, false};
    }
  }
  if (now - c.accepted >= kEvictableAge) {
    return GiveWayRank{GiveWayRule::Aged, c.accepted, false};
  }
  // Coming after the claim rule, this catches only connections without a proof between
  // kUnprovenGrace and kProofGrace after their first byte.
  if (c.first_heard && !c.last_proof && now - *c.first_heard >= kUnprovenGrace) {
    return GiveWayRank{GiveWayRule::Unproven, *c.first_heard, false};
  }
  return std::nullopt;
}

}  // namespace norvane
