// Row reblocking: GEMM output blocks and A16 row shards into balanced A16
// row shards, the cutting of sources into pieces, the passes, the argument
// words, and every refusal.
#include "qel/rowwise/reblock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "qel/compose/operator_pass.hpp"
#include "qel/support/debug_format.hpp"
#include "rowwise/rowwise_test_support.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWith;
using testing::FailsWithGraph;
using testing::FailsWithMemory;
using testing::schedule_holding;
using testing::shard;

// The exact refusal texts that the cases below compare against; each argument check in the library
// reports one of these, so any change to its wording must be copied here.
constexpr const char* C16_MESSAGE = "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
constexpr const char* A16_MESSAGE =
    "A16 row reblocking requires consistent 16-column panels, a row block size, and aligned SRAM";
constexpr const char* GENERAL_MESSAGE =
    "row reblocking requires source pieces on the schedule's tiles, a row block size, and SRAM";
constexpr const char* PANEL_MESSAGE = "C16 reblocking requires source blocks divisible into 16-column panels";
constexpr const char* TILES_MESSAGE = "C16 row reblocking needs more destination tiles";

// A single low arena starting at 0xB0000, which is aligned. Every destination shard in the
// successful tests lands at this start on its own tile. The refusal cases vary only its bounds: an
// unaligned start, an empty or inverted range, or an overlap with the exchange window.
const std::vector<MemoryArena> ARENA = {MemoryArena::low(0xB0000, 0xE8000)};

// Places each block at the same address, 0xA0000, on its tile. The block's first row and column
// come from its index times its size, so block(3, 3, 1, 1, 13, 64) covers rows 13..26 and columns
// 64..128.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                     std::uint16_t rows, std::uint16_t columns) {
  return BlockPlacement{.tensor = TensorId{tensor},
                        .tile = tile,
                        .address = 0xA0000,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = static_cast<std::uint16_t>(block_row * rows),
                        .rows = rows,
                        .column_start = static_cast<std::uint16_t>(block_column * columns),
                        .columns = columns};
}

// Builds one source piece with a given address and rectangle. It defaults to the C16 layout, so
// the general tests pass A16 only where that layout matters.
ReblockSource piece(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t row_start,
                    std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns,
                    ReblockSourceLayout layout = ReblockSourceLayout::C16) {
  return ReblockSource{.tensor = TensorId{tensor},
                       .tile = tile,
                       .address = address,
                       .row_start = row_start,
                       .rows = rows,
                       .column_start = column_start,
                       .columns = columns,
                       .layout = layout};
}

// Resident storage for each block or piece, at its address, as a tensor of
// its own.
template <typename Item>
Schedule schedule_holding_pieces(std::uint16_t tiles, const std::vector<Item>& items) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const Item& p : items) {
    // Two bytes per element, so a 13 x 64 block occupies 1664 bytes. That matches the transfer
    // sizes expected below. Because live_until is ALL_ONES, each source stays resident past every
    // pass the reblocking adds.
    schedule.allocations.push_back(home_allocation(
        p.tensor, {.tile = p.tile, .address = p.address, .size = 2U * p.rows * p.columns, .live_until = ALL_ONES}));
  }
  return schedule;
}

// Flattens the commands of every compute phase in phase order, so an index counts across passes.
// The pointers are borrowed from the schedule's phases and must not outlive or be used across a
// change to the schedule.
std::vector<const KernelCommand*> commands_of(const Schedule& schedule) {
  std::vector<const KernelCommand*> commands;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const auto& handle : compute->commands) {
        commands.push_back(handle.get());
      }
    }
  }
  return commands;
}

// Copies the transfers of every exchange phase in phase order, flattening all passes into one
// list.
std::vector<Transfer> transfers_of(const Schedule& schedule) {
  std::vector<Transfer> transfers;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      transfers.insert(transfers.end(), exchange->transfers.begin(), exchange->transfers.end());
    }
  }
  return transfers;
}

// ---------------------------------------------------------------------------
// GEMM output blocks

