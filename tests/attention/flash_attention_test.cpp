// The flash-attention planner: configuration checks, the query and key block
// choices, the storage and window rules, and the kernels it launches.
#include "qel/attention/flash_attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attention/attention_test_support.hpp"
#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithGraph;
using qel::testing::FailsWithMemory;

// Data below the exchange window, clear of it and of the scores.
constexpr std::uint32_t DATA_BASE = 0x10000;
// The data range ends exactly where the exchange window begins (0x50000, as the window-overlap
// message below shows). Touching the window from below is allowed.
constexpr std::uint32_t DATA_LIMIT = 0x50000;

// Fixes every test's data range to DATA_BASE..DATA_LIMIT so that each test varies only the shape.
// The arguments go through to testing::attention_config in the same order.
FlashAttentionConfig attention(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                               std::uint16_t tiles) {
  return testing::attention_config(batch, sequence, hidden, heads, tiles, DATA_BASE, DATA_LIMIT);
}

// Records a non-fatal failure when planning fails and carries on. The streamed message is
// evaluated only on failure, so plan.error() is read only when there is no value.
FlashAttentionPlan planned(const FlashAttentionConfig& config) {
  auto plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  // On failure the result is an empty plan. Later size checks and ASSERTs then fail on empty
  // vectors instead of dereferencing a missing value.
  return plan ? std::move(*plan) : FlashAttentionPlan{};
}

// Returns non-owning pointers that stay valid only while the schedule lives. Results come in phase
// order and then command order, which the merge-role test relies on.
std::vector<const KernelCommand*> commands_named(const Schedule& schedule, std::string_view prefix) {
  std::vector<const KernelCommand*> found;
  for (const auto& phase : schedule.phases) {
    // Phases for which as_compute gives null, such as the exchange phases, are skipped.
    if (const auto* compute = phase.as_compute()) {
      for (const auto& command : compute->commands) {
        if (command->specialization.operation.starts_with(prefix)) {
          found.push_back(command.get());
        }
      }
    }
  }
  return found;
}

// Per (batch, head) the query rows and the key rows, summed.
std::map<std::pair<int, int>, std::pair<std::size_t, std::size_t>> rows_per_head(const FlashAttentionPlan& plan) {
  // operator[] value-initialises a new (batch, head) entry to zero sums. A head that has tasks but
  // no key blocks therefore shows 0 key rows, and the equality checks catch it.
  std::map<std::pair<int, int>, std::pair<std::size_t, std::size_t>> rows;
  for (const auto& task : plan.tasks) {
    rows[{task.batch, task.head}].first += task.query_rows;
  }
  for (const auto& kv : plan.key_values) {
    rows[{kv.batch, kv.head}].second += kv.key_rows;
  }
  return rows;
}

// Each case starts from a valid 1-batch, 32-row, 64-wide, 4-head, 16-tile configuration and breaks
// exactly one field. Every case must fail with the same message.
TEST(FlashAttentionConfigTest, RejectsEachMalformedField) {
  struct Case {
    const char* name;
    FlashAttentionConfig config;
  };
  // Copies the valid base configuration and applies one edit, so no case inherits another case's
  // change.
  const auto with = [](auto edit) {
    FlashAttentionConfig config = attention(1, 32, 64, 4, 16);
    edit(config);
    return config;
  };
  const Case cases[] = {
      {"no batches", with([](auto& c) { c.batch_size = 0; })},
      {"no keys", with([](auto& c) { c.sequence_length = 0; })},
      {"no width", with([](auto& c) { c.hidden_size = 0; })},
      {"no heads", with([](auto& c) { c.attention_heads = 0; })},
      {"no tiles", with([](auto& c) { c.tile_count = 0; })},
      {"query length 1", with([](auto& c) { c.query_sequence_length = 1; })},
      {"query length 5", with([](auto& c) { c.query_sequence_length = 5; })},
      {"heads do not divide the width", with([](auto& c) { c.attention_heads = 3; })},
      {"empty data range", with([](auto& c) { c.data_limit = c.data_base; })},
      {"inverted data range", with([](auto& c) { c.data_limit = c.data_base - 8; })},
      {"unaligned data base", with([](auto& c) { c.data_base += 4; })},
  };
  // The case name is streamed so that a failure identifies which field slipped through.
  for (const auto& [name, config] : cases) {
    EXPECT_TRUE(FailsWithGraph(plan_flash_attention(config),
                               "flash attention requires non-zero dimensions, integral heads, and aligned memory"))
        << name;
  }
  // A query length of 6 plans, although 1 and 5 are refused above.
  EXPECT_TRUE(plan_flash_attention(with([](auto& c) { c.query_sequence_length = 6; })).has_value());
  // 6 columns over 2 heads: 3 columns a head cannot be converted pairwise.
  EXPECT_TRUE(FailsWithGraph(plan_flash_attention(attention(1, 32, 6, 2, 16)),
                             "FP16 attention finalization requires an even head dimension"));
}

