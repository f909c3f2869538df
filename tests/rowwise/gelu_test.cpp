// Blocked GeLU: A16 output blocks beside their C16 sources and the
// "gelu_f16_c16_to_a16" commands.
#include "qel/rowwise/gelu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/compose/operator_pass.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;
using testing::FailsWithMemory;

// BASE..LIMIT is the SRAM range given to the plain append, and every fixture below places its
// sources inside it, so the GeLU outputs have to fit around them.
constexpr std::uint32_t BASE = 0xA0000;
constexpr std::uint32_t LIMIT = 0xE8000;

// Two 13 x 64 C16 blocks on tiles 0 and 1, both at BASE and resident.
struct TwoBlocks {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};

// Each call builds a fresh two-tile schedule, so no case can see another's allocations. Each
// block's 1664 bytes are 13 rows x 64 columns x 2 bytes, resident from phase 0 with no end.
TwoBlocks two_blocks() {
  TwoBlocks t;
  t.schedule.tile_count = 2;
  t.blocks = {{TensorId{0}, 0, BASE, 0, 0, 0, 13, 0, 64, StorageLayout::C16},
              {TensorId{1}, 1, BASE, 0, 1, 0, 13, 64, 64, StorageLayout::C16}};
  for (const BlockPlacement& b : t.blocks) {
    t.schedule.allocations.push_back(home_allocation(
        b.tensor, {.tile = b.tile, .address = BASE, .size = 1664, .live_from = 0, .live_until = ALL_ONES}));
  }
  return t;
}

TEST(GeluF16C16ToA16, WritesEachBlockBesideItsSource) {
  TwoBlocks t = two_blocks();
  // The exchange phase pushed first takes index 0, so the GeLU's compute phase lands at index 1
  // and its outputs are live from 1.
  t.schedule.phases.push_back(Phase::exchange({}));
  const auto output = append_c16_to_a16_blocks_gelu_f16(t.schedule, t.blocks, BASE, LIMIT);
  ASSERT_TRUE(output) << output.error().to_string();
  ASSERT_EQ(output->size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    // Each source fills BASE..BASE+1664 on its tile, so the first free spot is right behind it.
    // The fresh ids continue at 2 and 3 after the sources' 0 and 1. Only id, address and layout
    // differ from the source block.
    BlockPlacement expected = t.blocks[i];
    expected.tensor = TensorId{2 + i};
    expected.address = BASE + 1664;
    expected.layout = StorageLayout::A16;  // no longer the source's C16
    EXPECT_EQ((*output)[i], expected);
    EXPECT_EQ(
        t.schedule.allocations[2 + i],
        home_allocation(
            expected.tensor,
            {.tile = expected.tile, .address = BASE + 1664, .size = 1664, .live_from = 1, .live_until = ALL_ONES}));
  }
  ASSERT_EQ(t.schedule.phases.size(), 2U);
  const auto* compute = t.schedule.phases[1].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{1});
  ASSERT_EQ(compute->commands.size(), 2U);
  // This is the command of the second block: tile 1, writing tensor 3. Its metadata carries that
  // block's column start 64 and row start 0 as decimal strings.
  const KernelCommand expected{1,
                               TensorId{3},
                               {TensorId{1}, TensorId{1}},
                               {13, 2 + 4 * 65536, 1},
                               {"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8},
                               {{"column_start", "64"}, {"label", "blocked GeLU"}, {"row_start", "0"}}};
  EXPECT_EQ(*compute->commands[1], expected);
  EXPECT_TRUE(testing::check_schedule(t.schedule, {.alternating = false}));
}

