/*
 * Tests the blocked MLP planner end to end and then its separate steps. The first tests run
 * plan_blocked_mlp on whole configurations: its refusals, the whole board, a single layer, the
 * GeLU commands and labels, and the accumulators it forwards. Several tests also plan the same
 * layer as a plain blocked GEMM, annotate it and compare it phase for phase. The result shows that
 * a layer's schedule is the GEMM's own, followed by an exchange phase and a GeLU compute phase.
 * The later tests drive the mlp:: helpers directly on small hand-built phases and allocations: the
 * activation transition, schedule appending with its shifts, accumulator forwarding, resident
 * ends, tensor remapping and layer annotation.
 */
#include "qel/mlp/planner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mlp/mlp_configs.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/rowwise/gelu.hpp"
#include "qel/support/debug_format.hpp"
#include "support/gemm_config.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWith;
using testing::FailsWithGraph;
using testing::FailsWithMemory;
using testing::mlp_config;
using testing::MLP_F16;
using testing::MLP_F32;
using testing::MLP_F8;
using testing::MLP_F8W;
using testing::phases_led_by;

constexpr auto GRAPH = CompileError::Kind::Graph;
constexpr auto MEMORY = CompileError::Kind::Memory;
// The address where the tests expect home accumulator allocations. The accumulator rejection below
// names the interleaved scratch as starting here.
constexpr std::uint32_t INTERLEAVED_BASE = 0x80000;

// One configuration that plan_blocked_mlp must refuse, with the error kind and the full message
// expected; why only labels the case in the trace.
struct Rejection {
  const char* why;
  BlockedMlpConfig config;
  CompileError::Kind kind;
  const char* message;
};

// Each refusal is matched on its kind and its exact message text, so any change to a planner error
// string must be made here too.
TEST(PlanBlockedMlp, RejectsWhatItCannotPlan) {
  const Rejection rejections[] = {
      {"no layers", mlp_config(12, 64, 0, 64, 64, 12, 4, MLP_F32), GRAPH, "blocked MLP requires at least one layer"},
      {"a layer's GEMM refuses its shape", mlp_config(12, 64, 1, 32, 64, 12, 2, MLP_F32), GRAPH,
       "blocked GEMM requires a supported column block and inner blocks divisible by 8"},
      // Four output blocks on two tiles: two waves.
      {"two waves to forward", mlp_config(24, 128, 2, 64, 64, 12, 2, MLP_F32), GRAPH,
       "MLP accumulator forwarding requires a single-wave GEMM"},
      // The last product phase widens each right block before its product.
      {"widened weights", mlp_config(12, 64, 2, 64, 64, 12, 4, MLP_F8W), GRAPH,
       "MLP could not identify the final GEMM accumulator phase"},
      // 9728-byte slots: both inner blocks in one batch, two products per tile.
      {"last inner batch of two blocks", mlp_config(12, 128, 2, 64, 64, 12, 4, MLP_F16), GRAPH,
       "MLP could not identify the final GEMM accumulator phase"},
      // 17920-byte slots: one inner block per batch; one 128-wide output
      // block feeds two 64-deep left blocks.
      {"block counts differ", mlp_config(12, 128, 2, 128, 64, 12, 4, MLP_F16), GRAPH,
       "MLP activation block counts differ between layers"},
      // Output block i on tile i mod 2 from its owner (i + 1) mod 2: blocks 0
      // and 2 both land on tile 0.
      {"more output blocks than tiles", mlp_config(24, 128, 1, 64, 64, 12, 2, MLP_F32), GRAPH,
       "MLP transition assigns multiple blocks to one destination tile"},
      // A 128 x 128 FP16 result is 32768 bytes, sent from tile 1 to tile 0.
      {"sent block beyond one transfer", mlp_config(128, 128, 1, 128, 32, 128, 2, MLP_F16), GRAPH,
       "MLP activation block of 32768 bytes exceeds one exchange transfer of 16592 bytes"},
      {"native FP8 over two layers", mlp_config(12, 256, 2, 128, 128, 12, 4, MLP_F8), GRAPH,
       "native FP8 blocked MLP supports a single layer: GeLU between layers writes FP16 activations, not FP8 input "
       "blocks"},
      // The layer's blocks end at 0xa5800 on tile 1; the output block on tile
      // 0 then ends at 0xa6400.
      {"output beyond the data range", mlp_config(12, 64, 1, 64, 64, 12, 2, MLP_F32, 0xA0000, 0xA63FF), MEMORY,
       "MLP resident data exhausts tile 0: 0xa6400 exceeds 0xa63ff"},
      // The layer ends below the exchange window or the accumulators; the
      // output block on tile 0 would reach into the window where the final
      // step lands it, or over the accumulators it reads.
      {"output over the exchange window", mlp_config(12, 64, 1, 64, 64, 12, 2, MLP_F16, 0x4D000), MEMORY,
       "MLP output 0x4fc00..0x50200 on tile 0 overlaps the exchange window 0x50000..0x58000"},
      {"output over the accumulators", mlp_config(12, 64, 1, 64, 64, 12, 2, MLP_F32, 0x7A000), MEMORY,
       "MLP output 0x7f800..0x80400 on tile 0 overlaps the interleaved scratch 0x80000..0x80c00"},
  };
  for (const auto& rejection : rejections) {
    SCOPED_TRACE(rejection.why);
    // SCOPED_TRACE attaches the case's why to any failure, so the report names the configuration
    // that was accepted or refused differently.
    EXPECT_TRUE(FailsWith(plan_blocked_mlp(rejection.config), rejection.kind, rejection.message));
  }
  // The same output fits one byte more.
  EXPECT_TRUE(plan_blocked_mlp(mlp_config(12, 64, 1, 64, 64, 12, 2, MLP_F32, 0xA0000, 0xA6400)).has_value());
}