// Each refusal message carries the computed demand and the limit it broke.
TEST(FlashAttentionConfigTest, RefusesWhatDoesNotFitWithTheLimitInTheMessage) {
  // 64 rows in 8-row blocks give 8 tasks per head. Times 4 heads that is 32 tasks, against only 16
  // tiles.
  auto configured = attention(1, 64, 64, 4, 16);
  configured.query_block_rows = 8;
  EXPECT_TRUE(
      FailsWithGraph(plan_flash_attention(configured),
                     "attention needs 32 query tasks but only 16 tiles are available; increase query_block_rows"));
  // 5 batches times 4 heads is 20 batch/head pairs. Each needs its own tile, and only 16 exist.
  EXPECT_TRUE(FailsWithGraph(plan_flash_attention(attention(5, 64, 64, 4, 16)),
                             "attention needs at least 20 tiles, one for each batch/head"));
  // 528 padded columns: sixteen key rows already take 16896 bytes.
  EXPECT_TRUE(FailsWithGraph(plan_flash_attention(attention(1, 64, 528, 1, 16)),
                             "one attention key row exceeds the exchange limit"));
  // 64 columns: 128 key rows take 16384 bytes, 129 (padded to 144) too many.
  auto keys = attention(1, 512, 256, 4, 64);
  // With head dimension 256 / 4 = 64, 129 rows are rejected while 128 would fit, as
  // largest_key_block_rows also shows.
  keys.key_block_rows = 129;
  EXPECT_TRUE(FailsWithGraph(plan_flash_attention(keys),
                             "attention key blocks may contain at most 128 rows for head dimension 64"));
  // 300 query rows x 128 columns x 2 bytes of scores pass 0x88000.
  auto scores = attention(1, 300, 64, 1, 1);
  // A single tile holds the whole 300-row query, so its score block cannot be split across tiles.
  scores.key_block_rows = 128;
  EXPECT_TRUE(
      FailsWithMemory(plan_flash_attention(scores), "attention score block for tile 0 exceeds interleaved SRAM"));
}

TEST(FlashAttentionConfigTest, RefusesDataThatDoesNotFitItsRange) {
  auto small = attention(1, 32, 64, 4, 16);
  // The data for tile 0 needs 0xe80 bytes, reaching 0x10e80, but only 0x100 bytes are allowed.
  small.data_limit = DATA_BASE + 0x100;
  EXPECT_TRUE(FailsWithMemory(plan_flash_attention(small), "attention data exhausts tile 0: 0x10e80 exceeds 0x10100"));
  auto top = attention(1, 32, 64, 4, 16);
  // The base sits 0xFF bytes below the 32-bit top, so adding the 0xe80 bytes of data wraps. That
  // is reported as an overflow rather than as exhaustion.
  top.data_base = 0xFFFFFF00;
  top.data_limit = 0xFFFFFFFF;
  EXPECT_TRUE(FailsWithMemory(plan_flash_attention(top), "attention allocation overflow"));
}

