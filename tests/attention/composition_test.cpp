// Attention in a growing schedule: packing Q, K and V row shards into a
// relocated plan, and gathering its outputs back into row shards.
#include "qel/attention/composition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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

using qel::testing::attention_config;
using qel::testing::ATTENTION_DATA_BASE;
using qel::testing::ATTENTION_DATA_LIMIT;
using qel::testing::FailsWith;
using qel::testing::FailsWithGraph;
using qel::testing::FailsWithMemory;
using qel::testing::QkvParent;
using qel::testing::ShardStore;

// Composed schedules alternate exchange and compute except where the plan's
// conversion phase stands alone.
constexpr qel::testing::PhasePattern COMPOSED{.alternating = false};

// Heights for ShardStore::place: `count` shards of `rows` rows each, e.g. repeat(8, 75) gives 600
// rows.
std::vector<std::uint16_t> repeat(std::uint16_t rows, std::size_t count) { return std::vector(count, rows); }

// Q, K and V of 17 rows in shards of 6, 6 and 5 rows, on tiles 0, 10 and 20
// onward: 4 heads of 24 columns on 32 tiles.
struct SeventeenRows {
  // 96 columns over 4 heads gives 24 columns per head, so a head does not start on a 16-column
  // panel boundary.
  FlashAttentionConfig config = attention_config(1, 17, 96, 4, 32);
  Schedule schedule;
  std::vector<RowShardPlacement> query, key, value;

  // The width is applied to both the config and the shards, so a width that is not a multiple of
  // 16 reaches the composer consistently on both sides.
  explicit SeventeenRows(std::uint16_t columns = 96) {
    config.hidden_size = columns;
    schedule.tile_count = config.tile_count;
    ShardStore store(schedule);
    // Each store call draws fresh tensor IDs and stacks shards upward from SHARD_BASE. Q, K and V
    // start on different tiles, so packing has to move data between tiles.
    query = store.place({6, 6, 5}, columns, 0);
    key = store.place({6, 6, 5}, columns, 10);
    value = store.place({6, 6, 5}, columns, 20);
  }

  Result<FlashAttentionPlan> compose() {
    return append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
  }
};

// Records a failure without aborting and returns an empty plan, so the rest of the test can still
// run and report.
FlashAttentionPlan composed(Result<FlashAttentionPlan> plan) {
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  return plan ? std::move(*plan) : FlashAttentionPlan{};
}

// Gathers into the tests' data range. Like composed, it reports failure and returns no shards
// instead of stopping the test.
std::vector<RowShardPlacement> gathered(Schedule& schedule, const FlashAttentionPlan& plan) {
  auto shards = append_flash_attention_to_a16_row_shards(schedule, plan, ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT);
  EXPECT_TRUE(shards.has_value()) << shards.error().to_string();
  return shards ? std::move(*shards) : std::vector<RowShardPlacement>{};
}

// The pointers are borrowed from the phase's commands and stay valid only while the schedule is
// unchanged.
std::vector<const KernelCommand*> commands_of(const Phase& phase) {
  std::vector<const KernelCommand*> commands;
  for (const auto& command : phase.as_compute()->commands) {
    commands.push_back(command.get());
  }
  return commands;
}

// Returns the first allocation of that tensor with that kind, or null when there is none.
const Allocation* allocation_of(const Schedule& schedule, TensorId tensor, AllocationKind::Tag kind) {
  const auto found = std::ranges::find_if(
      schedule.allocations, [&](const Allocation& a) { return a.tensor == tensor && a.kind.tag == kind; });
  return found == schedule.allocations.end() ? nullptr : &*found;
}

