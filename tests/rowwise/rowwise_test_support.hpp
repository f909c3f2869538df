// Row-shard fixtures shared by the row-wise operator tests: schedules that
// hold given shards as resident storage, and epsilon bits.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "qel/compose/operator_pass.hpp"
#include "qel/layout/storage.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"

namespace qel::testing {

// A shard of `rows` x `columns` on `tile` at `address`, tensor `tensor`.
inline RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                               std::size_t tensor, std::uint32_t address) {
  return RowShardPlacement{.tile = tile,
                           .row_start = row_start,
                           .rows = rows,
                           .columns = columns,
                           .tensor = TensorId{tensor},
                           .address = address};
}

// Resident Home storage for every shard.
inline void hold_shards(Schedule& schedule, std::span<const RowShardPlacement> shards) {
  for (const RowShardPlacement& s : shards) {
    schedule.allocations.push_back(
        home_allocation(s.tensor, {.tile = s.tile,
                                   .address = s.address,
                                   .size = storage_bytes(StorageLayout::A16, s.rows, s.columns),
                                   .live_until = ALL_ONES}));
  }
}

// A schedule of `tiles` tiles, without phases, holding the shards.
inline Schedule schedule_holding(std::uint16_t tiles, std::span<const RowShardPlacement> shards) {
  Schedule schedule;
  schedule.tile_count = tiles;
  hold_shards(schedule, shards);
  return schedule;
}

// A copy of `list` changed by `edit`: one row of a table of refusals.
template <typename T, typename Edit>
std::vector<T> edited(std::vector<T> list, Edit&& edit) {
  edit(list);
  return list;
}

inline std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace qel::testing
