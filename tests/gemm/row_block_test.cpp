/*
 * Pins down how row-block heights for a blocked GEMM are listed, costed and chosen.
 * gemm_row_block_candidates_for is checked against a straightforward oracle on random shapes. Each
 * candidate is costed as a GemmRowBlockCost triple, and the chooser must return the first
 * candidate of least cost under a height limit. Worked shapes fix exact candidate lists, costs and
 * choices. Empty or infeasible shapes must give no candidates and no choice.
 */
#include "qel/gemm/row_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

namespace qel {
namespace {

const GemmDataType F16 = GemmDataType::f16();

// The candidate rule written out with a set of seen shard counts, as an
// oracle for the incremental version.
std::vector<std::uint16_t> oracle_candidates(std::uint16_t rows, std::uint16_t inner_block, std::uint16_t columns,
                                             std::uint16_t block, std::uint16_t tiles, GemmDataType type) {
  // The oracle keeps a height t from 12 up to a byte bound when its shard count ceil(rows / t) is
  // new and the shortest shard, rows / shards, still has 12 rows. Shard counts only fall as t
  // grows, so only the smallest height for each count survives.
  std::vector<std::uint16_t> kept;
  // tiles only has to be nonzero here, and columns must split into whole blocks.
  if (rows == 0 || columns == 0 || block == 0 || inner_block == 0 || tiles == 0 || columns % block != 0) {
    return kept;
  }
  // The bound is the smaller of the rows whose inner-block input fits in 16592 bytes and the rows
  // whose output block fits in 32768 bytes. A wider element type therefore lowers it.
  const std::size_t bound = std::min<std::size_t>(16592 / (std::size_t{inner_block} * type.input_element_bytes()),
                                                  32768 / (std::size_t{block} * type.output_element_bytes()));
  std::set<std::size_t> seen;
  for (std::size_t t = 12; t <= bound; ++t) {
    const std::size_t shards = (rows + t - 1) / t;
    if (rows / shards >= 12 && seen.insert(shards).second) {
      kept.push_back(static_cast<std::uint16_t>(t));
    } else {
      // A rejected count is still marked seen. Since rows / shards depends only on the count,
      // later heights with that count would fail anyway.
      seen.insert(shards);
    }
  }
  return kept;
}

TEST(GemmRowBlockCandidates, WorkedTransformerShape) {
  // Heights 13 to 43 each give a new shard count. After that, repeats are skipped: 44 gives 34
  // shards, as 43 does.
  std::vector<std::uint16_t> expected;
  for (std::uint16_t t = 13; t <= 43; ++t) {
    expected.push_back(t);
  }
  // The list ends at 122, the first height giving 12 shards; taller heights repeat 12 shards.
  for (const std::uint16_t t :
       {45, 46, 48, 49, 51, 53, 54, 57, 59, 61, 64, 67, 70, 73, 77, 81, 86, 92, 98, 105, 113, 122}) {
    expected.push_back(t);
  }
  // 12 is absent: 122 shards of 1458 rows leave 11-row shards.
  EXPECT_EQ(gemm_row_block_candidates_for(1458, 64, 3456, 64, 1472, F16), expected);
}

TEST(GemmRowBlockCandidates, EmptyForInfeasibleShapes) {
  struct Row {
    std::uint16_t rows, inner_block, columns, block, tiles;
    GemmDataType type;
  };
  // The first five rows each zero one argument. The sixth has 65 columns, which do not split into
  // 64-column blocks.
  const Row rows[] = {
      {0, 32, 64, 64, 4, F16},
      {100, 0, 64, 64, 4, F16},
      {100, 32, 0, 64, 4, F16},
      {100, 32, 64, 0, 4, F16},
      {100, 32, 64, 64, 0, F16},
      {65, 32, 65, 64, 1472, F16},
      {11, 32, 64, 64, 4, F16},                      // fewer rows than one minimal shard
      {1000, 4096, 64, 64, 4, GemmDataType::f32()},  // bound 16592 / 16384 = 1
      {1000, 32, 2048, 1024, 4, F16},                // bound 32768 / 2048 = 16
  };
  for (const auto& row : rows) {
    const auto candidates =
        gemm_row_block_candidates_for(row.rows, row.inner_block, row.columns, row.block, row.tiles, row.type);
    if (row.block == 1024) {
      // Heights 13 to 16 give 77, 72, 67 and 63 shards; 12 gives 84 shards of
      // only 11 rows.
      EXPECT_EQ(candidates, (std::vector<std::uint16_t>{13, 14, 15, 16}));
    } else {
      EXPECT_TRUE(candidates.empty()) << row.rows << " " << row.inner_block << " " << row.columns;
    }
  }
  // The chooser gives nothing when no candidate exists, here because of the 65 columns.
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, 1472), std::nullopt);
}