TEST(AttentionCompositionTest, SeventeenRowsOfFourHeadsPackPlanAndGather) {
  SeventeenRows parent;
  const auto plan = composed(parent.compose());
  // Every task has its own tile, so a 32-tile board bounds the task count.
  EXPECT_LE(plan.tasks.size(), 32U);
  // Composition leaves the returned plan's own schedule without phases; its work now sits in the
  // parent schedule.
  EXPECT_TRUE(plan.schedule.phases.empty());
  // The one key block of each head takes rows from all three key shards.
  std::map<std::size_t, std::size_t> fragments;
  // Phase 3 is the compute phase that packs keys. Counting commands per output tensor shows how
  // many source fragments each key block is built from.
  for (const auto* command : commands_of(parent.schedule.phases[3])) {
    EXPECT_EQ(command->specialization.operation, "attention_pack_key_f16");
    ++fragments[command->output.value];
  }
  EXPECT_TRUE(std::ranges::any_of(fragments, [](const auto& entry) { return entry.second > 1; }));
  // Phase 1 holds the query pack commands, one per task in task order, which later tests index
  // into.
  EXPECT_EQ(commands_of(parent.schedule.phases[1]).front()->specialization.operation, "attention_pack_query_f16");

  const auto shards = gathered(parent.schedule, plan);
  ASSERT_FALSE(shards.empty());
  std::size_t rows = 0;
  for (const auto& shard : shards) {
    EXPECT_EQ(shard.columns, 96);
    rows += shard.rows;
  }
  // A single batch of 17 rows must come back whole, spread across the three destination shards.
  EXPECT_EQ(rows, 17U);
  EXPECT_TRUE(qel::testing::check_schedule(parent.schedule, COMPOSED));
}

// Row shards are whole 16-column panels: 88 columns would make the pack views
// overrun their shards and the gather write past its destination.
TEST(AttentionCompositionTest, RefusesWidthsOutsideWholePanels) {
  SeventeenRows parent(88);
  // The schedule is copied before the refused call, so the test can show that the refusal leaves
  // no trace.
  const Schedule before = parent.schedule;
  EXPECT_TRUE(
      FailsWithGraph(parent.compose(), "attention row shards need a hidden size that is a multiple of 16, not 88"));
  EXPECT_EQ(parent.schedule, before);

  auto config = attention_config(1, 17, 88, 4, 32);
  // The stand-alone planner accepts 88 columns; only the row-shard gather refuses them, with the
  // same message.
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(FailsWithGraph(append_flash_attention_to_a16_row_shards(plan->schedule, *plan, 0x58000, 0x80000),
                             "attention row shards need a hidden size that is a multiple of 16, not 88"));
}

TEST(AttentionCompositionTest, PackCommandsCutHeadPanelsOutOfTheShards) {
  SeventeenRows parent;
  const auto plan = composed(parent.compose());
  // Head 1 of the first query block: task 3 on tile 3 takes shard 0 (tile 0,
  // rows 0..6). Head 1's columns 24..48 lie in panels 1 and 2, 8 columns
  // into panel 1.
  const auto& task = plan.tasks[3];
  ASSERT_EQ(task.tile, 3);
  // Query pack commands follow task order, so index 3 belongs to task 3.
  const KernelCommand& pack = *commands_of(parent.schedule.phases[1])[3];
  const TensorId view = pack.inputs.front();
  EXPECT_EQ(pack.tile, 3);
  EXPECT_EQ(pack.output, task.query);
  EXPECT_EQ(pack.inputs, (std::vector<TensorId>{view, view}));
  // The 8 is the column offset of head 1 inside panel 1 (24 − 16).
  EXPECT_EQ(pack.arguments, (std::vector<std::uint32_t>{6, 8, 0, 6, 6}));
  EXPECT_EQ(pack.specialization,
            (SpecializationKey{"attention_pack_query_f16", {6, 0, 6, 6, 24}, 6, "head-1-rows-0..6", 8}));
  EXPECT_EQ(pack.metadata, (std::map<std::string, std::string>{
                               {"destination_row_start", "0"}, {"head", "1"}, {"row_start", "0"}, {"rows", "6"}}));
  const RowShardPlacement& shard = parent.query[0];
  // An A16 panel of 6 rows is 6 × 16 × 2 = 192 bytes. Head 1's columns 24..48 span panels 1 and 2,
  // so the view starts 192 bytes into shard 0 and covers 384 bytes.
  EXPECT_NE(std::ranges::find(parent.schedule.allocations, Allocation{view, 0, shard.address + 6 * 32, 6 * 32 * 2, 0, 2,
                                                                      AllocationKind::home_alias(shard.tensor)}),
            parent.schedule.allocations.end());
  const auto& transfers = parent.schedule.phases[0].as_exchange()->transfers;
  // These 384 bytes go from tile 0 to tile 3 and land at 0x50000, the start of the exchange window
  // named in the error messages.
  EXPECT_NE(std::ranges::find(transfers, Transfer{0, 3, view, 384, 0x50000}), transfers.end());

  // Head 0's key block (17 rows, on task 0's tile 0) takes rows 6..12 from
  // the second key shard on tile 11, behind the first fragment's 384 bytes.
  const KernelCommand& key = *commands_of(parent.schedule.phases[3])[1];
  EXPECT_EQ(key.output, plan.key_values[0].key_tensor);
  EXPECT_EQ(key.arguments, (std::vector<std::uint32_t>{6, 0, 6 << 10, 6, 17}));
  EXPECT_EQ(key.specialization,
            (SpecializationKey{"attention_pack_key_f16", {6, 0, 6, 17, 24}, 6, "head-0-rows-6..12", 8}));
  EXPECT_EQ(key.metadata.at("destination_row_start"), "6");
  const auto& key_transfers = parent.schedule.phases[2].as_exchange()->transfers;
  // 0x50180 is 0x50000 + 384: the second fragment is staged right behind the first one in tile 0's
  // window.
  EXPECT_NE(std::ranges::find(key_transfers, Transfer{11, 0, key.inputs.front(), 384, 0x50180}), key_transfers.end());
  // Phase 5 packs values, which completes the pattern of an exchange phase followed by a compute
  // phase for each of Q, K and V.
  EXPECT_EQ(commands_of(parent.schedule.phases[5]).front()->specialization.operation, "attention_pack_value_f16");
}

