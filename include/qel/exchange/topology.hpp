// Tile topology: the table from logical tile numbers, which schedules use, to
// the physical numbers that exchange instruction words encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/exchange/plan.hpp"
#include "qel/exchange/words.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {

// Where a tile sits on the chip, as read from its physical number. The side is
// the column's top bit, so SIDE overlaps COLUMN on purpose.
namespace physical_layout {
// Which half of its column the tile's group of four lies in.
inline constexpr BitField HALF{0, 1};
// Which of the two lane-neighbours of a physical pair the tile is.
inline constexpr BitField LANE{1, 1};
inline constexpr BitField COLUMN{2, 4};
inline constexpr BitField SIDE{5, 1};
inline constexpr BitField ROW{6, 5};

static_assert(SIDE.offset == COLUMN.offset + COLUMN.width - 1 && SIDE.width == 1);
}  // namespace physical_layout

// Distance of a column from the chip's centre line, counted from its own side.
[[nodiscard]] constexpr std::uint32_t column_fold(std::uint32_t column) { return column >= 8 ? 15 - column : column; }

// The fields of one physical tile number.
struct TilePosition {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  std::uint16_t side = 0;
  std::uint16_t lane = 0;
  std::uint16_t half = 0;

  bool operator==(const TilePosition&) const = default;
};

[[nodiscard]] constexpr TilePosition tile_position(std::uint16_t physical) {
  using namespace physical_layout;
  return TilePosition{static_cast<std::uint16_t>(ROW.get(physical)), static_cast<std::uint16_t>(COLUMN.get(physical)),
                      static_cast<std::uint16_t>(SIDE.get(physical)), static_cast<std::uint16_t>(LANE.get(physical)),
                      static_cast<std::uint16_t>(HALF.get(physical))};
}

// Number of tiles on the m731 board.
inline constexpr std::size_t M731_TILE_COUNT = 1472;

// The m731 board's numbering: logical tiles 2k and 2k + 1 are the two lanes of
// one physical pair; 46 consecutive logical tiles fill one column half over
// all 23 rows, running up the rows in even groups and down in odd ones.
[[nodiscard]] std::uint16_t m731_logical_to_physical(std::uint16_t logical);

// The table from logical to physical tile numbers. Immutable once built;
// lowering borrows it read-only.
struct Topology {
  // Entry i is the physical number of logical tile i.
  std::vector<std::uint16_t> logical_to_physical;

  // The 1472-tile m731 board.
  [[nodiscard]] static Topology m731();

  [[nodiscard]] std::size_t tile_count() const { return logical_to_physical.size(); }

  // The physical number of `logical`, or Tile(logical) when it is not below
  // the tile count.
  [[nodiscard]] ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  // The timed rows that carry `count` words from one tile to another; the
  // receiver row still carries its patch index (see finalize_point_receiver).
  [[nodiscard]] ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;

  // The timed rows that carry `count` words from one tile to every receiver,
  // starting as early as the furthest-ahead receiver allows plus
  // `schedule_offset` cycles.
  [[nodiscard]] ExchangeResult<MulticastPlan> multicast(std::uint16_t sender_logical,
                                                        std::span<const std::uint16_t> receiver_logical,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

}  // namespace qel::exchange

QEL_DEBUG_FORMAT_NAMED(qel::exchange::TilePosition, "TilePosition", row, column, side, lane, half);
QEL_DEBUG_FORMAT_NAMED(qel::exchange::Topology, "Topology", logical_to_physical);
