// BERT-large attention on the full 1472-tile board (hidden 1024, 16 heads):
// Q, K and V as resident row shards of 8 rows, a third of the board apart,
// and the attention configuration over them.
#pragma once

#include <cstdint>
#include <vector>

#include "qel/attention/flash_attention.hpp"
#include "qel/rowwise/resident_row_shards.hpp"
#include "qel/schedule.hpp"

namespace qel::bench {

inline constexpr std::uint16_t ATTENTION_TILES = 1472;
inline constexpr std::uint32_t ATTENTION_DATA_BASE = 0x58000;
inline constexpr std::uint32_t ATTENTION_DATA_LIMIT = 0x80000;

struct AttentionParent {
  Schedule schedule;
  std::vector<RowShardPlacement> query, key, value;
};

// Q, K and V of `rows` x 1024 in 8-row shards.
inline AttentionParent attention_parent(std::uint16_t rows) {
  AttentionParent p;
  p.schedule.tile_count = ATTENTION_TILES;
  ResidentRowShards store(p.schedule, 0x88000, 0xE8000);
  const std::size_t shards = (rows + 7) / 8;
  p.query = store.balanced(rows, 1024, shards, 0).value();
  p.key = store.balanced(rows, 1024, shards, ATTENTION_TILES / 3).value();
  p.value = store.balanced(rows, 1024, shards, 2 * ATTENTION_TILES / 3).value();
  return p;
}

// Batch 1 over a sequence of `sequence` rows, block sizes chosen by the planner.
inline FlashAttentionConfig bert_large_attention_config(std::uint16_t sequence) {
  return FlashAttentionConfig{.batch_size = 1,
                              .query_sequence_length = 0,
                              .sequence_length = sequence,
                              .hidden_size = 1024,
                              .attention_heads = 16,
                              .query_block_rows = 0,
                              .key_block_rows = 0,
                              .tile_count = ATTENTION_TILES,
                              .data_base = ATTENTION_DATA_BASE,
                              .data_limit = ATTENTION_DATA_LIMIT};
}

}  // namespace qel::bench
