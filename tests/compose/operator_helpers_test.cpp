// The helpers every operator shares: fresh tensors, the schedule field
// walker with renumbering and rotation, the operator pass, views, staging
// cursors, the memory forms and the command builder.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/compose/schedule_fields.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithGraph;

// Two tiles: tensor 3 resident on tile 0, a view 4 inside it, tensor 3
// delivered to tile 1 and copied there by one command.
Schedule small_schedule() {
  // Tile 0 holds tensor 3 at 0xA0000 (64 bytes) and alias 4 at offset 0x20. Tile 1 holds tensor
  // 3's staging copy at 0x50000 and tensor 5 from phase 1.
  Schedule s;
  s.tile_count = 2;
  s.layouts.push_back(Layout{TensorId{3}, {0, 1}, Sharding::Rows, 8});
  s.allocations.push_back(home_allocation(
      TensorId{3}, {.tile = 0, .address = 0xA0000, .size = 64, .live_from = 0, .live_until = ALL_ONES}));
  s.allocations.push_back(home_alias_allocation(
      TensorId{4}, TensorId{3}, {.tile = 0, .address = 0xA0020, .size = 32, .live_from = 0, .live_until = 2}));
  s.allocations.push_back(exchange_staging_allocation(TensorId{3}, 1, 0x50000, 64, 0));
  s.allocations.push_back(home_allocation(
      TensorId{5}, {.tile = 1, .address = 0xA0000, .size = 64, .live_from = 1, .live_until = ALL_ONES}));
  // The pass appends phase 0, an exchange that sends tensor 3 from tile 0 to tile 1, then phase 1,
  // a compute phase whose one command copies tensor 3 into tensor 5 on tile 1.
  OperatorPass pass(s);
  pass.send(Transfer{0, 1, TensorId{3}, 64, std::nullopt});
  pass.launch(CommandBuilder::copy_u64(1, TensorId{5}, TensorId{3}, 64).role("r").share());
  pass.append_to(s);
  s.peak_sram = {{0, 64}, {1, 128}};
  return s;
}

TEST(FreshTensors, StartAboveTheLargestAllocatedTensor) {
  // Fresh IDs start one past the largest tensor ID, so an empty schedule gives 1 and this
  // schedule, whose largest is 5, gives 6.
  EXPECT_EQ(next_fresh_tensor(Schedule{}), TensorId{1});
  const Schedule s = small_schedule();
  EXPECT_EQ(next_fresh_tensor(s), TensorId{6});
  FreshTensors fresh = FreshTensors::after(s);
  EXPECT_EQ(fresh.take(), TensorId{6});
  EXPECT_EQ(fresh.take(), TensorId{7});
  // peek shows the next ID without consuming it. take returns it and advances.
  EXPECT_EQ(fresh.peek(), TensorId{8});
  Schedule bigger = s;
  bigger.allocations.push_back(home_allocation(TensorId{20}, {.tile = 0, .size = 8}));
  // skip_past jumps past the largest ID in the given schedule, here 20, but only if that is ahead
  // of the cursor.
  fresh.skip_past(bigger);
  EXPECT_EQ(fresh.take(), TensorId{21});
  fresh.skip_past(s);  // never moves back
  EXPECT_EQ(fresh.take(), TensorId{22});
}

TEST(ScheduleFields, WalkVisitsEveryTensorAndTileField) {
  const Schedule s = small_schedule();
  std::vector<std::size_t> tensors;
  std::vector<std::uint16_t> tiles;
  walk_schedule_fields(
      s, [&](const TensorId& t) { tensors.push_back(t.value); }, [&](const std::uint16_t& t) { tiles.push_back(t); });
  // Layout, allocations (with the alias source), transfer, command output
  // and inputs.
  EXPECT_EQ(tensors, (std::vector<std::size_t>{3, 3, 4, 3, 3, 5, 3, 5, 3, 3}));
  // Tiles: layout 0,1; allocations 0,0,1,1; transfer 0,1; command 1.
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 0, 0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(largest_tensor(s), 5U);
  EXPECT_EQ(largest_tensor(Schedule{}), std::nullopt);
}