TEST(AttentionCompositionTest, UnpackCommandsPlaceEachHeadInTheDestinationShard) {
  SeventeenRows parent;
  const auto plan = composed(parent.compose());
  const std::size_t gather = parent.schedule.phases.size();
  const auto shards = gathered(parent.schedule, plan);
  ASSERT_EQ(shards.size(), 3U);
  // With 17 rows × 96 columns, one pass fits, so the gather adds one exchange phase and one unpack
  // phase.
  EXPECT_EQ(parent.schedule.phases.size(), gather + 2);
  // Query block 0 gathers on tile 0; head 1 comes from task 3 on tile 3.
  const auto unpacks = commands_of(parent.schedule.phases[gather + 1]);
  // 3 query blocks × 4 heads. The unpacks are ordered by block and then by head, so index 1 is
  // block 0, head 1.
  ASSERT_EQ(unpacks.size(), 3U * 4);
  const KernelCommand& unpack = *unpacks[1];
  const TensorId output = plan.tasks[3].output;
  EXPECT_EQ(unpack.tile, 0);
  EXPECT_EQ(unpack.inputs, (std::vector<TensorId>{output, output}));
  // 6 rows of a 24-column head.
  EXPECT_EQ(unpack.arguments, (std::vector<std::uint32_t>{6, 24}));
  EXPECT_EQ(unpack.specialization, (SpecializationKey{"attention_unpack_head_f16", {6, 24}, 6, "head-1-rows-0", 8}));
  EXPECT_EQ(unpack.metadata,
            (std::map<std::string, std::string>{
                {"head", "1"}, {"label", "gather attention heads"}, {"row_start", "0"}, {"rows", "6"}}));
  // The destination shard is 6 × 96 × 2 = 1152 bytes at the returned address, live only in the
  // unpack phase.
  EXPECT_NE(std::ranges::find(parent.schedule.allocations, Allocation{unpack.output, 0, shards[0].address, 6 * 96 * 2,
                                                                      gather + 1, gather + 1, AllocationKind::home()}),
            parent.schedule.allocations.end());
  // Head h lands h x 288 bytes into the window.
  EXPECT_NE(std::ranges::find(parent.schedule.allocations, Allocation{output, 0, 0x50000 + 288, 288, gather, gather + 1,
                                                                      AllocationKind::exchange_staging(gather)}),
            parent.schedule.allocations.end());
  // The task output moves from task 3's tile to destination tile 0. The transfer gives no explicit
  // address, unlike the pack transfers above.
  EXPECT_NE(std::ranges::find(parent.schedule.phases[gather].as_exchange()->transfers,
                              Transfer{3, 0, output, 288, std::nullopt}),
            parent.schedule.phases[gather].as_exchange()->transfers.end());
  EXPECT_EQ(shards[0], (RowShardPlacement{0, 0, 6, 96, shards[0].tensor, shards[0].address}));
}

