// Blocked GEMM configurations for tests, their resident data in
// [0xA0000, 0xE8000).
#pragma once

#include <cstdint>

#include "qel/gemm/planner.hpp"

namespace qel::testing {

// Arguments come in the order rows, inner, columns, block, inner block, row block, tiles. The data
// type defaults to f16, and profile metadata is dropped unless a caller asks to keep it.
inline BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                     std::uint16_t block, std::uint16_t inner_block, std::uint16_t row_block,
                                     std::uint16_t tiles, GemmDataType type = GemmDataType::f16(),
                                     bool retain_profile_metadata = false) {
  // Designated initializers tie each argument to its field. The data window is the same for every
  // config, so tests vary only shape, blocking, tile count and data type.
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = type,
                           .retain_profile_metadata = retain_profile_metadata};
}

}  // namespace qel::testing
