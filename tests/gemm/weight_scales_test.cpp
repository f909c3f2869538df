/*
 * Exercises patching per-block FP8 weight scales into the widening commands of a planned blocked
 * GEMM schedule. widening_plan builds a small plan whose right blocks carry FP8 weights, and
 * expansions collects the expand_f8_f143_to_f16 commands from compute phases. The tests check that
 * set_f8_weight_block_scales and its phase-range form write each block's scale word into argument
 * 1. They record the scale as metadata only when the plan retains it, and they copy command
 * handles that are still shared with another schedule. On every rejected input they leave the
 * schedule exactly as it was.
 */
#include "qel/gemm/weight_scales.hpp"

#include <gtest/gtest.h>

#include "qel/gemm/planner.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;

// 320 x 64 x 64 with FP8 weights in 64-wide blocks on four tiles.
BlockedGemmPlan widening_plan(bool retain) {
  // The last config field is the retain flag. The scale 5 given to f16_f8_weights is the value the
  // tests patch over.
  auto plan = plan_blocked_gemm(
      BlockedGemmConfig{320, 64, 64, 64, 64, 64, 4, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(5), retain});
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

// Walks phases in order and returns raw pointers to each expansion command, skipping empty
// handles. Later checks compare these pointers by identity to tell in-place edits from copies.
std::vector<const KernelCommand*> expansions(const Schedule& schedule) {
  std::vector<const KernelCommand*> found;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const auto& handle : compute->commands) {
        if (handle && handle->specialization.operation == "expand_f8_f143_to_f16") {
          found.push_back(handle.get());
        }
      }
    }
  }
  return found;
}

TEST(SetF8WeightBlockScales, PatchesEveryExpansionOfTheBlocks) {
  for (const bool retain : {true, false}) {
    auto plan = widening_plan(retain);
    // One scale per right block.
    const std::vector<std::int8_t> scales(plan.right.size(), -7);
    ASSERT_TRUE(set_f8_weight_block_scales(plan.schedule, plan.right, scales).has_value());
    const auto found = expansions(plan.schedule);
    ASSERT_EQ(found.size(), 5U);  // one per output block and inner block
    for (const KernelCommand* command : found) {
      // The first word stays 64 x 64, and 249 is -7 as an unsigned byte: 256 - 7.
      EXPECT_EQ(command->arguments, (std::vector<std::uint32_t>{64 * 64, 249}));
      // Whether the scale is kept as metadata follows the plan's retain flag.
      if (retain) {
        EXPECT_EQ(command->metadata.at("f143_scale"), "-7");
      } else {
        EXPECT_TRUE(command->metadata.empty());
      }
    }
  }
}

TEST(SetF8WeightBlockScales, ScalesFollowTheirBlocksAndPhaseRange) {
  // Two inner blocks and two column blocks: four right blocks, each read by
  // its own widening commands.
  auto plan = plan_blocked_gemm(
      BlockedGemmConfig{24, 128, 128, 64, 64, 24, 2, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(0), true});
  ASSERT_TRUE(plan.has_value());
  // Distinct values, including the int8 extremes, make a scale written to the wrong block visible.
  const std::vector<std::int8_t> scales{-1, 2, -128, 127};
  ASSERT_TRUE(
      set_f8_weight_block_scales_in_phases(plan->schedule, {0, plan->schedule.phases.size()}, plan->right, scales)
          .has_value());
  for (const KernelCommand* command : expansions(plan->schedule)) {
    // Right-block tensor ids are taken to follow the left ones, so the first input minus the left
    // count indexes the scales.
    const std::size_t block = command->inputs[0].value - plan->left.size();
    EXPECT_EQ(command->arguments[1], scale_argument_word(scales[block]));
    EXPECT_EQ(command->metadata.at("f143_scale"), std::to_string(scales[block]));
  }
  // A range without the widening phase finds no command for the blocks and
  // changes nothing.
  const Schedule before = plan->schedule;
  EXPECT_TRUE(FailsWithGraph(set_f8_weight_block_scales_in_phases(plan->schedule, {0, 1}, plan->right, scales),
                             "some FP8 weight blocks have no expansion command"));
  // The whole schedule is compared, so a partial patch would also fail.
  EXPECT_TRUE(plan->schedule == before);
}

TEST(SetF8WeightBlockScales, CopiesSharedCommandsOnly) {
  auto plan = widening_plan(true);
  const Schedule original = plan.schedule;  // shares every command handle
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  ASSERT_TRUE(set_f8_weight_block_scales(plan.schedule, plan.right, scales).has_value());
  // The copy's commands keep scale 5 and no metadata, so the patch replaced the shared handles
  // instead of editing through them.
  for (const KernelCommand* command : expansions(original)) {
    EXPECT_EQ(command->arguments[1], scale_argument_word(5));
    EXPECT_FALSE(command->metadata.contains("f143_scale"));
  }
  EXPECT_FALSE(plan.schedule == original);

  // Now every handle is held once: a second patch edits in place.
  const auto before = expansions(plan.schedule);
  const std::vector<std::int8_t> others(plan.right.size(), 3);
  ASSERT_TRUE(set_f8_weight_block_scales(plan.schedule, plan.right, others).has_value());
  // The same pointers show the commands were edited in place.
  EXPECT_EQ(expansions(plan.schedule), before);
  EXPECT_EQ(before.front()->arguments[1], 3U);
}

