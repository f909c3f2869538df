/*
 * Reserves long-lived A16 row-shard storage by bump allocation: each tile keeps a cursor that
 * starts at the aligned base and only moves up toward limit. place lays shards of the given
 * heights round-robin across tiles and checks each allocation against limit. It commits the new
 * cursors and allocations only if all of them fit. balanced derives the heights from a row count
 * and calls place.
 */
#include "qel/rowwise/resident_row_shards.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/support/rounding.hpp"

namespace qel {

namespace {
constexpr std::uint32_t SHARD_ALIGNMENT = 32;
constexpr std::uint32_t EMPTY_SHARD_BYTES = 8;
}  // namespace

// If rounding base up to 32 bytes overflows, every cursor starts at limit, so no shard of nonzero
// size fits.
ResidentRowShards::ResidentRowShards(Schedule& schedule, std::uint32_t base, std::uint32_t limit)
    : schedule_(schedule),
      limit_(limit),
      cursor_(schedule.tile_count, checked_round_up_u32(base, SHARD_ALIGNMENT).value_or(limit)) {}

Result<std::vector<RowShardPlacement>> ResidentRowShards::place(std::span<const std::uint16_t> heights,
                                                                std::uint16_t columns, std::uint16_t first_tile) {
  // A cursor count that differs from tile_count means the schedule's tiles changed after
  // construction.
  if (schedule_.tile_count == 0 || cursor_.size() != schedule_.tile_count) {
    return std::unexpected(CompileError::graph("resident row shards need a schedule with tiles"));
  }
  if (!whole_panels(StorageLayout::A16, columns)) {
    return std::unexpected(CompileError::graph(
        fmt::format("resident row shards need columns in whole 16-column panels, not {}", columns)));
  }
  std::uint64_t total_rows = 0;
  for (const std::uint16_t rows : heights) {
    total_rows += rows;
  }
  // Shard first rows are uint16, so the summed height must fit one.
  if (total_rows > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(
        CompileError::graph(fmt::format("resident row shards hold {} rows, more than 65535", total_rows)));
  }

  // Place on a copy of the cursors, so that a failure changes nothing.
  std::vector<std::uint32_t> cursor = cursor_;
  FreshTensors fresh = FreshTensors::after(schedule_);
  std::vector<RowShardPlacement> shards;
  std::vector<Allocation> allocations;
  shards.reserve(heights.size());
  allocations.reserve(heights.size());
  std::uint16_t row = 0;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // Tiles are assigned round-robin from first_tile: with 4 tiles, first_tile 3 and three shards,
    // the shards land on tiles 3, 0 and 1.
    const auto tile = static_cast<std::uint16_t>((std::size_t{first_tile} + i) % schedule_.tile_count);
    const std::uint64_t bytes =
        heights[i] == 0 ? EMPTY_SHARD_BYTES : std::uint64_t{heights[i]} * columns * element_bytes(StorageLayout::A16);
    const std::uint64_t end = std::uint64_t{cursor[tile]} + bytes;
    if (end > limit_) {
      return std::unexpected(CompileError::memory(
          fmt::format("resident row shard of {} bytes on tile {} does not fit below 0x{:x}", bytes, tile, limit_)));
    }
    const RowShardPlacement shard{tile, row, heights[i], columns, fresh.take(), cursor[tile]};
    allocations.push_back(
        home_allocation(shard.tensor, {tile, shard.address, static_cast<std::uint32_t>(bytes), 0, ALL_ONES}));
    // The next shard on this tile starts at the following 32-byte boundary; if rounding overflows,
    // the cursor jumps to limit and later shards there fail the limit check.
    cursor[tile] = static_cast<std::uint32_t>(checked_round_up(end, SHARD_ALIGNMENT).value_or(limit_));
    row = static_cast<std::uint16_t>(row + heights[i]);
    shards.push_back(shard);
  }
  schedule_.allocations.insert(schedule_.allocations.end(), allocations.begin(), allocations.end());
  cursor_ = std::move(cursor);
  return shards;
}

Result<std::vector<RowShardPlacement>> ResidentRowShards::balanced(std::uint16_t rows, std::uint16_t columns,
                                                                   std::size_t count, std::uint16_t first_tile) {
  if (count == 0) {
    // With no shards only place's checks run, and an empty list comes back.
    return place({}, columns, first_tile);
  }
  std::vector<std::uint16_t> heights;
  heights.reserve(count);
  for (const std::size_t height : balanced_partition(rows, count)) {
    heights.push_back(static_cast<std::uint16_t>(height));
  }
  return place(heights, columns, first_tile);
}

}  // namespace qel
