// The blocked MLP planner: a stack of equally wide fully connected layers,
// each a blocked GEMM followed by a GeLU, planned into one schedule in which
// every layer's accumulators travel straight from the interleaved window of
// the computing tile into the next layer's input blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/gemm/data_type.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// `layers` layers of batch x width activations times width x width weights.
struct BlockedMlpConfig {
  std::uint16_t batch{0};  // rows of every layer's activations
  std::uint16_t width{0};  // inner dimension and columns of every layer
  std::uint16_t layers{0};
  // Passed unchanged to every layer's GEMM (BlockedGemmConfig). Choose the
  // row block with choose_gemm_row_block(batch, inner_block_dimension, width,
  // block_dimension, tile_count).
  std::uint16_t block_dimension{0};
  std::uint16_t inner_block_dimension{0};
  std::uint16_t row_block_dimension{0};
  std::uint16_t tile_count{0};
  // Per-tile byte range [data_base, data_limit) that holds the resident
  // blocks of every layer and the output.
  std::uint32_t data_base{0};
  std::uint32_t data_limit{0};
  GemmDataType data_type{};

  bool operator==(const BlockedMlpConfig&) const = default;
};

// A planned MLP: a stand-alone schedule and the blocks the caller fills
// (input, weights) and reads (output).
struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // layer 0's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // per layer, its right blocks
  std::vector<BlockPlacement> output;                // the activated results

  bool operator==(const BlockedMlpPlan&) const = default;
};

// Plans every layer's GEMM with retained metadata, each layer's resident
// blocks above the previous layer's on every tile, then composes: layer l's
// GEMM without its evacuation, a GeLU step that sends its accumulators to
// layer l + 1's left blocks, ..., the last layer's complete GEMM, and a final
// GeLU step from its stored results into fresh output blocks (output block i
// on tile i mod tile_count, resident for the whole schedule). Equal
// configurations give equal plans.
//
// Fails with Graph "blocked MLP requires at least one layer"; Graph "native
// FP8 blocked MLP supports a single layer: GeLU between layers writes FP16
// activations, not FP8 input blocks" (the step between layers would write
// FP16 data twice the size of the next layer's FP8 left blocks, over the
// weights placed after them); a layer's plan_blocked_gemm failure unchanged;
// Memory "MLP data arena alignment overflow", "MLP output address overflow",
// "MLP resident data exhausts tile {}: 0x{} exceeds 0x{}" or "MLP output
// 0x{}..0x{} on tile {} overlaps the exchange window 0x{}..0x{}" (or "the
// interleaved scratch", where the accumulators lie: the output blocks sit
// above every layer's blocks and must stay clear of both); and the failures
// of the steps below.
[[nodiscard]] Result<BlockedMlpPlan> plan_blocked_mlp(BlockedMlpConfig config);

// The steps of plan_blocked_mlp, usable on their own.
namespace mlp {

// The largest address + rows x columns x element_bytes over the plan's left,
// right and output blocks. Fails with Graph "empty GEMM plan in MLP" or
// Memory "MLP resident range overflow".
[[nodiscard]] Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

// Adds `base` to every tensor number of the plan (remap_gemm_tensors);
// overflow is an internal error.
void remap_tensors(BlockedGemmPlan& plan, std::size_t base);

// The largest tensor among the plan's allocations; 0 when there are none.
[[nodiscard]] std::size_t maximum_tensor(const BlockedGemmPlan& plan);

// Every command of every compute phase (copied first when shared) gets
// metadata "layer" = layer, and a "label" L becomes "MLP layer {layer}: L".
void annotate_layer(Schedule& schedule, std::size_t layer);

// Drops the evacuation of a single-wave GEMM and returns its accumulators as
// blocks: { the accumulator tensor, its compute tile and address, the
// position of output block i }, in output order. The output blocks' storage,
// the evacuation's allocations and its two phases go. Each forwarded
// accumulator stays live through the two phases that follow the GEMM (the
// GeLU step's exchange and compute), since the GeLU may read it in place.
//
// Fails with Graph "MLP accumulator forwarding requires a single-wave GEMM",
// "MLP could not identify the final GEMM accumulator phase" (the last
// product phase must hold exactly one command per output block: a last inner
// batch of one inner block, no widening) or "MLP accumulator has no home
// allocation".
[[nodiscard]] Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

// One GeLU step: an exchange phase that sends each source block to the tile
// of the destination block at the same position (a block already there is
// read in place), then a compute phase of one GeLU command per pair:
// "gelu_c16_to_a8" for F32, "gelu_f16_c16_to_a16" for the FP16 and FP8
// types. Sent blocks land at the exchange window's base, staged over the
// exchange phase.
//
// Fails with Graph "MLP activation block counts differ between layers",
// "MLP activation block layouts differ between layers", "MLP transition
// assigns multiple blocks to one destination tile" or "MLP activation block
// of {} bytes exceeds one exchange transfer of {} bytes".
[[nodiscard]] Status append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                                  std::span<const BlockPlacement> source,
                                                  std::span<const BlockPlacement> destination, std::size_t layer,
                                                  GemmDataType data_type);

// Moves the schedule's allocations and phases behind the lists, shifted by
// the phase count n as any appended schedule (shift_schedule_phases): every
// lifetime but the resident [0, ALL_ONES) starts n later. The schedule is
// left empty. Fails with Graph "MLP allocation phase overflow", "MLP staging
// phase overflow" or "MLP operation ID overflow", changing nothing.
[[nodiscard]] Status append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                     Schedule& schedule);

}  // namespace mlp
}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::BlockedMlpConfig, "BlockedMlpConfig", batch, width, layers, block_dimension,
                       inner_block_dimension, row_block_dimension, tile_count, data_base, data_limit, data_type);
QEL_DEBUG_FORMAT_NAMED(qel::BlockedMlpPlan, "BlockedMlpPlan", schedule, input, weights, output);