TEST(PlanBlockedMlp, EightFp32LayersOnTheWholeBoard) {
  // The row block is chosen by the GEMM helper for this shape and board and pinned to 13, so the
  // plan below uses the same choice a caller would make.
  const auto row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  ASSERT_EQ(row_block, std::optional<std::uint16_t>(13));
  const auto plan = plan_blocked_mlp(mlp_config(512, 2048, 8, 64, 64, *row_block, 1472, MLP_F32));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();

  // 40 row shards of 12 or 13 rows by 32 column blocks: one wave of 1280
  // blocks; inner batches of one 19712-byte slot, 32 of them.
  ASSERT_EQ(plan->weights.size(), 8U);
  // A 2048-wide layer in 64-wide blocks has 32 blocks each way, so each layer's weights are 32 x
  // 32 = 1024 blocks.
  EXPECT_EQ(plan->weights.front().size(), 32U * 32U);
  // 512 rows as 32 shards of 13 and 8 shards of 12 (416 + 96) give 40 shards; times 32 column
  // blocks, that is 1280 input blocks.
  ASSERT_EQ(plan->input.size(), 1280U);
  ASSERT_EQ(plan->output.size(), plan->input.size());
  for (std::size_t i = 0; i < plan->input.size(); ++i) {
    const BlockPlacement& in = plan->input[i];
    const BlockPlacement& out = plan->output[i];
    // The output blocks repeat the input blocks' rows and columns, so the last layer's result is
    // laid out like the first layer's input.
    EXPECT_EQ(std::tie(in.row_start, in.rows, in.column_start, in.columns),
              std::tie(out.row_start, out.rows, out.column_start, out.columns));
    // There are only 1280 blocks for 1472 tiles, so i mod 1472 is i and each output block has a
    // tile of its own.
    EXPECT_EQ(out.tile, i % 1472);
  }
  // Layers 0 to 6: 64 GEMM phases and a GeLU step each; layer 7: 66 and 2.
  EXPECT_EQ(plan->schedule.phases.size(), 7U * (64 + 2) + 66 + 2);
  // There is one GeLU compute phase per layer, eight in all.
  EXPECT_EQ(phases_led_by(plan->schedule, "gelu_c16_to_a8").size(), 8U);
  // Only the last layer keeps the two phases that forwarded layers drop (66 against 64), so
  // exactly one phase starts with this copy.
  EXPECT_EQ(phases_led_by(plan->schedule, "copy_u64").size(), 1U);
  for (const Allocation& allocation : plan->schedule.allocations) {
    // Only allocations in the configured data range are checked. Lower ones, such as the exchange
    // window and the interleaved scratch, are left out.
    if (allocation.address >= 0xA0000) {
      // The end is summed in 64 bits, so an allocation near the top of the address space cannot
      // wrap and pass the check.
      EXPECT_LE(std::uint64_t{allocation.address} + allocation.size, 0xE8000U) << debug::to_string(allocation);
    }
  }
  // Every command address in the schedule must resolve without a fault.
  EXPECT_TRUE(testing::no_faults(testing::command_address_faults(plan->schedule)));
}