// Four 13 x 64 blocks, block (r, c) on tile 2r + c, into shards of at most 20
// rows: two shards of 13 rows and 128 columns.
TEST(ReblockC16, FourBlocksBecomeTwoShards) {
  // Block (r, c) sits on tile 2r + c, so the four blocks occupy tiles 0..3 and carry tensors 0..3.
  const std::vector blocks{block(0, 0, 0, 0, 13, 64), block(1, 1, 0, 1, 13, 64), block(2, 2, 1, 0, 13, 64),
                           block(3, 3, 1, 1, 13, 64)};
  Schedule schedule = schedule_holding_pieces(8, blocks);
  // Rows 0..26 with row block 20 give two balanced shards of 13 rows. They are placed on tiles 0
  // and 1 and get fresh tensors 4 and 5.
  const auto shards = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 128, 20, ARENA);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  EXPECT_EQ(*shards, (std::vector{shard(0, 0, 13, 128, 4, 0xB0000), shard(1, 13, 13, 128, 5, 0xB0000)}));
  EXPECT_TRUE(testing::check_schedule(schedule));

  // One pass: block (0, 0) is read in place, the others travel as one
  // 13 x 64 span each, packed back to back on tile 1.
  ASSERT_EQ(schedule.phases.size(), 2U);
  // Block (0, 1) moves from tile 1 to shard 0 on tile 0. Blocks (1, 0) and (1, 1) move from tiles
  // 2 and 3 to shard 1 on tile 1. The second span on tile 1 is staged at 0x50000 + 1664 = 0x50680,
  // directly after the first.
  EXPECT_EQ(transfers_of(schedule), (std::vector<Transfer>{{1, 0, TensorId{8}, 1664, 0x50000},
                                                           {2, 1, TensorId{10}, 1664, 0x50000},
                                                           {3, 1, TensorId{12}, 1664, 0x50680}}));
  const auto commands = commands_of(schedule);
  // One command per block, including the block read in place; commands[1] therefore copies block
  // (0, 1).
  ASSERT_EQ(commands.size(), 4U);
  const KernelCommand expected{
      .tile = 0,
      .output = TensorId{9},
      .inputs = {TensorId{8}, TensorId{8}},
      .arguments = {13 | (13 << 10), 0, 13 | (4 << 16)},
      .specialization = {.operation = "reblock_f16_c16_to_a16",
                         .shape = {13, 13, 13},
                         .worker_count = 1,
                         .role = "C16 to A16 row reblocking",
                         .alignment = 8},
      .metadata = {{"label", "reblock GEMM output rows"},
                   {"row_start", "0"},
                   {"column_start", "64"},
                   {"copy_rows", "13"}},
  };
  EXPECT_EQ(*commands[1], expected);
  // The source view starts at the block; the destination view at its
  // columns inside the shard.
  const auto alias_of = [&](std::size_t tensor) {
    return *std::ranges::find(schedule.allocations, TensorId{tensor}, &Allocation::tensor);
  };
  // The source view aliases block (0, 1)'s tensor 1 at its own address on tile 1. It lives only
  // until the end of the pass that reads it.
  EXPECT_EQ(alias_of(8), home_alias_allocation(TensorId{8}, TensorId{1},
                                               {.tile = 1, .address = 0xA0000, .size = 1664, .live_until = 2}));
  // Shard 0 has 13 rows, so its columns 64..128 begin 13 x 64 x 2 = 1664 bytes (0x680) past its
  // base: 0xB0000 + 0x680 = 0xB0680. This view lives only during the compute phase at index 1.
  EXPECT_EQ(alias_of(9),
            home_alias_allocation(TensorId{9}, TensorId{4},
                                  {.tile = 0, .address = 0xB0680, .size = 1664, .live_from = 1, .live_until = 2}));
}

// A 128-column block taller than 64 rows has a whole-row span beyond one
// transfer (100 x 8 x 32 = 25600 bytes); it travels as two 64-column pieces.
TEST(ReblockC16, CutsTallWideBlocksIntoSixtyFourColumnPieces) {
  // One 100 x 128 block on tile 1 becomes one 100-row shard on tile 0. Every one of its bytes must
  // therefore cross the exchange.
  const std::vector blocks{block(0, 1, 0, 0, 100, 128)};
  Schedule schedule = schedule_holding_pieces(2, blocks);
  const auto shards = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 128, 100, ARENA);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  EXPECT_EQ(*shards, (std::vector{shard(0, 0, 100, 128, 1, 0xB0000)}));
  EXPECT_TRUE(testing::check_schedule(schedule));
  const auto transfers = transfers_of(schedule);
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[1].bytes, 12800U);  // 100 rows in 4 panels
  // The second 64-column piece is staged right after the first, 12800 bytes further into the
  // window.
  EXPECT_EQ(transfers[1].staging_address, 0x50000U + 12800U);
  const auto commands = commands_of(schedule);
  ASSERT_EQ(commands.size(), 2U);
  // Each piece gets its own command. Their column offsets are 0 and 64, and each reports 100 rows
  // in 4 panels in its third argument word.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(commands[i]->metadata.at("column_start"), std::to_string(64 * i));
    EXPECT_EQ(commands[i]->arguments[2], 100U | (4U << 16U));
  }
}