TEST(AttentionCompositionTest, TwoBatchesGatherInFlattenedRowOrder) {
  auto config = attention_config(2, 24, 64, 4, 64);
  config.query_block_rows = 8;
  config.key_block_rows = 8;
  QkvParent parent(config, 8);
  const auto plan = composed(parent.compose(config));
  // With 2 batches, the tasks must cover both of them.
  std::set<int> batches;
  for (const auto& task : plan.tasks) {
    batches.insert(task.batch);
  }
  EXPECT_EQ(batches, (std::set<int>{0, 1}));
  const auto shards = gathered(parent.schedule, plan);
  std::vector<int> first_rows;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    EXPECT_EQ(shards[i].tile, i);
    EXPECT_EQ(shards[i].rows, 8);
    first_rows.push_back(shards[i].row_start);
  }
  // 24 rows cut into 8-row blocks gives 3 blocks per batch. Batch 1's blocks follow batch 0's as
  // flattened rows 24, 32 and 40, on tiles 3 to 5.
  EXPECT_EQ(first_rows, (std::vector<int>{0, 8, 16, 24, 32, 40}));
  EXPECT_TRUE(parent.schedule.validate_allocations().has_value());
  EXPECT_TRUE(qel::testing::check_schedule(parent.schedule, COMPOSED));
}

TEST(AttentionCompositionTest, WideShardsGatherInSeveralPasses) {
  // 16 heads of 72 columns: a 24-row shard is 55296 bytes, a head 3456, so
  // 9 heads fit the window per pass.
  auto config = attention_config(1, 48, 1152, 16, 64);
  config.query_block_rows = 24;
  QkvParent parent(config, 8);
  const auto plan = composed(parent.compose(config));
  const std::size_t gather = parent.schedule.phases.size();
  const auto shards = gathered(parent.schedule, plan);
  ASSERT_EQ(shards.size(), 2U);
  for (const auto& shard : shards) {
    // Each destination shard is larger than the 32768-byte window 0x50000..0x58000, which is why
    // the heads are split across passes.
    EXPECT_GT(std::uint32_t{shard.rows} * shard.columns * 2, exchange::EXCHANGE_WINDOW_BYTES);
  }
  // 9 of the 16 heads fit in the first pass and 7 in the second, and each pass adds an exchange
  // phase and a compute phase.
  EXPECT_EQ(parent.schedule.phases.size(), gather + 4);
  for (const auto& allocation : parent.schedule.allocations) {
    if (allocation.kind.is_exchange_staging()) {
      // No staged head, including those of the second pass, may go past the end of the window.
      EXPECT_LE(allocation.address + allocation.size, exchange::EXCHANGE_WINDOW_LIMIT);
    }
  }
  EXPECT_TRUE(qel::testing::check_schedule(parent.schedule, COMPOSED));
}