// A data range that reaches into the receive window or over the scores in
// the interleaved region would let landed key blocks or the scores overwrite
// the accumulators.
TEST(FlashAttentionConfigTest, RefusesDataOverTheExchangeWindowOrTheScores) {
  auto over_scores = attention(1, 32, 64, 4, 16);
  // The same 0xe80 bytes of data starting at 0x7F800 end at 0x80680, crossing the start of the
  // scores at 0x80000.
  over_scores.data_base = 0x7F800;
  over_scores.data_limit = 0x90000;
  EXPECT_TRUE(
      FailsWithMemory(plan_flash_attention(over_scores),
                      "attention data 0x7f800..0x80680 on tile 0 overlaps the interleaved scores 0x80000..0x80200"));
  auto over_window = attention(1, 32, 64, 4, 16);
  // Starting at 0x4F800, the data ends at 0x50680, inside the window 0x50000..0x58000.
  over_window.data_base = 0x4F800;
  over_window.data_limit = 0x60000;
  EXPECT_TRUE(
      FailsWithMemory(plan_flash_attention(over_window),
                      "attention data 0x4f800..0x50680 on tile 0 overlaps the exchange window 0x50000..0x58000"));
  // Touching both from outside is fine.
  auto touching = attention(1, 32, 64, 4, 16);
  // 0x58000 is the window's end and 0x80000 is the scores' start. Plans succeed here, so both
  // ranges are treated as half-open.
  touching.data_base = 0x58000;
  touching.data_limit = 0x80000;
  EXPECT_TRUE(plan_flash_attention(touching).has_value());
  // 0x88000 is the interleaved bound quoted for the scores earlier, so data placed above the whole
  // interleaved region is accepted.
  touching.data_base = 0x88000;
  touching.data_limit = 0x90000;
  EXPECT_TRUE(plan_flash_attention(touching).has_value());
}

