// The validated shape of a blocked GEMM: grids, balanced row shards, block
// sizes, the fixed per-tile windows and the tensor numbering, shared by the
// planner's placement and its phase schedule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qel/error.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/graph.hpp"
#include "qel/layout/partition.hpp"

namespace qel::gemm_detail {

struct GemmGeometry {
  BlockedGemmConfig config;

  std::uint32_t input_element_bytes{0};
  std::uint32_t weight_element_bytes{0};
  std::uint32_t output_element_bytes{0};

  std::uint16_t column_grid{0};  // CG
  std::uint16_t inner_grid{0};   // IG
  std::uint16_t row_grid{0};     // RG: the number of row shards
  std::uint16_t base_rows{0};    // b: height of the smaller shards
  std::uint16_t larger_shards{0};
  std::uint16_t maximum_rows{0};

  std::uint32_t right_block_bytes{0};
  std::uint32_t expanded_right_block_bytes{0};
  std::uint32_t max_left_bytes{0};
  std::uint32_t max_output_bytes{0};
  std::uint32_t slot_bytes{0};  // one left plus one right block, rounded to 32
  std::uint16_t inner_batch_size{0};

  std::uint32_t tile_data_end{0};
  std::uint32_t output_end{0};  // end of the largest accumulator
  std::uint32_t expanded_right_address{0};
  std::uint32_t interleaved_scratch_end{0};

  std::size_t output_count{0};

  // Balanced row shards: the first `larger_shards` have one row more.
  // Both are at most `rows`, so they fit 16 bits.
  [[nodiscard]] std::uint16_t shard_rows(std::size_t r) const {
    return static_cast<std::uint16_t>(balanced_partition(config.rows, row_grid, r).count);
  }
  [[nodiscard]] std::uint16_t shard_row_start(std::size_t r) const {
    return static_cast<std::uint16_t>(balanced_partition(config.rows, row_grid, r).start);
  }
  // rows x columns x element bytes, all bounded by the validated maxima.
  [[nodiscard]] std::uint32_t left_block_bytes(std::uint16_t rows) const {
    return std::uint32_t{rows} * config.inner_block_dimension * input_element_bytes;
  }
  [[nodiscard]] std::uint32_t output_block_bytes(std::uint16_t rows) const {
    return std::uint32_t{rows} * config.block_dimension * output_element_bytes;
  }

  // Tensor numbering, dense from 0.
  [[nodiscard]] std::size_t left_count() const { return std::size_t{row_grid} * inner_grid; }
  [[nodiscard]] std::size_t right_count() const { return std::size_t{inner_grid} * column_grid; }
  [[nodiscard]] TensorId left_tensor(std::size_t r, std::size_t k) const { return TensorId{r * inner_grid + k}; }
  [[nodiscard]] TensorId right_tensor(std::size_t k, std::size_t c) const {
    return TensorId{left_count() + k * column_grid + c};
  }
  [[nodiscard]] TensorId output_tensor(std::size_t i) const { return TensorId{left_count() + right_count() + i}; }
  [[nodiscard]] TensorId accumulator_tensor(std::size_t i) const {
    return TensorId{left_count() + right_count() + output_count + i};
  }
  [[nodiscard]] TensorId widened_tensor(std::size_t i) const {
    return TensorId{left_count() + right_count() + 2 * output_count + i};
  }
  [[nodiscard]] TensorId evacuation_tensor(std::size_t i, std::size_t chunk) const {
    return TensorId{left_count() + right_count() + 3 * output_count + 2 * i + chunk};
  }
};

// Checks the configuration in the documented order and derives the geometry.
[[nodiscard]] Result<GemmGeometry> validate_blocked_gemm(const BlockedGemmConfig& config);

// Appends the wave schedule (phases and per-wave allocations) to a plan whose
// blocks are already placed.
[[nodiscard]] Status build_blocked_gemm_phases(const GemmGeometry& geometry, BlockedGemmPlan& plan);

}  // namespace qel::gemm_detail