TEST(AttentionCompositionTest, RelocatesAroundLiveDataInTwoArenas) {
  const auto config = attention_config(1, 32, 64, 4, 16);
  QkvParent parent(config, 8);
  FreshTensors fresh = FreshTensors::after(parent.schedule);
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    // Each tile gets two blocks live across all phases, covering 0x6C000..0x6D000 and
    // 0x80000..0x80400, so relocation has to place the plan around them in both arenas.
    parent.schedule.allocations.push_back(home_allocation(fresh.take(), {tile, 0x6C000, 0x1000, 0, ALL_ONES}));
    parent.schedule.allocations.push_back(home_allocation(fresh.take(), {tile, 0x80000, 0x400, 0, ALL_ONES}));
  }
  const std::size_t parent_allocations = parent.schedule.allocations.size();
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x6C000, 0x80000), MemoryArena::low(0x80000, 0x88000)};
  const auto plan = composed(append_flash_attention_from_a16_qkv_in_arenas(parent.schedule, parent.query, parent.key,
                                                                           parent.value, config, arenas));
  std::size_t moved = 0;
  for (std::size_t i = parent_allocations; i < parent.schedule.allocations.size(); ++i) {
    const Allocation& a = parent.schedule.allocations[i];
    if (!a.kind.is_home()) {
      continue;
    }
    ++moved;
    // New home allocations must lie in one arena, outside the blocked prefix of that arena.
    EXPECT_TRUE((a.address >= 0x6D000 && a.address + a.size <= 0x80000) ||
                (a.address >= 0x80400 && a.address + a.size <= 0x88000))
        << a.tensor.value << " at 0x" << std::hex << a.address;
  }
  // Counts only home allocations added by composition: five for each task and two (key and value)
  // for each key/value block.
  EXPECT_EQ(moved, plan.tasks.size() * 5 + plan.key_values.size() * 2);
  for (const auto& task : plan.tasks) {
    // The scores of every task land right after the second blocked range, the first free address
    // in the second arena.
    EXPECT_EQ(task.scores_address, 0x80400U);
  }
  // The gather uses the same arenas, so it must also avoid the blocks and the plan's own live
  // storage.
  ASSERT_TRUE(append_flash_attention_to_a16_row_shards_in_arenas(parent.schedule, plan, arenas).has_value());
  EXPECT_TRUE(qel::testing::check_schedule(parent.schedule, COMPOSED));
}

// The query, key and value storage is written by the pack phases, so it is
// live from the first of them; the rest of the plan from its own first
// compute phase.
TEST(AttentionCompositionTest, PackedStorageIsLiveFromTheFirstPackPhase) {
  SeventeenRows parent;
  const auto plan = composed(parent.compose());
  for (const auto& task : plan.tasks) {
    // Phase 1 is the first pack compute phase, and the accumulator waits until phase 7, the plan's
    // first compute phase after the six pack phases.
    EXPECT_EQ(allocation_of(parent.schedule, task.query, AllocationKind::Tag::Home)->live_from, 1U);
    EXPECT_EQ(allocation_of(parent.schedule, task.accumulator, AllocationKind::Tag::Home)->live_from, 7U);
  }
  for (const auto& kv : plan.key_values) {
    EXPECT_EQ(allocation_of(parent.schedule, kv.key_tensor, AllocationKind::Tag::Home)->live_from, 1U);
    EXPECT_EQ(allocation_of(parent.schedule, kv.value_tensor, AllocationKind::Tag::Home)->live_from, 1U);
  }
  EXPECT_TRUE(qel::testing::check_schedule(parent.schedule, COMPOSED));
}

