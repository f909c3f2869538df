// Blocked GeLU: the C16 output blocks of a blocked FP16 GEMM, each turned into
// an A16 block of the same shape on the same tile, so the activation can feed
// the next GEMM exactly as the GEMM left it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/memory/arena.hpp"
#include "qel/schedule.hpp"

namespace qel {

// append_c16_to_a16_blocks_gelu_f16_in_arenas with the single Low arena
// [data_base, data_limit).
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base, std::uint32_t data_limit);

// Appends one compute phase P (no exchange) with one "gelu_f16_c16_to_a16"
// command per source block, in source order, and returns the output blocks:
// each with its source's position fields, a fresh tensor, layout A16 and
// rows x columns x 2 bytes of A16 storage placed with alignment 8 in the arenas, clear of
// everything live from P on, and live over [P, ALL_ONES).
//
// Fails, leaving the schedule unchanged, with Graph:
// - "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned
//   SRAM" (empty `source` or `arenas`, an arena whose base is not a multiple
//   of 8 or not below its limit, a block whose columns are not a nonzero
//   multiple of 16);
// - "blocked GeLU source block on tile {} is outside the schedule's {} tiles";
// - "SRAM arena 0x{:x}..0x{:x} overlaps the exchange window ..." (later
//   operators land rows there at offsets no allocation records);
// and with the free-region search's error when a tile has no room.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas);

}  // namespace qel