TEST(ReblockC16, RefusesBadRequestsBeforeTouchingTheSchedule) {
  const std::vector blocks{block(0, 0, 0, 0, 13, 64), block(1, 1, 0, 1, 13, 64)};
  struct Case {
    const char* why;
    std::vector<BlockPlacement> blocks;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
    std::string message;
  };
  // Moves the second block to tile 2, which lies outside the two-tile schedule built for each
  // case.
  std::vector<BlockPlacement> off_board = blocks;
  off_board[1].tile = 2;
  // In the last case, 26 rows with row block 6 need five shards, more than the schedule's two
  // tiles. Row block 20 needs only two.
  const Case cases[] = {
      {"no blocks", {}, 128, 20, ARENA, C16_MESSAGE},
      {"zero columns", blocks, 0, 20, ARENA, C16_MESSAGE},
      {"columns not a multiple of 64", blocks, 96, 20, ARENA, C16_MESSAGE},
      {"zero row block", blocks, 128, 0, ARENA, C16_MESSAGE},
      {"no arena", blocks, 128, 20, {}, C16_MESSAGE},
      {"an unaligned arena", blocks, 128, 20, {MemoryArena::low(0xB0004, 0xE8000)}, C16_MESSAGE},
      {"an empty arena", blocks, 128, 20, {MemoryArena::low(0xB0000, 0xB0000)}, C16_MESSAGE},
      {"a block outside the schedule", off_board, 128, 20, ARENA, C16_MESSAGE},
      {"an arena in the exchange window",
       blocks,
       128,
       20,
       {MemoryArena::low(0x57000, 0x60000)},
       "SRAM arena 0x57000..0x60000 overlaps the exchange window 0x50000..0x58000"},
      {"more shards than tiles", blocks, 128, 6, ARENA, TILES_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh two-tile schedule holding the valid blocks. A copy of it is
    // kept, so the equality check afterwards proves that a refusal adds no phases or allocations.
    Schedule schedule = schedule_holding_pieces(2, blocks);
    const Schedule before = schedule;
    EXPECT_TRUE(FailsWithGraph(
        append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, c.blocks, c.columns, c.row_block, c.arenas),
        c.message));
    EXPECT_EQ(schedule, before);
  }
}

// ---------------------------------------------------------------------------
// A16 row shards

// Two 40 x 1024 shards into four shards of 20 rows. Each source is cut into
// five 192-column pieces and one of 64; a remote destination takes two
// 14720-byte spans per pass, so the transition takes three passes.
TEST(ReblockA16, TwoShardsBecomeFourInThreePasses) {
  // Sources are on tiles 0 and 1 with tensors 0 and 1, both at 0x60000. The four-tile schedule
  // gives each 20-row destination its own tile, with tensors 2..5.
  const std::vector source{shard(0, 0, 40, 1024, 0, 0x60000), shard(1, 40, 40, 1024, 1, 0x60000)};
  Schedule schedule = schedule_holding(4, source);
  const auto shards = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 20, ARENA);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*shards)[i], shard(i, 20 * i, 20, 1024, 2 + i, 0xB0000));
  }
  EXPECT_TRUE(testing::check_schedule(schedule));
  ASSERT_EQ(schedule.phases.size(), 6U);
  const auto transfers = transfers_of(schedule);
  // Destination 1 on tile 1 reads rows 20..40 from tile 0, and destinations 2 and 3 read from tile
  // 1. That is three remote destinations of six pieces each, giving 18 transfers.
  EXPECT_EQ(transfers.size(), 18U);  // destination 0 reads its rows in place
  for (const Transfer& t : transfers) {
    // Every span stays within this size. A 12-panel piece of 40 rows takes 40 x 192 x 2 = 15360
    // bytes.
    EXPECT_LE(t.bytes, 16592U);
  }
  // The phases alternate between exchange and compute, so exchanges sit at indices 0, 2 and 4.
  // Each carries two spans for each of the three remote destinations.
  for (std::size_t exchange = 0; exchange < 6; exchange += 2) {
    EXPECT_EQ(schedule.phases[exchange].as_exchange()->transfers.size(), 6U) << exchange;
  }
  const auto commands = commands_of(schedule);
  // Each of the four destinations copies one fragment from each of its source's six pieces: 24
  // commands, six of them read in place on tile 0.
  EXPECT_EQ(commands.size(), 24U);
  for (const KernelCommand* command : commands) {
    EXPECT_EQ(command->specialization.operation, "reblock_f16_a16_to_a16");
    EXPECT_EQ(command->specialization.role, "A16 row-shard transition");
  }
  // Destination 1's first fragment: rows 20..40 of the first source piece.
  const auto first_remote = std::ranges::find(commands, std::uint16_t{1}, &KernelCommand::tile);
  // The third word is 20 rows in 12 panels, the 192-column width of the first piece.
  EXPECT_EQ((*first_remote)->arguments, (std::vector<std::uint32_t>{40 | (20 << 10), 0, 20 | (12 << 16)}));
  EXPECT_EQ((*first_remote)->specialization.shape, (std::vector<std::size_t>{40, 20, 20}));
}

