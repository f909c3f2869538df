/*
 * Picks a row-shard height for a GEMM by listing candidate heights, scoring each with a cost model
 * and keeping the cheapest. Candidates are capped by one transfer's size and the accumulator
 * window's size. Each candidate is kept only if it yields a new shard count. The cost combines the
 * tallest shard times the number of waves over the tiles with an inner-work term. The many
 * `choose_*` wrappers differ only in the defaults they fill in: f32 data, no inner work, or no row
 * cap.
 */
#include "qel/gemm/row_block.hpp"

#include <algorithm>
#include <limits>

#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

// The accumulator window, in bytes.
constexpr std::uint64_t ACCUMULATOR_WINDOW_BYTES = QEL21_INTERLEAVED_LIMIT - QEL21_INTERLEAVED_BASE;

}  // namespace

// Returns target heights in ascending order, one per distinct shard count, where every shard keeps
// at least GEMM_MINIMUM_SHARD_ROWS rows. It returns an empty list on any zero argument or when
// columns are not a multiple of block_dimension.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return candidates;
  }
  // A left block must fit one transfer and an accumulator the interleaved
  // window.
  const std::uint64_t bound =
      std::min(std::uint64_t{exchange::MAX_TRANSFER_BYTES} /
                   (std::uint64_t{inner_block_dimension} * data_type.input_element_bytes()),
               ACCUMULATOR_WINDOW_BYTES / (std::uint64_t{block_dimension} * data_type.output_element_bytes()));
  // Shard counts never grow with the target height, so a count differs from
  // every earlier one exactly when it differs from the previous one.
  std::size_t previous_shards = 0;
  // If bound is below GEMM_MINIMUM_SHARD_ROWS, the loop never runs and no candidates result.
  for (std::uint64_t target = GEMM_MINIMUM_SHARD_ROWS; target <= bound; ++target) {
    // For example, rows 100 and target 40 give 3 shards.
    const std::size_t shards = ceil_div(rows, static_cast<std::size_t>(target));
    if (shards == previous_shards) {
      continue;
    }
    previous_shards = shards;
    // With shards rounded up, the smallest shard holds at least rows / shards rows, rounded down;
    // for example, 100 / 3 = 33.
    if (rows / shards >= GEMM_MINIMUM_SHARD_ROWS) {
      // bound <= 16592, so the target fits 16 bits.
      candidates.push_back(static_cast<std::uint16_t>(target));
    }
    if (shards == 1) {
      break;  // every taller target gives one shard again
    }
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::f32());
}

// Returns no cost on a zero block size, row count, target or tile count. The example below traces
// rows 100, target 40, columns 64, block 16, tiles 8 and 10 inner work units.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::uint16_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count) {
  if (block_dimension == 0 || rows == 0 || target_rows == 0 || tile_count == 0) {
    return std::nullopt;
  }
  // All factors are 16-bit, so every product below fits 64 bits.
  const std::size_t row_shards = ceil_div(rows, target_rows);
  // The rows are spread evenly over the shards, so the tallest shard has 34 rows, not 40.
  const std::size_t maximum_rows = ceil_div(rows, row_shards);
  // Columns are divided rounding down, so leftover columns are not counted; 64 / 16 gives 4
  // blocks, which with 3 shards makes 12 output blocks.
  const std::size_t column_blocks = columns / block_dimension;
  const std::size_t output_blocks = row_shards * column_blocks;
  const std::size_t waves = ceil_div(output_blocks, tile_count);
  // This counts the idle tiles in the last wave; 12 blocks on 8 tiles take 2 waves and leave 4
  // tiles idle.
  const std::size_t unused_tiles = waves * tile_count - output_blocks;
  // Inner work is scaled by four fifths and shared over the tiles, rounding up: ceil(4·12·10 / 40)
  // = 12. The first component is then 34·2 + 12 = 80.
  const std::size_t average_inner_work =
      ceil_div(4 * output_blocks * std::size_t{inner_work_units}, 5 * std::size_t{tile_count});
  return GemmRowBlockCost{maximum_rows * waves + average_inner_work, waves, unused_tiles};
}

// Scores each candidate no taller than maximum_rows and returns the cheapest one. It returns none
// when no candidate qualifies. Because the comparison is strict, a tie keeps the earlier, shorter
// candidate.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> best;
  std::optional<GemmRowBlockCost> best_cost;
  for (const std::uint16_t candidate :
       gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (candidate > maximum_rows) {
      break;  // candidates ascend
    }
    const auto cost =
        gemm_row_block_cost_components(rows, candidate, inner_work_units, columns, block_dimension, tile_count);
    // The candidates are compared using GemmRowBlockCost's own `<` operator.
    if (cost && (!best_cost || *cost < *best_cost)) {
      best = candidate;
      best_cost = cost;
    }
  }
  return best;
}

std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count, GemmDataType data_type,
                                                                std::uint16_t maximum_rows) {
  // With zero inner work units, the inner-work term of the cost is always 0.
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, 0, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  // The largest 16-bit value as the cap means no candidate is ever excluded by height.
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                            data_type, std::numeric_limits<std::uint16_t>::max());
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  // Uses f32 element sizes for both the transfer bound and the accumulator bound.
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::f32());
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows) {
  // Returns none when the inner dimension does not split evenly into inner blocks, or when the
  // inner block size is 0.
  if (inner_block_dimension == 0 || inner_dimension % inner_block_dimension != 0) {
    return std::nullopt;
  }
  // At most 65535 / 64 rounded up, so it fits 16 bits.
  const auto inner_work_units = static_cast<std::uint16_t>(ceil_div(inner_dimension, GEMM_INNER_WORK_ELEMENTS));
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, inner_work_units, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner_dimension,
                                                             std::uint16_t inner_block_dimension, std::uint16_t columns,
                                                             std::uint16_t block_dimension, std::uint16_t tile_count,
                                                             GemmDataType data_type) {
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_dimension, columns,
                                                  block_dimension, tile_count, data_type,
                                                  std::numeric_limits<std::uint16_t>::max());
}

}  // namespace qel