TEST(ScheduleFields, RenumberShiftsEveryTensorAndCopiesSharedCommands) {
  Schedule s = small_schedule();
  const KernelCommandHandle held = s.phases[1].as_compute()->commands[0];
  std::vector<TensorId> records{TensorId{3}, TensorId{5}};
  const auto visit_records = [&](auto&& visit) {
    for (TensorId& t : records) {
      visit(t);
    }
  };
  // Adds 10 to every tensor ID in the schedule and in the caller's records, reached through the
  // visitor.
  ASSERT_TRUE(renumber_tensors(s, 10, "tensor ID overflow", visit_records));
  std::vector<std::size_t> tensors;
  walk_schedule_fields(s, [&](TensorId& t) { tensors.push_back(t.value); });
  EXPECT_EQ(tensors, (std::vector<std::size_t>{13, 13, 14, 13, 13, 15, 13, 15, 13, 13}));
  EXPECT_EQ(records, (std::vector<TensorId>{TensorId{13}, TensorId{15}}));
  // The held handle still sees output 5. The schedule's command was replaced by a renumbered copy
  // rather than edited through the shared handle.
  EXPECT_EQ(held->output, TensorId{5});  // the other holder keeps its command

  // Overflow is refused before anything changes.
  const Schedule before = s;
  // The largest ID is now 15. Offset ALL_ONES-14 would take it to ALL_ONES+1 and is refused, while
  // ALL_ONES-15 lands exactly on ALL_ONES and is accepted.
  EXPECT_TRUE(FailsWithGraph(renumber_tensors(s, ALL_ONES - 14, "tensor ID overflow"), "tensor ID overflow"));
  EXPECT_EQ(s, before);
  EXPECT_TRUE(renumber_tensors(s, ALL_ONES - 15, "tensor ID overflow"));
}

TEST(ScheduleFields, RotateMovesEveryTileAndPeakKey) {
  Schedule s = small_schedule();
  const Schedule before = s;
  // With two tiles, rotating by 2 maps every tile to itself.
  ASSERT_TRUE(rotate_tiles(s, 2, "duplicate peak"));
  EXPECT_EQ(s, before);  // a multiple of the tile count
  std::uint16_t record = 1;
  ASSERT_TRUE(rotate_tiles(s, 1, "duplicate peak", [&](auto&& visit) { visit(record); }));
  std::vector<std::uint16_t> tiles;
  walk_schedule_fields(s, IgnoreField{}, [&](std::uint16_t& t) { tiles.push_back(t); });
  // Rotating by one swaps tiles 0 and 1 everywhere, the caller's record included (1 becomes 0),
  // and swaps the peak_sram keys.
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{1, 0, 1, 1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(record, 0);
  EXPECT_EQ(s.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 128}, {1, 64}}));

  s.peak_sram = {{1, 8}, {3, 8}};  // tile 3 is beyond the schedule and wraps onto tile 1
  // Keys 1 and 3 both rotate to (1+1)%2 = (3+1)%2 = 0, so the two peaks would collide and the
  // rotation is refused.
  EXPECT_TRUE(FailsWithGraph(rotate_tiles(s, 1, "duplicate peak"), "duplicate peak"));
}

TEST(OperatorPass, AppendsExchangeThenComputeWithItsIndex) {
  Schedule s = small_schedule();
  EXPECT_TRUE(testing::check_schedule(s));
  OperatorPass empty(s);
  // The schedule already has phases 0 and 1, so a new pass gets indices 2 and 3.
  EXPECT_EQ(empty.exchange_phase(), 2U);
  EXPECT_EQ(empty.compute_phase(), 3U);
  empty.append_to(s);
  ASSERT_EQ(s.phases.size(), 4U);
  ASSERT_NE(s.phases[2].as_exchange(), nullptr);
  EXPECT_TRUE(s.phases[2].as_exchange()->transfers.empty());
  // The compute phase's op ID equals its phase index, here and for the phase appended right after.
  EXPECT_EQ(s.phases[3].as_compute()->op, OpId{3});
  EXPECT_EQ(append_compute_phase(s, {}), 4U);
  EXPECT_EQ(s.phases[4].as_compute()->op, OpId{4});
  // Two compute phases in a row break strict alternation, so that check is turned off.
  EXPECT_TRUE(testing::check_schedule(s, {.alternating = false}));
}

TEST(OperatorPass, ViewsAreBackedAliases) {
  Schedule s = small_schedule();
  FreshTensors fresh = FreshTensors::after(s);
  // Takes the next fresh ID (6) and appends a home alias backed by tensor 3. Validation passes
  // because 0xA0010..0xA0020 lies inside tensor 3's bytes on tile 0.
  const TensorId view = add_home_alias(s, fresh, TensorId{3},
                                       {.tile = 0, .address = 0xA0010, .size = 16, .live_from = 2, .live_until = 4});
  EXPECT_EQ(view, TensorId{6});
  EXPECT_EQ(s.allocations.back(),
            (Allocation{TensorId{6}, 0, 0xA0010, 16, 2, 4, AllocationKind::home_alias(TensorId{3})}));
  EXPECT_TRUE(s.validate_allocations());
}

