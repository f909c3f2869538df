// Parents for attention composition tests: a schedule holding Q, K and V as
// resident A16 row shards, placed by the test itself.
#pragma once

#include <cstdint>
#include <vector>

#include "qel/attention/composition.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/schedule.hpp"
#include "qel/support/rounding.hpp"

namespace qel::testing {

// The attention's data range of the tests, and where the shards live.
inline constexpr std::uint32_t ATTENTION_DATA_BASE = 0x58000;
inline constexpr std::uint32_t ATTENTION_DATA_LIMIT = 0x80000;
inline constexpr std::uint32_t SHARD_BASE = 0x88000;

inline FlashAttentionConfig attention_config(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden,
                                             std::uint16_t heads, std::uint16_t tiles,
                                             std::uint32_t data_base = ATTENTION_DATA_BASE,
                                             std::uint32_t data_limit = ATTENTION_DATA_LIMIT) {
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = 0,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .query_block_rows = 0,
                              .key_block_rows = 0,
                              .tile_count = tiles,
                              .data_base = data_base,
                              .data_limit = data_limit};
}

// Resident row shards stacked upward from SHARD_BASE on each tile.
class ShardStore {
 public:
  explicit ShardStore(Schedule& schedule) : schedule_(schedule), cursor_(schedule.tile_count, SHARD_BASE) {}

  // Shards of the given heights, one after another in row order, on tiles
  // first_tile, first_tile + 1, ... (modulo the tile count).
  std::vector<RowShardPlacement> place(const std::vector<std::uint16_t>& heights, std::uint16_t columns,
                                       std::uint16_t first_tile = 0) {
    std::vector<RowShardPlacement> shards;
    FreshTensors fresh = FreshTensors::after(schedule_);
    std::uint16_t row = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
      const auto tile = static_cast<std::uint16_t>((first_tile + i) % schedule_.tile_count);
      const RowShardPlacement shard{tile, row, heights[i], columns, fresh.take(), cursor_[tile]};
      const std::uint32_t bytes = storage_bytes(StorageLayout::A16, shard.rows, columns);
      schedule_.allocations.push_back(
          home_allocation(shard.tensor, {tile, shard.address, bytes == 0 ? 8 : bytes, 0, ALL_ONES}));
      cursor_[tile] += bytes + 32;
      row = static_cast<std::uint16_t>(row + heights[i]);
      shards.push_back(shard);
    }
    return shards;
  }

  // `rows` rows cut into `count` balanced shards.
  std::vector<RowShardPlacement> balanced(std::uint16_t rows, std::uint16_t columns, std::size_t count,
                                          std::uint16_t first_tile = 0) {
    std::vector<std::uint16_t> heights;
    for (const std::size_t height : balanced_partition(rows, count)) {
      heights.push_back(static_cast<std::uint16_t>(height));
    }
    return place(heights, columns, first_tile);
  }

 private:
  Schedule& schedule_;
  std::vector<std::uint32_t> cursor_;
};

// A parent of `tiles` tiles with Q, K and V as balanced shards of at most
// `shard_rows` rows, Q from tile 0, K and V each starting a third of the way
// further round the board.
struct QkvParent {
  Schedule schedule;
  std::vector<RowShardPlacement> query;
  std::vector<RowShardPlacement> key;
  std::vector<RowShardPlacement> value;

  QkvParent(const FlashAttentionConfig& config, std::uint16_t shard_rows) {
    schedule.tile_count = config.tile_count;
    const std::uint16_t queries =
        config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
    const auto query_rows = static_cast<std::uint16_t>(config.batch_size * queries);
    const auto key_rows = static_cast<std::uint16_t>(config.batch_size * config.sequence_length);
    const auto third = static_cast<std::uint16_t>(config.tile_count / 3);
    ShardStore store(schedule);
    query = store.balanced(query_rows, config.hidden_size, ceil_div(query_rows, shard_rows));
    key = store.balanced(key_rows, config.hidden_size, ceil_div(key_rows, shard_rows), third);
    value = store.balanced(key_rows, config.hidden_size, ceil_div(key_rows, shard_rows),
                           static_cast<std::uint16_t>(2 * third));
  }

  Result<FlashAttentionPlan> compose(const FlashAttentionConfig& config) {
    return append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
  }
};

}  // namespace qel::testing
