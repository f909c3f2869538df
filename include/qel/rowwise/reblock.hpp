// Row reblocking: a distributed FP16 matrix (GEMM output blocks in C16, or
// A16 row shards with unsuitable boundaries) moved into a fresh balanced
// row-shard distribution, shard i on tile i, every column in A16 layout.
//
// Each destination shard collects, from every source piece that overlaps its
// rows, one contiguous span per piece: the fragment's rows in all of the
// piece's 16-column panels, the rows between carried along, so that a
// fragment costs one transfer whatever its panel count. Remote spans land in
// the destination's exchange window, packed at 32-byte alignment; colocated
// pieces are read in place. A per-fragment kernel copies the rows into the
// shard. Work that does not fit the window at once runs in further
// exchange-and-compute passes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/graph.hpp"
#include "qel/memory/arena.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// Which copy kernel reads a piece. For the byte arithmetic both are alike: a
// piece is a sequence of 16-column panels, panel p at address + p x rows x
// 32, each holding the piece's rows at 32 bytes per row.
enum class ReblockSourceLayout : std::uint8_t {
  A16 = 0,  // a piece of an A16 row shard
  C16 = 1,  // a GEMM output block
};

[[nodiscard]] constexpr std::string_view qel_enum_name(ReblockSourceLayout value) {
  switch (value) {
    case ReblockSourceLayout::A16:
      return "A16";
    case ReblockSourceLayout::C16:
      return "C16";
  }
  return "?";
}

// One source piece: rows [row_start, row_start + rows) and columns
// [column_start, column_start + columns) of the matrix, held by `tensor` on
// `tile` at `address`.
struct ReblockSource {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t address{0};
  std::uint16_t row_start{0};
  std::uint16_t rows{0};
  std::uint16_t column_start{0};
  std::uint16_t columns{0};  // a nonzero multiple of 16
  ReblockSourceLayout layout{ReblockSourceLayout::A16};

  bool operator==(const ReblockSource&) const = default;
};

// Cuts a row shard or block of `rows` rows and `columns` columns into pieces
// whose whole-row span fits one exchange transfer: for A16 sources, as many
// 16-column panels per piece as fit (at least one); for C16 sources, whole
// 64-column groups where one fits, so a 128-column block taller than 64 rows
// becomes two 64-column pieces, and single panels only for blocks too tall
// for that. The pieces keep the source's tensor, tile and rows, start at
// column_start 0, w, 2w, ... relative to `source.column_start`, and are
// addressed panel by panel (address + rows x offset x 2).
[[nodiscard]] std::vector<ReblockSource> cut_reblock_source(const ReblockSource& source);

// Reblocks GEMM output blocks (C16) of a matrix of `columns` columns into
// balanced row shards of at most row_block_dimension rows. Blocks whose
// whole-row span would exceed one transfer are cut (cut_reblock_source).
//
// Fails, before changing the schedule, with Graph "C16 row reblocking
// requires 64-column blocks, a row block size, and aligned SRAM": no block,
// `columns` not a nonzero multiple of 64, a zero row block size, no arena, an
// arena with an unaligned base or base >= limit, or a block on a tile outside
// the schedule. Otherwise as append_to_a16_row_shards_reblocked_in_arenas.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

// Reblocks A16 row shards into balanced row shards of at most
// row_block_dimension rows, each shard cut into pieces first
// (cut_reblock_source).
//
// Fails, before changing the schedule, with Graph "A16 row reblocking
// requires consistent 16-column panels, a row block size, and aligned SRAM":
// no shard, columns (the first shard's) not a nonzero multiple of 16, a shard
// with other columns or no rows, a zero row block size, no arena, an arena
// with an unaligned base or base >= limit, or a shard on a tile outside the
// schedule. Otherwise as append_to_a16_row_shards_reblocked_in_arenas.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas);

// The general procedure (P = the schedule's phase count). R = the largest
// row end of the sources; shards = ceil(R / row_block_dimension), rows
// balanced (the first R mod shards one row taller), shard i on tile i with a
// Home allocation live from P + 1, placed in `arenas` (alignment 8) around
// the storage still live then. The returned shards ascend in row_start.
//
// Every (shard, piece) overlap is a fragment. A pass gives every destination
// its next fragments, ordered by piece column_start then row, until one
// remote span no longer fits the window; each fragment takes a source view
// (HomeAlias of the piece, from its first row, span bytes, live over the
// pass), a transfer into the window when remote, a destination view
// (HomeAlias of the shard at the piece's columns) and one
// "reblock_f16_c16_to_a16" or "reblock_f16_a16_to_a16" command. Each pass
// appends an exchange phase and a compute phase.
//
// Fails, before changing the schedule, with Graph "row reblocking requires
// source pieces on the schedule's tiles, a row block size, and SRAM" (no
// piece, a zero row block size or columns not a nonzero multiple of 16, no
// arena, a piece on a tile outside the schedule, or rows beyond 16 bits);
// with Graph "SRAM arena 0x{:x}..0x{:x} overlaps the exchange window
// 0x50000..0x58000"; with Graph "C16 reblocking requires source blocks
// divisible into 16-column panels" (a piece whose columns or column_start
// are not whole panels); with Graph "C16 row reblocking needs more
// destination tiles"; with Graph "C16 row shard {}..{} has incomplete source
// coverage" (the first shard, by rows, some 16-column panel of which is not
// covered exactly once, or which a piece overlaps beyond `columns`); with
// Memory "row-shard fragment requires {} exchange bytes" (a remote span above
// one transfer); or with the packing error of a row count or offset of 1024
// or more. When a shard finds no room, the free-region search's error is
// returned; like every failure, it leaves the schedule unchanged.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::ReblockSource, "ReblockSource", tensor, tile, address, row_start, rows, column_start,
                       columns, layout);