TEST(ExchangeStagingCursors, StackRangesAtThirtyTwoBytesUntilTheWindowEnds) {
  // Each tile's cursor starts at 0x50000 and can grow to 0x58000. Each staged size is rounded up
  // to 32 bytes.
  ExchangeStagingCursors cursors(2);
  EXPECT_EQ(cursors.stage(1, 1120), 0x50000U);
  EXPECT_EQ(cursors.stage(1, 4), 0x50460U);  // 0x50000 + 1120 rounded to 32
  // Tile 0 fills its whole window, so even 4 more bytes do not fit.
  EXPECT_EQ(cursors.stage(0, 0x8000), 0x50000U);
  EXPECT_EQ(cursors.cursor(0), 0x58000U);
  EXPECT_FALSE(cursors.fits(0, 4));
  EXPECT_EQ(cursors.stage(0, 4), std::unexpected(StagingFailure::WindowExhausted));
  EXPECT_EQ(cursors.cursor(0), 0x58000U);  // nothing moved
  // Tile 1's cursor is at 0x50480 (1120 plus 4 rounded to 32), so exactly 0x8000-0x480 bytes
  // remain and one more byte fails.
  EXPECT_TRUE(cursors.fits(1, 0x8000 - 0x480));
  EXPECT_FALSE(cursors.fits(1, 0x8000 - 0x47F));
  // A size that would wrap the 32-bit address is reported as overflow, separately from an
  // exhausted window.
  EXPECT_EQ(cursors.stage(1, 0xFFFFFFF0U), std::unexpected(StagingFailure::AddressOverflow));
  cursors.reset();
  EXPECT_EQ(cursors.stage(0, 8), 0x50000U);
}

TEST(ExchangeDeliveries, LandEachTensorOncePerTile) {
  Schedule s;
  s.tile_count = 3;
  OperatorPass pass(s);
  ExchangeDeliveries deliveries(3);
  // Arguments are source tile, destination tile, tensor and size. A tensor already landed on a
  // tile returns its first address and adds no transfer.
  EXPECT_EQ(deliveries.deliver(pass, 0, 1, TensorId{7}, 128), 0x50000U);
  EXPECT_EQ(deliveries.deliver(pass, 0, 1, TensorId{7}, 128), 0x50000U);  // the landed copy, no second transfer
  // The 128 bytes at 0x50000 move the cursor to 0x50080, where tensor 8 lands.
  EXPECT_EQ(deliveries.deliver(pass, 2, 1, TensorId{8}, 100), 0x50080U);  // stacked behind it
  EXPECT_EQ(deliveries.deliver(pass, 0, 2, TensorId{7}, 128), 0x50000U);  // another tile has its own window
  // Tile 2 has used 128 bytes, so 0x8000 more cannot fit. The failure records no transfer.
  EXPECT_EQ(deliveries.deliver(pass, 0, 2, TensorId{9}, 0x8000), std::unexpected(StagingFailure::WindowExhausted));
  EXPECT_EQ(pass.transfers(), (std::vector<Transfer>{{0, 1, TensorId{7}, 128, 0x50000U},
                                                     {2, 1, TensorId{8}, 100, 0x50080U},
                                                     {0, 2, TensorId{7}, 128, 0x50000U}}));
}

TEST(MemoryForms, WidenWindowToArenasToPolicy) {
  const auto policy_form = [](const MemoryPolicy& memory) -> Result<MemoryPolicy> { return memory; };
  // with_data_window hands one low arena over the whole window to the form. with_arenas then
  // builds a policy with a high resident arena and a low transient arena over the same range.
  const auto widened = with_data_window(0xA0000, 0xE8000, [&](std::span<const MemoryArena> arenas) {
    EXPECT_EQ(std::vector<MemoryArena>(arenas.begin(), arenas.end()),
              (std::vector<MemoryArena>{MemoryArena::low(0xA0000, 0xE8000)}));
    return with_arenas(arenas, policy_form);
  });
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->resident, (std::vector<MemoryArena>{MemoryArena::high(0xA0000, 0xE8000)}));
  EXPECT_EQ(widened->transient, (std::vector<MemoryArena>{MemoryArena::low(0xA0000, 0xE8000)}));
  EXPECT_EQ(widened->resident_tile_assignment, ResidentTileAssignment::Balanced);
  EXPECT_FALSE(widened->allocation_occupancy.snapshot().has_value());
}

