// Bias add on C16 output blocks: bias rows, their deliveries and the
// "add_bias_f16_c16" commands.
#include "qel/gemm/bias.hpp"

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
using testing::FailsWithMemory;

// Bounds of the data arena handed to append_bias_f16_c16 as base and limit; holding() also stacks
// the output blocks upward from BASE, so the bias rows in these tests are expected above them.
constexpr std::uint32_t BASE = 0xA0000;
constexpr std::uint32_t LIMIT = 0xE8000;

// A C16 block of `rows` x `columns` at BASE on `tile`, tensor `tensor`.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                     std::uint16_t rows, std::uint16_t columns, std::uint16_t row_start = 0) {
  // column_start is block_column times the width, so every block of one column block gets the same
  // columns; e.g. block_column 1 with 64 columns starts at column 64. The address BASE is
  // provisional until holding() restacks it, and the layout stays at its default.
  return BlockPlacement{TensorId{tensor}, tile,      BASE, block_row,
                        block_column,     row_start, rows, static_cast<std::uint16_t>(block_column * columns),
                        columns};
}

// A schedule of `tiles` tiles in which every block is resident where it
// lies, blocks of one tile stacked upward from BASE.
Schedule holding(std::uint16_t tiles, std::vector<BlockPlacement>& blocks) {
  // Takes the blocks by reference and rewrites each address, so callers pass the same vector to
  // the bias append afterwards. Every block's tile must be below `tiles`, since it indexes `next`.
  // E.g. a 12 x 64 C16 block takes 1536 bytes, so a second block on that tile starts at BASE +
  // 1536.
  Schedule s;
  s.tile_count = tiles;
  std::vector<std::uint32_t> next(tiles, BASE);
  for (BlockPlacement& b : blocks) {
    const std::uint32_t size = storage_bytes(StorageLayout::C16, b.rows, b.columns);
    b.address = next[b.tile];
    next[b.tile] += size;
    // Each block gets a home allocation live from phase 0 to ALL_ONES, so the blocks stay resident
    // in any phase the bias append adds.
    s.allocations.push_back(home_allocation(
        b.tensor, {.tile = b.tile, .address = b.address, .size = size, .live_from = 0, .live_until = ALL_ONES}));
  }
  return s;
}

// Four 12 x 64 blocks in a 2 x 2 grid, block (r, c) on tile 2r + c.
std::vector<BlockPlacement> grid() {
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 2; ++c) {
      // Tensor ids 0..3 equal the tile ids, and row_start 12r makes the two block rows cover rows
      // 0-11 and 12-23; the bias tensors created afterwards get ids 4 and 5 in the test below.
      blocks.push_back(block(2 * r + c, static_cast<std::uint16_t>(2 * r + c), r, c, 12, 64, 12 * r));
    }
  }
  return blocks;
}

