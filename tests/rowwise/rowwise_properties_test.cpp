// One property suite over the row-wise operators composed as a transformer
// layer uses them: GEMM outputs of many shapes reblocked into balanced row
// shards, normalised, fused with a residual and reblocked again; and uneven
// row shards, several to a tile, normalised and rebalanced. 1 to 1472 tiles.
// Every composed schedule passes the shared schedule checks and is planned
// twice to the same result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/compose/lifetimes.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/rowwise/layer_norm.hpp"
#include "qel/rowwise/reblock.hpp"
#include "qel/support/debug_format.hpp"
#include "qel/support/rounding.hpp"
#include "rowwise/rowwise_test_support.hpp"
#include "support/schedule_checks.hpp"

namespace qel {
namespace {

// Reblocked and normalised shards are placed in these two ranges; compose_from_shards starts its
// shards at the first one's base.
const std::vector<MemoryArena> ARENAS = {MemoryArena::low(0x60000, 0x80000), MemoryArena::low(0xA0000, 0xE8000)};
const std::uint32_t EPSILON = testing::bits_of(1e-5F);
// The layer-norm data range is the same as the second arena's.
const AppendAffineLayerNormConfig LAYER_NORM{.data_base = 0xA0000, .data_limit = 0xE8000, .epsilon_bits = EPSILON};

// Faults of a balanced distribution of `rows` rows: shard i on tile i,
// consecutive rows from 0, at most `row_block` and at most one apart.
std::vector<std::string> balance_faults(const std::vector<RowShardPlacement>& shards, std::size_t rows,
                                        std::uint16_t row_block, std::uint16_t columns) {
  std::vector<std::string> faults;
  // A wrong shard count makes every per-shard check meaningless, so it is reported alone; for
  // example, 100 rows in blocks of 34 need ceil(100 / 34) = 3 shards.
  if (shards.size() != ceil_div(rows, row_block)) {
    faults.push_back(fmt::format("{} shards for {} rows of at most {}", shards.size(), rows, row_block));
    return faults;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const RowShardPlacement& s = shards[i];
    // The first rows % n shards get one extra row: 100 rows over 3 shards give 34, 33 and 33; 729
    // rows over 61 give 58 shards of 12 and 3 of 11.
    const std::size_t expected = rows / shards.size() + (i < rows % shards.size() ? 1 : 0);
    // Each shard must also be on the tile of its own index, start where the previous one ended and
    // have an 8-byte aligned address.
    if (s.tile != i || s.row_start != next || s.rows != expected || s.columns != columns || s.address % 8 != 0) {
      faults.push_back(fmt::format("shard {} is {}", i, debug::to_string(s)));
    }
    // Advanced by the shard's actual height, so one short shard shows up again as a wrong start in
    // every shard after it.
    next += s.rows;
  }
  return faults;
}

// Faults of a layer norm's result: one output per input, on its tile with
// its rows, and one command per input with the expected words.
std::vector<std::string> layer_norm_faults(const Schedule& schedule, const std::vector<RowShardPlacement>& input,
                                           const AppendedAffineLayerNorm& appended, const char* operation) {
  std::vector<std::string> faults;
  // The operator under test must have appended the schedule's last phase, and it must be a compute
  // phase.
  const auto* compute = schedule.phases.back().as_compute();
  if (appended.output.size() != input.size() || compute == nullptr || compute->commands.size() != input.size()) {
    faults.push_back("one output and one command per input shard");
    return faults;
  }
  const std::uint32_t word = layer_norm_epsilon_word(EPSILON);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& in = input[i];
    const RowShardPlacement& out = appended.output[i];
    const KernelCommand& command = *compute->commands[i];
    // Each command must run on its input's tile, read the input first and the first affine tensor
    // last, write the matching output, and take rows, columns and the epsilon word as arguments.
    if (out.tile != in.tile || out.row_start != in.row_start || out.rows != in.rows || out.columns != in.columns ||
        command.tile != in.tile || command.inputs.front() != in.tensor || command.output != out.tensor ||
        command.inputs.back() != appended.affine[0].tensor || command.specialization.operation != operation ||
        command.arguments != std::vector<std::uint32_t>{in.rows, in.columns, word}) {
      faults.push_back(fmt::format("shard {}: {} from {}", i, debug::to_string(command), debug::to_string(in)));
    }
  }
  return faults;
}

// The layer norm, the fused residual add and layer norm, then a reblock into
// shards of `final_row_block` rows, appended to `schedule` holding `shards`.
Status normalise_and_rebalance(Schedule& schedule, const std::vector<RowShardPlacement>& shards,
                               std::uint16_t final_row_block, std::vector<std::string>& faults) {
  // A plain layer norm first; its outputs then serve as the residual of the fused add and layer
  // norm.
  QEL_ASSIGN_OR_RETURN(const AppendedAffineLayerNorm normalised,
                       append_affine_layer_norm_f16_in_arenas(schedule, shards, LAYER_NORM, ARENAS));
  const auto add = [&faults](std::vector<std::string> more) { faults.insert(faults.end(), more.begin(), more.end()); };
  add(layer_norm_faults(schedule, shards, normalised, "layer_norm_affine_f16"));
  // The fused operator takes the original shards as its first inputs, which is why its commands
  // are checked against `shards`.
  QEL_ASSIGN_OR_RETURN(const AppendedAffineLayerNorm fused,
                       append_add_affine_layer_norm_f16_with_memory_policy(schedule, shards, normalised.output,
                                                                           LAYER_NORM, arenas_memory_policy(ARENAS)));
  add(layer_norm_faults(schedule, shards, fused, "add_layer_norm_affine_f16"));
  // The plain layer norm's outputs are read by nothing after the fused operator, so their
  // lifetimes are ended and their storage is freed before the reblock allocates.
  std::vector<TensorId> done;
  for (const RowShardPlacement& s : normalised.output) {
    done.push_back(s.tensor);
  }
  QEL_TRY(end_tensor_lifetimes(schedule, done));
  // The row count is taken from where the fused outputs end rather than from the input shards'
  // count.
  std::size_t rows = 0;
  for (const RowShardPlacement& s : fused.output) {
    rows = std::max<std::size_t>(rows, std::size_t{s.row_start} + s.rows);
  }
  QEL_ASSIGN_OR_RETURN(const auto rebalanced, append_a16_to_a16_row_shards_reblocked_in_arenas(
                                                  schedule, fused.output, final_row_block, ARENAS));
  // The columns come from the first shard, so `shards` must not be empty.
  add(balance_faults(rebalanced, rows, final_row_block, shards.front().columns));
  return {};
}

// ---------------------------------------------------------------------------
// GEMM outputs

struct GemmCase {
  const char* name;
  BlockedGemmConfig gemm;
  // Used twice: as the reblock height of the GEMM output and to check the balanced shards it
  // yields.
  std::uint16_t row_block;        // of the reblocked shards
  std::uint16_t final_row_block;  // of the shards after the layer norms
};

// Every case uses inner blocks of 64, FP16 data and the same data range as the layer norm.
BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                       std::uint16_t row_block, std::uint16_t tiles) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::f16()};
}

