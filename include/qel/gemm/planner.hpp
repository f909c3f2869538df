// The blocked GEMM planner: C = A x B cut into left, right and output blocks,
// placed on the tiles of a QEL21 processor and computed in waves of exchange
// and compute phases.
#pragma once

#include <cstdint>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/gemm/data_type.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// A blocked matrix product: A is rows x inner_dimension, B inner_dimension x
// columns, C rows x columns.
struct BlockedGemmConfig {
  std::uint16_t rows{0};
  std::uint16_t inner_dimension{0};
  std::uint16_t columns{0};
  // Width of a column block of B and C: 32, 64 or 128 (64 for F32).
  std::uint16_t block_dimension{0};
  // Depth of an inner block: a multiple of 16 (F16 modes), 32 (F8) or 8 (F32).
  std::uint16_t inner_block_dimension{0};
  // The largest height of a row shard (choose_gemm_row_block_* proposes one).
  std::uint16_t row_block_dimension{0};
  std::uint16_t tile_count{0};
  // Per-tile byte range [data_base, data_limit) that holds the resident
  // operand and result blocks.
  std::uint32_t data_base{0};
  std::uint32_t data_limit{0};
  GemmDataType data_type{};
  // When true, kernel commands carry profiling metadata and descriptive
  // specializations; otherwise their metadata maps are empty.
  bool retain_profile_metadata{false};

  bool operator==(const BlockedGemmConfig&) const = default;
};

// A planned GEMM: a self-contained schedule and where every block lives.
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;    // A's blocks, row shard major, inner block minor
  std::vector<BlockPlacement> right;   // B's blocks, inner block major, column block minor
  std::vector<BlockPlacement> output;  // C's blocks, row shard major, column block minor

  bool operator==(const BlockedGemmPlan&) const = default;
};

// Validates the configuration, places every block resident on a tile and
// builds the wave schedule. Tensors are numbered densely from 0: left blocks,
// right blocks, output blocks, then per output block an accumulator, a widened
// weight buffer and two evacuation chunks. Equal configurations give equal
// plans.
//
// Beyond the configuration checks, a plan is refused when a left block would
// not fit one exchange transfer, when [data_base, data_limit) leaves the
// tile's data memory [QEL21_DATA_BASE, QEL21_DATA_LIMIT), or when a tile's
// resident blocks would run into the exchange window [0x50000, 0x58000) or
// the interleaved scratch that holds the accumulators, since any of these
// would corrupt data.
//
// With a single tile every output block is computed on its owner tile: the
// evacuation exchange then carries no transfer, and the copy phase moves each
// accumulator chunk from the interleaved window into the block's storage on
// the same tile.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::BlockedGemmConfig, "BlockedGemmConfig", rows, inner_dimension, columns, block_dimension,
                       inner_block_dimension, row_block_dimension, tile_count, data_base, data_limit, data_type,
                       retain_profile_metadata);
QEL_DEBUG_FORMAT_NAMED(qel::BlockedGemmPlan, "BlockedGemmPlan", schedule, left, right, output);