TEST(PlanBlockedMlp, SingleLayerStoresThenActivatesIntoFreshBlocks) {
  const BlockedMlpConfig config = mlp_config(24, 128, 1, 64, 64, 12, 4, MLP_F32);
  const auto plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // The same layer is planned as a standalone blocked GEMM with the last flag set. annotate_layer
  // gives its commands the layer 0 labels, so its phases can be compared with the MLP's as equal.
  auto gemm = plan_blocked_gemm(testing::gemm_config(24, 128, 128, 64, 64, 12, 4, MLP_F32, true));
  ASSERT_TRUE(gemm.has_value());
  mlp::annotate_layer(gemm->schedule, 0);

  // The GEMM's complete schedule, then one GeLU exchange and compute phase.
  const auto& phases = plan->schedule.phases;
  const std::size_t gemm_phases = gemm->schedule.phases.size();
  ASSERT_EQ(phases.size(), gemm_phases + 2);
  // A single (last) layer is not forwarded, so its GEMM schedule appears unchanged at the front of
  // the MLP schedule, evacuation included.
  EXPECT_TRUE(std::equal(gemm->schedule.phases.begin(), gemm->schedule.phases.end(), phases.begin()));
  EXPECT_EQ(plan->input, gemm->left);
  EXPECT_EQ(plan->weights, std::vector<std::vector<BlockPlacement>>{gemm->right});

  // Output block i on tile i mod 4, stored on tile (i + 1) mod 4: every
  // block is sent.
  const auto& transfers = phases[gemm_phases].as_exchange()->transfers;
  const auto& commands = phases[gemm_phases + 1].as_compute()->commands;
  ASSERT_EQ(plan->output.size(), 4U);
  ASSERT_EQ(transfers.size(), 4U);
  ASSERT_EQ(commands.size(), 4U);
  // Each FP32 block of 12 x 64 is sent as 12 * 64 * 4 = 3072 bytes from the GEMM's tile to the
  // output tile.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan->output[i].tile, i);
    EXPECT_EQ(transfers[i], (Transfer{gemm->output[i].tile, plan->output[i].tile, gemm->output[i].tensor, 12 * 64 * 4,
                                      std::nullopt}));
    EXPECT_EQ(commands[i]->output, plan->output[i].tensor);
    // The GeLU command is expected to name the GEMM's output tensor in both of its input slots.
    EXPECT_EQ(commands[i]->inputs, (std::vector{gemm->output[i].tensor, gemm->output[i].tensor}));
  }
  EXPECT_TRUE(testing::check_schedule(plan->schedule));
}

