// Bias add on the C16 output blocks of a blocked FP16 GEMM: one resident bias
// row per column block, delivered to the other tiles of its column and added
// in place to every output block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/memory/arena.hpp"
#include "qel/schedule.hpp"

namespace qel {

// append_bias_f16_c16_in_arenas with the single Low arena [data_base,
// data_limit).
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> output,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit);

// Adds a bias row to every row of the FP16 C16 blocks `output`, in place, and
// returns the bias blocks, one per column block in column order, for the
// caller to fill before execution.
//
// The bias of column block c is a one-row C16 block (rows 1, row_start 0) with
// the tile, block_row, block_column, column_start and columns of the first
// block of `output` in column c, a fresh tensor and columns x 2 bytes placed
// with alignment 8 in the arenas clear of every address that any allocation
// of the schedule ever uses there; it stays resident, [0, ALL_ONES).
//
// Appends one exchange phase X and one compute phase X + 1. The exchange
// lands each bias row once on every other tile that holds a block of its
// column, at successive 32-byte-aligned offsets of that tile's exchange
// window; every block there reads the one landed copy. The compute phase
// holds one "add_bias_f16_c16" command per output block, in list order.
//
// Fails, leaving the schedule unchanged, with Graph:
// - "C16 bias add requires 16-column-aligned output blocks and aligned SRAM"
//   (empty `output`, a smallest arena base that is not a multiple of 8, no
//   room between the smallest base and the largest limit, or a block whose
//   columns are not a nonzero multiple of 16);
// - "C16 output block on tile {} is outside the schedule's {} tiles";
// - "SRAM arena 0x{:x}..0x{:x} overlaps the exchange window ..." (bias rows
//   must not lie where rows land);
// - "C16 output has a missing column block" (column blocks are not 0 to the
//   largest without a gap);
// - "C16 output blocks of column block {} differ in their columns" (a block
//   whose column_start or columns are not those of its bias row);
// - "C16 bias row of {} bytes exceeds one exchange transfer of 16592 bytes";
// with Memory "C16 bias staging exhausts tile {} exchange window" or
// "C16 bias staging address overflow"; and with the free-region search's
// error when a tile has no room for its bias rows.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                                std::span<const BlockPlacement> output,
                                                                                std::span<const MemoryArena> arenas);

}  // namespace qel
