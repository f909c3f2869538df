// Residual add of row shards: source lookup, staging of remote sources and
// the "add_f16" commands.
#include "qel/rowwise/residual_add.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/compose/operator_pass.hpp"
#include "qel/layout/storage.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;

// Every shard is built at this address; holding() then rewrites each shard's address to its
// stacked position on its tile.
constexpr std::uint32_t BASE = 0xA0000;

// Takes the tensor id first, unlike testing::shard in the shared support header, and leaves the
// address at BASE until holding() restacks it.
RowShardPlacement shard(std::size_t tensor, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, BASE};
}

// A schedule of `tiles` tiles holding every shard, shards of one tile stacked
// upward from BASE.
Schedule holding(std::uint16_t tiles, std::vector<RowShardPlacement*> shards) {
  Schedule s;
  s.tile_count = tiles;
  // One bump pointer per tile, so every shard's tile must be below `tiles` or the indexing runs
  // past the vector.
  std::vector<std::uint32_t> next(tiles, BASE);
  for (RowShardPlacement* r : shards) {
    // For a 4 x 16 A16 shard this is 128 bytes and for 3 x 18 it is 108, the sizes the transfers
    // below expect.
    const std::uint32_t size = storage_bytes(StorageLayout::A16, r->rows, r->columns);
    // Written back through the pointer so the caller's placements carry the same addresses as the
    // allocations the operator looks up.
    r->address = next[r->tile];
    next[r->tile] += size;
    s.allocations.push_back(home_allocation(
        r->tensor, {.tile = r->tile, .address = r->address, .size = size, .live_from = 0, .live_until = ALL_ONES}));
  }
  return s;
}

TEST(AddF16RowShards, StagesOnlyTheRemoteSource) {
  std::vector<RowShardPlacement> destination{shard(0, 0, 0, 4, 16), shard(1, 1, 4, 4, 16)};
  // Sources in another order than the destinations.
  std::vector<RowShardPlacement> source{shard(3, 2, 4, 4, 16), shard(2, 0, 0, 4, 16)};
  // Tile 0 holds destination 0 at BASE and then source tensor 2 at BASE + 128; tile 1 holds
  // destination 1 and tile 2 holds source tensor 3.
  Schedule s = holding(3, {&destination[0], &destination[1], &source[0], &source[1]});
  // An existing compute phase, so the operator's exchange and compute must be appended after it as
  // phases 1 and 2.
  s.phases.push_back(Phase::compute(OpId{0}, {}));

  const auto result = append_add_f16_row_shards_in_place(s, destination, source);
  ASSERT_TRUE(result) << result.error().to_string();
  // The add is in place, so the result is the destination shards themselves.
  EXPECT_EQ(*result, destination);
  ASSERT_EQ(s.phases.size(), 3U);
  // Destination rows 4..8 on tile 1 are found in tensor 3 on tile 2, so only it moves, all 128
  // bytes; tensor 2 already shares tile 0 with rows 0..4 and is read where it lies.
  EXPECT_EQ(s.phases[1].as_exchange()->transfers, (std::vector<Transfer>{{2, 1, TensorId{3}, 128, 0x50000}}));
  const auto* compute = s.phases[2].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{2});
  // One command per destination shard, in destination order whatever the order of the sources.
  ASSERT_EQ(compute->commands.size(), 2U);
  // 4 x 16 FP16 values are 32 words: 5 per worker, 2 left over.
  const KernelCommand expected{
      1,
      TensorId{1},
      {TensorId{1}, TensorId{3}},
      {32, 5, 2},
      {"add_f16", {4, 16}, 6, "row-sharded-residual", 4},
      {{"columns", "16"}, {"label", "row-sharded residual add"}, {"row_start", "4"}, {"rows", "4"}}};
  // The destination tensor is both the output and the first input; the staged source is the
  // second.
  EXPECT_EQ(*compute->commands[1], expected);
  // The colocated source is read from its own storage, with no staging.
  EXPECT_EQ(compute->commands[0]->inputs, (std::vector<TensorId>{TensorId{0}, TensorId{2}}));
  // Staging creates no allocations: the four home allocations are all there are.
  EXPECT_EQ(s.allocations.size(), 4U);
  EXPECT_TRUE(testing::check_schedule(s, {.alternating = false}));
}

// Sources in row order but on tiles 1, 2 and 0, all feeding destinations on tile 0.
TEST(AddF16RowShards, StacksRemoteSourcesOfOneTile) {
  // Three destination shards on tile 0, sources on tiles 1, 2 and 0.
  std::vector<RowShardPlacement> destination{shard(0, 0, 0, 3, 18), shard(1, 0, 3, 3, 18), shard(2, 0, 6, 2, 18)};
  std::vector<RowShardPlacement> source{shard(3, 1, 0, 3, 18), shard(4, 2, 3, 3, 18), shard(5, 0, 6, 2, 18)};
  Schedule s = holding(3, {&destination[0], &destination[1], &destination[2], &source[0], &source[1], &source[2]});
  const auto result = append_add_f16_row_shards_in_place(s, destination, source);
  ASSERT_TRUE(result) << result.error().to_string();
  // 108 bytes each: the second lands at the next 32-byte boundary, 128.
  EXPECT_EQ(s.phases[0].as_exchange()->transfers,
            (std::vector<Transfer>{{1, 0, TensorId{3}, 108, 0x50000}, {2, 0, TensorId{4}, 108, 0x50080}}));
  // The last source, tensor 5, shares tile 0 with its destination, so only two transfers appear.
  EXPECT_TRUE(testing::check_schedule(s));
}

