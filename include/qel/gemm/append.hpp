// Appended blocked GEMM: the tools that turn a stand-alone GEMM plan into a
// child that fits a growing parent schedule (renumbered tensors, rotated
// tiles, storage relocated into the parent's free SRAM, operand and result
// lifetimes for the append).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/memory/policy.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// What the GEMM append entry points return: the weight and output blocks as
// finally placed (tensors renumbered, tiles rotated, addresses relocated).
// The left blocks are the caller's input and are not repeated.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;

  bool operator==(const AppendedBlockedGemm&) const = default;
};

// Adds `base` to every tensor number of the plan: block tensors, allocation
// tensors and alias sources, transfer tensors, command outputs and inputs
// (shared commands are copied before the change) and layout tensors. Fails
// with Graph "GEMM tensor ID overflow" before changing anything when a
// number would pass the machine word.
[[nodiscard]] Status remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Moves every tile number t of the plan to (t + rotation) mod the schedule's
// tile count: block, allocation, transfer, command and layout tiles, and the
// peak_sram keys. A rotation that is a multiple of the tile count, or a plan
// of zero tiles, changes nothing (no command is copied). Fails with Graph
// "GEMM tile rotation produced duplicate peak SRAM entries" before changing
// anything when two peak entries would land on one tile.
[[nodiscard]] Status rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// The rotation r in [0, T) of the child's resident blocks (moving a block
// from tile u to (u + r) mod T) that minimises, in order, the largest
// per-tile resident load, the sum of the squared loads, and r. A tile's load
// is the parent's bytes on it that ever lie in one of the policy's resident
// arenas (counted once per arena that holds them) plus the child blocks'
// rows x columns x element_bytes. Blocks on tiles at or above the parent's
// tile count are ignored; a parent of zero tiles gives 0.
//
// The parent's bytes come from memory.occupied_all over the window of all the
// policy's arenas (resident and transient), the same window that
// plan_appended_blocked_gemm_with_memory_policy asks for, so both share the
// policy's cache entry and a sequence of appends folds in only the new
// allocations. Cost: peaks are found from the tiles in falling parent-load
// order, each rotation's walk stopping once no later tile can raise its peak
// or once it loses; only the rotations sharing the smallest peak sum their
// square-sum term, over runs of equal bytes off the most common load. Loads
// from 2^31 bytes on take the plain O(T^2) scan, which saturates.
[[nodiscard]] std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                                    std::span<const BlockPlacement> child_resident,
                                                                    std::uint32_t element_bytes,
                                                                    const MemoryPolicy& memory);

// With c = the plan's phase count: every Home allocation of a left-block
// tensor ends at c (operands die with the product), and every Home
// allocation of an output-block tensor that starts at 0 starts at 1 (results
// need no storage during the first, exchange, phase).
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Every Home allocation in `allocations` whose tensor is in `left_tensors`
// starts at `live_from`. Pass the allocations that an append added.
void set_appended_gemm_left_start(std::span<Allocation> allocations, const std::unordered_set<TensorId>& left_tensors,
                                  std::size_t live_from);

// Plans the GEMM with plan_blocked_gemm and fits it into the parent's free
// SRAM through `memory`:
//   - unless the policy keeps tiles Fixed, rotates the plan's tiles with
//     choose_resident_tile_rotation_in_arenas over the weight blocks;
//   - relocates every block, largest first (stable among equal sizes: left,
//     output, then right order): weight blocks into the resident arenas clear
//     of everything the parent ever occupied, left and output blocks into the
//     transient arenas clear of what is live from the parent's end on; both
//     also clear of the plan's own fixed storage (accumulators, widened
//     weights, evacuation sources and exchange landing buffers) and of the
//     blocks already placed; alignment 32;
//   - moves the aliases and home views that lie inside a block with it.
// The result is still a stand-alone plan numbered from tensor 0 and phase 0.
//
// Fails with Graph "the appended GEMM path serves FP16-output GEMMs only, not
// {}" (the data type, F32) before planning, since left and output blocks are
// given 2 bytes an element; the planner's errors unchanged; Graph "composed
// schedules have
// different tile counts" when the configuration's tile count is not the
// parent's; Memory "appended GEMM requires at least one SRAM arena";
// Memory "fixed GEMM storage of tensor {} on tile {} overlaps live storage at
// 0x{}..0x{}" when an accumulator, widened-weight buffer, evacuation source
// or landing buffer of the plan (which never move) would lie, inside the
// policy's arenas, over storage the parent keeps live past its end;
// Memory "cannot place {}-byte {} GEMM tensor {} on tile {}: {}" (size,
// "resident" or "transient", tensor, tile, the search's message); Memory
// "appended GEMM allocation address overflow", "GEMM alias tensor {} has no
// movable source tensor {} on tile {}", "GEMM alias precedes its source
// allocation" or "GEMM alias relocation overflow".
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                                    const BlockedGemmConfig& config,
                                                                                    const MemoryPolicy& memory);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::AppendedBlockedGemm, "AppendedBlockedGemm", right, output);