TEST(MemoryForms, RefuseArenasInTheExchangeWindow) {
  const auto policy_form = [](const MemoryPolicy&) -> Status { return {}; };
  struct Row {
    MemoryArena arena;
    bool refused;
  };
  // The exchange window is 0x50000..0x58000 with an exclusive end. Arenas ending at 0x50000 or
  // starting at 0x58000 touch it and are accepted, one byte more overlaps, and an empty arena
  // inside it is accepted.
  const Row rows[] = {
      {MemoryArena::low(0x40000, 0x50000), false}, {MemoryArena::low(0x58000, 0x80000), false},
      {MemoryArena::low(0x40000, 0x50001), true},  {MemoryArena::high(0x57fff, 0x60000), true},
      {MemoryArena::low(0x50000, 0x58000), true},  {MemoryArena::low(0x54000, 0x54000), false},
  };
  for (const Row& row : rows) {
    const std::vector<MemoryArena> arenas{MemoryArena::low(0xA0000, 0xE8000), row.arena};
    const Status status = with_arenas(arenas, policy_form);
    if (row.refused) {
      EXPECT_TRUE(FailsWithGraph(status, fmt::format("SRAM arena 0x{:x}..0x{:x} overlaps the exchange window "
                                                     "0x50000..0x58000",
                                                     row.arena.base, row.arena.limit)));
    } else {
      EXPECT_TRUE(status) << status.error().to_string();
    }
  }
  // refuse_exchange_window_arenas checks a built policy too, transient arenas included.
  MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  memory.transient.push_back(MemoryArena::low(0x4F000, 0x51000));
  EXPECT_TRUE(FailsWithGraph(refuse_exchange_window_arenas(memory),
                             "SRAM arena 0x4f000..0x51000 overlaps the exchange window 0x50000..0x58000"));
}

TEST(CommandBuilder, BuildsCommandsWithKeyOrderedMetadata) {
  // Metadata is kept in key order with the last write winning, so row_start is 36 and not 24.
  // Values are stored as decimal text, and int8_t -7 becomes "-7".
  const KernelCommand built = CommandBuilder(3, "add_bias_f16_c16")
                                  .output(TensorId{7})
                                  .inputs({TensorId{7}, TensorId{9}})
                                  .arguments({12, 2 + 4 * 65536, 0})
                                  .shape({12, 64})
                                  .role("blocked-bias")
                                  .alignment(8)
                                  .metadata("row_start", std::uint16_t{24})
                                  .metadata("label", "blocked bias add")
                                  .metadata("column_start", 64)
                                  .metadata("scale", std::int8_t{-7})
                                  .metadata("row_start", std::size_t{36})
                                  .build();
  const KernelCommand expected{
      3,
      TensorId{7},
      {TensorId{7}, TensorId{9}},
      {12, 2 + 4 * 65536, 0},
      {"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8},
      {{"column_start", "64"}, {"label", "blocked bias add"}, {"row_start", "36"}, {"scale", "-7"}}};
  EXPECT_EQ(built, expected);
}

TEST(CommandBuilder, PanelledBlockCommandsCarryRowsPanelsAndPosition) {
  const BlockPlacement block{TensorId{2}, 5, 0xA0000, 1, 3, 13, 13, 48, 64};
  // Tile, rows and column start come from the block. The command has no inputs, and its arguments
  // use the row and panel split below.
  const KernelCommand built = CommandBuilder::panelled_block("gelu_f16_c16_to_a16", block).output(TensorId{9}).build();
  EXPECT_EQ(built, (KernelCommand{5,
                                  TensorId{9},
                                  {},
                                  {13, 2 + 4 * 65536, 1},
                                  {"gelu_f16_c16_to_a16", {13, 64}, 6, "", 8},
                                  {{"column_start", "48"}, {"row_start", "13"}}}));
}

TEST(CommandBuilder, CopyCommandsSplitUnitsOverSixWorkers) {
  // 13 units over six workers is 2 each with 1 left over. copy_u64_arguments(16384) counts 2048
  // eight-byte units, which is 341 each with 2 left over.
  EXPECT_EQ(worker_split_arguments(13), (std::vector<std::uint32_t>{13, 2, 1}));
  EXPECT_EQ(worker_split_arguments(0), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(copy_u64_arguments(16384), (std::vector<std::uint32_t>{2048, 341, 2}));
  // Rows split over the workers, the panel count in the upper half.
  EXPECT_EQ(worker_split_row_panel_arguments(12, 4), (std::vector<std::uint32_t>{12, 2 + 4 * 65536, 0}));
  EXPECT_EQ(worker_split_row_panel_arguments(0, 1), (std::vector<std::uint32_t>{0, 65536, 0}));
  // 65535 rows give 10922 per worker with 3 left over, and 65535 panels shifted up 16 bits give
  // 0xFFFF0000.
  EXPECT_EQ(worker_split_row_panel_arguments(65535, 65535),
            (std::vector<std::uint32_t>{65535, 0xFFFF0000U + 10922, 3}));
  // 2048 bytes is 256 units, 42 per worker with 4 left over. The source appears twice in the input
  // list.
  const KernelCommand copy = CommandBuilder::copy_u64(1, TensorId{5}, TensorId{4}, 2048).build();
  EXPECT_EQ(copy,
            (KernelCommand{1, TensorId{5}, {TensorId{4}, TensorId{4}}, {256, 42, 4}, {"copy_u64", {}, 6, "", 8}, {}}));
}

}  // namespace
}  // namespace qel