TEST(SetF8WeightBlockScales, RejectsBeforeChangingAnything) {
  auto plan = widening_plan(true);
  const Schedule before = plan.schedule;
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  const std::vector<std::int8_t> one_short(plan.right.size() - 1, -7);
  EXPECT_TRUE(FailsWithGraph(set_f8_weight_block_scales(plan.schedule, plan.right, one_short),
                             "FP8 weight block and scale counts differ"));
  // The same tensor appears twice.
  const std::vector<BlockPlacement> twice{plan.right[0], plan.right[0]};
  EXPECT_TRUE(FailsWithGraph(set_f8_weight_block_scales(plan.schedule, twice, std::vector<std::int8_t>{1, 2}),
                             "FP8 weight block tensors are not unique"));
  const std::size_t phases = plan.schedule.phases.size();
  // One range ends one past the phase count, and the other starts after its end.
  for (const ScalePatchPhases range : {ScalePatchPhases{0, phases + 1}, ScalePatchPhases{3, 2}}) {
    EXPECT_TRUE(FailsWithGraph(set_f8_weight_block_scales_in_phases(plan.schedule, range, plan.right, scales),
                               "FP8 scale patch phase range is outside the schedule"));
  }
  // A block tensor that nothing widens: a left block.
  EXPECT_TRUE(
      FailsWithGraph(set_f8_weight_block_scales(plan.schedule, std::vector<BlockPlacement>{plan.right[0], plan.left[0]},
                                                std::vector<std::int8_t>{1, 2}),
                     "some FP8 weight blocks have no expansion command"));
  // After all of these failures, the schedule still equals its copy.
  EXPECT_TRUE(plan.schedule == before);

  // Empty lists and an empty range at the end are valid and change nothing.
  EXPECT_TRUE(set_f8_weight_block_scales_in_phases(plan.schedule, {phases, phases}, {}, {}).has_value());
  EXPECT_TRUE(plan.schedule == before);
}

TEST(SetF8WeightBlockScales, EmptyCommandHandleInTheRangeFailsAndChangesNothing) {
  auto plan = widening_plan(true);
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  // The last phase copies results out; an empty handle there lies outside a
  // range that stops before it.
  const std::size_t last = plan.schedule.phases.size() - 1;
  ASSERT_NE(plan.schedule.phases[last].as_compute(), nullptr);
  // Adds an empty command handle to the last phase.
  plan.schedule.phases[last].as_compute()->commands.push_back(nullptr);
  const Schedule before = plan.schedule;
  const std::string message = fmt::format("compute phase {} holds a null kernel command", last);
  // The message names the phase index. Both the full patch and a range reaching the last phase
  // fail.
  EXPECT_TRUE(FailsWithGraph(set_f8_weight_block_scales(plan.schedule, plan.right, scales), message));
  EXPECT_TRUE(
      FailsWithGraph(set_f8_weight_block_scales_in_phases(plan.schedule, {1, last + 1}, plan.right, scales), message));
  EXPECT_TRUE(plan.schedule == before);
  // A range ending before the last phase skips the empty handle and patches the expansions, giving
  // 249 for -7.
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(plan.schedule, {0, last}, plan.right, scales).has_value());
  EXPECT_EQ(expansions(plan.schedule).front()->arguments[1], 249U);
}

TEST(SetF8WeightBlockScales, ExpansionWithoutScaleWordFailsAndChangesNothing) {
  Schedule schedule;
  schedule.tile_count = 1;
  KernelCommand good;
  // Both commands read tensor 7 as their first input, so both belong to the single block.
  good.inputs = {TensorId{7}, TensorId{7}};
  good.arguments = {4096, 0};
  good.specialization.operation = "expand_f8_f143_to_f16";
  KernelCommand short_command = good;
  // The copy keeps the operation but holds only the first word.
  short_command.arguments = {4096};
  // An exchange phase comes first, so the commands sit in phase 1.
  schedule.phases.push_back(Phase::exchange({}));
  schedule.phases.push_back(Phase::compute(OpId{1}, {make_command(good), make_command(short_command)}));
  const Schedule before = schedule;
  BlockPlacement block;
  block.tensor = TensorId{7};
  EXPECT_TRUE(FailsWithGraph(
      set_f8_weight_block_scales(schedule, std::vector<BlockPlacement>{block}, std::vector<std::int8_t>{-7}),
      "FP8 expansion command has no scale argument"));
  // The good command, listed first, was not patched either, so every command is checked before any
  // write.
  EXPECT_TRUE(schedule == before);
}

}  // namespace
}  // namespace qel