TEST(PlanBlockedMlp, GeluCommandsCarryTheLayerAndOneArgumentLayout) {
  // 26 rows in two shards of 13, 64 columns: four C16 panels a block.
  const auto plan = plan_blocked_mlp(mlp_config(26, 64, 2, 64, 64, 13, 4, MLP_F16));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto gelu = phases_led_by(plan->schedule, "gelu_f16_c16_to_a16");
  ASSERT_EQ(gelu.size(), 2U);
  // The blocked GeLU emits the same kernel: its words for the same blocks
  // are the MLP's, word for word.
  std::vector<BlockPlacement> stored = plan->output;
  // The MLP output is stored as A16. Relabelling a copy as C16 gives the standalone blocked GeLU
  // the input description the MLP's GeLU read.
  for (BlockPlacement& block : stored) {
    EXPECT_EQ(block.layout, StorageLayout::A16) << "the output holds A16 activations";
    block.layout = StorageLayout::C16;
  }
  Schedule alone;
  alone.tile_count = 4;
  // The standalone GeLU runs in a fresh four-tile schedule over the same data range, so its
  // commands can be compared word for word.
  ASSERT_TRUE(append_c16_to_a16_blocks_gelu_f16(alone, stored, 0xA0000, 0xE8000).has_value());
  const auto& blocked = alone.phases.back().as_compute()->commands;
  ASSERT_EQ(blocked.size(), 2U);
  for (std::size_t layer = 0; layer < 2; ++layer) {
    const auto& commands = plan->schedule.phases[gelu[layer]].as_compute()->commands;
    ASSERT_EQ(commands.size(), 2U);
    for (std::size_t r = 0; r < 2; ++r) {
      const KernelCommand& command = *commands[r];
      // The first word is the 13 rows. The second holds 2 in its low 16 bits and 4 in its high 16
      // bits, the four C16 panels of a 64-column block. The FP32 step at the end of the test
      // expects only the 2.
      EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{13, 2 + 4 * 65536, 1}));
      EXPECT_EQ(command.arguments, blocked[r]->arguments);
      // The role names the layer ("layer-0", "layer-1"), so each layer's GeLU gets its own
      // specialization key even though the shapes are equal.
      EXPECT_EQ(command.specialization,
                (SpecializationKey{"gelu_f16_c16_to_a16", {13, 64}, 6, fmt::format("layer-{}", layer), 8}));
      // std::map compares as a whole, so any extra or missing metadata key fails the test, not
      // just a wrong value.
      const std::map<std::string, std::string> metadata{{"columns", "64"},
                                                        {"label", fmt::format("MLP layer {} GeLU", layer)},
                                                        {"layer", std::to_string(layer)},
                                                        {"output_block_column", "0"},
                                                        {"output_block_row", std::to_string(r)},
                                                        {"rows", "13"}};
      EXPECT_EQ(command.metadata, metadata);
    }
  }
  // FP32 steps keep the plain worker split.
  const auto fp32 = plan_blocked_mlp(mlp_config(26, 64, 1, 64, 64, 13, 4, MLP_F32));
  ASSERT_TRUE(fp32.has_value());
  const auto& command = *fp32->schedule.phases.back().as_compute()->commands.front();
  EXPECT_EQ(command.specialization.operation, "gelu_c16_to_a8");
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{13, 2, 1}));
  // FP32 output blocks carry no storage layout, unlike the A16 blocks of the FP16 run above.
  EXPECT_EQ(fp32->output.front().layout, std::nullopt);
}

TEST(PlanBlockedMlp, EveryGemmCommandNamesItsLayer) {
  // One inner block: a forwarded layer has two GEMM phases, the last four.
  // Phases: layer 0 [0, 2), GeLU [2, 4), layer 1 [4, 8), GeLU [8, 10).
  const auto plan = plan_blocked_mlp(mlp_config(48, 64, 2, 64, 64, 12, 4, MLP_F16));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto& phases = plan->schedule.phases;
  ASSERT_EQ(phases.size(), 10U);
  // Each entry names a phase, the layer its commands must carry, and a label pattern whose {} is
  // filled with the block row.
  const struct {
    std::size_t phase;
    std::size_t layer;
    const char* label;  // {} is the block row
  } expected[] = {
      {1, 0, "MLP layer 0: GEMM block ({}, 0) inner block 0"},
      {5, 1, "MLP layer 1: GEMM block ({}, 0) inner block 0"},
      {7, 1, "MLP layer 1: store GEMM block ({}, 0) rows 0..12"},
  };
  for (const auto& e : expected) {
    const auto& commands = phases[e.phase].as_compute()->commands;
    ASSERT_EQ(commands.size(), 4U);
    for (std::size_t r = 0; r < commands.size(); ++r) {
      EXPECT_EQ(commands[r]->metadata.at("layer"), std::to_string(e.layer));
      // The pattern is a runtime string, so fmt::runtime is needed to format it; the index r is
      // the block row because commands run in row order.
      EXPECT_EQ(commands[r]->metadata.at("label"), fmt::format(fmt::runtime(e.label), r));
    }
  }
}