TEST(GeluF16C16ToA16, OutputsOfOneTileDoNotOverlapAndReuseDeadStorage) {
  Schedule s;
  s.tile_count = 1;
  // Dead before the GeLU: its bytes are free again.
  s.allocations.push_back(home_allocation(TensorId{5}, {.tile = 0, .address = BASE, .size = 4096, .live_until = 1}));
  s.allocations.push_back(home_allocation(
      TensorId{6}, {.tile = 0, .address = BASE + 4096, .size = 1024, .live_from = 1, .live_until = ALL_ONES}));
  s.allocations.push_back(home_allocation(
      TensorId{7}, {.tile = 0, .address = BASE + 5120, .size = 1024, .live_from = 1, .live_until = ALL_ONES}));
  s.phases.push_back(Phase::exchange({}));
  const std::vector<BlockPlacement> source{{TensorId{6}, 0, BASE + 4096, 0, 0, 0, 16, 0, 32},
                                           {TensorId{7}, 0, BASE + 5120, 1, 0, 16, 16, 0, 32}};
  const auto output = append_c16_to_a16_blocks_gelu_f16(s, source, BASE, LIMIT);
  ASSERT_TRUE(output) << output.error().to_string();
  EXPECT_EQ((*output)[0].address, BASE);
  EXPECT_EQ((*output)[1].address, BASE + 1024);
  // Ids 5, 6 and 7 are taken, so the outputs get 8 and 9.
  EXPECT_EQ((*output)[1].tensor, TensorId{9});
  // The caller writes the source blocks, which become live with the GeLU.
  EXPECT_TRUE(testing::check_schedule(s, {.alternating = false}, testing::input_roles({TensorId{6}, TensorId{7}})));
}

// For every row the schedule must still equal its copy afterwards. So validation has to finish
// before any id, phase or allocation is taken.
TEST(GeluF16C16ToA16, RefusesMalformedRequestsBeforeChangingTheSchedule) {
  const std::string aligned = "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM";
  const std::vector<MemoryArena> data{MemoryArena::low(BASE, LIMIT)};
  const BlockPlacement good{TensorId{0}, 0, BASE, 0, 0, 0, 13, 0, 64};
  // forty has 40 columns, which is not a multiple of 16. none has zero columns. far sits on tile 2
  // while the schedule has only tiles 0 and 1.
  BlockPlacement forty = good;
  forty.columns = 40;
  BlockPlacement none = good;
  none.columns = 0;
  BlockPlacement far = good;
  far.tile = 2;
  struct Row {
    const char* why;
    std::vector<BlockPlacement> source;
    std::vector<MemoryArena> arenas;
    std::string message;
  };
  // Shape and arena faults share one message. Only the out-of-range tile and the window overlap
  // name their values. Here 0x57000 starts inside the window 0x50000..0x58000.
  const Row rows[] = {
      {"no blocks", {}, data, aligned},
      {"no arenas", {good}, {}, aligned},
      {"an unaligned arena", {good}, {MemoryArena::low(BASE, LIMIT), MemoryArena::low(0x40004, 0x48000)}, aligned},
      {"an empty arena", {good}, {MemoryArena::low(BASE, LIMIT), MemoryArena::high(0x40000, 0x40000)}, aligned},
      {"40 columns", {good, forty}, data, aligned},
      {"no columns", {none}, data, aligned},
      {"a tile beyond the schedule",
       {good, far},
       data,
       "blocked GeLU source block on tile 2 is outside the schedule's 2 tiles"},
      {"an arena in the exchange window",
       {good},
       {MemoryArena::low(0x57000, 0x60000)},
       "SRAM arena 0x57000..0x60000 overlaps the exchange window 0x50000..0x58000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TwoBlocks t = two_blocks();
    const Schedule before = t.schedule;
    EXPECT_TRUE(
        FailsWithGraph(append_c16_to_a16_blocks_gelu_f16_in_arenas(t.schedule, row.source, row.arenas), row.message));
    EXPECT_EQ(t.schedule, before);
  }

  // Room for the first output only: the search's error, and no allocation
  // of the first output stays behind.
  TwoBlocks t = two_blocks();
  const Schedule before = t.schedule;
  // The second source is a 13-row block stacked under the first on tile 0. Tensor 0 already holds
  // BASE..BASE+1664, so the limit BASE + 2 x 1664 leaves room for exactly one 1664-byte output,
  // and the second search fails.
  const std::vector<BlockPlacement> both_on_tile_0{t.blocks[0], {TensorId{0}, 0, BASE, 1, 0, 13, 13, 0, 64}};
  EXPECT_TRUE(FailsWithMemory(append_c16_to_a16_blocks_gelu_f16(t.schedule, both_on_tile_0, BASE, BASE + 2 * 1664),
                              "no arena can hold a 1664-byte SRAM allocation"));
  EXPECT_EQ(t.schedule, before);
}

}  // namespace
}  // namespace qel
