// Row shards: one tile's run of consecutive rows of a row-sharded FP16
// activation matrix, and the choice of shard height when several copies of
// every shard must be live at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel/graph.hpp"
#include "qel/memory/arena.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// One tile's piece of a row-sharded FP16 matrix: rows [row_start, row_start +
// rows) with every column, as a tensor of its own. Stored in A16 layout:
// 16-column panels one after the other, each holding the shard's rows as 32
// bytes apiece, so the shard takes rows x columns x 2 bytes and panel p
// starts at address + p x rows x 32.
struct RowShardPlacement {
  std::uint16_t tile{0};
  std::uint16_t row_start{0};
  std::uint16_t rows{0};
  std::uint16_t columns{0};
  TensorId tensor;
  std::uint32_t address{0};

  bool operator==(const RowShardPlacement&) const = default;
};

// The row count of the largest shard of the first balanced distribution of a
// rows x columns FP16 matrix over tiles 0, 1, ... in which `copies` copies of
// every shard fit at once, side by side, into the arenas on the shard's tile
// (alignment 8), around the schedule's storage that is still live at phase
// P + 1 (P = the schedule's phase count). Candidate heights run from
// min(maximum_rows, rows) down to 1; each shard count is tried once, and one
// needing more shards than the schedule has tiles is skipped. The result may
// be below the candidate that produced it (12 rows at candidate 11 give two
// shards of 6).
//
// Absent when rows, columns, maximum_rows or copies is 0, when `arenas` is
// empty, or when no distribution fits. Changes nothing.
[[nodiscard]] std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t maximum_rows, std::size_t copies,
    const std::vector<MemoryArena>& arenas);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::RowShardPlacement, "RowShardPlacement", tile, row_start, rows, columns, tensor, address);