// Each case gives a query length, head count and tile count. The expected rows per block, or
// nullopt when the tiles cannot give each head even one block, is checked against
// select_query_block_rows under ATTENTION_WORKER_COUNT workers.
TEST(FlashAttentionBlockChoiceTest, QueryBlocksMinimiseRowsPerWorkerThenSplitEvenlyThenUseFewerBlocks) {
  struct Case {
    std::uint16_t length;
    std::size_t heads;
    std::uint16_t tiles;
    std::optional<std::uint16_t> rows;
  };
  const Case cases[] = {
      // 128 heads on 1472 tiles admit 11 blocks: 24 rows, 4 per worker.
      {256, 128, 1472, 24},
      // 86 to 92 blocks all give one row per worker and none splits 512
      // evenly: the fewest blocks, 86, give 6 rows.
      {512, 16, 1472, 6},
      // 12 rows per block put 2 rows on each worker; 4 blocks split evenly.
      {48, 2, 8, 12},
      // One block per head fits exactly.
      {100, 16, 16, 100},
      {1, 1, 1, 1},
      // Not even one block per head.
      {256, 17, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed shape names the failing case.
    EXPECT_EQ(select_query_block_rows(c.length, c.heads, c.tiles, ATTENTION_WORKER_COUNT), c.rows)
        << c.length << " rows, " << c.heads << " heads, " << c.tiles << " tiles";
  }
}

// Key rows are padded to multiples of 16: 12 to 16, 20 to 32, 129 to 144. A block's padded rows
// times the head dimension times 2 bytes must fit one transfer.
TEST(FlashAttentionBlockChoiceTest, KeyBlocksFitOneTransferAndMinimiseTheirScheduleCost) {
  // 128 rows × 64 columns × 2 bytes is 16384 bytes. The next step, 144 rows, would not fit.
  EXPECT_EQ(largest_key_block_rows(1024, 64), 128);
  // 96 × 80 × 2 = 15360 bytes fits. 112 rows would take 17920 bytes.
  EXPECT_EQ(largest_key_block_rows(1024, 80), 96);
  // A sequence shorter than the largest block is taken whole.
  EXPECT_EQ(largest_key_block_rows(40, 64), 40);
  // 528 columns overflow a transfer even at 16 rows, so no block size exists.
  EXPECT_EQ(largest_key_block_rows(1024, 528), std::nullopt);
  // 4 blocks of 128, one pair per window: 512 + 16 x (4 + 4).
  EXPECT_EQ(key_block_schedule_cost(512, 128, 64), (KeyBlockScheduleCost{640, 4, 128}));
  // 16 blocks of 32, four pairs per window: 512 + 16 x (16 + 4).
  EXPECT_EQ(key_block_schedule_cost(512, 32, 64), (KeyBlockScheduleCost{832, 16, 32}));
  // 20 rows pad to 32: 32 + 16 x (1 + 1).
  EXPECT_EQ(key_block_schedule_cost(20, 20, 64), (KeyBlockScheduleCost{64, 1, 20}));
  EXPECT_EQ(select_key_block_rows(512, 128, 64), 128);
  // A whole short sequence in one block beats every split.
  EXPECT_EQ(select_key_block_rows(20, 20, 64), 20);
  // Below 40 rows, 14 to 16 rows (3 blocks) and 20 to 32 rows (2 blocks) all
  // cost 112: the fewer blocks win, then the fewer rows.
  EXPECT_EQ(key_block_schedule_cost(40, 16, 64), (KeyBlockScheduleCost{112, 3, 16}));
  // Two blocks of 20 each pad to 32. That gives 64 + 16 × (2 blocks + 1 window) = 112, the same
  // cost as three 16-row blocks, 48 + 16 × (3 + 1).
  EXPECT_EQ(key_block_schedule_cost(40, 20, 64), (KeyBlockScheduleCost{112, 2, 20}));
  EXPECT_EQ(key_block_schedule_cost(40, 32, 64), (KeyBlockScheduleCost{112, 2, 32}));
  // Among the tied sizes, 2 blocks beat 3, and 20 is the fewest rows with 2 blocks.
  EXPECT_EQ(select_key_block_rows(40, 39, 64), 20);
}

TEST(FlashAttentionPlannerTest, AutomaticBlocksForEightBatchesOfTwoHundredFiftySixRows) {
  // 1024 / 16 gives head dimension 64. 8 × 16 = 128 batch/head pairs on 1472 tiles allow 11 blocks
  // each, so blocks are 24 rows, as in the block-choice case.
  const auto plan = planned(attention(8, 256, 1024, 16, 1472));
  EXPECT_EQ(plan.query_block_rows, 24);
  EXPECT_EQ(plan.tasks.size(), 8U * 16 * 11);
  // 1408 tasks stay within the 1472 tiles, so each task has its own tile.
  EXPECT_LE(plan.tasks.size(), 1472U);
  for (const auto& [head, rows] : rows_per_head(plan)) {
    // 11 × 24 = 264 is more than 256, yet each head still sums to exactly 256 rows, so no row is
    // planned twice.
    EXPECT_EQ(rows.first, 256U);
    EXPECT_EQ(rows.second, 256U);
  }
}

TEST(FlashAttentionPlannerTest, TasksAndKeyBlocksOfSevenHundredTwentyNineRowsAreFortyFiveOrFortySix) {
  // 729 rows in blocks of at most 48 need 16 blocks. They are sized evenly: 9 of 46 and 7 of 45
  // make 729, instead of 15 full blocks and a remainder.
  auto config = attention(1, 729, 1152, 16, 1472);
  config.query_block_rows = 48;
  config.key_block_rows = 48;
  const auto plan = planned(config);
  std::set<int> task_rows;
  std::set<int> key_rows;
  for (const auto& task : plan.tasks) {
    task_rows.insert(task.query_rows);
  }
  for (const auto& kv : plan.key_values) {
    key_rows.insert(kv.key_rows);
  }
  EXPECT_EQ(task_rows, (std::set<int>{45, 46}));
  EXPECT_EQ(key_rows, (std::set<int>{45, 46}));
  const auto softmax = commands_named(plan.schedule, "attention_softmax_");
  ASSERT_FALSE(softmax.empty());
  for (const auto* command : softmax) {
    const std::string& operation = command->specialization.operation;
    // The softmax operation name carries "large" for the larger of the two row counts. The query
    // and key parts are chosen independently.
    EXPECT_EQ(operation.starts_with("attention_softmax_large_query_"), command->metadata.at("query_rows") == "46");
    EXPECT_EQ(operation.ends_with("_large_key_f16"), command->metadata.at("key_rows") == "46");
  }
}

TEST(FlashAttentionPlannerTest, TwelveQueryRowsAgainstSevenHundredTwentyNineKeys) {
  // One batch of 16 heads with a single 12-row query block gives exactly one task per head. 13-row
  // key blocks must still cover all 729 keys.
  auto config = attention(1, 729, 1152, 16, 1472);
  config.query_sequence_length = 12;
  config.query_block_rows = 12;
  config.key_block_rows = 13;
  const auto plan = planned(config);
  ASSERT_EQ(plan.tasks.size(), 16U);
  for (const auto& task : plan.tasks) {
    EXPECT_EQ(task.query_rows, 12);
  }
  for (const auto& [head, rows] : rows_per_head(plan)) {
    EXPECT_EQ(rows.second, 729U);
  }
  // 13 key rows pad to 16 columns, the head to 80: the scores take 12 x 80.
  for (const auto& task : plan.tasks) {
    const auto scores =
        std::ranges::find_if(plan.schedule.allocations, [&](const Allocation& a) { return a.tensor == task.scores; });
    ASSERT_NE(scores, plan.schedule.allocations.end());
    // The scores buffer receives both the QK output, key_block_columns wide, and the PV output,
    // padded_head_dimension wide. It must fit the wider of the two: 12 × 80 × 2 = 1920 bytes here.
    EXPECT_GE(scores->size, 12U * std::max(plan.key_block_columns, plan.padded_head_dimension) * 2);
    // Every task's scores start at the interleaved base, each on its own tile.
    EXPECT_EQ(scores->address, QEL21_INTERLEAVED_BASE);
  }
}

TEST(FlashAttentionPlannerTest, KeyAndValueBlocksTooLargeToTravelTogetherTravelApart) {
  auto config = attention(1, 1024, 1152, 16, 1472);
  // 92 rows pad to 96 and the 72-column head pads to 80, so one matrix is 96 × 80 × 2 = 15360
  // bytes.
  config.key_block_rows = 92;
  const auto plan = planned(config);
  const std::uint32_t matrix = plan.key_values.front().matrix_size;
  EXPECT_EQ(matrix, 96U * 80 * 2);
  // A key and value together would exceed one transfer. Each transfer must carry exactly one
  // matrix.
  EXPECT_GT(2 * matrix, exchange::MAX_TRANSFER_BYTES);
  std::size_t transfers = 0;
  for (const auto& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      for (const auto& transfer : exchange->transfers) {
        EXPECT_EQ(transfer.bytes, matrix);
        ++transfers;
      }
    }
  }
  // Guards against the loop above passing vacuously on a schedule with no transfers.
  EXPECT_GT(transfers, 0U);
}

