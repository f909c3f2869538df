// GEMM input placement: appending a blocked FP16 GEMM to a growing schedule
// behind a prelude that fills its left blocks from A16 activations an earlier
// operator left behind, as row shards or as A16 blocks.
#pragma once

#include <span>

#include "qel/error.hpp"
#include "qel/gemm/append.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/memory/arena.hpp"
#include "qel/memory/policy.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Appends the GEMM `config` to `schedule`, its left operand taken from A16
// row shards that the schedule already holds (each shard with all
// inner_dimension columns of its rows).
//
// The GEMM is planned and fitted into the schedule's free SRAM
// (plan_appended_blocked_gemm_with_memory_policy). In front of it a prelude
// fills every left block: each input piece contributes a fragment (a run of
// rows) to each left block it meets; a remote fragment travels to the
// block's tile through the exchange window, a local one is read in place
// through a view, and one kernel per fragment writes it into the block:
// "copy_u64" when the piece holds exactly the block's rows, else
// "reblock_f16_a16_to_a16"; for native FP8 "quantize_a16_to_a32_f143" and
// "quantize_reblock_a16_to_a32_f143" write the A32 block instead. The
// fragments are spread over passes (an exchange phase and a compute phase
// each) so that what lands on a tile in one pass fits its 32 KiB window. With
// P passes behind a parent of n phases, the prelude occupies phases n ...
// n + 2P - 1 and the GEMM follows; the left blocks are live from phase n + 1.
//
// Every piece's tensor must have Home storage on its tile holding the bytes
// read and live through the prelude (schedule validation checks this).
//
// Fails, in this order, with Graph "A16 composition requires an FP16 GEMM"
// (F32), the policy's validation message, the exchange-window arena refusal,
// the appended planning and renumbering errors; Graph "A16 input columns do
// not all match {}" (inner_dimension); Memory "A16 input piece of tensor {}
// on tile {} passes the 32-bit address space"; Graph "A16 input row shards of
// tensors {} and {} overlap in rows {}..{}"; Graph "GEMM row block {}..{} has
// only {} A16 source rows"; Memory "{}-byte A16 GEMM input fragment for tile
// {} exceeds one exchange transfer of {} bytes" (a remote fragment that no
// single transfer can carry); the reblock word packing errors; the address
// window partitioning errors (a left block whose remote fragments alone
// exceed the window); append_child_schedule's errors. Every failure leaves
// the schedule unchanged.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

// The policy form with arenas_memory_policy(arenas): weights fill each arena
// from the top, activations use the arenas as given.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

// The arenas form with the single Low arena [data_base, data_limit) of the
// configuration.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config);

// As the row-shard family, the left operand taken from A16 blocks: a block
// feeds the left blocks with its own column range (column_start and
// columns), and blocks of one column range must not overlap in rows.
// Every input block must state the A16 layout: C16 result blocks (whose
// bytes are not A16), A32 blocks and blocks without a layout are refused.
//
// Fails as the row-shard family, with these texts instead: Graph "A16 block
// composition requires an FP16 GEMM"; Graph "A16 block composition requires
// A16 blocks, not {} (tensor {})" with the layout ("C16", "A32" or "an
// unstated layout"); Graph "A16 input blocks of tensors {} and {} overlap in
// rows {}..{} of columns {}..{}"; Graph "GEMM input block ({}, {}) has only
// {} source rows" (block_row, block_column of the left block).
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                                  std::span<const BlockPlacement> input,
                                                                                  const BlockedGemmConfig& config);

}  // namespace qel
