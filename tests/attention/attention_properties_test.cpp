// Every composed attention (pack, plan, gather) over a table of batches,
// heads, widths, query and key lengths and board sizes passes the shared
// schedule checks, plans equally twice and gathers every query row once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "attention/attention_test_support.hpp"
#include "qel/attention/composition.hpp"
#include "support/schedule_checks.hpp"

namespace qel {
namespace {

// One row of the property table. A zero in query_rows or key_rows leaves the block height to the
// planner, and shard_rows caps the height of each balanced Q, K and V shard.
struct AttentionCase {
  const char* name;
  std::uint16_t batch;
  std::uint16_t query_length;  // 0: as many queries as keys
  std::uint16_t sequence;
  std::uint16_t hidden;
  std::uint16_t heads;
  std::uint16_t query_rows;  // 0: chosen
  std::uint16_t key_rows;    // 0: chosen
  std::uint16_t tiles;
  std::uint16_t shard_rows;
};

// Everything one run produces, so two runs of the same case can be compared as a whole through the
// defaulted equality.
struct ComposedAttention {
  Schedule schedule;
  FlashAttentionPlan plan;
  std::vector<RowShardPlacement> output;

  bool operator==(const ComposedAttention&) const = default;
};

// Starts from the shared test configuration and overrides the three fields that the table may
// leave at zero.
FlashAttentionConfig config_of(const AttentionCase& c) {
  auto config = qel::testing::attention_config(c.batch, c.sequence, c.hidden, c.heads, c.tiles);
  config.query_sequence_length = c.query_length;
  config.query_block_rows = c.query_rows;
  config.key_block_rows = c.key_rows;
  return config;
}

// Builds a new parent on every call, so repeated calls start from the same schedule and any
// difference between runs comes from composition itself.
Result<ComposedAttention> compose_and_gather(const AttentionCase& c) {
  const FlashAttentionConfig config = config_of(c);
  qel::testing::QkvParent parent(config, c.shard_rows);
  QEL_ASSIGN_OR_RETURN(FlashAttentionPlan plan, parent.compose(config));
  QEL_ASSIGN_OR_RETURN(
      std::vector<RowShardPlacement> output,
      append_flash_attention_to_a16_row_shards(parent.schedule, plan, qel::testing::ATTENTION_DATA_BASE,
                                               qel::testing::ATTENTION_DATA_LIMIT));
  return ComposedAttention{std::move(parent.schedule), std::move(plan), std::move(output)};
}

class AttentionCompositionProperties : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionCompositionProperties, ComposesDeterministicallyAndSoundly) {
  const AttentionCase& c = GetParam();
  // The first lambda reruns the full pack, plan and gather. The second picks out the schedule that
  // the shared checks inspect.
  EXPECT_TRUE(qel::testing::plans_deterministically_and_soundly([&] { return compose_and_gather(c); },
                                                                [](const auto& composed) { return composed.schedule; },
                                                                {.alternating = false}));
  const auto composed = compose_and_gather(c);
  ASSERT_TRUE(composed.has_value()) << composed.error().to_string();
  // One destination per query block, on tiles 0, 1, ..., in flattened row
  // order, together holding every query row of every batch once.
  const std::size_t queries = std::size_t{c.batch} * (c.query_length != 0 ? c.query_length : c.sequence);
  std::size_t next_row = 0;
  for (std::size_t i = 0; i < composed->output.size(); ++i) {
    const RowShardPlacement& shard = composed->output[i];
    EXPECT_EQ(shard.tile, i);
    EXPECT_EQ(shard.row_start, next_row);
    EXPECT_EQ(shard.columns, c.hidden);
    next_row += shard.rows;
  }
  // This equality, together with each row_start following the running total, rules out both gaps
  // and repeated rows.
  EXPECT_EQ(next_row, queries);
}

// Field order is name, batch, query_length, sequence, hidden, heads, query_rows, key_rows, tiles,
// shard_rows. So "12_queries_40_keys" cuts 24 query rows into ceil(24/5) = 5 shards and 80 key
// rows into 16.
const AttentionCase CASES[] = {
    {"d24_three_query_blocks", 1, 0, 17, 96, 4, 0, 0, 32, 6},
    {"two_batches_8_row_blocks", 2, 0, 24, 64, 4, 8, 8, 64, 8},
    {"width_1152_two_gather_passes", 1, 0, 48, 1152, 16, 24, 0, 64, 8},
    {"12_queries_40_keys", 2, 12, 40, 128, 2, 0, 0, 32, 5},
    {"20_queries_30_keys_16_row_key_blocks", 3, 20, 30, 256, 4, 0, 16, 128, 16},
    {"12_heads_of_64_half_length_queries", 1, 64, 128, 768, 12, 0, 0, 1472, 16},
    {"four_batches_8_heads_board", 4, 0, 64, 512, 8, 0, 0, 1472, 16},
    {"five_heads_of_64", 2, 50, 100, 320, 5, 0, 0, 256, 10},
    {"7_queries_33_keys_width_1152", 1, 7, 33, 1152, 16, 0, 0, 256, 11},
    {"one_task_per_head_key_blocks_spread", 2, 0, 20, 64, 2, 20, 5, 32, 7},
    {"bert_large_128_tokens_board", 1, 0, 128, 1024, 16, 0, 0, 1472, 16},
};

// Each test is named after its case's name, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, AttentionCompositionProperties, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
