// Row-block selection for blocked GEMM: the feasible row-shard heights of a
// shape and the cheapest of them by an estimated cost.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel/gemm/data_type.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// The smallest balanced row shard the GEMM kernels accept.
inline constexpr std::uint16_t GEMM_MINIMUM_SHARD_ROWS = 12;
// Elements of inner dimension per unit of inner work in the cost estimate.
inline constexpr std::uint16_t GEMM_INNER_WORK_ELEMENTS = 64;

// The estimated cost of one row-block height, compared component by
// component: first the estimate, then fewer waves, then fewer idle tiles.
struct GemmRowBlockCost {
  // Rows of the taller shard times waves, plus the average inner work per tile
  // weighted 4/5.
  std::size_t estimated_cost{0};
  std::size_t waves{0};
  // Tiles left without an output block in the last wave.
  std::size_t unused_tiles{0};

  auto operator<=>(const GemmRowBlockCost&) const = default;
};

// Candidate heights in ascending order: for every distinct row-shard count,
// the smallest height from 12 up to the largest height whose left block fits
// one exchange transfer and whose accumulator fits the interleaved window,
// provided every balanced shard keeps at least 12 rows. Empty when any
// dimension or the tile count is 0, when `columns` is not a multiple of
// `block_dimension`, or when the height bound is below 12.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type);
// As above for F32, whose 4-byte elements give the most conservative bounds.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count);

// The cost of splitting `rows` into shards of at most `target_rows`. None when
// `block_dimension` is 0, and also when `rows`, `target_rows` or `tile_count`
// is 0 (no candidate has them; they would divide by zero).
[[nodiscard]] std::optional<GemmRowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count);

// The candidate (at most `maximum_rows`) with the smallest cost; among equal
// costs the smallest height. None when no candidate is left.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t inner_work_units, std::uint16_t maximum_rows);

// Counts no inner work: only rows and waves matter.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows);
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                                     std::uint16_t inner_block_dimension,
                                                                     std::uint16_t columns,
                                                                     std::uint16_t block_dimension,
                                                                     std::uint16_t tile_count, GemmDataType data_type);
// F32, no bound on the height.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                                 std::uint16_t inner_block_dimension,
                                                                 std::uint16_t columns, std::uint16_t block_dimension,
                                                                 std::uint16_t tile_count);

// Counts the inner work of the whole inner dimension, one unit per 64
// elements. None unless `inner_dimension` is a multiple of
// `inner_block_dimension`.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows);
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::GemmRowBlockCost, "GemmRowBlockCost", estimated_cost, waves, unused_tiles);