// F32, 12 x 128 on two tiles: layer 1's left block (0, k) lies on tile k,
// where layer 0 computed output block k, so the GeLU compute phase reads
// both accumulators in place.
TEST(PlanBlockedMlp, ForwardedAccumulatorsLiveThroughTheirGelu) {
  // Two tiles of 64-wide blocks: layer 0 makes output blocks 0 and 1, which layer 1 then reads as
  // left blocks on the same tiles.
  const auto plan = plan_blocked_mlp(mlp_config(12, 128, 2, 64, 64, 12, 2, MLP_F32));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& schedule = plan->schedule;
  // The first GeLU phase is layer 0's, the one whose accumulators were forwarded instead of
  // evacuated.
  const std::size_t gelu = phases_led_by(schedule, "gelu_c16_to_a8").front();
  const auto& commands = schedule.phases[gelu].as_compute()->commands;
  // ResolvedAddresses finds the allocation that holds a command's input tensor on its tile at a
  // given phase.
  const testing::ResolvedAddresses resolve(schedule);
  std::size_t in_place = 0;
  for (const auto& command : commands) {
    const Allocation* source = resolve.input(command->inputs.front(), command->tile, gelu);
    ASSERT_NE(source, nullptr);
    // A home allocation means the GeLU reads the accumulator where the GEMM left it, not a staged
    // copy.
    if (source->kind.is_home()) {
      ++in_place;
      EXPECT_EQ(source->address, INTERLEAVED_BASE);
      // The lifetime must run past the GeLU phase index, so the phase that reads the accumulator
      // still falls inside it.
      EXPECT_GT(source->live_until, gelu) << debug::to_string(*source);
    }
  }
  // Both tiles read in place; on two tiles no block has to be sent.
  EXPECT_EQ(in_place, 2U);

  // Each layer's accumulators start with the layer, and the layers meet
  // without overlapping.
  std::set<std::pair<std::size_t, std::size_t>> accumulator_lifetimes;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home() && allocation.address == INTERLEAVED_BASE &&
        allocation.live_until > allocation.live_from) {
      accumulator_lifetimes.emplace(allocation.live_from, allocation.live_until);
    }
  }
  // Layer 0's accumulators last until just after its GeLU, and layer 1's start at that same phase.
  // The half-open ranges meet without sharing a phase, so both layers can reuse the interleaved
  // base.
  const std::set<std::pair<std::size_t, std::size_t>> expected{{0, gelu + 1}, {gelu + 1, gelu + 1 + 2 * 2 + 1}};
  EXPECT_EQ(accumulator_lifetimes, expected);
  EXPECT_TRUE(testing::check_schedule(schedule));
}

// ---- The steps ----------------------------------------------------------

BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t columns,
                     std::uint16_t row_start = 0) {
  // The placement always sits at 0xA0000 with column start 0 and a default layout; the tests vary
  // only the tensor, tile, rows, columns and row start.
  BlockPlacement placement;
  placement.tensor = TensorId{tensor};
  placement.tile = tile;
  placement.address = 0xA0000;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.columns = columns;
  return placement;
}

TEST(MlpActivationTransition, SendsRemoteBlocksAndReadsColocatedOnesInPlace) {
  // Three existing phases make the appended exchange phase index 3 and the compute phase index 4;
  // the staging allocation records those indices.
  std::vector<Phase> phases(3, Phase::exchange({}));
  std::vector<Allocation> allocations;
  // Source 1 is already on tile 3; source 2 lands there too.
  const std::vector<BlockPlacement> source{block(1, 3, 12, 64), block(2, 5, 12, 64, 12)};
  const std::vector<BlockPlacement> destination{block(7, 3, 12, 64), block(8, 3, 12, 64, 12)};
  // The 4 passed here reappears both as the compute phase's OpId and as the command role
  // "layer-4".
  ASSERT_TRUE(mlp::append_activation_transition(phases, allocations, source, destination, 4, MLP_F32));
  ASSERT_EQ(phases.size(), 5U);
  // Only the remote block is sent, as 12 * 64 * 4 = 3072 bytes; the co-located one does not appear
  // in the exchange.
  EXPECT_EQ(phases[3], Phase::exchange({Transfer{5, 3, TensorId{2}, 12 * 64 * 4, std::nullopt}}));
  // The sent block is staged on tile 3 at 0x50000, the start of the exchange window named in the
  // rejections. It is live from phase 3 to 4, the exchange phase only.
  EXPECT_EQ(allocations,
            (std::vector{Allocation{TensorId{2}, 3, 0x50000, 12 * 64 * 4, 3, 4, AllocationKind::exchange_staging(3)}}));
  const auto* compute = phases[4].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{4});
  ASSERT_EQ(compute->commands.size(), 2U);
  // The second command writes destination tensor 8 on tile 3, the tile where both blocks meet.
  EXPECT_EQ(compute->commands[1]->tile, 3);
  EXPECT_EQ(compute->commands[1]->output, TensorId{8});
  EXPECT_EQ(compute->commands[1]->specialization.role, "layer-4");
}