// One task and two key blocks on two tiles, written out in full.
TEST(FlashAttentionPlannerTest, LaysOutStorageWindowsAndKernelsExactly) {
  // Hidden 32 over 2 heads gives head dimension 16. The 24-row query block covers the whole
  // sequence, so there is one task per head. 12-row key blocks give two blocks per head, four in
  // all.
  auto config = attention(1, 24, 32, 2, 4);
  config.query_block_rows = 24;
  config.key_block_rows = 12;
  const auto plan = planned(config);
  // Head dimension 16 and 12-row key blocks padded to 16 columns.
  EXPECT_EQ(plan.head_dimension, 16);
  EXPECT_EQ(plan.padded_head_dimension, 16);
  EXPECT_EQ(plan.key_block_columns, 16);
  ASSERT_EQ(plan.tasks.size(), 2U);
  ASSERT_EQ(plan.key_values.size(), 4U);
  // A head with one task spreads its key blocks over the board: head 1's
  // blocks go to tiles (1 x 2 + k) mod 4.
  EXPECT_EQ(plan.key_values[2].tile, 2);
  EXPECT_EQ(plan.key_values[3].tile, 3);

  // Head 1's single task lands on tile 1, beside head 0's second key block.
  const AttentionTaskPlacement& task = plan.tasks[1];
  EXPECT_EQ(task.tile, 1);
  EXPECT_EQ(task.query, TensorId{5});
  EXPECT_EQ(task.output, TensorId{9});
  // query 24 x 16 x 2, accumulator 24 x (16 x 4 + 8), weights 24 x (16 x 2
  // + 8), output 24 x 16 x 2.
  EXPECT_EQ(task.query_address, DATA_BASE);
  EXPECT_EQ(task.accumulator_address, DATA_BASE + 768);
  EXPECT_EQ(task.weights_address, DATA_BASE + 768 + 1728);
  EXPECT_EQ(task.output_address, DATA_BASE + 768 + 1728 + 960);
  EXPECT_EQ(task.scores_address, QEL21_INTERLEAVED_BASE);
  // Tile 1 also owns head 0's second key block, after its task data.
  EXPECT_EQ(plan.key_values[1].tile, 1);
  // 768 + 1728 + 960 + 768 = 4224 bytes of task data come first, so the key block starts at
  // DATA_BASE + 4224.
  EXPECT_EQ(plan.key_values[1].key_address, DATA_BASE + 768 + 1728 + 960 + 768);
  // 12 rows pad to 16, times head dimension 16, times 2 bytes.
  EXPECT_EQ(plan.key_values[1].matrix_size, 16U * 16 * 2);

  // Both key blocks fit one window: exchange, compute, conversion.
  const Schedule& s = plan.schedule;
  // One window holds both key blocks, so a single exchange/compute pair precedes the conversion
  // phase.
  ASSERT_EQ(s.phases.size(), 3U);
  const auto& transfers = s.phases[0].as_exchange()->transfers;
  const auto head1_block0 = plan.key_values[2];
  // Head 1's first block is held on tile 2 and the task runs on tile 1. Its key and value each
  // move as a separate 512-byte entry, since both sit below one transfer.
  EXPECT_NE(std::ranges::find(transfers, Transfer{2, 1, head1_block0.key_tensor, 512, std::nullopt}), transfers.end());
  EXPECT_NE(std::ranges::find(transfers, Transfer{2, 1, head1_block0.value_tensor, 512, std::nullopt}),
            transfers.end());
  // Block 1 of the window lands one pair further into the window.
  const auto head1_block1 = plan.key_values[3];
  // Block 0's key and value take the first 1024 bytes of the window at 0x50000. Block 1's key
  // follows at +1024 and its value at +1536.
  EXPECT_NE(std::ranges::find(s.allocations, Allocation{head1_block1.value_tensor, 1, 0x50000 + 1024 + 512, 512, 0, 1,
                                                        AllocationKind::exchange_staging(0)}),
            s.allocations.end());
  EXPECT_EQ(std::ranges::find(s.allocations, Allocation{task.output, 1, task.output_address, 768, 2, 3,
                                                        AllocationKind::home()}) != s.allocations.end(),
            true);

  const auto& commands = s.phases[1].as_compute()->commands;
  // 2 tasks × 2 key blocks × 4 kernels (QK, softmax, PV, merge). Commands run task by task, then
  // block by block, so task 1's block 1 occupies 12..15.
  ASSERT_EQ(commands.size(), 2U * 2 * 4);
  // Block 1 of task 1: commands 12 to 15.
  const KernelCommand& qk = *commands[12];
  EXPECT_EQ(qk.tile, 1);
  EXPECT_EQ(qk.output, task.scores);
  EXPECT_EQ(qk.inputs, (std::vector<TensorId>{task.query, head1_block1.key_tensor}));
  EXPECT_TRUE(qk.arguments.empty());
  EXPECT_EQ(
      qk.specialization,
      (SpecializationKey{
          "attention_qk_init_large_rows", {24, 16, 16}, 6, "attention-qk-batch-0-head-1-queries-0-24-keys-12-24", 8}));
  EXPECT_EQ(qk.metadata, (std::map<std::string, std::string>{{"batch", "0"},
                                                             {"head", "1"},
                                                             {"key_rows", "12"},
                                                             {"label", "FlashAttention QK AMP"},
                                                             {"query_rows", "24"}}));
  const std::map<std::string, std::string> block_metadata{
      {"batch", "0"},           {"causal", "false"},     {"head", "1"},
      {"head_dimension", "16"}, {"key_row_start", "12"}, {"key_rows", "12"},
      {"query_row_start", "0"}, {"query_rows", "24"},    {"sequence_length", "24"}};
  const auto with_label = [&](const char* label) {
    auto metadata = block_metadata;
    metadata["label"] = label;
    return metadata;
  };
  const KernelCommand& softmax = *commands[13];
  EXPECT_EQ(softmax.output, task.weights);
  EXPECT_EQ(softmax.inputs, (std::vector<TensorId>{task.scores, task.scores}));
  EXPECT_EQ(softmax.specialization, (SpecializationKey{"attention_softmax_large_query_large_key_f16",
                                                       {24, 12},
                                                       6,
                                                       "attention-softmax-batch-0-head-1-queries-0-24-keys-12-24",
                                                       8}));
  EXPECT_EQ(softmax.metadata, with_label("FlashAttention block softmax"));
  const KernelCommand& weighted = *commands[14];
  // PV writes back into the scores buffer, which the softmax has already turned into weights. This
  // is why the buffer is sized for the wider of key columns and head dimension.
  EXPECT_EQ(weighted.output, task.scores);
  EXPECT_EQ(weighted.inputs, (std::vector<TensorId>{task.weights, head1_block1.value_tensor}));
  EXPECT_EQ(weighted.specialization,
            (SpecializationKey{"attention_pv_init_large_rows", {24, 16, 16}, 6, "attention-pv-batch-0-head-1", 8}));
  EXPECT_EQ(weighted.metadata, with_label("FlashAttention PV AMP"));
  const KernelCommand& merge = *commands[15];
  EXPECT_EQ(merge.output, task.accumulator);
  EXPECT_EQ(merge.inputs, (std::vector<TensorId>{task.scores, task.weights}));
  // Block 1 is the last of two, so its merge is the final-block variant. Task 0's first merge,
  // command 3, is the initial one.
  EXPECT_EQ(merge.specialization,
            (SpecializationKey{
                "attention_merge_large_query_final_block_f16", {24, 16}, 6, "attention-merge-batch-0-head-1", 8}));
  EXPECT_EQ(merge.metadata, with_label("FlashAttention FP32 block merge"));
  EXPECT_EQ(commands[3]->specialization.operation, "attention_merge_large_query_initial_block_f16");

  const auto& conversions = s.phases[2].as_compute()->commands;
  ASSERT_EQ(conversions.size(), 2U);
  const KernelCommand& convert = *conversions[1];
  EXPECT_EQ(convert.output, task.output);
  EXPECT_EQ(convert.inputs, (std::vector<TensorId>{task.accumulator, task.query}));
  // 24 × 16 = 384 values are converted two at a time, giving 192 pairs. This is also why an odd
  // head dimension is refused.
  EXPECT_EQ(convert.arguments, (std::vector<std::uint32_t>{24 * 16 / 2}));
  EXPECT_EQ(convert.specialization,
            (SpecializationKey{"attention_f32_to_f16", {24, 16}, 6, "batch-0-head-1-queries-0-24", 8}));
  EXPECT_EQ(convert.metadata, (std::map<std::string, std::string>{{"batch", "0"},
                                                                  {"head", "1"},
                                                                  {"label", "Attention FP16 output"},
                                                                  {"query_row_start", "0"},
                                                                  {"query_rows", "24"}}));
  // Tile 1's peak is its 4224 bytes of task data plus head 0's second key and value, 512 bytes
  // each.
  EXPECT_EQ(s.peak_sram.at(1), 768U + 1728 + 960 + 768 + 2 * 512);
}