// Twelve batches of 24 rows, 16 heads of 72, 24-row blocks on the board: the
// destination of batch 10 goes on tile 10, which holds the output of batch
// 0's head 10. The outputs stay live until the gather has read them, so the
// destination lands elsewhere and every pass reads what the plan wrote.
TEST(AttentionCompositionTest, TaskOutputsStayLiveUntilTheGatherHasReadThem) {
  // 12 batches of 24 rows in 24-row blocks give 12 query blocks, each with 16 head tasks, which
  // fits on 1472 tiles.
  auto config = attention_config(12, 24, 1152, 16, 1472);
  config.query_block_rows = 24;
  QkvParent parent(config, 8);
  const auto plan = composed(parent.compose(config));
  const std::size_t gather = parent.schedule.phases.size();
  const auto shards = gathered(parent.schedule, plan);
  ASSERT_EQ(shards.size(), 12U);
  const std::size_t end = parent.schedule.phases.size();
  // 1152 columns need two passes here as well, so the gather adds four phases.
  EXPECT_EQ(end, gather + 4);
  for (const auto& task : plan.tasks) {
    const Allocation* output = allocation_of(parent.schedule, task.output, AllocationKind::Tag::Home);
    EXPECT_LE(output->live_from, gather);
    // Every task output stays live through the last gather phase, not just through the plan.
    EXPECT_EQ(output->live_until, end);
  }
  const auto& victim = plan.tasks[10];
  // Task 10 is batch 0's head 10 on tile 10, the same tile that receives batch 10's destination
  // shard.
  ASSERT_EQ(victim.tile, 10);
  const Allocation* output = allocation_of(parent.schedule, victim.output, AllocationKind::Tag::Home);
  const RowShardPlacement& shard = shards[10];
  const std::uint32_t shard_end = shard.address + std::uint32_t{shard.rows} * shard.columns * 2;
  // The destination shard and task 10's output must not overlap at all.
  EXPECT_TRUE(shard_end <= output->address || output->address + output->size <= shard.address);
  EXPECT_TRUE(qel::testing::check_schedule(parent.schedule, COMPOSED));

  // A stand-alone plan's outputs die with its last phase: nothing to gather.
  auto standalone = plan_flash_attention(config);
  ASSERT_TRUE(standalone.has_value());
  EXPECT_TRUE(
      FailsWithMemory(append_flash_attention_to_a16_row_shards(standalone->schedule, *standalone, 0x58000, 0x80000),
                      "attention output 4 on tile 0 is not live through the gather"));
}

// 128 query rows of a 72-column head are 18432 bytes, more than one transfer
// carries.
TEST(AttentionCompositionTest, RefusesHeadsLargerThanOneTransfer) {
  // The whole 128-row sequence forms a single query block, so one head's output shard is 128 × 72
  // × 2 = 18432 bytes.
  auto config = attention_config(1, 128, 1152, 16, 64);
  config.query_block_rows = 128;
  QkvParent parent(config, 8);
  const auto plan = composed(parent.compose(config));
  const Schedule before = parent.schedule;
  EXPECT_TRUE(FailsWithGraph(
      append_flash_attention_to_a16_row_shards(parent.schedule, plan, ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT),
      "one attention head row shard is 18432 bytes, larger than one exchange transfer"));
  EXPECT_EQ(parent.schedule, before);
}

TEST(AttentionCompositionTest, RefusesMismatchedShardsAndArenasWithoutChangingTheSchedule) {
  struct Case {
    const char* name;
    std::function<void(QkvParent&, FlashAttentionConfig&, std::vector<MemoryArena>&)> edit;
    CompileError::Kind kind;
    std::string message;
  };
  using P = QkvParent&;
  using C = FlashAttentionConfig&;
  using A = std::vector<MemoryArena>&;
  // The three messages separate a count mismatch between shard lists, a query row layout that
  // disagrees with the config, and a K/V layout that disagrees with the config.
  const std::string matching = "row-sharded FlashAttention composition requires matching non-empty Q/K/V shards";
  const std::string layout = "row-sharded query layout does not match the attention configuration";
  const std::string kv = "row-sharded K/V layouts do not match the attention configuration";
  const auto graph = CompileError::Kind::Graph;
  // The base parent has 32 rows in 8-row shards, i.e. four Q, K and V shards. Popping both K and V
  // keeps their counts equal but leaves 24 rows, so it hits the layout check.
  const Case cases[] = {
      {"no queries", [](P p, C, A) { p.query.clear(); }, graph, matching},
      {"no keys or values", [](P p, C, A) { p.key.clear(), p.value.clear(); }, graph, matching},
      {"a value shard short", [](P p, C, A) { p.value.pop_back(); }, graph, matching},
      {"key rows short", [](P p, C, A) { p.key.pop_back(), p.value.pop_back(); }, graph, layout},
      {"query rows short", [](P p, C, A) { p.query.pop_back(); }, graph, layout},
      {"narrow query shard", [](P p, C, A) { p.query[1].columns = 48; }, graph, layout},
      {"key starts elsewhere", [](P p, C, A) { p.key[1].row_start += 1; }, graph, kv},
      {"key taller than value", [](P p, C, A) { p.key[1].rows += 1, p.key[2].rows -= 1; }, graph, kv},
      {"narrow value shard", [](P p, C, A) { p.value[0].columns = 48; }, graph, kv},
      {"arena in the window", [](P, C, A a) { a = {MemoryArena::low(0x50000, 0x60000)}; }, graph,
       "SRAM arena 0x50000..0x60000 overlaps the exchange window 0x50000..0x58000"},
      {"no arena", [](P, C, A a) { a.clear(); }, CompileError::Kind::Memory,
       "attention relocation requires an SRAM arena"},
      {"other tile count", [](P, C c, A) { c.tile_count = 32; }, graph,
       "composed schedules have different tile counts"},
      {"planner refuses", [](P, C c, A) { c.attention_heads = 3; }, graph,
       "flash attention requires non-zero dimensions, integral heads, and aligned memory"},
  };
  for (const Case& c : cases) {
    // Each case edits its own new parent, config and arenas, so the edits never carry over between
    // cases.
    auto config = attention_config(1, 32, 64, 4, 16);
    QkvParent parent(config, 8);
    std::vector<MemoryArena> arenas{MemoryArena::low(ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT)};
    c.edit(parent, config, arenas);
    // The snapshot is taken after the edit, so equality afterwards shows that only the refused
    // composition left nothing behind.
    const Schedule before = parent.schedule;
    EXPECT_TRUE(FailsWith(append_flash_attention_from_a16_qkv_in_arenas(parent.schedule, parent.query, parent.key,
                                                                        parent.value, config, arenas),
                          c.kind, c.message))
        << c.name;
    EXPECT_EQ(parent.schedule, before) << c.name;
  }
}

