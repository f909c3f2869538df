// Affine layer norm over a row-sharded FP16 activation, alone or fused with
// the residual add: every tile that holds an input row shard normalises its
// rows, scales them by gamma and shifts them by beta (one value per column),
// and writes a new row shard on the same tile.
//
// Gamma and beta are stored once, back to back, on one input tile (the anchor
// tile: the one with the least resident data), and broadcast through the
// exchange window to every other tile that holds an input shard, once per
// tile: gamma lands at 0x50000 and beta right after it, at 0x50000 + columns x
// 2. Each kernel finds beta columns x 2 bytes after gamma, in the anchor's
// storage or in the window.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/memory/policy.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// The widest row a layer norm accepts: gamma and beta, each columns x 2
// bytes, must land together in the 32 KiB exchange window.
inline constexpr std::uint16_t LAYER_NORM_MAX_COLUMNS = 8192;

// The stand-alone planner's request: a rows x columns FP16 matrix cut into
// shards of row_block_dimension rows (the last takes the rest), shard i on
// tile i at data_base.
struct AffineLayerNormConfig {
  std::uint16_t rows{0};
  std::uint16_t columns{0};  // a nonzero multiple of 16
  std::uint16_t row_block_dimension{0};
  std::uint16_t tile_count{0};
  std::uint32_t data_base{0};     // a multiple of 8
  std::uint32_t data_limit{0};    // above data_base
  std::uint32_t epsilon_bits{0};  // the IEEE-754 single-precision bits of epsilon

  bool operator==(const AffineLayerNormConfig&) const = default;
};

// What an append needs besides its shards: the transient SRAM range for the
// outputs and epsilon.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base{0};
  std::uint32_t data_limit{0};
  std::uint32_t epsilon_bits{0};

  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

// What an append adds: gamma and beta as two one-row shards on the anchor
// tile (row_start 0 and 1, beta columns x 2 bytes after gamma, both resident
// for the whole execution; the caller supplies their contents), and one
// output shard per input shard, in input order.
struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;
  std::vector<RowShardPlacement> output;

  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// A stand-alone plan: its schedule, the placed input shards, gamma and beta,
// and the output shards.
struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  std::vector<RowShardPlacement> affine;
  std::vector<RowShardPlacement> output;

  bool operator==(const AffineLayerNormPlan&) const = default;
};

// The kernel's epsilon word: epsilon x 2^30 in single precision, rounded to
// the nearest integer (halves away from zero), saturated to 32 bits (negative
// and not-a-number give 0). 1e-6 gives 1074. Appends accept only a finite
// epsilon whose word is nonzero and below LAYER_NORM_EPSILON_WORD_LIMIT.
[[nodiscard]] std::uint32_t layer_norm_epsilon_word(std::uint32_t epsilon_bits);
inline constexpr std::uint32_t LAYER_NORM_EPSILON_WORD_LIMIT = 0x100000;

// Places ceil(rows / row_block_dimension) input shards, shard i on tile i at
// data_base (tensor i, resident), on a fresh schedule of tile_count tiles,
// then appends the layer norm with append_affine_layer_norm_f16.
//
// Fails with Graph "FP16 affine layer norm requires nonzero dimensions,
// columns divisible by 16, tiles, and aligned SRAM", with Graph "FP16 affine
// layer norm needs {} tiles for its row shards but only {} are available", with
// Memory "FP16 affine layer norm shard {} exceeds 0x{:x}" (a shard that does not
// fit below data_limit), or with what the append reports.
[[nodiscard]] Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// append_affine_layer_norm_f16_in_arenas with the one Low arena [data_base,
// data_limit) for gamma and beta as well.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                                           std::span<const RowShardPlacement> input,
                                                                           const AppendAffineLayerNormConfig& config);

// The policy form with `affine_arenas` (unchanged) as the resident arenas,
// the Low arena [data_base, data_limit) as the transient one, resident tiles
// Balanced and a new occupancy cache.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    std::span<const MemoryArena> affine_arenas);

// Appends the layer norm of `input` (P = the schedule's phase count): gamma
// and beta in the policy's resident arenas on the anchor tile, resident over
// [0, ALL_ONES); one output shard per input shard in its transient arenas,
// live from P + 1, where storage that ended by then may be reused; an
// exchange phase at P carrying the broadcast, and a compute phase at P + 1
// with one "layer_norm_affine_f16" command per input shard, in input order.
//
// Fails, before changing the schedule, with the policy's own error, with
// Graph "SRAM arena 0x{:x}..0x{:x} overlaps the exchange window
// 0x50000..0x58000" (the broadcast lands there), or with Graph "appended FP16
// affine layer norm has incompatible row shards, SRAM, or epsilon": no input,
// columns (the first shard's) zero, not a multiple of 16 or above
// LAYER_NORM_MAX_COLUMNS, a shard with other columns or no rows, a tile
// outside the schedule or an address not a multiple of 8, data_base unaligned or not
// below data_limit, or an epsilon refused as above. When gamma, beta or an
// output finds no room, the free-region search's error is returned and the
// schedule is left as it was.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

// The residual add fused with the layer norm: normalises residual + right,
// with one "add_layer_norm_affine_f16" command per residual shard. Every
// residual shard needs a shard of `right` on the same tile with the same
// row_start, rows and columns, and the lists must be equally long and not
// empty; otherwise Graph "fused residual LayerNorm requires matching
// colocated row shards". Then as the plain append, with `residual` as input.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::AffineLayerNormConfig, "AffineLayerNormConfig", rows, columns, row_block_dimension,
                       tile_count, data_base, data_limit, epsilon_bits);
QEL_DEBUG_FORMAT_NAMED(qel::AppendAffineLayerNormConfig, "AppendAffineLayerNormConfig", data_base, data_limit,
                       epsilon_bits);
QEL_DEBUG_FORMAT_NAMED(qel::AppendedAffineLayerNorm, "AppendedAffineLayerNorm", affine, output);
QEL_DEBUG_FORMAT_NAMED(qel::AffineLayerNormPlan, "AffineLayerNormPlan", schedule, input, affine, output);
