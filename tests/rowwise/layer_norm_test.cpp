// Affine layer norm: the stand-alone planner, the appends (plain and fused
// with the residual add), the broadcast of gamma and beta, the epsilon word
// and every refusal.
#include "qel/rowwise/layer_norm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "qel/compose/lifetimes.hpp"
#include "qel/support/debug_format.hpp"
#include "rowwise/rowwise_test_support.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::bits_of;
using testing::FailsWith;
using testing::FailsWithGraph;
using testing::FailsWithMemory;
using testing::schedule_holding;
using testing::shard;

// The three refusal texts belong to the append, the fused append and the stand-alone planner. The
// cases below compare them verbatim.
constexpr const char* APPEND_MESSAGE = "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
constexpr const char* FUSED_MESSAGE = "fused residual LayerNorm requires matching colocated row shards";
constexpr const char* PLANNER_MESSAGE =
    "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM";

// As the epsilon-word test shows, this becomes word 1074: 1e-6 x 2^30 is about 1073.74, rounded to
// nearest.
const std::uint32_t EPSILON = bits_of(1e-6F);
// The data range 0xC0000..0xD0000 lies clear of the 0xB0000-area input shards used throughout, so
// outputs never land on inputs.
const AppendAffineLayerNormConfig APPEND{.data_base = 0xC0000, .data_limit = 0xD0000, .epsilon_bits = EPSILON};
// This is the same range as APPEND, given as a policy for the with_memory_policy forms.
const MemoryPolicy CONTIGUOUS = MemoryPolicy::contiguous(0xC0000, 0xD0000);

// Both helpers dereference the phase's kind cast without checking it. Callers must already know
// which kind sits at that index.
const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).as_exchange();
}
const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).as_compute();
}

// ---------------------------------------------------------------------------
// Stand-alone planner

