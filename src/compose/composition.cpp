/*
 * Appends a child schedule after a parent schedule. Every phase-dependent value in the child
 * (allocation lifetimes, exchange-staging phases and compute operation IDs) is shifted by the
 * parent's phase count. The child's allocations and phases are then moved onto the parent's ends,
 * and per-tile peak SRAM is merged by maximum. Every shift is validated before any is applied, so
 * an overflow error leaves the child unshifted. The child comes back emptied.
 */
#include "qel/compose/composition.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

// A resident lifetime spans every phase of the parent and of the child alike.
bool is_resident(const Allocation& allocation) {
  return allocation.live_from == 0 && allocation.live_until == ALL_ONES;
}

// The shifted lifetime bounds, or nullopt on overflow. A finite live_until
// must stay finite.
struct ShiftedLifetime {
  std::size_t live_from;
  std::size_t live_until;
};
// Example: lifetime [3, 7) shifted by 5 becomes [8, 12). An open end (ALL_ONES) with a nonzero
// start keeps its open end and only moves its start.
std::optional<ShiftedLifetime> shifted_lifetime(const Allocation& allocation, std::size_t shift) {
  if (is_resident(allocation)) {
    return ShiftedLifetime{allocation.live_from, allocation.live_until};
  }
  const auto live_from = checked_add(allocation.live_from, shift);
  if (!live_from) {
    return std::nullopt;
  }
  if (allocation.live_until == ALL_ONES) {
    return ShiftedLifetime{*live_from, ALL_ONES};
  }
  const auto live_until = checked_add(allocation.live_until, shift);
  // A finite end that lands exactly on ALL_ONES would afterwards read as open-ended, so it counts
  // as overflow.
  if (!live_until || *live_until == ALL_ONES) {
    return std::nullopt;
  }
  return ShiftedLifetime{*live_from, *live_until};
}

// Checks every shift the append will make, in the order the append makes
// them, so that a failure leaves both schedules untouched.
Status check_shifts(const Schedule& child, std::size_t shift, const PhaseShiftMessages& messages) {
  for (const Allocation& allocation : child.allocations) {
    if (!shifted_lifetime(allocation, shift)) {
      return graph_error(std::string(messages.allocation));
    }
    // Only exchange-staging kinds carry a phase, so only they are checked and later shifted.
    if (allocation.kind.is_exchange_staging() && !checked_add(allocation.kind.phase, shift)) {
      return graph_error(std::string(messages.staging));
    }
  }
  for (const Phase& phase : child.phases) {
    if (const auto* compute = phase.as_compute(); compute != nullptr && !checked_add(compute->op.value, shift)) {
      return graph_error(std::string(messages.operation));
    }
  }
  return {};
}

}  // namespace

Status shift_schedule_phases(Schedule& schedule, std::size_t shift, const PhaseShiftMessages& messages) {
  QEL_TRY(check_shifts(schedule, shift, messages));
  // With shift 0 every check passes and nothing would change, so the rewrite is skipped.
  if (shift == 0) {
    return {};
  }
  for (Allocation& allocation : schedule.allocations) {
    // check_shifts already succeeded for these same allocations and this shift, so the optional
    // here holds a value.
    const ShiftedLifetime lifetime = *shifted_lifetime(allocation, shift);
    allocation.live_from = lifetime.live_from;
    allocation.live_until = lifetime.live_until;
    if (allocation.kind.is_exchange_staging()) {
      allocation.kind.phase += shift;
    }
  }
  for (Phase& phase : schedule.phases) {
    if (auto* compute = phase.as_compute()) {
      compute->op.value += shift;
    }
  }
  return {};
}

Status append_child_schedule(Schedule& parent, Schedule& child) {
  if (parent.tile_count != child.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  // Child phase p becomes parent.phases.size() + p. For example, with 4 parent phases the child's
  // phase 0 becomes phase 4.
  QEL_TRY(shift_schedule_phases(child, parent.phases.size(),
                                {.allocation = "allocation phase overflow",
                                 .staging = "staging phase overflow",
                                 .operation = "operation ID overflow"}));

  parent.allocations.insert(parent.allocations.end(), std::make_move_iterator(child.allocations.begin()),
                            std::make_move_iterator(child.allocations.end()));
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  // Tiles only the child used are added. For a shared tile, 100 bytes in the parent and 150 in the
  // child gives 150.
  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [entry, inserted] = parent.peak_sram.try_emplace(tile, bytes);
    if (!inserted) {
      entry->second = std::max(entry->second, bytes);
    }
  }

  // The child is left empty. Its layouts are discarded, not appended to the parent.
  child.layouts.clear();
  child.phases.clear();
  child.allocations.clear();
  child.peak_sram.clear();
  return {};
}

}  // namespace qel
