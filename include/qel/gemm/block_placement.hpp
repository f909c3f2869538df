// BlockPlacement: where one block of a blocked matrix lives, the form in which
// blocked operands and results pass between operators.
#pragma once

#include <cstdint>
#include <optional>

#include "qel/graph.hpp"
#include "qel/layout/storage.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// One block of one matrix: its tensor, resident tile and address, its
// coordinates in the matrix's block grid, the element rows and columns it
// covers, and the storage layout of its bytes. Its storage is rows x columns
// elements of the matrix's element size.
//
// Every producer states the layout, since a consumer cannot tell C16 result
// bytes from A16 activations: A16 or A32 for GEMM left blocks (by data type),
// C16 for FP16 result blocks, A16 for activations an operator leaves behind.
// Blocks in none of these layouts (FP32 blocks, weight blocks in the kernels'
// own order) have no layout; consumers that need a layout refuse them.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t address{0};
  std::uint16_t block_row{0};
  std::uint16_t block_column{0};
  std::uint16_t row_start{0};
  std::uint16_t rows{0};
  std::uint16_t column_start{0};
  std::uint16_t columns{0};
  std::optional<StorageLayout> layout{};

  bool operator==(const BlockPlacement&) const = default;
};

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::BlockPlacement, "BlockPlacement", tensor, tile, address, block_row, block_column, row_start,
                       rows, column_start, columns, layout);
