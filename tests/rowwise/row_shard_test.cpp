// Row-shard records and the choice of shard height for simultaneously live
// copies.
#include "qel/rowwise/row_shard.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "qel/support/debug_format.hpp"

namespace qel {
namespace {

// Two tiles, one low arena of 384 bytes: two copies of a 6-row, 16-column
// FP16 shard (192 bytes) fill a tile exactly.
constexpr std::uint32_t BASE = 4096;
constexpr std::uint32_t LIMIT = 4480;

Schedule schedule(std::uint16_t tiles, std::size_t phases = 0, std::vector<Allocation> allocations = {}) {
  Schedule s;
  s.tile_count = tiles;
  s.phases.assign(phases, Phase::exchange({}));
  s.allocations = std::move(allocations);
  return s;
}

const std::vector<MemoryArena> ARENA = {MemoryArena::low(BASE, LIMIT)};

TEST(ChooseRowShardRows, PicksTheTallestBalancedShardsWhoseCopiesFit) {
  struct Case {
    const char* why;
    Schedule schedule;
    std::uint16_t rows, columns, maximum_rows;
    std::size_t copies;
    std::vector<MemoryArena> arenas;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      // 12 rows do not fit twice; candidate 11 gives two shards of 6.
      {"two copies fill a tile exactly", schedule(2), 12, 16, 12, 2, ARENA, 6},
      {"three copies need three shards", schedule(2), 12, 16, 12, 3, ARENA, std::nullopt},
      {"one copy fits unsplit", schedule(2), 12, 16, 12, 1, ARENA, 12},
      {"the maximum caps the candidates", schedule(2), 12, 16, 5, 1, ARENA, std::nullopt},
      {"one tile cannot hold two shards", schedule(1), 12, 16, 12, 2, ARENA, std::nullopt},
      {"no tiles", schedule(0), 12, 16, 12, 1, ARENA, std::nullopt},
      // 13 rows over two tiles: 7 and 6; two copies of 7 rows are 448 bytes.
      {"extra rows go to the first shard", schedule(2), 13, 16, 13, 2, {MemoryArena::low(BASE, BASE + 448)}, 7},
      {"a tile short by one alignment unit",
       schedule(2),
       13,
       16,
       13,
       2,
       {MemoryArena::low(BASE, BASE + 440)},
       std::nullopt},
      // Candidate 7 gives shards of 7, 7 and 6 rows.
      {"rows more than the maximum", schedule(4), 20, 16, 7, 1, {MemoryArena::low(BASE, BASE + 224)}, 7},
      {"shards spread over both arenas",
       schedule(2),
       12,
       16,
       12,
       2,
       {MemoryArena::low(BASE, BASE + 192), MemoryArena::high(0x8000, 0x8000 + 192)},
       6},
      {"zero rows", schedule(2), 0, 16, 12, 1, ARENA, std::nullopt},
      {"zero columns", schedule(2), 12, 0, 12, 1, ARENA, std::nullopt},
      {"zero maximum", schedule(2), 12, 16, 0, 1, ARENA, std::nullopt},
      {"zero copies", schedule(2), 12, 16, 12, 0, ARENA, std::nullopt},
      {"no arenas", schedule(2), 12, 16, 12, 1, {}, std::nullopt},
      {"an inverted arena", schedule(2), 12, 16, 12, 1, {MemoryArena::low(LIMIT, BASE)}, std::nullopt},
      {"countless copies", schedule(2), 12, 16, 12, ALL_ONES, ARENA, std::nullopt},
      // 65535 x 65535 x 2 bytes do not fit 32 bits: the full-size candidates
      // are skipped, not wrapped round.
      {"shard bytes beyond 32 bits",
       schedule(1),
       65535,
       65535,
       65535,
       1,
       {MemoryArena::low(0, 0xFFFFFFFF)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        choose_row_shard_rows_for_copies_in_arenas(c.schedule, c.rows, c.columns, c.maximum_rows, c.copies, c.arenas),
        c.expected)
        << c.why;
  }
}

TEST(ChooseRowShardRows, StorageEndingByTheNextPhaseIsFree) {
  // Two phases: shards are written in phase 3, so storage that ends by phase 3
  // is free and storage still live then is not.
  const auto with_block_until = [](std::size_t live_until) {
    return schedule(2, 2, {Allocation{TensorId{0}, 0, BASE, 192, 0, live_until, AllocationKind::home()}});
  };
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(with_block_until(3), 12, 16, 12, 2, ARENA), 6);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(with_block_until(4), 12, 16, 12, 2, ARENA), std::nullopt);
  // Without the second copy the live block leaves room for 6 rows on tile 0.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(with_block_until(ALL_ONES), 12, 16, 12, 1, ARENA), 6);
  // Storage on tile 1 only constrains a second shard: one unsplit shard on
  // tile 0 is fine, two copies of two shards are not.
  const Schedule tile_one =
      schedule(2, 2, {Allocation{TensorId{0}, 1, BASE, 200, 2, ALL_ONES, AllocationKind::home()}});
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(tile_one, 12, 16, 12, 1, ARENA), 12);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(tile_one, 12, 16, 12, 2, ARENA), std::nullopt);
}

TEST(RowShardPlacement, DebugFormNamesEveryField) {
  const RowShardPlacement shard{3, 12, 6, 64, TensorId{9}, 0x1000};
  EXPECT_EQ(debug::to_string(shard),
            "RowShardPlacement { tile: 3, row_start: 12, rows: 6, columns: 64, tensor: TensorId(9), address: 4096 }");
  EXPECT_EQ(shard, (RowShardPlacement{3, 12, 6, 64, TensorId{9}, 0x1000}));
  EXPECT_NE(shard, (RowShardPlacement{3, 12, 6, 64, TensorId{8}, 0x1000}));
}

}  // namespace
}  // namespace qel