TEST(BiasF16C16, GridGetsOneBiasPerColumnAndTwoTransfers) {
  std::vector<BlockPlacement> output = grid();
  Schedule s = holding(4, output);
  const auto bias = append_bias_f16_c16(s, output, BASE, LIMIT);
  ASSERT_TRUE(bias) << bias.error().to_string();

  // Column blocks 0 and 1, owned by the blocks on tiles 0 and 1, above the
  // 1536 bytes of the block there.
  // One C16 row each.
  EXPECT_EQ(*bias,
            (std::vector<BlockPlacement>{{TensorId{4}, 0, BASE + 1536, 0, 0, 0, 1, 0, 64, StorageLayout::C16},
                                         {TensorId{5}, 1, BASE + 1536, 0, 1, 0, 1, 64, 64, StorageLayout::C16}}));
  // Four block homes plus one home per bias row; 128 bytes is 64 columns of 2 bytes.
  ASSERT_EQ(s.allocations.size(), 6U);
  EXPECT_EQ(s.allocations[4],
            home_allocation(TensorId{4},
                            {.tile = 0, .address = BASE + 1536, .size = 128, .live_from = 0, .live_until = ALL_ONES}));
  ASSERT_EQ(s.phases.size(), 2U);
  ASSERT_NE(s.phases[0].as_exchange(), nullptr);
  // Each non-owner tile receives the bias of its column block: tile 0 sends tensor 4 to tile 2 and
  // tile 1 sends tensor 5 to tile 3, both landing at the exchange window base 0x50000 of the
  // destination.
  EXPECT_EQ(s.phases[0].as_exchange()->transfers,
            (std::vector<Transfer>{{0, 2, TensorId{4}, 128, 0x50000}, {1, 3, TensorId{5}, 128, 0x50000}}));
  const auto* compute = s.phases[1].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{1});
  ASSERT_EQ(compute->commands.size(), 4U);
  // Block (1, 1) on tile 3 adds bias tensor 5 in place, its output being its own first input.
  // Arguments: 12 rows, then 12 / 6 = 2 rows per worker with 4 panels of 16 columns in the high
  // half, then the remainder 0; the metadata records the block's row and column start.
  const KernelCommand expected{3,
                               TensorId{3},
                               {TensorId{3}, TensorId{5}},
                               {12, 2 + 4 * 65536, 0},
                               {"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8},
                               {{"column_start", "64"}, {"label", "blocked bias add"}, {"row_start", "12"}}};
  EXPECT_EQ(*compute->commands[3], expected);
  // Command i runs on block i's tile and reads the bias of block i's column, including on tiles 2
  // and 3, which receive it by transfer.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(compute->commands[i]->tile, output[i].tile);
    EXPECT_EQ(compute->commands[i]->inputs[1], (*bias)[output[i].block_column].tensor);
  }
  EXPECT_TRUE(testing::check_schedule(s));
}

TEST(BiasF16C16, ArgumentsSplitRowsOverWorkersWithThePanelCount) {
  struct Row {
    std::uint16_t rows, columns;
    std::vector<std::uint32_t> words;
  };
  // Word 1 packs rows / 6 in the low half and the panel count (columns / 16) in the high half;
  // word 2 is rows % 6. E.g. 13 x 64 gives 2 + 4 * 65536 with remainder 1, 1 x 16 gives 0 + 65536
  // with 1, and 65535 x 16 gives 10922 (6 * 10922 = 65532) with remainder 3.
  const Row rows[] = {
      {12, 64, {12, 2 + 4 * 65536, 0}},  {13, 64, {13, 2 + 4 * 65536, 1}},       {1, 16, {1, 65536, 1}},
      {6, 1024, {6, 1 + 64 * 65536, 0}}, {65535, 16, {65535, 10922 + 65536, 3}},
  };
  for (const Row& row : rows) {
    std::vector<BlockPlacement> output{block(0, 0, 0, 0, row.rows, row.columns)};
    // A one-tile schedule with no allocations; the append still yields phase 0 as an exchange, so
    // the command sits in phase 1.
    Schedule s;
    s.tile_count = 1;
    const auto bias = append_bias_f16_c16(s, output, BASE, LIMIT);
    ASSERT_TRUE(bias) << bias.error().to_string();
    const auto& command = *s.phases[1].as_compute()->commands.at(0);
    EXPECT_EQ(command.arguments, row.words) << row.rows << " x " << row.columns;
    EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{row.rows, row.columns}));
  }
}