TEST(GemmRowBlockCandidates, MatchesSetOracleOnRandomShapes) {
  // The fixed seed replays the same 300 shapes on every run, and the streamed arguments identify
  // the failing shape.
  std::mt19937 random(20240613);
  const GemmDataType types[] = {F16, GemmDataType::f16_f8_weights(0), GemmDataType::f8_f143(0, 0), GemmDataType::f32()};
  for (int trial = 0; trial < 300; ++trial) {
    const auto rows = static_cast<std::uint16_t>(random() % 5000);
    // Zero inner blocks, zero blocks and zero tiles can all be drawn, which exercises the
    // empty-result rules.
    const auto inner_block = static_cast<std::uint16_t>(16 * (random() % 16));
    const auto block = static_cast<std::uint16_t>(std::array{0, 16, 32, 64, 128}[random() % 5]);
    // Adding 0 or 1 makes about half the column counts miss a whole number of blocks; a multiplier
    // of 0 also gives 0 or 1 columns.
    const auto columns = static_cast<std::uint16_t>((block == 0 ? 64 : block) * (random() % 40) + random() % 2);
    const auto tiles = static_cast<std::uint16_t>(random() % 1500);
    const GemmDataType type = types[random() % 4];
    const auto candidates = gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, type);
    ASSERT_EQ(candidates, oracle_candidates(rows, inner_block, columns, block, tiles, type))
        << rows << " " << inner_block << " " << columns << " " << block << " " << tiles;
    // The choice is the first candidate of least cost.
    const auto choice = choose_gemm_row_block_with_inner_jobs(rows, inner_block, columns, block, tiles, type, 7, 80);
    std::optional<std::uint16_t> best;
    std::optional<GemmRowBlockCost> best_cost;
    for (const auto t : candidates) {
      const auto cost = gemm_row_block_cost_components(rows, t, 7, columns, block, tiles);
      ASSERT_TRUE(cost.has_value());
      // Strict < keeps the earlier, shorter height on a tie. Heights above 80 are skipped,
      // matching the chooser's last two arguments: inner work 7 and a height limit of 80.
      if (t <= 80 && (!best_cost || *cost < *best_cost)) {
        best = t;
        best_cost = cost;
      }
    }
    EXPECT_EQ(choice, best);
  }
}

TEST(GemmRowBlockCost, ComponentsOfWorkedTargets) {
  struct Row {
    std::uint16_t rows, target, inner_work, columns, block, tiles;
    GemmRowBlockCost cost;
  };
  // The rows match this reading of the triple: tallest shard times waves plus inner work, then
  // waves, then idle tile slots over all waves. For the second row, 2 waves x 1472 - 2916 blocks =
  // 28.
  const Row rows[] = {
      // 27 shards of 54 rows x 54 column blocks = 1458 blocks in one wave.
      {1458, 54, 0, 3456, 64, 1472, {54, 1, 14}},
      // 54 shards of 27 rows: 2916 blocks, two waves.
      {1458, 27, 0, 3456, 64, 1472, {54, 2, 28}},
      // Inner work: ceil(4 x 1458 x 18 / (5 x 1472)) = 15.
      {1458, 54, 18, 3456, 64, 1472, {69, 1, 14}},
      // Uneven: 1000 rows at 64 give 16 shards, the taller of 63 rows.
      {1000, 64, 0, 128, 64, 64, {63, 1, 32}},
      // One tile.
      // One tile: four blocks in four waves, ceil(4 x 4 x 5 / 5) = 16 inner work.
      {100, 50, 5, 128, 64, 1, {50 * 4 + 16, 4, 0}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gemm_row_block_cost_components(row.rows, row.target, row.inner_work, row.columns, row.block, row.tiles),
              row.cost)
        << row.rows << "/" << row.target;
  }
  // A zero block, rows, target or tile count gives no cost.
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 0, 128, 0, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(0, 50, 0, 128, 64, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 0, 0, 128, 64, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 0, 128, 64, 0), std::nullopt);
  // The largest 16-bit inputs stay within machine words.
  EXPECT_EQ(gemm_row_block_cost_components(65535, 1, 65535, 65535, 1, 1),
            (GemmRowBlockCost{65535ULL * 65535 + (4ULL * 65535 * 65535 * 65535 + 4) / 5, 65535ULL * 65535, 0}));
}

TEST(ChooseGemmRowBlock, WorkedChoices) {
  // Height 54 is the one-wave case costed {54, 1, 14} above.
  EXPECT_EQ(choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, F16), 54);
  // A 35-row limit excludes 54, and 27, costed {54, 2, 28}, is chosen.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, F16, 35), 27);
  // No candidate is under 12 rows, so a limit of 11 leaves nothing.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, F16, 11), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, F16), 13);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 128, 1152, 64, 1472, F16), 13);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, 1472, F16), 19);
  // An inner dimension that is not a whole number of inner blocks.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1000, 128, 1152, 64, 1472, F16), std::nullopt);
  // A zero inner block gives no choice.
  EXPECT_EQ(choose_gemm_row_block_for_shape_max_rows(729, 1152, 0, 1152, 64, 1472, F16, 100), std::nullopt);
  // The shape-free forms count no inner work.
  EXPECT_EQ(choose_gemm_row_block_for_shape(1458, 0, 64, 3456, 64, 1472, F16),
            choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, F16));
}

TEST(ChooseGemmRowBlock, SquareShapesChooseAmongStrictlyIncreasingCandidates) {
  // d + 64 is cast back to 16 bits; 8192 + 64 still fits, so the loop ends normally.
  for (std::uint16_t d = 64; d <= 8192; d = static_cast<std::uint16_t>(d + 64)) {
    // This form takes no data type argument.
    const auto candidates = gemm_row_block_candidates(d, 32, d, 64, 1472);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      EXPECT_LT(candidates[i - 1], candidates[i]);
    }
    const auto choice = choose_gemm_row_block(d, 32, d, 64, 1472);
    ASSERT_TRUE(choice.has_value()) << d;
    EXPECT_NE(std::ranges::find(candidates, *choice), candidates.end()) << d;
  }
}

}  // namespace
}  // namespace qel