TEST(ReblockA16, RefusesBadRequestsBeforeTouchingTheSchedule) {
  // Two 8 x 32 shards on tiles 0 and 1. Each case below breaks one thing in a copy, or in the
  // call's other arguments.
  const std::vector source{shard(0, 0, 8, 32, 0, 0x60000), shard(1, 8, 8, 32, 1, 0x60000)};
  // Applies an edit to a copy of the valid source, so every case starts from the same shards.
  const auto edited = [&](auto edit) { return testing::edited(source, edit); };
  struct Case {
    const char* why;
    std::vector<RowShardPlacement> source;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
  };
  const Case cases[] = {
      {"no shards", {}, 8, ARENA},
      {"zero columns", edited([](auto& s) { s[0].columns = s[1].columns = 0; }), 8, ARENA},
      {"columns not whole panels", edited([](auto& s) { s[0].columns = s[1].columns = 24; }), 8, ARENA},
      {"a shard with other columns", edited([](auto& s) { s[1].columns = 64; }), 8, ARENA},
      {"a shard without rows", edited([](auto& s) { s[1].rows = 0; }), 8, ARENA},
      {"a shard outside the schedule", edited([](auto& s) { s[1].tile = 2; }), 8, ARENA},
      {"zero row block", source, 0, ARENA},
      {"no arena", source, 8, {}},
      {"an unaligned arena", source, 8, {MemoryArena::low(0xB0002, 0xE8000)}},
      {"an inverted arena", source, 8, {MemoryArena::low(0xE8000, 0xB0000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each refusal must leave the schedule equal to its copy. The checks run before anything is
    // appended.
    Schedule schedule = schedule_holding(2, source);
    const Schedule before = schedule;
    EXPECT_TRUE(FailsWithGraph(
        append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, c.source, c.row_block, c.arenas), A16_MESSAGE));
    EXPECT_EQ(schedule, before);
  }
}

// ---------------------------------------------------------------------------
// The general procedure

// Coverage is checked per 16-column panel: equal areas are not enough.
TEST(ReblockGeneral, RefusesSourcesThatDoNotCoverEveryPanelOnce) {
  struct Case {
    const char* why;
    std::vector<ReblockSource> pieces;
    std::uint16_t row_block;
    std::string message;
  };
  const Case cases[] = {
      {"two pieces over the same columns",
       {piece(0, 0, 0x60000, 0, 8, 0, 16), piece(1, 0, 0x61000, 0, 8, 0, 16)},
       8,
       "C16 row shard 0..8 has incomplete source coverage"},
      {"a piece beyond the matrix's columns",
       {piece(0, 0, 0x60000, 0, 8, 0, 16), piece(1, 0, 0x61000, 0, 8, 32, 16)},
       8,
       "C16 row shard 0..8 has incomplete source coverage"},
      {"rows covered twice in one panel and missing in another",
       {piece(0, 0, 0x60000, 0, 8, 0, 32), piece(1, 0, 0x61000, 0, 8, 0, 16)},
       8,
       "C16 row shard 0..8 has incomplete source coverage"},
      // Rows 0..6 and 7..10; the gap at row 6 lies in the second shard.
      {"a gap in the rows",
       {piece(0, 0, 0x60000, 0, 6, 0, 32), piece(1, 0, 0x61000, 7, 3, 0, 32)},
       5,
       "C16 row shard 5..10 has incomplete source coverage"},
      {"rows missing at the top",
       {piece(0, 0, 0x60000, 2, 6, 0, 32)},
       8,
       "C16 row shard 0..8 has incomplete source coverage"},
  };
  // Each case builds a two-tile schedule holding its own pieces and asks for a 32-column matrix.
  // The refusal names the first destination shard whose panels are not each covered exactly once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Schedule schedule = schedule_holding_pieces(2, c.pieces);
    const Schedule before = schedule;
    // With row block 8 and at most 8 rows in these pieces, most cases have the single shard 0..8.
    // The gap case uses row block 5 over rows 0..10, giving shards 0..5 and 5..10.
    EXPECT_TRUE(FailsWithGraph(append_to_a16_row_shards_reblocked_in_arenas(schedule, c.pieces, 32, c.row_block, ARENA),
                               c.message));
    EXPECT_EQ(schedule, before);
  }
}

TEST(ReblockGeneral, RefusesBadPiecesBeforeTouchingTheSchedule) {
  // One 8 x 32 C16 piece on tile 0 is a valid request; each case changes one argument or one field
  // of a copy.
  const std::vector good{piece(0, 0, 0x60000, 0, 8, 0, 32)};
  const auto edited = [&](auto edit) { return testing::edited(good, edit); };
  struct Case {
    const char* why;
    std::vector<ReblockSource> pieces;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
    CompileError::Kind kind;
    std::string message;
  };
  const auto graph = CompileError::Kind::Graph;
  // Argument checks fail with the general message. Pieces whose columns do not fall on whole
  // 16-column panels fail with the panel message. Size limits report their own numbers, and
  // exchange or SRAM space is a Memory error, not a Graph one.
  const Case cases[] = {
      {"no pieces", {}, 32, 8, ARENA, graph, GENERAL_MESSAGE},
      {"zero row block", good, 32, 0, ARENA, graph, GENERAL_MESSAGE},
      {"zero columns", good, 0, 8, ARENA, graph, GENERAL_MESSAGE},
      {"columns not whole panels", good, 40, 8, ARENA, graph, GENERAL_MESSAGE},
      {"no arena", good, 32, 8, {}, graph, GENERAL_MESSAGE},
      {"a piece outside the schedule", edited([](auto& p) { p[0].tile = 2; }), 32, 8, ARENA, graph, GENERAL_MESSAGE},
      {"rows past 16 bits", edited([](auto& p) { p[0].row_start = 65530; }), 32, 8, ARENA, graph, GENERAL_MESSAGE},
      {"a piece of no panels", edited([](auto& p) { p[0].columns = 0; }), 32, 8, ARENA, graph, PANEL_MESSAGE},
      {"a piece of part of a panel", edited([](auto& p) { p[0].columns = 24; }), 32, 8, ARENA, graph, PANEL_MESSAGE},
      {"a piece starting inside a panel", edited([](auto& p) { p[0].column_start = 8; }), 32, 8, ARENA, graph,
       PANEL_MESSAGE},
      {"a piece taller than the kernel counts", edited([](auto& p) { p[0].rows = 1024; }), 32, 1024, ARENA, graph,
       "row reblocking supports per-shard dimensions and offsets below 1024"},
      // One 16-column panel of 600 rows from another tile: 19200 bytes.
      {"a remote span beyond one transfer",
       {piece(0, 1, 0x60000, 0, 600, 0, 16)},
       16,
       600,
       ARENA,
       CompileError::Kind::Memory,
       "row-shard fragment requires 19200 exchange bytes"},
      {"no room for a shard",
       good,
       32,
       8,
       {MemoryArena::low(0xB0000, 0xB0100)},
       CompileError::Kind::Memory,
       "no arena can hold a 512-byte SRAM allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Schedule schedule = schedule_holding_pieces(2, c.pieces);
    const Schedule before = schedule;
    EXPECT_TRUE(
        FailsWith(append_to_a16_row_shards_reblocked_in_arenas(schedule, c.pieces, c.columns, c.row_block, c.arenas),
                  c.kind, c.message));
    EXPECT_EQ(schedule, before);
  }
}

// A colocated span is read in place, so its size does not matter.
TEST(ReblockGeneral, ReadsLargeColocatedSpansInPlace) {
  // The same one-panel, 600-row piece that is refused when remote: here it is on tile 0 in a
  // one-tile schedule, so its 19200 bytes never cross the exchange.
  const std::vector pieces{piece(0, 0, 0x60000, 0, 600, 0, 16)};
  Schedule schedule = schedule_holding_pieces(1, pieces);
  const auto shards = append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, 16, 600, ARENA);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  EXPECT_TRUE(transfers_of(schedule).empty());
  EXPECT_TRUE(testing::check_schedule(schedule));
}

// A destination's remote spans share its window: six spans of 12 KiB take
// three passes of two. The colocated fragment, last in column order, waits
// behind the deferred ones and costs no exchange.
TEST(ReblockGeneral, DefersSpansThatNoLongerFitTheWindow) {
  std::vector<ReblockSource> pieces;
  for (std::uint16_t i = 0; i < 7; ++i) {
    // Six 96 x 64 pieces on tile 1 and the seventh on tile 0, placed 0x4000 apart, together cover
    // 448 = 7 x 64 columns. Each remote span is 96 x 64 x 2 = 12288 bytes.
    pieces.push_back(piece(i, i == 6 ? 0 : 1, 0x60000 + 0x4000U * i, 0, 96, 64 * i, 64));
  }
  Schedule schedule = schedule_holding_pieces(2, pieces);
  // A 96-row block over 96 rows gives one destination shard.
  ASSERT_TRUE(append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, 448, 96, ARENA).has_value());
  ASSERT_EQ(schedule.phases.size(), 6U);
  std::vector<std::size_t> per_pass;
  // The compute phases follow their exchanges at odd indices. The last pass runs its two remote
  // fragments plus the colocated one.
  for (std::size_t p = 1; p < 6; p += 2) {
    per_pass.push_back(schedule.phases[p].as_compute()->commands.size());
  }
  EXPECT_EQ(per_pass, (std::vector<std::size_t>{2, 2, 3}));
  EXPECT_TRUE(testing::check_schedule(schedule));
}