TEST(BiasF16C16, RefusesMalformedRequestsBeforeChangingTheSchedule) {
  // Several distinct malformations share this one message, so those rows only check that each is
  // refused, not which check caught it.
  const std::string aligned = "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
  const auto two_columns = [](std::uint16_t second_column, std::uint16_t second_width) {
    return std::vector<BlockPlacement>{block(0, 0, 0, 0, 12, 64), block(1, 1, 0, second_column, 12, second_width)};
  };
  struct Row {
    const char* why;
    std::vector<BlockPlacement> output;
    std::vector<MemoryArena> arenas;
    std::string message;
  };
  // Column block 0 holds two blocks that disagree: one narrowed to 48 columns, one starting at
  // column 16 instead of 0.
  std::vector<BlockPlacement> narrower = two_columns(0, 64);
  narrower[1].columns = 48;
  std::vector<BlockPlacement> shifted = two_columns(0, 64);
  shifted[1].column_start = 16;
  const std::vector<MemoryArena> data{MemoryArena::low(BASE, LIMIT)};
  // Empty output, a 40- or 0-column block, an arena base 4 bytes off, an empty arena and no arenas
  // all give the alignment message; the later rows each have their own text.
  const Row rows[] = {
      {"no blocks", {}, data, aligned},
      {"40 columns", {block(0, 0, 0, 0, 12, 40)}, data, aligned},
      {"no columns", {block(0, 0, 0, 0, 12, 0)}, data, aligned},
      {"unaligned base", two_columns(1, 64), {MemoryArena::low(BASE + 4, LIMIT)}, aligned},
      {"empty window", two_columns(1, 64), {MemoryArena::low(BASE, BASE)}, aligned},
      {"no arenas", two_columns(1, 64), {}, aligned},
      {"a tile beyond the schedule",
       {block(0, 0, 0, 0, 12, 64), block(1, 4, 0, 1, 12, 64)},
       data,
       "C16 output block on tile 4 is outside the schedule's 4 tiles"},
      {"an arena in the exchange window",
       two_columns(1, 64),
       {MemoryArena::low(0x40000, 0x50008)},
       "SRAM arena 0x40000..0x50008 overlaps the exchange window 0x50000..0x58000"},
      {"column blocks 0 and 2", two_columns(2, 64), data, "C16 output has a missing column block"},
      {"a narrower block in a column", narrower, data, "C16 output blocks of column block 0 differ in their columns"},
      {"a block starting elsewhere", shifted, data, "C16 output blocks of column block 0 differ in their columns"},
      // 8304 columns are 16608 bytes, more than one transfer carries.
      {"a bias row beyond one transfer",
       {block(0, 0, 0, 0, 1, 8304), block(1, 1, 1, 0, 1, 8304)},
       data,
       "C16 bias row of 16608 bytes exceeds one exchange transfer of 16592 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Schedule s;
    s.tile_count = 4;
    // A pre-existing allocation makes `before` non-empty, so the equality below also catches a
    // failed call that alters existing entries, not only one that appends.
    s.allocations.push_back(home_allocation(TensorId{0}, {.tile = 0, .address = BASE, .size = 8, .live_until = 1}));
    const Schedule before = s;
    // The in-arenas variant takes the arena list directly, which lets rows pass zero, empty or
    // overlapping arenas.
    EXPECT_TRUE(FailsWithGraph(append_bias_f16_c16_in_arenas(s, row.output, row.arenas), row.message));
    EXPECT_EQ(s, before);
  }
}

TEST(BiasF16C16, StagingAndPlacementFailuresLeaveTheScheduleUnchanged) {
  // Three 8192-column bias rows (16384 bytes each) owned by tile 0 and all
  // needed on tile 1: two fill its window, the third does not fit.
  std::vector<BlockPlacement> output;
  // Push order is owner block, then tile-1 block, for each column, so resizing to 4 below keeps
  // exactly columns 0 and 1.
  for (std::uint16_t c = 0; c < 3; ++c) {
    output.push_back(block(c, 0, 0, c, 1, 8192));
    output.push_back(block(3 + c, 1, 1, c, 1, 8192));
  }
  Schedule s;
  s.tile_count = 2;
  const Schedule before = s;
  // Two 16384-byte landings fill tile 1's 32768-byte window 0x50000..0x58000; the third has no
  // room.
  EXPECT_TRUE(
      FailsWithMemory(append_bias_f16_c16(s, output, BASE, LIMIT), "C16 bias staging exhausts tile 1 exchange window"));
  EXPECT_EQ(s, before);
  // Two columns need exactly one window, which fits, and the schedule left by the failed call
  // accepts them.
  output.resize(4);
  EXPECT_TRUE(append_bias_f16_c16(s, output, BASE, LIMIT));

  // No room on the owner tile for its bias row.
  Schedule full;
  full.tile_count = 1;
  const Schedule empty = full;
  // The 64-byte arena BASE..BASE + 64 cannot hold the 128-byte bias row of a 64-column block.
  EXPECT_TRUE(FailsWithMemory(append_bias_f16_c16(full, std::vector{block(0, 0, 0, 0, 4, 64)}, BASE, BASE + 64),
                              "no arena can hold a 128-byte SRAM allocation"));
  EXPECT_EQ(full, empty);
}

TEST(BiasF16C16, DeliversEachBiasRowOncePerTile) {
  // Column 0 is owned by tile 0; tile 1 holds two more blocks of it and one
  // of column 1, whose owner is tile 2.
  std::vector<BlockPlacement> output{block(0, 0, 0, 0, 12, 64), block(1, 1, 1, 0, 12, 64, 12),
                                     block(2, 2, 0, 1, 12, 64), block(3, 1, 2, 0, 13, 64, 24),
                                     block(4, 1, 1, 1, 12, 64, 12)};
  // Tile 1 holds tensors 1, 3 and 4; bias ids 5 and 6 follow the five block tensors.
  Schedule s = holding(3, output);
  const auto bias = append_bias_f16_c16(s, output, BASE, LIMIT);
  ASSERT_TRUE(bias) << bias.error().to_string();
  // One landing per (bias, tile): bias 0 at the window base of tile 1, bias 1
  // right behind it.
  EXPECT_EQ(s.phases[0].as_exchange()->transfers,
            (std::vector<Transfer>{{0, 1, TensorId{5}, 128, 0x50000}, {2, 1, TensorId{6}, 128, 0x50080}}));
  const auto& commands = s.phases[1].as_compute()->commands;
  ASSERT_EQ(commands.size(), 5U);
  // Blocks 1 and 3 on tile 1 both read the single landed copy of tensor 5; the 13-row block 3 uses
  // the same one-row bias.
  EXPECT_EQ(commands[1]->inputs, (std::vector<TensorId>{TensorId{1}, TensorId{5}}));
  EXPECT_EQ(commands[3]->inputs, (std::vector<TensorId>{TensorId{3}, TensorId{5}}));
  EXPECT_TRUE(testing::check_schedule(s));
}

TEST(BiasF16C16, BiasRowsAvoidEveryAddressEverUsed) {
  std::vector<BlockPlacement> output{block(0, 0, 0, 1, 12, 64), block(1, 0, 0, 0, 12, 64)};
  // holding() puts tensor 0 at BASE and tensor 1 at BASE + 1536, so the blocks end at BASE + 3072,
  // where the dead allocation starts.
  Schedule s = holding(1, output);
  // Dead storage on tile 0 right above the blocks, and a live phase.
  s.allocations.push_back(
      home_allocation(TensorId{9}, {.tile = 0, .address = BASE + 3072, .size = 64, .live_from = 0, .live_until = 1}));
  // An existing exchange/compute pair pushes the bias phases to indices 2 and 3.
  s.phases.push_back(Phase::exchange({}));
  s.phases.push_back(Phase::compute(OpId{1}, {}));
  const auto bias = append_bias_f16_c16(s, output, BASE, LIMIT);
  ASSERT_TRUE(bias) << bias.error().to_string();
  // Column order, not list order; both bias rows above the dead storage.
  ASSERT_EQ(bias->size(), 2U);
  EXPECT_EQ((*bias)[0].block_column, 0);
  // Tensor 9 is the highest existing id, so the first bias gets 10.
  EXPECT_EQ((*bias)[0].tensor, TensorId{10});
  // The dead 64 bytes, ended at phase 1, are still skipped: the first bias row starts at BASE +
  // 3136 and the second 128 bytes later.
  EXPECT_EQ((*bias)[0].address, BASE + 3072 + 64);
  EXPECT_EQ((*bias)[1].address, BASE + 3072 + 64 + 128);
  // With one tile every bias row is local, so the exchange phase has no transfers.
  EXPECT_TRUE(s.phases[2].as_exchange()->transfers.empty());
  EXPECT_EQ(s.phases[3].as_compute()->op, OpId{3});
  EXPECT_TRUE(testing::check_schedule(s));
}

}  // namespace
}  // namespace qel