// Each case runs on empty phases and allocations; a null message means the transition must
// succeed.
TEST(MlpActivationTransition, RefusesMismatchedOrUnsendableBlocks) {
  const struct {
    const char* why;
    std::vector<BlockPlacement> source;
    std::vector<BlockPlacement> destination;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"counts", {block(1, 0, 12, 64)}, {}, "MLP activation block counts differ between layers"},
      {"row start",
       {block(1, 0, 12, 64)},
       {block(2, 1, 12, 64, 12)},
       "MLP activation block layouts differ between layers"},
      {"columns", {block(1, 0, 12, 64)}, {block(2, 1, 12, 32)}, "MLP activation block layouts differ between layers"},
      {"two sent blocks on one tile",
       {block(1, 0, 12, 64), block(2, 1, 12, 64)},
       {block(3, 2, 12, 64), block(4, 2, 12, 64)},
       "MLP transition assigns multiple blocks to one destination tile"},
      // FP32: 61 x 68 x 4 is exactly one transfer, 62 rows are 272 bytes more.
      {"one transfer", {block(1, 0, 61, 68)}, {block(2, 1, 61, 68)}, nullptr},
      {"beyond one transfer",
       {block(1, 0, 62, 68)},
       {block(2, 1, 62, 68)},
       "MLP activation block of 16864 bytes exceeds one exchange transfer of 16592 bytes"},
      {"beyond one transfer, in place", {block(1, 1, 62, 68)}, {block(2, 1, 62, 68)}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    const Status status = mlp::append_activation_transition(phases, allocations, c.source, c.destination, 0, MLP_F32);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().to_string();
    } else {
      EXPECT_TRUE(FailsWithGraph(status, c.message));
    }
  }
}

// A 64-byte allocation of tensor 1 on tile 0 at the interleaved base; only its lifetime and kind
// vary between uses.
Allocation allocation(std::size_t live_from, std::size_t live_until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{1}, 0, 0x80000, 64, live_from, live_until, kind};
}

TEST(MlpAppendSchedule, ShiftsEveryLifetimeButTheResidentOnes) {
  // Five existing phases make the shift 5 for everything appended from the layer.
  std::vector<Phase> phases(5, Phase::exchange({}));
  std::vector<Allocation> allocations{allocation(0, ALL_ONES)};
  Schedule layer;
  layer.tile_count = 2;
  layer.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {})};
  layer.allocations = {allocation(0, ALL_ONES), allocation(0, 3), allocation(2, ALL_ONES),
                       allocation(0, 1, AllocationKind::exchange_staging(0))};
  layer.peak_sram = {{0, 64}};
  ASSERT_TRUE(mlp::append_schedule(phases, allocations, layer));
  // The layer's (0, ALL_ONES) allocation is appended unchanged. (0, 3) becomes (5, 8). (2,
  // ALL_ONES) moves only its start, to 7. The staging allocation moves its lifetime and its
  // staging phase together, to (5, 6) and 5.
  EXPECT_EQ(allocations, (std::vector{allocation(0, ALL_ONES), allocation(0, ALL_ONES), allocation(5, 8),
                                      allocation(7, ALL_ONES), allocation(5, 6, AllocationKind::exchange_staging(5))}));
  ASSERT_EQ(phases.size(), 7U);
  // The layer's compute phase at index 1 with OpId 1 lands at index 6 with OpId 6: operation IDs
  // shift by the same 5 as phases.
  EXPECT_EQ(phases[6], Phase::compute(OpId{6}, {}));
  // The layer's phases, allocations and peak SRAM are all expected to be left empty after the
  // append.
  EXPECT_TRUE(layer.phases.empty() && layer.allocations.empty() && layer.peak_sram.empty());
}