TEST(ReblockSourceCutting, CutsPiecesWhoseWholeRowSpanFitsOneTransfer) {
  using enum ReblockSourceLayout;
  struct Case {
    const char* why;
    ReblockSource source;
    std::vector<std::uint16_t> widths;
  };
  // Each case lists the piece widths in column order. C16 65 x 128 (16640 bytes whole) is cut,
  // while 64 x 128 (16384) stays whole. An A16 piece of 40 rows takes 12 panels (15360 bytes), not
  // 13 (16640).
  const Case cases[] = {
      {"A16 40 rows: 12 panels a piece", piece(0, 0, 0x60000, 0, 40, 0, 1024, A16), {192, 192, 192, 192, 192, 64}},
      {"A16 of 518 rows: one panel a piece", piece(0, 0, 0x60000, 0, 518, 0, 48, A16), {16, 16, 16}},
      {"A16 that fits whole", piece(0, 0, 0x60000, 0, 8, 0, 64, A16), {64}},
      {"C16 64 rows x 128 fits whole", piece(0, 0, 0x60000, 0, 64, 0, 128, C16), {128}},
      {"C16 65 rows x 128 in 64-column pieces", piece(0, 0, 0x60000, 0, 65, 0, 128, C16), {64, 64}},
      {"C16 128 rows x 128", piece(0, 0, 0x60000, 0, 128, 0, 128, C16), {64, 64}},
      {"C16 200 rows x 64: two panels a piece", piece(0, 0, 0x60000, 0, 200, 0, 64, C16), {32, 32}},
      {"C16 13 rows x 32", piece(0, 0, 0x60000, 0, 13, 0, 32, C16), {32}},
      {"C16 without rows", piece(0, 0, 0x60000, 0, 0, 0, 128, C16), {128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ReblockSource source = [&] {
      ReblockSource s = c.source;
      // Starting the source at column 256 shows that the cut offsets are added to the source's own
      // start rather than counted from zero.
      s.column_start = 256;
      return s;
    }();
    const auto pieces = cut_reblock_source(source);
    ASSERT_EQ(pieces.size(), c.widths.size());
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ReblockSource expected = source;
      expected.column_start = static_cast<std::uint16_t>(256 + offset);
      expected.columns = c.widths[i];
      // Each piece's bytes follow the previous one in source memory. The second A16 40-row piece,
      // for example, starts 2 x 40 x 192 = 15360 bytes past the source address.
      expected.address = source.address + 2 * source.rows * offset;
      EXPECT_EQ(pieces[i], expected) << i;
      offset += c.widths[i];
    }
  }
}

}  // namespace
}  // namespace qel
