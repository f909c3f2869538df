// Lifetime edits between appends: ending the storage of tensors a composed
// program no longer needs, so later operators may reuse it, and keeping alive
// for the whole execution the storage of tensors that must survive.
#pragma once

#include <cstddef>
#include <span>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/graph.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Ends the storage of `tensors` at E = the schedule's current phase count:
// every open-ended (live_until ALL_ONES) Home allocation that lies wholly
// inside the merged Home storage of the requested tensors on its tile gets
// live_until E. That takes in the requested tensors' own storage and any
// other tensor's open-ended storage written in place inside it. Finite
// lifetimes and other kinds are left alone.
//
// Fails, leaving the schedule unchanged, with Graph "cannot end unknown
// tensor {}" (the first requested tensor, in request order, that has no
// allocation of any kind) or "tensor cannot end before an alias becomes
// live" (a selected allocation starts at or after E).
//
// The scans over the allocation list run data-parallel; their results are
// collected in allocation order, so the outcome never depends on the number
// of threads.
[[nodiscard]] Status end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);
[[nodiscard]] Status end_tensor_lifetimes(Schedule& schedule, TensorId tensor);
// The tensors of a list of GEMM blocks.
[[nodiscard]] Status end_tensor_lifetimes(Schedule& schedule, std::span<const BlockPlacement> blocks);

// end_tensor_lifetimes over the allocations at index allocation_start and
// later only, for a composer that knows where the tensors it ends (and
// anything written in place inside them) were allocated: the cost then
// grows with the recent allocations, not with the whole schedule. Fails
// with Graph "lifetime scan start is out of range" (schedule unchanged)
// when allocation_start exceeds the allocation count; a requested tensor
// with no allocation in the scanned range is an unknown tensor.
[[nodiscard]] Status end_tensor_lifetimes_since(Schedule& schedule, std::size_t allocation_start,
                                                std::span<const TensorId> tensors);

// Makes every Home allocation of `tensors` at index allocation_start or later
// live to the end of execution: [0, ALL_ONES), or [live_from, ALL_ONES) when
// its bytes reuse storage that another block held before its live_from (a
// transient block placed over dead storage), since reaching back to phase 0
// would overlap that earlier owner. Pass the allocation count from before an
// append to widen only the storage the append created.
//
// Fails with Graph "resident allocation start is out of range" (schedule
// unchanged) when allocation_start exceeds the allocation count, and with
// Graph "cannot retain unknown tensor {}" (the first requested tensor, in
// request order, without such an allocation) after widening the others.
// A requested tensor with an allocation before allocation_start is a
// caller's bug and an internal error.
[[nodiscard]] Status make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                                 std::span<const TensorId> tensors);
// make_tensors_resident_since from allocation 0.
[[nodiscard]] Status make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

}  // namespace qel