// For example, board_sixty_one_shards reblocks 729 rows into ceil(729 / 12) = 61 shards, then into
// 81 shards of 9 rows.
const GemmCase GEMM_CASES[] = {
    {"one_tile", gemm(96, 128, 64, 64, 48, 1), 96, 96},
    {"one_tile_wide_tall_blocks", gemm(128, 64, 128, 128, 128, 1), 128, 128},
    {"four_tiles_32_column_blocks", gemm(96, 128, 128, 32, 24, 4), 24, 32},
    {"four_tiles_128_column_blocks_of_128_rows", gemm(256, 64, 256, 128, 128, 4), 64, 100},
    {"four_tiles_rows_across_blocks", gemm(100, 64, 192, 64, 30, 4), 34, 25},
    {"sixty_four_tiles_uneven", gemm(1000, 128, 128, 64, 64, 64), 16, 40},
    {"sixty_four_tiles_one_row_shards", gemm(64, 64, 256, 64, 16, 64), 1, 3},
    {"board_sixty_one_shards", gemm(729, 64, 1152, 64, 19, 1472), 12, 9},
    {"board_one_row_each", gemm(1472, 64, 128, 64, 64, 1472), 1, 1},
};

Result<Schedule> compose_from_gemm(const GemmCase& c, std::vector<std::string>& faults) {
  QEL_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(c.gemm));
  // A reference, so every operator appends to the plan's own schedule, which is moved out at the
  // end.
  Schedule& schedule = plan.schedule;
  // Turns the GEMM's C16 output blocks into A16 row shards of at most c.row_block rows.
  QEL_ASSIGN_OR_RETURN(const auto shards, append_c16_to_a16_row_shards_reblocked_in_arenas(
                                              schedule, plan.output, c.gemm.columns, c.row_block, ARENAS));
  const auto more = balance_faults(shards, c.gemm.rows, c.row_block, c.gemm.columns);
  faults.insert(faults.end(), more.begin(), more.end());
  // The GEMM output blocks are dead once reblocked, which frees their storage for the layer norms.
  QEL_TRY(end_tensor_lifetimes(schedule, std::span<const BlockPlacement>(plan.output)));
  QEL_TRY(normalise_and_rebalance(schedule, shards, c.final_row_block, faults));
  return std::move(plan.schedule);
}

class RowwiseFromGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(RowwiseFromGemm, ComposesSoundly) {
  const GemmCase& c = GetParam();
  SCOPED_TRACE(debug::to_string(c.gemm));
  std::vector<std::string> faults;
  // The builder runs twice and both schedules are compared, so `faults` collects the findings of
  // both runs; the second lambda hands back the schedule itself for checking.
  EXPECT_TRUE(testing::plans_deterministically_and_soundly([&] { return compose_from_gemm(c, faults); },
                                                           [](const Schedule& s) -> const Schedule& { return s; }));
  EXPECT_TRUE(testing::no_faults(faults));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RowwiseFromGemm, ::testing::ValuesIn(GEMM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Uneven row shards, several to a tile

struct ShardCase {
  const char* name;
  std::uint16_t tiles;
  std::uint16_t columns;
  // Heights need not be equal or bounded by any block size.
  std::vector<std::uint16_t> rows;  // of each shard, in row order
  // More shards than tiles_used puts several shards on one tile.
  std::uint16_t tiles_used;         // shard i lies on tile i mod tiles_used
  std::uint16_t final_row_block;
};

// Shard heights cycling through `pattern`, `count` shards.
std::vector<std::uint16_t> heights(std::initializer_list<std::uint16_t> pattern, std::size_t count) {
  std::vector<std::uint16_t> rows;
  for (std::size_t i = 0; i < count; ++i) {
    // Cycles through the pattern: heights({1, 2}, 5) gives 1, 2, 1, 2, 1.
    rows.push_back(pattern.begin()[i % pattern.size()]);
  }
  return rows;
}

// For example, uneven_four_to_a_tile puts 32 shards, four per tile on 8 of its 24 tiles, totalling
// 8 x 23 = 184 rows, then rebalances them into 17 shards of 11 and 10 rows.
const ShardCase SHARD_CASES[] = {
    {"one_tile_three_shards", 1, 64, {5, 1, 9}, 1, 16},
    {"two_tiles_three_shards", 2, 128, {4, 4, 4}, 2, 6},
    {"uneven_four_to_a_tile", 24, 256, heights({7, 1, 12, 3}, 32), 8, 11},
    {"widest_rows", 4, 8192, heights({1, 2}, 8), 3, 3},
    {"board_two_to_a_tile", 1472, 512, heights({1, 2, 1}, 2944), 1472, 3},
};

Result<Schedule> compose_from_shards(const ShardCase& c, std::vector<std::string>& faults) {
  std::vector<RowShardPlacement> shards;
  // Shards on a tile are stacked upward from the first arena's base, one bump pointer per used
  // tile.
  std::vector<std::uint32_t> next_address(c.tiles_used, 0x60000);
  std::uint16_t row = 0;
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(i % c.tiles_used);
    // Shard i gets tensor id i, and its rows follow directly on from the previous shard's.
    shards.push_back(testing::shard(tile, row, c.rows[i], c.columns, i, next_address[tile]));
    next_address[tile] += storage_bytes(StorageLayout::A16, c.rows[i], c.columns);
    row = static_cast<std::uint16_t>(row + c.rows[i]);
  }
  // The schedule may have more tiles than the shards use; the layer norms keep each shard's tile
  // and the final reblock may spread the rows over any of the tiles.
  Schedule schedule = testing::schedule_holding(c.tiles, shards);
  QEL_TRY(normalise_and_rebalance(schedule, shards, c.final_row_block, faults));
  return schedule;
}

class RowwiseFromShards : public ::testing::TestWithParam<ShardCase> {};

TEST_P(RowwiseFromShards, ComposesSoundly) {
  const ShardCase& c = GetParam();
  std::vector<std::string> faults;
  EXPECT_TRUE(testing::plans_deterministically_and_soundly([&] { return compose_from_shards(c, faults); },
                                                           [](const Schedule& s) -> const Schedule& { return s; }));
  EXPECT_TRUE(testing::no_faults(faults));
}

// Each instance is named after its case so a failing shape is easy to spot.
INSTANTIATE_TEST_SUITE_P(Shapes, RowwiseFromShards, ::testing::ValuesIn(SHARD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
