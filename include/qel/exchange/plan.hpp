// Exchange plans: the sender's row and the receivers' rows of one exchange,
// timed so that every receiver selects the sender's stream in the cycle the
// data reaches it. Built by Topology::point_to_point and Topology::multicast.
#pragma once

#include <vector>

#include "qel/exchange/words.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {

// One sender, one receiver. Addresses are left at zero for the caller to patch.
struct Plan {
  Row sender{};
  // The receiver row before finalisation: the patch index in word 0, then the
  // first eight words of the row (finalize_point_receiver completes it).
  Row receiver{};

  bool operator==(const Plan&) const = default;
};

// One sender, any number of receivers. Addresses are left at zero.
struct MulticastPlan {
  Row sender{};
  // One ordinary row per receiver, in the order the receivers were given; each
  // already names the sender's physical tile.
  std::vector<Row> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

}  // namespace qel::exchange

QEL_DEBUG_FORMAT_NAMED(qel::exchange::Plan, "Plan", sender, receiver);
QEL_DEBUG_FORMAT_NAMED(qel::exchange::MulticastPlan, "MulticastPlan", sender, receivers);
