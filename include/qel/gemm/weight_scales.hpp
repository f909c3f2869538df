// Per-block FP8 weight scales: patching the scale argument of the widening
// commands of an already planned schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// A half-open range [start, end) of phase indices of a schedule.
struct ScalePatchPhases {
  std::size_t start{0};
  std::size_t end{0};

  bool operator==(const ScalePatchPhases&) const = default;
};

// Sets the scale of every "expand_f8_f143_to_f16" command whose first input is
// one of `blocks` to the scale at the same position in `scales`, over all
// phases of the schedule.
[[nodiscard]] Status set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                                std::span<const std::int8_t> scales);

// As above, restricted to the phases in `phases`, so that a caller can patch
// the phases of one appended GEMM inside a larger schedule.
//
// Fails, in this order, when `blocks` and `scales` differ in length, when a
// block tensor is listed twice, when `phases` is not a range of the
// schedule's phases, when a compute phase of the range holds an empty
// command handle, when a matching command has no scale argument, or when
// some block has no widening command in the range. All checks run before the
// first change, so a failed call leaves the schedule as it was. Commands
// shared with another holder are copied before they change.
[[nodiscard]] Status set_f8_weight_block_scales_in_phases(Schedule& schedule, ScalePatchPhases phases,
                                                          std::span<const BlockPlacement> blocks,
                                                          std::span<const std::int8_t> scales);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::ScalePatchPhases, "ScalePatchPhases", start, end);