// Pack phases that cannot be built leave no trace, not even the phases
// already appended for the queries.
TEST(AttentionCompositionTest, PackFailuresLeaveTheScheduleUnchanged) {
  {
    // One key shard of 600 rows: 600 x 16 x 2 bytes per head.
    auto config = attention_config(1, 600, 16, 1, 128);
    Schedule schedule;
    schedule.tile_count = 128;
    ShardStore store(schedule);
    // 75 query shards of 8 rows cover the 600 rows. K and V are single shards on tiles 100 and
    // 101.
    const auto query = store.place(repeat(8, 75), 16);
    const auto key = store.place({600}, 16, 100);
    const auto value = store.place({600}, 16, 101);
    const Schedule before = schedule;
    EXPECT_TRUE(FailsWithGraph(append_flash_attention_from_a16_qkv(schedule, query, key, value, config),
                               "attention source shard is 19200 bytes, larger than one exchange transfer"));
    EXPECT_EQ(schedule, before);
  }
  {
    // Two tasks of 250 rows; tile 1 owns four of the eight 64-row key blocks,
    // each needing the whole 16000-byte key shard from tile 0.
    auto config = attention_config(1, 500, 16, 1, 2);
    config.key_block_rows = 64;
    Schedule schedule;
    schedule.tile_count = 2;
    ShardStore store(schedule);
    const auto query = store.place({250, 250}, 16);
    const auto key = store.place({500}, 16);
    const auto value = store.place({500}, 16);
    const Schedule before = schedule;
    EXPECT_TRUE(FailsWithMemory(append_flash_attention_from_a16_qkv(schedule, query, key, value, config),
                                "attention packing exhausts tile 1 exchange window"));
    EXPECT_EQ(schedule, before);
  }
  {
    // Query shards of 17 rows that repeat rows 0..6 and miss rows 6..12:
    // the first block is covered (twice), the second not at all.
    SeventeenRows parent;
    // 6-row query blocks give blocks 0..6, 6..12 and 12..17, matched against the shard rows as
    // edited below.
    parent.config.query_block_rows = 6;
    parent.query[1].row_start = 0;
    const Schedule before = parent.schedule;
    EXPECT_TRUE(FailsWithGraph(parent.compose(), "attention rows 6..12 have only 0 source rows"));
    EXPECT_EQ(parent.schedule, before);
  }
}