TEST(AffineLayerNormPlanner, PlansSixtyOneShardsOfTheBoardCase) {
  // 729 rows in 12-row blocks give 60 full shards covering rows 0..719 and a 9-row tail at row
  // 720: 61 shards, one per tile on 61 of the 1472 tiles.
  const AffineLayerNormConfig config{.rows = 729,
                                     .columns = 1152,
                                     .row_block_dimension = 12,
                                     .tile_count = 1472,
                                     .data_base = 0xA0000,
                                     .data_limit = 0xE8000,
                                     .epsilon_bits = EPSILON};
  EXPECT_TRUE(testing::plans_deterministically_and_soundly(
      [&] { return plan_affine_layer_norm_f16(config); },
      [](const AffineLayerNormPlan& plan) -> const Schedule& { return plan.schedule; }));
  const auto plan = plan_affine_layer_norm_f16(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();

  ASSERT_EQ(plan->input.size(), 61U);
  EXPECT_EQ(std::accumulate(plan->input.begin(), plan->input.end(), 0,
                            [](int sum, const RowShardPlacement& s) { return sum + s.rows; }),
            729);
  EXPECT_EQ(plan->input.back(), shard(60, 720, 9, 1152, 60, 0xA0000));
  ASSERT_EQ(plan->output.size(), 61U);
  for (const RowShardPlacement& out : plan->output) {
    EXPECT_EQ(out.address % 8, 0U);
  }
  // The 9-row shard's tile holds the least resident data: gamma and beta go
  // there, right behind the shard (9 x 1152 x 2 = 0x5100 bytes).
  EXPECT_EQ(plan->affine, (std::vector{shard(60, 0, 1, 1152, 61, 0xA5100), shard(60, 1, 1, 1152, 62, 0xA5A00)}));
  // Tile 0's 12-row input takes 12 x 1152 x 2 = 0x6C00 bytes from 0xA0000, so its output starts at
  // 0xA6C00. Tile 60's output follows beta: 0xA5A00 + 0x900 = 0xA6300. Output ids run 63..123,
  // after inputs 0..60 and gamma and beta at 61 and 62.
  EXPECT_EQ(plan->output.front(), shard(0, 0, 12, 1152, 63, 0xA6C00));
  EXPECT_EQ(plan->output.back(), shard(60, 720, 9, 1152, 123, 0xA6300));

  const Schedule& s = plan->schedule;
  ASSERT_EQ(s.phases.size(), 2U);
  const auto& transfers = exchange_at(s, 0).transfers;
  ASSERT_EQ(transfers.size(), 120U);  // two for each tile but the anchor
  // Each affine row is 1152 x 2 = 2304 (0x900) bytes. It is staged at the window start, or right
  // behind the first, and sent from anchor tile 60 to tile 0 first.
  EXPECT_EQ(transfers[0], (Transfer{60, 0, TensorId{61}, 2304, 0x50000}));
  EXPECT_EQ(transfers[1], (Transfer{60, 0, TensorId{62}, 2304, 0x50900}));
  const auto& commands = compute_at(s, 1).commands;
  ASSERT_EQ(commands.size(), 61U);
  // The three words are the shard's rows, the columns and the epsilon word. They differ between
  // shards only in the row count.
  EXPECT_EQ(commands.front()->arguments, (std::vector<std::uint32_t>{12, 1152, 1074}));
  EXPECT_EQ(commands.back()->arguments, (std::vector<std::uint32_t>{9, 1152, 1074}));
}

TEST(AffineLayerNormPlanner, RefusesBadConfigurations) {
  // 24 rows in 8-row blocks make three shards on three tiles, 512 bytes each, well inside
  // 0xA0000..0xA1000.
  const AffineLayerNormConfig good{.rows = 24,
                                   .columns = 32,
                                   .row_block_dimension = 8,
                                   .tile_count = 3,
                                   .data_base = 0xA0000,
                                   .data_limit = 0xA1000,
                                   .epsilon_bits = EPSILON};
  ASSERT_TRUE(plan_affine_layer_norm_f16(good).has_value());
  struct Case {
    const char* why;
    AffineLayerNormConfig config;
    CompileError::Kind kind;
    std::string message;
  };
  // The helper copies good and applies one edit, so each case differs from the accepted config in
  // exactly one respect.
  const auto with = [&](auto edit) {
    AffineLayerNormConfig c = good;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"zero rows", with([](auto& c) { c.rows = 0; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"zero columns", with([](auto& c) { c.columns = 0; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"columns not whole panels", with([](auto& c) { c.columns = 24; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"zero row block", with([](auto& c) { c.row_block_dimension = 0; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"empty SRAM", with([](auto& c) { c.data_limit = c.data_base; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"unaligned SRAM", with([](auto& c) { c.data_base += 4; }), CompileError::Kind::Graph, PLANNER_MESSAGE},
      {"more shards than tiles", with([](auto& c) { c.tile_count = 2; }), CompileError::Kind::Graph,
       "FP16 affine layer norm needs 3 tiles for its row shards but only 2 are available"},
      // 8 x 32 x 2 = 512 bytes per shard.
      {"a shard beyond the limit", with([](auto& c) { c.data_limit = 0xA01F8; }), CompileError::Kind::Memory,
       "FP16 affine layer norm shard 0 exceeds 0xa01f8"},
      // 65535 x 65520 x 2 bytes pass 32 bits: a shard that cannot fit, not a wrap.
      {"shard bytes beyond 32 bits", with([](auto& c) {
         // 65535 x 65520 x 2 is about 8.6e9 bytes, over 2^32. The check must reject it as too
         // large rather than let the product wrap to a small size that fits.
         c.rows = 65535;
         c.columns = 65520;
         c.row_block_dimension = 65535;
       }),
       CompileError::Kind::Memory, "FP16 affine layer norm shard 0 exceeds 0xa1000"},
      // Gamma and beta could not land together in the exchange window.
      {"columns beyond the window", with([](auto& c) {
         // Each 8208-column row is 16416 bytes, so the pair needs 32832 bytes. That is 64 more
         // than the 32768-byte window, and the planner reports it with the append's message.
         c.columns = 8208;
         c.rows = 1;
         c.data_limit = 0xE8000;
       }),
       CompileError::Kind::Graph, APPEND_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The kind is checked too: Memory for the two size failures, Graph for the rest.
    EXPECT_TRUE(FailsWith(plan_affine_layer_norm_f16(c.config), c.kind, c.message));
  }
}

// ---------------------------------------------------------------------------
// Appending

TEST(AffineLayerNormAppend, PlacesTheOutputInStorageThatHasEnded) {
  // One tile, one phase: tensor 0 (128 bytes at 0xA0000) ends with it; the
  // input shard lies outside the data range.
  const RowShardPlacement input = shard(0, 0, 4, 16, 1, 0xB0000);
  Schedule schedule = schedule_holding(1, std::vector{input});
  // Tensor 0 is ended at this compute phase 0. The append then adds its exchange at 1 and its
  // compute at 2, where the 128 bytes at 0xA0000 are free.
  schedule.phases.push_back(Phase::compute(OpId{0}, {}));
  schedule.allocations.push_back(
      home_allocation(TensorId{0}, {.tile = 0, .address = 0xA0000, .size = 128, .live_until = ALL_ONES}));
  ASSERT_TRUE(end_tensor_lifetimes(schedule, TensorId{0}).has_value());

  // The 192-byte range fits the 128-byte output plus gamma and beta at 32 bytes each (16 columns x
  // 2). Since gamma and beta must avoid 0xA0000, they take 0xA0080 and 0xA00A0, and the output
  // reuses 0xA0000 from phase 2.
  const auto appended = append_affine_layer_norm_f16(
      schedule, std::vector{input}, {.data_base = 0xA0000, .data_limit = 0xA00C0, .epsilon_bits = EPSILON});
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  // Gamma and beta are resident from phase 0, so they avoid the ended block.
  EXPECT_EQ(appended->affine, (std::vector{shard(0, 0, 1, 16, 2, 0xA0080), shard(0, 1, 1, 16, 3, 0xA00A0)}));
  EXPECT_EQ(appended->output, (std::vector{shard(0, 0, 4, 16, 4, 0xA0000)}));
  EXPECT_TRUE(testing::check_schedule(schedule, {.first_phase = 1}));
  // With one tile, the anchor is the only shard's tile, so the exchange carries nothing.
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  EXPECT_EQ(schedule.allocations.back(),
            home_allocation(TensorId{4},
                            {.tile = 0, .address = 0xA0000, .size = 128, .live_from = 2, .live_until = ALL_ONES}));
}

TEST(AffineLayerNormAppend, FusedAppendOnOneTileReadsBothShardsAndGamma) {
  const std::vector residual{shard(0, 0, 8, 64, 0, 0xB0000)};
  const std::vector right{shard(0, 0, 8, 64, 1, 0xB1000)};
  Schedule schedule = schedule_holding(1, residual);
  testing::hold_shards(schedule, right);

  // Both 8 x 64 shards sit on tile 0, so this single tile needs no transfer and one command.
  const auto appended = append_add_affine_layer_norm_f16_with_memory_policy(schedule, residual, right, APPEND,
                                                                            MemoryPolicy::contiguous(0xC0000, 0xD0000));
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  ASSERT_EQ(appended->output.size(), 1U);
  EXPECT_TRUE(testing::check_schedule(schedule));
  ASSERT_EQ(schedule.phases.size(), 2U);
  EXPECT_TRUE(exchange_at(schedule, 0).transfers.empty());
  ASSERT_EQ(compute_at(schedule, 1).commands.size(), 1U);
  // The inputs are ordered residual shard, right-hand twin, then gamma. The words are rows,
  // columns and the epsilon word for 1e-6.
  const KernelCommand expected{
      .tile = 0,
      .output = appended->output[0].tensor,
      .inputs = {TensorId{0}, TensorId{1}, appended->affine[0].tensor},
      .arguments = {8, 64, 1074},
      .specialization = {.operation = "add_layer_norm_affine_f16",
                         .shape = {8, 64},
                         .worker_count = 6,
                         .role = "add-and-normalize",
                         .alignment = 8},
      .metadata = {{"label", "fused residual add and LayerNorm"}, {"row_start", "0"}, {"rows", "8"}, {"columns", "64"}},
  };
  EXPECT_EQ(*compute_at(schedule, 1).commands[0], expected);
}

TEST(AffineLayerNormAppend, PlainCommandCarriesItsWordsShapeRoleAndMetadata) {
  const std::vector input{shard(0, 16, 5, 32, 0, 0xB0000)};
  Schedule schedule = schedule_holding(1, input);
  const auto appended = append_affine_layer_norm_f16(schedule, input, APPEND);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  // The row start 16 reaches only the metadata. The arguments hold the shard's own 5 rows, not its
  // position.
  const KernelCommand expected{
      .tile = 0,
      .output = appended->output[0].tensor,
      .inputs = {TensorId{0}, appended->affine[0].tensor},
      .arguments = {5, 32, 1074},
      .specialization = {.operation = "layer_norm_affine_f16",
                         .shape = {5, 32},
                         .worker_count = 6,
                         .role = "normalize",
                         .alignment = 8},
      .metadata = {{"label", "affine LayerNorm"}, {"row_start", "16"}, {"rows", "5"}, {"columns", "32"}},
  };
  EXPECT_EQ(*compute_at(schedule, 1).commands[0], expected);
}

// Shards on tiles 0, 1, 1: tile 1 receives gamma and beta once, and both of
// its kernels read that one landed copy. Delivering them once per shard puts
// two deliveries of each tensor to tile 1 into one exchange phase.
TEST(AffineLayerNormAppend, BroadcastsGammaAndBetaOncePerTile) {
  // Tile 1 holds two shards. It needs gamma and beta once, not once per shard.
  const std::vector input{shard(0, 0, 4, 64, 0, 0xB0000), shard(1, 4, 4, 64, 1, 0xB0000),
                          shard(1, 8, 4, 64, 2, 0xB1000)};
  Schedule schedule = schedule_holding(2, input);
  const auto appended = append_affine_layer_norm_f16(schedule, input, APPEND);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_TRUE(testing::check_schedule(schedule));

  // The inputs lie outside the resident arena: every tile has no resident
  // load, and the lowest tile anchors.
  const TensorId gamma = appended->affine[0].tensor;
  const TensorId beta = appended->affine[1].tensor;
  EXPECT_EQ(appended->affine[0].tile, 0);
  // 64 columns make 128-byte rows, staged at 0x50000 and 0x50080. Each is sent once, from anchor
  // tile 0 to tile 1 only.
  EXPECT_EQ(exchange_at(schedule, 0).transfers,
            (std::vector<Transfer>{{0, 1, gamma, 128, 0x50000}, {0, 1, beta, 128, 0x50080}}));
  // Every command on both tiles reads the same gamma id as its last input.
  for (const auto& command : compute_at(schedule, 1).commands) {
    EXPECT_EQ(command->inputs.back(), gamma);
  }
  ASSERT_TRUE(schedule.validate_allocations().has_value());
  // Lowering for the board succeeds with one landed copy serving both kernels on tile 1.
  EXPECT_TRUE(schedule.lower_tile_programs(testing::m731_board()).has_value());
}

TEST(AffineLayerNormAppend, AnchorsOnTheInputTileWithLeastResidentData) {
  const std::vector input{shard(0, 0, 2, 16, 0, 0xB0000), shard(1, 2, 2, 16, 1, 0xB0000),
                          shard(2, 4, 2, 16, 2, 0xB0000)};
  // Four tiles, with inputs on tiles 0..2 only.
  Schedule schedule = schedule_holding(4, input);
  // Resident data inside the arena on tiles 0 and 1; tile 3 holds none but
  // no input shard; storage that ended before the layer norm does not count.
  schedule.allocations.push_back(
      home_allocation(TensorId{3}, {.tile = 0, .address = 0xC0000, .size = 64, .live_until = ALL_ONES}));
  schedule.allocations.push_back(
      home_allocation(TensorId{4}, {.tile = 1, .address = 0xC0000, .size = 32, .live_until = ALL_ONES}));
  schedule.allocations.push_back(
      home_allocation(TensorId{5}, {.tile = 2, .address = 0xC0000, .size = 256, .live_from = 5, .live_until = 9}));
  const auto appended = append_affine_layer_norm_f16(schedule, input, APPEND);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  // Tile 0 holds 64 resident bytes and tile 1 holds 32. Tile 2's only allocation does not count,
  // so tile 2 anchors. Tile 3 holds no shard and is not a candidate.
  EXPECT_EQ(appended->affine[0].tile, 2);
  // The anchor's own shard causes no transfer; every other shard's tile two.
  const auto& transfers = exchange_at(schedule, 0).transfers;
  // Two transfers go to each of tiles 0 and 1, gamma then beta, 0x20 bytes apart (16 columns x 2
  // bytes).
  ASSERT_EQ(transfers.size(), 4U);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i].source_tile, 2);
    EXPECT_EQ(transfers[i].destination_tile, i / 2);
    EXPECT_EQ(transfers[i].staging_address, i % 2 == 0 ? 0x50000U : 0x50020U);
  }
  EXPECT_TRUE(testing::check_schedule(schedule));
}

// 8192 columns fill the window exactly with gamma and beta; 8208 would end
// 64 bytes past it.
TEST(AffineLayerNormAppend, AcceptsRowsUpTo8192Columns) {
  // 8192 columns x 2 = 0x4000 bytes per row. Gamma stages at 0x50000 and beta at 0x54000, ending
  // exactly at 0x58000.
  const std::vector input{shard(0, 0, 1, 8192, 0, 0xB0000), shard(1, 1, 1, 8192, 1, 0xB0000)};
  Schedule schedule = schedule_holding(2, input);
  const auto appended = append_affine_layer_norm_f16(schedule, input, APPEND);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  const auto& transfers = exchange_at(schedule, 0).transfers;
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[1].staging_address, 0x54000U);
  EXPECT_EQ(*transfers[1].staging_address + transfers[1].bytes, 0x58000U);
  EXPECT_TRUE(testing::check_schedule(schedule));

  const std::vector wide{shard(0, 0, 1, 8208, 0, 0xB0000), shard(1, 1, 1, 8208, 1, 0xB0000)};
  // 8208 x 2 = 0x4020 bytes each, so beta would end at 0x58040. The refusal must leave the
  // schedule untouched.
  Schedule refused = schedule_holding(2, wide);
  const Schedule before = refused;
  EXPECT_TRUE(FailsWithGraph(append_affine_layer_norm_f16(refused, wide, APPEND), APPEND_MESSAGE));
  EXPECT_EQ(refused, before);
}

TEST(AffineLayerNormAppend, RefusesIncompatibleShardsSramAndEpsilon) {
  const std::vector good{shard(0, 0, 4, 32, 0, 0xB0000), shard(1, 4, 4, 32, 1, 0xB0000)};
  struct Case {
    const char* why;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
  };
  const auto with_epsilon = [](float epsilon) {
    AppendAffineLayerNormConfig c = APPEND;
    c.epsilon_bits = bits_of(epsilon);
    return c;
  };
  const auto edited = [&](auto edit) { return testing::edited(good, edit); };
  const float inf = std::numeric_limits<float>::infinity();
  // Every case goes through the policy form with CONTIGUOUS, so only the listed difference can
  // fail. All share one Graph message.
  const Case cases[] = {
      {"no input", {}, APPEND},
      {"zero columns", edited([](auto& in) { in[0].columns = in[1].columns = 0; }), APPEND},
      {"columns not whole panels", edited([](auto& in) { in[0].columns = in[1].columns = 40; }), APPEND},
      {"columns beyond the window", edited([](auto& in) { in[0].columns = in[1].columns = 8208; }), APPEND},
      {"a shard with other columns", edited([](auto& in) { in[1].columns = 64; }), APPEND},
      // It would ask the SRAM search for an empty output block.
      {"a shard of no rows", edited([](auto& in) { in[1].rows = 0; }), APPEND},
      {"a tile outside the schedule", edited([](auto& in) { in[1].tile = 2; }), APPEND},
      {"an unaligned shard", edited([](auto& in) { in[1].address += 4; }), APPEND},
      {"unaligned SRAM", good, {.data_base = 0xC0004, .data_limit = 0xD0000, .epsilon_bits = EPSILON}},
      {"empty SRAM", good, {.data_base = 0xC0000, .data_limit = 0xC0000, .epsilon_bits = EPSILON}},
      {"zero epsilon", good, with_epsilon(0.0F)},
      {"negative epsilon", good, with_epsilon(-1e-6F)},
      {"infinite epsilon", good, with_epsilon(inf)},
      {"not-a-number epsilon", good, with_epsilon(std::nanf(""))},
      {"epsilon word rounds to zero", good, with_epsilon(std::ldexp(1.0F, -32))},
      {"epsilon word reaches 2^20", good, with_epsilon(std::ldexp(1.0F, -10))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Schedule schedule = schedule_holding(2, good);
    const Schedule before = schedule;
    EXPECT_TRUE(FailsWithGraph(append_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.config, CONTIGUOUS),
                               APPEND_MESSAGE));
    EXPECT_EQ(schedule, before);
  }
  // The data-window form turns an empty range into an empty arena, which the
  // policy check refuses first.
  Schedule schedule = schedule_holding(2, good);
  // With the plain form, the empty range is refused by the policy check first, as a Memory error.
  EXPECT_TRUE(
      FailsWithMemory(append_affine_layer_norm_f16(
                          schedule, good, {.data_base = 0xC0000, .data_limit = 0xC0000, .epsilon_bits = EPSILON}),
                      "invalid tile-memory policy"));
  // The extremes of epsilon that are accepted.
  for (const float epsilon : {std::ldexp(1.0F, -31), std::ldexp(float{0xFFFFF}, -30)}) {
    Schedule schedule = schedule_holding(2, good);
    EXPECT_TRUE(append_affine_layer_norm_f16(schedule, good, with_epsilon(epsilon)).has_value()) << epsilon;
  }
}

// The word is epsilon x 2^30 rounded half away from zero. It is 0 for zero, negative or NaN input
// and saturates at 0xFFFFFFFF from 2^32 up. For example, 2.5 x 2^-30 gives 3, where rounding half
// to even would give 2.
TEST(AffineLayerNormAppend, EpsilonWordRoundsHalvesAwayAndSaturates) {
  struct Case {
    float epsilon;
    std::uint32_t word;
  };
  const Case cases[] = {
      {1e-6F, 1074},
      {0.0F, 0},
      {-1e-6F, 0},
      {std::nanf(""), 0},
      {std::ldexp(2.5F, -30), 3},   // a half rounds away from zero
      {std::ldexp(2.25F, -30), 2},  // below a half rounds down
      {std::ldexp(1.0F, -10), 0x100000},
      {std::ldexp(4294967040.0F, -30), 4294967040U},  // the largest float below 2^32
      {4.0F, 0xFFFFFFFFU},                            // 2^32 saturates
      {std::numeric_limits<float>::infinity(), 0xFFFFFFFFU},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layer_norm_epsilon_word(bits_of(c.epsilon)), c.word) << c.epsilon;
  }
}

TEST(AffineLayerNormAppend, FusedAppendNeedsAColocatedTwinForEveryShard) {
  const std::vector residual{shard(0, 0, 4, 32, 0, 0xB0000), shard(1, 4, 4, 32, 1, 0xB0000)};
  // The right-hand list puts tile 1's twin first, opposite to the residual order.
  const std::vector right{shard(1, 4, 4, 32, 3, 0xB1000), shard(0, 0, 4, 32, 2, 0xB1000)};
  const auto edited = [&](auto edit) { return testing::edited(right, edit); };
  struct Case {
    const char* why;
    std::vector<RowShardPlacement> residual;
    std::vector<RowShardPlacement> right;
  };
  // Each case removes shards or breaks one field of one twin: tile, row count, row start or
  // columns.
  const Case cases[] = {
      {"no residual", {}, {}},
      {"fewer right-hand shards", residual, {right[0]}},
      {"a twin on another tile", residual, edited([](auto& r) { r[1].tile = 1; })},
      {"a twin with other rows", residual, edited([](auto& r) { r[1].rows = 3; })},
      {"a twin at another row", residual, edited([](auto& r) { r[1].row_start = 1; })},
      {"a twin with other columns", residual, edited([](auto& r) { r[1].columns = 64; })},
  };
  const MemoryPolicy& memory = CONTIGUOUS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Schedule schedule = schedule_holding(2, residual);
    const Schedule before = schedule;
    EXPECT_TRUE(FailsWithGraph(
        append_add_affine_layer_norm_f16_with_memory_policy(schedule, c.residual, c.right, APPEND, memory),
        FUSED_MESSAGE));
    EXPECT_EQ(schedule, before);
  }

  // Twins are found by position, not by list order.
  Schedule schedule = schedule_holding(2, residual);
  testing::hold_shards(schedule, right);
  ASSERT_TRUE(append_add_affine_layer_norm_f16_with_memory_policy(schedule, residual, right, APPEND, memory));
  const auto& commands = compute_at(schedule, 1).commands;
  // Commands follow the residual order. Tile 0's command reads tensor 2 and tile 1's reads tensor
  // 3, though right lists them the other way round.
  EXPECT_EQ(commands[0]->inputs[1], TensorId{2});
  EXPECT_EQ(commands[1]->inputs[1], TensorId{3});
  EXPECT_TRUE(testing::check_schedule(schedule));
}

TEST(AffineLayerNormAppend, RefusesPoliciesItCannotUse) {
  const std::vector input{shard(0, 0, 4, 32, 0, 0xB0000)};
  MemoryPolicy no_transient = MemoryPolicy::contiguous(0xC0000, 0xD0000);
  // With no transient arena the policy is invalid, a Memory error, before any placement.
  no_transient.transient.clear();
  Schedule schedule = schedule_holding(1, input);
  const Schedule before = schedule;
  EXPECT_TRUE(FailsWithMemory(append_affine_layer_norm_f16_with_memory_policy(schedule, input, APPEND, no_transient),
                              "invalid tile-memory policy"));
  // Gamma and beta land at fixed window offsets that no allocation records.
  EXPECT_TRUE(FailsWithGraph(
      append_affine_layer_norm_f16_in_arenas(schedule, input, APPEND, std::vector{MemoryArena::high(0x48000, 0x50800)}),
      "SRAM arena 0x48000..0x50800 overlaps the exchange window 0x50000..0x58000"));
  EXPECT_EQ(schedule, before);
}

TEST(AffineLayerNormAppend, ReportsNoRoomAndLeavesTheScheduleAsItWas) {
  // Two 4 x 32 shards on tile 0, 256 bytes each.
  const std::vector input{shard(0, 0, 4, 32, 0, 0xB0000), shard(0, 4, 4, 32, 1, 0xB0100)};
  Schedule schedule = schedule_holding(1, input);
  const Schedule before = schedule;
  // Room for gamma and beta (128 bytes) and one 256-byte output only: the
  // second output fails after gamma, beta and the first output were placed,
  // and none of them may stay behind to hold SRAM for good.
  const auto appended = append_affine_layer_norm_f16_in_arenas(
      schedule, input, {.data_base = 0xC0000, .data_limit = 0xC0100 + 0x80, .epsilon_bits = EPSILON},
      std::vector{MemoryArena::high(0xC0100, 0xC0180)});
  EXPECT_TRUE(FailsWithMemory(appended, "no arena can hold a 256-byte SRAM allocation"));
  EXPECT_EQ(schedule, before);

  // The lone arena 0xC0000..0xC0040 is 64 bytes, too small for the 128-byte request. No allocation
  // may stay behind.
  Schedule crowded = schedule_holding(1, input);
  EXPECT_TRUE(FailsWithMemory(
      append_affine_layer_norm_f16_in_arenas(crowded, input, APPEND, std::vector{MemoryArena::high(0xC0000, 0xC0040)}),
      "no arena can hold a 128-byte SRAM allocation"));
  EXPECT_EQ(crowded, before);
}

}  // namespace
}  // namespace qel