// Each case puts one value close enough to ALL_ONES that the shift by the three existing phases is
// reported as overflow.
TEST(MlpAppendSchedule, OverflowChangesNothing) {
  const struct {
    const char* why;
    Allocation allocation;
    std::size_t op;
    const char* message;
  } cases[] = {
      {"live_until", allocation(0, ALL_ONES - 2), 1, "MLP allocation phase overflow"},
      {"live_from", allocation(ALL_ONES - 2, ALL_ONES), 1, "MLP allocation phase overflow"},
      {"staging phase", allocation(0, 1, AllocationKind::exchange_staging(ALL_ONES - 1)), 1,
       "MLP staging phase overflow"},
      {"operation", allocation(0, ALL_ONES), ALL_ONES - 1, "MLP operation ID overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Phase> phases(3, Phase::exchange({}));
    std::vector<Allocation> allocations;
    Schedule layer;
    layer.phases = {Phase::compute(OpId{c.op}, {})};
    layer.allocations = {c.allocation};
    // A copy taken before the call lets the test check that a refused append leaves the layer as
    // it was.
    const Schedule before = layer;
    EXPECT_TRUE(FailsWithGraph(mlp::append_schedule(phases, allocations, layer), c.message));
    EXPECT_EQ(layer, before);
    EXPECT_EQ(phases.size(), 3U);
    // The refusal must not partly apply: no phase is added and no allocation is appended.
    EXPECT_TRUE(allocations.empty());
  }
}

// A 12 x 128 FP32 layer on two tiles, planned as a GEMM with the last flag set. Throwing on
// failure ends the calling test with the planner's message.
BlockedGemmPlan two_tile_gemm() {
  auto plan = plan_blocked_gemm(testing::gemm_config(12, 128, 128, 64, 64, 12, 2, MLP_F32, true));
  if (!plan) {
    throw std::runtime_error(plan.error().to_string());
  }
  return std::move(*plan);
}

TEST(MlpDeferSingleWaveOutput, ForwardsAccumulatorsAndDropsTheEvacuation) {
  BlockedGemmPlan plan = two_tile_gemm();
  const BlockedGemmPlan original = plan;
  // The last two phases of this GEMM are the evacuation that forwarding drops; the phase before
  // them holds the final products.
  const std::size_t evacuation = plan.schedule.phases.size() - 2;
  const auto forwarded = mlp::defer_single_wave_output(plan);
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().to_string();

  ASSERT_EQ(forwarded->size(), 2U);
  const auto& products = original.schedule.phases[evacuation - 1].as_compute()->commands;
  // Each forwarded block keeps the output block's geometry but names the final product's
  // accumulator tensor, tile i and the interleaved base.
  for (std::size_t i = 0; i < 2; ++i) {
    BlockPlacement expected = original.output[i];
    expected.tensor = products[i]->output;
    expected.tile = static_cast<std::uint16_t>(i);
    expected.address = INTERLEAVED_BASE;
    EXPECT_EQ((*forwarded)[i], expected);
  }
  EXPECT_EQ(plan.schedule.phases.size(), evacuation);
  // After forwarding, no allocation starts in the dropped phases and none names the old output
  // tensors.
  for (const Allocation& a : plan.schedule.allocations) {
    EXPECT_LT(a.live_from, evacuation);
    EXPECT_TRUE(std::ranges::none_of(original.output, [&](const BlockPlacement& b) { return b.tensor == a.tensor; }));
    if (a.tensor == (*forwarded)[0].tensor || a.tensor == (*forwarded)[1].tensor) {
      // The accumulators are extended two phases past the cut, to cover the GeLU exchange and
      // compute phases the MLP appends there.
      EXPECT_EQ(a.live_until, evacuation + 2) << "through the GeLU exchange and compute phases";
    }
  }
}

TEST(MlpDeferSingleWaveOutput, RefusesWhatItCannotForward) {
  BlockedGemmPlan short_plan = two_tile_gemm();
  // Cutting the plan to two phases leaves too few phases to find a final product phase ahead of an
  // evacuation.
  short_plan.schedule.phases.resize(2);
  EXPECT_TRUE(FailsWithGraph(mlp::defer_single_wave_output(short_plan),
                             "MLP accumulator forwarding requires a single-wave GEMM"));

  BlockedGemmPlan exchange_last = two_tile_gemm();
  auto& phases = exchange_last.schedule.phases;
  // Phase size - 3 is the final product phase; replacing it with an exchange leaves no compute
  // phase to forward from.
  phases[phases.size() - 3] = Phase::exchange({});
  EXPECT_TRUE(FailsWithGraph(mlp::defer_single_wave_output(exchange_last),
                             "MLP could not identify the final GEMM accumulator phase"));

  BlockedGemmPlan homeless = two_tile_gemm();
  // Removing the home allocations at the interleaved base leaves the accumulators with nowhere to
  // be read in place.
  std::erase_if(homeless.schedule.allocations,
                [](const Allocation& a) { return a.kind.is_home() && a.address == INTERLEAVED_BASE; });
  EXPECT_TRUE(FailsWithGraph(mlp::defer_single_wave_output(homeless), "MLP accumulator has no home allocation"));
}

TEST(MlpLayerSteps, ResidentEndTensorsAndLabels) {
  BlockedGemmPlan plan = two_tile_gemm();
  std::uint64_t end = 0;
  // The expected end is the highest address + rows * columns * 4 over the left, right and output
  // blocks, summed in 64 bits, with 4 bytes an element as passed to resident_end.
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks) {
      end = std::max(end, b.address + std::uint64_t{b.rows} * b.columns * 4);
    }
  }
  EXPECT_EQ(mlp::resident_end(plan, 4), Result<std::uint32_t>(static_cast<std::uint32_t>(end)));
  // An empty plan is a graph error, not an end of zero.
  EXPECT_TRUE(FailsWithGraph(mlp::resident_end(BlockedGemmPlan{}, 4), "empty GEMM plan in MLP"));
  BlockedGemmPlan high = plan;
  // 0xFFFFFC01 + 3072 (0xC00) is 0x100000801, past 32 bits, so resident_end reports a memory
  // error.
  high.output.back().address = 0xFFFFFC01;  // 3072 bytes pass 32 bits
  EXPECT_TRUE(FailsWithMemory(mlp::resident_end(high, 4), "MLP resident range overflow"));

  const std::size_t largest = mlp::maximum_tensor(plan);
  // Remapping adds 100 to every tensor ID; the left blocks' first tensor becomes 100, so it had
  // been 0.
  mlp::remap_tensors(plan, 100);
  EXPECT_EQ(mlp::maximum_tensor(plan), largest + 100);
  EXPECT_EQ(plan.left.front().tensor, TensorId{100});
  // An empty plan has a maximum tensor of 0.
  EXPECT_EQ(mlp::maximum_tensor(BlockedGemmPlan{}), 0U);

  // Labels gain the prefix, "layer" is replaced, shared holders keep theirs.
  Schedule schedule;
  // share() makes a handle that the schedule and this test both hold.
  const KernelCommandHandle labelled = CommandBuilder(0, "gemm_f32_init_small_rows")
                                           .metadata("label", "GEMM block (0, 0) inner block 0")
                                           .metadata("layer", "9")
                                           .share();
  schedule.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {labelled, CommandBuilder(1, "copy_u64").share()})};
  mlp::annotate_layer(schedule, 3);
  const auto& commands = schedule.phases[1].as_compute()->commands;
  // The label gains the "MLP layer 3: " prefix and the old layer 9 is replaced by 3.
  EXPECT_EQ(commands[0]->metadata, (std::map<std::string, std::string>{
                                       {"label", "MLP layer 3: GEMM block (0, 0) inner block 0"}, {"layer", "3"}}));
  // A command without a label gains only the layer key.
  EXPECT_EQ(commands[1]->metadata, (std::map<std::string, std::string>{{"layer", "3"}}));
  // The original handle still says layer 9, so annotation does not change the shared command seen
  // through other holders.
  EXPECT_EQ(labelled->metadata.at("layer"), "9");
}

}  // namespace
}  // namespace qel