TEST(AttentionCompositionTest, GatherRefusesPlansItCannotTurnIntoRowShards) {
  struct Case {
    const char* name;
    std::function<void(Schedule&, FlashAttentionPlan&, std::vector<MemoryArena>&)> edit;
    std::string message;
  };
  using S = Schedule&;
  using F = FlashAttentionPlan&;
  using A = std::vector<MemoryArena>&;
  // Three different arena defects, as well as an empty task list, all lead to this one message.
  const std::string arena = "attention output gather requires tasks and an aligned SRAM arena";
  const Case cases[] = {
      {"no tasks", [](S, F f, A) { f.tasks.clear(); }, arena},
      {"no arena", [](S, F, A a) { a.clear(); }, arena},
      {"unaligned arena", [](S, F, A a) { a[0].base += 4; }, arena},
      {"empty arena", [](S, F, A a) { a[0].limit = a[0].base; }, arena},
      {"arena in the window", [](S, F, A a) { a.push_back(MemoryArena::low(0x57000, 0x58008)); },
       "SRAM arena 0x57000..0x58008 overlaps the exchange window 0x50000..0x58000"},
      {"hidden size past 16 bits", [](S, F f, A) { f.head_dimension = 20000; }, "attention hidden size overflow"},
      {"a head missing", [](S, F f, A) { f.tasks.erase(f.tasks.begin() + 4); },
       "attention output has incomplete head coverage"},
      {"fewer tiles than query blocks", [](S s, F, A) { s.tile_count = 2; },
       "attention output needs more row-shard destination tiles"},
      {"rows past 16 bits",
       [](S, F f, A) {
         for (auto& task : f.tasks) {
           // Shifting every batch by 4000 puts flattened rows at about 4000 × 17 = 68000 and
           // beyond, past 16 bits.
           task.batch = static_cast<std::uint16_t>(task.batch + 4000);
         }
       },
       "attention output row index overflow"},
      {"a head larger than the window", [](S, F f, A) { f.head_dimension = 2736; },
       "one attention head row shard is 32832 bytes, larger than the exchange window"},
  };
  for (const Case& c : cases) {
    SeventeenRows parent;
    auto plan = composed(parent.compose());
    std::vector<MemoryArena> arenas{MemoryArena::low(ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT)};
    c.edit(parent.schedule, plan, arenas);
    // Snapshot taken after the edit, since some edits change the schedule itself.
    const Schedule before = parent.schedule;
    EXPECT_TRUE(
        FailsWithGraph(append_flash_attention_to_a16_row_shards_in_arenas(parent.schedule, plan, arenas), c.message))
        << c.name;
    EXPECT_EQ(parent.schedule, before) << c.name;
  }
}

TEST(AttentionCompositionTest, RenumberingShiftsEveryTensorOfThePlan) {
  auto plan = plan_flash_attention(attention_config(1, 17, 96, 4, 32));
  ASSERT_TRUE(plan.has_value());
  const FlashAttentionPlan original = *plan;
  // Every tensor ID in the plan, including those its commands refer to, goes up by 100.
  ASSERT_TRUE(remap_attention_tensors(*plan, 100).has_value());
  for (std::size_t i = 0; i < plan->tasks.size(); ++i) {
    EXPECT_EQ(plan->tasks[i].query.value, original.tasks[i].query.value + 100);
    EXPECT_EQ(plan->tasks[i].output.value, original.tasks[i].output.value + 100);
  }
  EXPECT_EQ(plan->key_values[0].value_tensor.value, original.key_values[0].value_tensor.value + 100);
  const KernelCommand& command = *plan->schedule.phases[1].as_compute()->commands[0];
  const KernelCommand& before = *original.schedule.phases[1].as_compute()->commands[0];
  EXPECT_EQ(command.inputs[1].value, before.inputs[1].value + 100);
  // The original plan's commands are untouched: renumbering copies shared ones.
  EXPECT_EQ(before.inputs[1], original.key_values[0].key_tensor);
  // An offset this close to ALL_ONES pushes IDs past the largest value, and the remap reports it
  // instead of wrapping around.
  EXPECT_TRUE(FailsWithGraph(remap_attention_tensors(*plan, ALL_ONES - 10), "attention tensor ID overflow"));
}

}  // namespace
}  // namespace qel