TEST(FlashAttentionPlannerTest, WindowsHoldAsManyKeyValuePairsAsFitAndRolesFollowTheBlocks) {
  // 64-column heads, 128-row key blocks: one 32 KiB pair per window.
  auto config = attention(1, 512, 256, 4, 64);
  config.key_block_rows = 128;
  const auto plan = planned(config);
  // Four exchange/compute pairs plus the conversion phase.
  EXPECT_EQ(plan.schedule.phases.size(), 2U * 4 + 1);
  std::vector<std::string> roles;
  for (const auto* merge : commands_named(plan.schedule, "attention_merge_")) {
    if (merge->tile == 0) {
      roles.push_back(merge->specialization.operation);
    }
  }
  // A first task holding a full block uses "large" names; a shorter one uses "small".
  const std::string word = plan.tasks[0].query_rows == plan.query_block_rows ? "large" : "small";
  // With four blocks, the first merge is initial, the last is final and the two between are
  // middle.
  EXPECT_EQ(roles, (std::vector<std::string>{"attention_merge_" + word + "_query_initial_block_f16",
                                             "attention_merge_" + word + "_query_middle_block_f16",
                                             "attention_merge_" + word + "_query_middle_block_f16",
                                             "attention_merge_" + word + "_query_final_block_f16"}));
  auto single = attention(1, 40, 64, 4, 16);
  // 40 key rows in one block leave a single block per head, so every merge is the single-block
  // variant.
  single.key_block_rows = 40;
  const auto single_plan = planned(single);
  for (const auto* merge : commands_named(single_plan.schedule, "attention_merge_")) {
    EXPECT_TRUE(merge->specialization.operation.ends_with("_query_single_block_f16"));
  }
}

