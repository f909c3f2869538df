// Schedule composition: appending a planned child schedule behind a parent,
// the one step by which a model grows operator by operator.
#pragma once

#include <cstddef>
#include <string_view>

#include "qel/error.hpp"
#include "qel/schedule.hpp"

namespace qel {

// The Graph messages of a phase shift that would pass the machine word, one
// per kind of field.
struct PhaseShiftMessages {
  std::string_view allocation;  // a live_from or live_until
  std::string_view staging;     // an ExchangeStaging phase
  std::string_view operation;   // a compute phase's op
};

// Moves a schedule that will run `shift` phases later: every lifetime by
// `shift` (live_from unless the lifetime is the resident [0, ALL_ONES),
// live_until unless it is ALL_ONES), every ExchangeStaging phase and compute
// op by `shift`. A first-phase lifetime [0, n) with finite n moves like any
// other, so storage of the schedule's first phases does not reach back over
// the phases before it. Every shift is checked before anything changes; a
// failure (with the matching message) leaves the schedule unchanged. A finite
// live_until that the shift would turn into ALL_ONES counts as an overflow,
// since it would silently become unbounded.
[[nodiscard]] Status shift_schedule_phases(Schedule& schedule, std::size_t shift, const PhaseShiftMessages& messages);

// Appends `child` behind `parent`. With n = the parent's phase count, the
// child is shifted by n (shift_schedule_phases); then the child's allocations and
// phases are moved to the end of the parent's lists, in order, and the
// parent's peak_sram keeps the per-tile maximum of the two. Tensor numbers
// are not touched: callers renumber the child first. The child's layouts are
// dropped. On success the child is left empty (no layouts, phases,
// allocations or peak entries; its tile count stays).
//
// Fails with Graph "composed schedules have different tile counts", or, for a
// shift past the machine word, "allocation phase overflow", "staging phase
// overflow" or "operation ID overflow". Every check runs before anything is
// moved, so a failed append changes neither schedule.
//
// Cost: linear in the child; the parent's lists only grow at their ends, so
// the parent's occupancy caches stay valid.
[[nodiscard]] Status append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace qel
