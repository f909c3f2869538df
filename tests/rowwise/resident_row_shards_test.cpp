/*
 * Tests a store that places row shards of a matrix as resident allocations on a schedule's tiles,
 * within one address range. Each new shard is stacked above the earlier ones on its tile, so later
 * activations land above the first. The first test traces balanced and explicit placements through
 * their tiles, addresses, fresh tensors and lifetimes. The second shows that every refusal, from
 * bad arguments or from running out of room, leaves the schedule without allocations.
 */
#include "qel/rowwise/resident_row_shards.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/schedule_checks.hpp"

namespace qel {
namespace {

TEST(ResidentRowShards, StacksShardsPerTileInRowOrderAndStaysResident) {
  Schedule schedule;
  schedule.tile_count = 2;
  // The range starts at 0x88010, but the first shard lands at 0x88020. Every allocation is checked
  // to be 32-byte aligned.
  ResidentRowShards store(schedule, 0x88010, 0xE8000);
  const auto first = store.balanced(7, 32, 3);  // 3, 2, 2 rows on tiles 0, 1, 0
  ASSERT_TRUE(first) << first.error().to_string();
  const std::vector<RowShardPlacement> expected{
      {0, 0, 3, 32, TensorId{1}, 0x88020},
      {1, 3, 2, 32, TensorId{2}, 0x88020},
      {0, 5, 2, 32, TensorId{3}, 0x88020 + 3 * 64},
  };
  EXPECT_EQ(*first, expected);
  // A second activation goes above the first, with fresh tensors; an empty
  // shard still gets an address of its own.
  const auto second = store.place(std::vector<std::uint16_t>{0, 1}, 16, 1);
  ASSERT_TRUE(second) << second.error().to_string();
  // On tile 1 the new shard sits above the earlier 2-row shard of 128 bytes, even though it holds
  // no rows.
  EXPECT_EQ((*second)[0], (RowShardPlacement{1, 0, 0, 16, TensorId{4}, 0x88020 + 2 * 64}));
  // On tile 0 it sits above 3 + 2 rows of 64 bytes each: 0x88020 + 320.
  EXPECT_EQ((*second)[1], (RowShardPlacement{0, 0, 1, 16, TensorId{5}, 0x88020 + 5 * 64}));
  ASSERT_EQ(schedule.allocations.size(), 5U);
  for (const auto& a : schedule.allocations) {
    EXPECT_EQ(a.live_from, 0U);
    EXPECT_EQ(a.live_until, ALL_ONES);
    EXPECT_EQ(a.address % 32, 0U);
  }
  // The empty shard's allocation is 8 bytes, not zero.
  EXPECT_EQ(schedule.allocations[3].size, 8U);
  EXPECT_TRUE(testing::check_schedule(schedule));
}

TEST(ResidentRowShards, RefusalsChangeNothing) {
  struct Case {
    std::uint16_t tiles;
    std::vector<std::uint16_t> heights;
    std::uint16_t columns;
    CompileError::Kind kind;
    const char* message;
  };
  const std::vector<Case> cases{
      {0, {1}, 16, CompileError::Kind::Graph, "resident row shards need a schedule with tiles"},
      {2, {1}, 24, CompileError::Kind::Graph, "resident row shards need columns in whole 16-column panels, not 24"},
      {2, {65535, 1}, 16, CompileError::Kind::Graph, "resident row shards hold 65536 rows, more than 65535"},
      // Tile 0 takes 0x1000 bytes, then 2 x 0x800 more: the third shard ends
      // past the limit.
      {1,
       {128, 64, 64},
       16,
       CompileError::Kind::Memory,
       "resident row shard of 2048 bytes on tile 0 does not fit below 0x1ff8"},
  };
  for (const auto& c : cases) {
    Schedule schedule;
    schedule.tile_count = c.tiles;
    // Every case uses the range 0..0x1FF8, so only the last case runs out of room.
    ResidentRowShards store(schedule, 0, 0x1FF8);
    const auto placed = store.place(c.heights, c.columns);
    ASSERT_FALSE(placed) << c.message;
    EXPECT_EQ(placed.error().kind(), c.kind) << c.message;
    EXPECT_EQ(placed.error().message(), c.message);
    // No allocation survives a refusal, not even for the shards that would have fit before the
    // failing one.
    EXPECT_TRUE(schedule.allocations.empty()) << c.message;
  }
}

}  // namespace
}  // namespace qel