// One parameter set for the property test. A query_length of 0 stands for the whole sequence, as
// the row check reads it.
struct PlannerCase {
  std::uint16_t batch;
  std::uint16_t query_length;
  std::uint16_t sequence;
  std::uint16_t hidden;
  std::uint16_t heads;
  std::uint16_t query_rows;
  std::uint16_t key_rows;
  std::uint16_t tiles;
};

class FlashAttentionPlannerProperties : public ::testing::TestWithParam<PlannerCase> {};

// Every plan covers every row of every head once, keeps every block within
// one transfer and passes the shared schedule checks.
TEST_P(FlashAttentionPlannerProperties, PlansDeterministicallyAndSoundly) {
  const PlannerCase& c = GetParam();
  auto config = attention(c.batch, c.sequence, c.hidden, c.heads, c.tiles);
  config.query_sequence_length = c.query_length;
  config.query_block_rows = c.query_rows;
  config.key_block_rows = c.key_rows;
  // Exchange and compute alternate up to the conversion, a compute phase of
  // its own.
  EXPECT_TRUE(qel::testing::plans_deterministically_and_soundly([&] { return plan_flash_attention(config); },
                                                                [](const auto& plan) { return plan.schedule; },
                                                                {.alternating = false}));
  const auto plan = planned(config);
  const std::size_t queries = c.query_length != 0 ? c.query_length : c.sequence;
  const auto rows = rows_per_head(plan);
  // Exactly one entry per batch/head, so any missing or extra head changes the size.
  EXPECT_EQ(rows.size(), std::size_t{c.batch} * c.heads);
  for (const auto& [head, sums] : rows) {
    EXPECT_EQ(sums.first, queries);
    EXPECT_EQ(sums.second, c.sequence);
  }
  for (const auto& kv : plan.key_values) {
    // Every key or value block must fit one transfer, whether or not it travels paired.
    EXPECT_LE(kv.matrix_size, exchange::MAX_TRANSFER_BYTES);
  }
}

// The first six cases vary batch (2 or 5) and width (768, 1024, 1152) with 16 heads and 16-row
// query blocks. The seventh repeats the 12-query, 729-key shape on 64 tiles. The eighth gives 3 ×
// 2 heads exactly 6 tiles. The last plans a one-head, 7-row sequence on one tile.
const PlannerCase PLANNER_CASES[] = {
    {2, 0, 128, 768, 16, 16, 0, 1472},  {5, 0, 128, 768, 16, 16, 0, 1472},  {2, 0, 128, 1024, 16, 16, 0, 1472},
    {5, 0, 128, 1024, 16, 16, 0, 1472}, {2, 0, 128, 1152, 16, 16, 0, 1472}, {5, 0, 128, 1152, 16, 16, 0, 1472},
    {1, 12, 729, 1152, 16, 12, 13, 64}, {3, 6, 50, 64, 2, 0, 0, 6},         {1, 0, 7, 16, 1, 0, 0, 1},
};

// Each PLANNER_CASES entry runs as its own instance of the property test.
INSTANTIATE_TEST_SUITE_P(Configurations, FlashAttentionPlannerProperties, ::testing::ValuesIn(PLANNER_CASES));

}  // namespace
}  // namespace qel