TEST(AddF16RowShards, RemoteSourcesMoveInOneTransferAndFitTheWindow) {
  struct Row {
    const char* why;
    std::uint16_t rows, columns;
    bool remote;
    std::size_t count;    // destination shards, all on tile 0
    std::string message;  // empty: accepted
  };
  // The limit on the sum of remote sources landing on one tile, distinct from the per-transfer
  // limit in the messages below.
  const std::string window = "row-sharded add source exceeds the exchange window";
  const Row rows[] = {
      {"exactly one transfer", 1, 8296, true, 1, ""},
      {"one word more than a transfer", 2, 4150, true, 1,
       "row-sharded add source of 16600 bytes exceeds one exchange transfer of 16592 bytes"},
      {"a whole window in one source", 8, 2048, true, 1,
       "row-sharded add source of 32768 bytes exceeds one exchange transfer of 16592 bytes"},
      {"two sources fill the window", 8, 1024, true, 2, ""},
      {"a third source does not fit", 8, 1024, true, 3, window},
      {"colocated sources of any size", 9, 2048, false, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    // Destination i covers rows i*rows onward on tile 0; a remote source comes from tile 1 + i, so
    // each source is on its own tile and three sources still fit within the 4 tiles.
    for (std::uint16_t i = 0; i < row.count; ++i) {
      const auto start = static_cast<std::uint16_t>(i * row.rows);
      destination.push_back(shard(i, 0, start, row.rows, row.columns));
      source.push_back(shard(10 + i, row.remote ? 1 + i : 0, start, row.rows, row.columns));
    }
    // No allocations: the accepted rows show that the size and window checks pass or fail on sizes
    // alone.
    Schedule s;
    s.tile_count = 4;
    // Kept to prove a refusal leaves the schedule exactly as it was.
    const Schedule before = s;
    const auto result = append_add_f16_row_shards_in_place(s, destination, source);
    if (row.message.empty()) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      EXPECT_TRUE(FailsWithGraph(result, row.message));
      EXPECT_EQ(s, before);
    }
  }
}

TEST(AddF16RowShards, RefusesMalformedInputsBeforeChangingTheSchedule) {
  // Rows 0..4 on tile 0 and rows 4..8 on tile 1, both 16 columns.
  const std::vector<RowShardPlacement> pair{shard(0, 0, 0, 4, 16), shard(1, 1, 4, 4, 16)};
  struct Row {
    const char* why;
    std::vector<RowShardPlacement> destination, source;
    std::string message;
  };
  const std::string matching = "row-sharded add requires matching non-empty inputs";
  const std::string incompatible = "row-sharded add inputs have incompatible columns";
  // Sources are matched by their rows: in the third row the second source covers only rows 4..7,
  // so no source covers destination rows 4..8. An odd column count is refused with the same
  // message as mismatched columns.
  const Row rows[] = {
      {"no shards", {}, {}, matching},
      {"fewer sources", pair, {pair[0]}, matching},
      {"no source for rows 4..8",
       pair,
       {shard(2, 0, 0, 4, 16), shard(3, 1, 4, 3, 16)},
       "row-sharded add source is missing"},
      {"different columns", {shard(0, 0, 0, 4, 16)}, {shard(1, 1, 0, 4, 32)}, incompatible},
      {"odd columns", {shard(0, 0, 0, 4, 15)}, {shard(1, 1, 0, 4, 15)}, incompatible},
      {"a destination beyond the tiles",
       {shard(0, 2, 0, 4, 16)},
       {shard(1, 1, 0, 4, 16)},
       "row-sharded add shard on tile 2 is outside the schedule's 2 tiles"},
      {"a source beyond the tiles",
       {shard(0, 1, 0, 4, 16)},
       {shard(1, 65535, 0, 4, 16)},
       "row-sharded add shard on tile 65535 is outside the schedule's 2 tiles"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Schedule s;
    // Two tiles, so tile 2 and tile 65535 both lie outside the schedule.
    s.tile_count = 2;
    const Schedule before = s;
    EXPECT_TRUE(FailsWithGraph(append_add_f16_row_shards_in_place(s, row.destination, row.source), row.message));
    EXPECT_EQ(s, before);
  }
}

TEST(AddF16RowShards, EmptyShardsGetNoWork) {
  // The second destination and its source have zero rows, and the source sits on another tile.
  std::vector<RowShardPlacement> destination{shard(0, 0, 0, 2, 16), shard(1, 1, 2, 0, 16)};
  std::vector<RowShardPlacement> source{shard(2, 1, 0, 2, 16), shard(3, 0, 2, 0, 16)};
  // Only the non-empty shards get storage, so the empty pair must be settled without looking up an
  // allocation.
  Schedule s = holding(2, {&destination[0], &source[0]});
  const auto result = append_add_f16_row_shards_in_place(s, destination, source);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, destination);
  // The one transfer brings the two-row source from tile 1 to tile 0; the empty remote source
  // sends nothing.
  EXPECT_EQ(s.phases[0].as_exchange()->transfers.size(), 1U);
  ASSERT_EQ(s.phases[1].as_compute()->commands.size(), 1U);
  // The empty destination gets no command, yet it is still returned in the result above.
  EXPECT_EQ(s.phases[1].as_compute()->commands[0]->output, TensorId{0});
  EXPECT_TRUE(testing::check_schedule(s));
}

}  // namespace
}  // namespace qel
