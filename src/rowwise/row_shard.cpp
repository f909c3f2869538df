#include "qel/rowwise/row_shard.hpp"

#include <algorithm>
#include <limits>

#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

// Shards are aligned to one 8-byte copy unit.
constexpr std::uint32_t ROW_SHARD_ALIGNMENT = 8;

// Whether `copies` blocks of `bytes` each fit side by side into the arenas
// around `occupied` (one tile's list). `capacity` bounds what the arenas can
// hold at all, so a huge copy count fails at once instead of placing blocks
// until the arenas run out.
bool copies_fit(const OccupiedIntervals& occupied, std::uint64_t bytes, std::size_t copies,
                const std::vector<MemoryArena>& arenas, std::uint64_t capacity) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  const auto needed = checked_mul<std::uint64_t>(bytes, copies);
  if (!needed || *needed > capacity) {
    return false;
  }
  OccupiedIntervals trial = occupied;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    if (!allocate_from_occupied_arenas(trial, static_cast<std::uint32_t>(bytes), arenas, ROW_SHARD_ALIGNMENT)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule, std::uint16_t rows,
                                                                        std::uint16_t columns,
                                                                        std::uint16_t maximum_rows, std::size_t copies,
                                                                        const std::vector<MemoryArena>& arenas) {
  if (rows == 0 || columns == 0 || maximum_rows == 0 || copies == 0 || arenas.empty()) {
    return std::nullopt;
  }
  const std::uint32_t base = std::ranges::min_element(arenas, {}, &MemoryArena::base)->base;
  const std::uint32_t limit = std::ranges::max_element(arenas, {}, &MemoryArena::limit)->limit;
  std::uint64_t capacity = 0;
  for (const MemoryArena& arena : arenas) {
    capacity += arena.limit > arena.base ? arena.limit - arena.base : 0;
  }
  // The shards are written after the next phase; storage that ends by then
  // is free.
  const std::size_t first_phase = schedule.phases.size() + 1;
  const TileOccupancy occupied = occupied_from_phase(schedule, first_phase, base, limit);

  std::size_t tried_shards = 0;
  for (std::size_t candidate = std::min(maximum_rows, rows); candidate >= 1; --candidate) {
    const std::size_t shards = ceil_div(rows, candidate);
    // The shard count only grows as the candidate falls.
    if (shards > schedule.tile_count) {
      break;
    }
    if (shards == tried_shards) {
      continue;
    }
    tried_shards = shards;
    const std::vector<std::size_t> shard_rows = balanced_partition(rows, shards);
    bool fits = true;
    for (std::size_t shard = 0; shard < shards && fits; ++shard) {
      fits = copies_fit(occupied[shard], std::uint64_t{shard_rows[shard]} * columns * element_bytes(StorageLayout::A16),
                        copies, arenas, capacity);
    }
    if (fits) {
      // The first shard is a largest one.
      return static_cast<std::uint16_t>(shard_rows.front());
    }
  }
  return std::nullopt;
}

}  // namespace qel
