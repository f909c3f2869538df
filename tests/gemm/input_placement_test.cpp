// A blocked GEMM appended behind a prelude that fills its left blocks from A16
// row shards or A16 blocks: the worked fragments and argument words, the
// passes through the exchange window, the errors, and one property suite
// over growing schedules.
#include "qel/gemm/input_placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "qel/compose/composition.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/append.hpp"
#include "qel/gemm/bias.hpp"
#include "qel/gemm/reblock_arguments.hpp"
#include "qel/layout/partition.hpp"
#include "qel/rowwise/gelu.hpp"
#include "qel/support/debug_format.hpp"
#include "support/gemm_config.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;
using testing::FailsWithMemory;
using testing::gemm_config;

// Three modes used below: F8W keeps FP16 inputs with a weight scale of -3, while F8 has input
// scale -4 and weight scale -7; only F8 has an input scale, so only it quantizes inputs.
const GemmDataType F16 = GemmDataType::f16();
const GemmDataType F8W = GemmDataType::f16_f8_weights(-3);
const GemmDataType F8 = GemmDataType::f8_f143(-4, -7);

// Activations that earlier operators left behind lie below the GEMM's data
// arena [0xA0000, 0xE8000) and the exchange window.
constexpr std::uint32_t INPUT_BASE = 0x10000;
// store() checks every test input against this bound, so input data stays below 0x50000, where the
// exchange window 0x50000..0x58000 begins.
constexpr std::uint32_t INPUT_LIMIT = 0x50000;

Schedule empty_parent(std::uint16_t tiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  return schedule;
}

// Stores `bytes` of data on `tile`, resident for the whole schedule, after
// the input data already there; returns its tensor and address.
std::pair<TensorId, std::uint32_t> store(Schedule& schedule, std::uint16_t tile, std::uint32_t bytes) {
  // Starts at INPUT_BASE and moves past the highest end of any allocation already on the tile
  // inside the input range, rounded up to 32; e.g. a 1280-byte piece at 0x10000 puts the next at
  // 0x10500. Allocations outside the range, such as GEMM data, are ignored.
  std::uint32_t address = INPUT_BASE;
  for (const Allocation& a : schedule.allocations) {
    if (a.tile == tile && a.address >= INPUT_BASE && a.address < INPUT_LIMIT) {
      address = std::max(address, (a.address + a.size + 31) / 32 * 32);
    }
  }
  // A failed bound is recorded but the allocation is still made, so the test goes on with an
  // out-of-range piece.
  EXPECT_LE(address + bytes, INPUT_LIMIT);
  const TensorId tensor = next_fresh_tensor(schedule);
  schedule.allocations.push_back(Allocation{tensor, tile, address, bytes, 0, ALL_ONES, AllocationKind::home()});
  return {tensor, address};
}

RowShardPlacement add_shard(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                            std::uint16_t columns) {
  // Two bytes per FP16 element; widening rows to 32 bits first makes the multiplication 32-bit.
  const auto [tensor, address] = store(schedule, tile, std::uint32_t{rows} * columns * 2);
  return RowShardPlacement{tile, row_start, rows, columns, tensor, address};
}

BlockPlacement add_block(Schedule& schedule, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                         std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start,
                         std::uint16_t columns) {
  const auto [tensor, address] = store(schedule, tile, std::uint32_t{rows} * columns * 2);
  // The layout is stated as A16 explicitly, since the block-composition path refuses C16, A32 and
  // unstated layouts.
  return BlockPlacement{tensor,    tile, address,      block_row, block_column,
                        row_start, rows, column_start, columns,   StorageLayout::A16};
}

// Shards of the given heights, one after the other from row 0, shard i on
// tile (first_tile + i * tile_step) mod the tile count.
std::vector<RowShardPlacement> add_shards(Schedule& schedule, const std::vector<std::uint16_t>& heights,
                                          std::uint16_t columns, std::uint16_t first_tile = 0,
                                          std::uint16_t tile_step = 1) {
  std::vector<RowShardPlacement> shards;
  std::uint16_t row = 0;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // The tile wraps modulo the tile count; tile_step 0 puts every shard on first_tile. E.g. 4
    // tiles, first_tile 0, step 3 gives tiles 0, 3, 2, 1.
    const auto tile = static_cast<std::uint16_t>((first_tile + i * tile_step) % schedule.tile_count);
    shards.push_back(add_shard(schedule, tile, row, heights[i], columns));
    // Shards are contiguous: each starts where the previous ended.
    row = static_cast<std::uint16_t>(row + heights[i]);
  }
  return shards;
}

// One placement command of the prelude and the view it reads.
struct Placement {
  std::size_t phase{0};
  const KernelCommand* command{nullptr};
  // The home-alias allocation whose tensor is the command's first input, or null when no such
  // alias exists.
  const Allocation* view{nullptr};

  // Reads a metadata entry as an unsigned number; at() throws when the key is absent and stoul
  // throws on non-numeric text, failing the test.
  [[nodiscard]] std::size_t meta(const char* key) const { return std::stoul(command->metadata.at(key)); }
};

bool is_placement(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  // Placement commands are recognised only by a label starting with "place ", so GEMM or bias
  // commands in the same schedule are not counted.
  return label != command.metadata.end() && label->second.starts_with("place ");
}

// Every placement command from phase `first` on, in phase and command order.
std::vector<Placement> placements(const Schedule& schedule, std::size_t first = 0) {
  // Maps tensor ids to home-alias allocations; emplace keeps the first alias if a tensor had
  // several.
  std::map<std::size_t, const Allocation*> views;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home_alias()) {
      views.emplace(a.tensor.value, &a);
    }
  }
  std::vector<Placement> found;
  for (std::size_t p = first; p < schedule.phases.size(); ++p) {
    if (const auto* compute = schedule.phases[p].as_compute()) {
      for (const auto& command : compute->commands) {
        if (is_placement(*command)) {
          const auto view = views.find(command->inputs.at(0).value);
          // Views are matched through the command's first input, so a placement reading a
          // non-alias tensor gets a null view.
          found.push_back({p, command.get(), view == views.end() ? nullptr : view->second});
        }
      }
    }
  }
  return found;
}

// The prelude's passes: compute phases holding placement commands, from
// phase `first` on.
std::size_t prelude_passes(const Schedule& schedule, std::size_t first) {
  std::size_t passes = 0;
  // Assumes phases alternate exchange then compute from `first`, so only odd offsets are
  // inspected; counting stops at the first phase that is not compute or holds no placement
  // command.
  for (std::size_t p = first + 1; p < schedule.phases.size(); p += 2) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr || std::ranges::none_of(compute->commands, [](const auto& c) { return is_placement(*c); })) {
      break;
    }
    ++passes;
  }
  return passes;
}

// Within each exchange phase of [first, last), the transfer-owned landings
// on each tile are 32-byte aligned, inside [0x50000, 0x58000) and disjoint;
// and they are stacked: the first at 0x50000, each next at the previous end
// rounded up to 32.
::testing::AssertionResult landings_are_stacked(const Schedule& schedule, std::size_t first, std::size_t last) {
  for (std::size_t p = first; p < last; ++p) {
    const auto* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    // One cursor per destination tile, reset for each exchange phase, so each tile's landings must
    // appear in address order within a phase.
    std::map<std::uint16_t, std::uint64_t> cursor;
    std::vector<std::tuple<std::uint16_t, std::uint64_t, std::uint64_t>> ranges;
    for (const Transfer& t : exchange->transfers) {
      if (!t.staging_address) {
        return ::testing::AssertionFailure() << "phase " << p << ": a transfer without a landing address";
      }
      const std::uint64_t start = *t.staging_address;
      const std::uint64_t end = start + t.bytes;
      if (start % 32 != 0 || start < exchange::EXCHANGE_WINDOW_BASE || end > exchange::EXCHANGE_WINDOW_LIMIT) {
        return ::testing::AssertionFailure()
               << "phase " << p << ": landing 0x" << std::hex << start << " unaligned or outside the window";
      }
      // A tile seen for the first time starts at the window base, so its first landing must be
      // 0x50000.
      const auto [at, fresh] = cursor.emplace(t.destination_tile, exchange::EXCHANGE_WINDOW_BASE);
      if (start != at->second) {
        return ::testing::AssertionFailure()
               << "phase " << p << ": landing 0x" << std::hex << start << " not stacked after 0x" << at->second;
      }
      // Next expected landing: e.g. a 100-byte landing at 0x50000 ends at 0x50064 and moves the
      // cursor to 0x50080.
      at->second = (end + 31) / 32 * 32;
      ranges.emplace_back(t.destination_tile, start, end);
    }
    // Sorting by (tile, start) puts each tile's landings side by side, so comparing neighbours
    // finds any overlap.
    std::ranges::sort(ranges);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      if (std::get<0>(ranges[i]) == std::get<0>(ranges[i - 1]) && std::get<1>(ranges[i]) < std::get<2>(ranges[i - 1])) {
        return ::testing::AssertionFailure() << "phase " << p << ": landings overlap";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The left blocks' Home allocations are not returned; they are the outputs
// of the placement commands.
std::vector<const Allocation*> left_block_homes(const Schedule& schedule, const std::vector<Placement>& placed) {
  std::vector<const Allocation*> homes;
  for (const Placement& p : placed) {
    for (const Allocation& a : schedule.allocations) {
      // Collects the home allocation of each placement's output tensor once, even when several
      // fragments write the same left block.
      if (a.tensor == p.command->output && a.kind.is_home() && std::ranges::find(homes, &a) == homes.end()) {
        homes.push_back(&a);
      }
    }
  }
  return homes;
}

// --- The worked cases --------------------------------------------------------

class ThreeShardsOfTenRows : public ::testing::TestWithParam<GemmDataType> {};

TEST_P(ThreeShardsOfTenRows, ReblockIntoTwoRowBlocksOfFifteen) {
  const GemmDataType type = GetParam();
  // Only F8 has an input scale, so this flag picks between the quantizing and the plain reblock
  // expectations.
  const bool quantizes = type.input_scale().has_value();
  Schedule schedule = empty_parent(4);
  const auto shards = add_shards(schedule, {10, 10, 10}, 64);
  const auto appended =
      append_blocked_gemm_f16_with_a16_input(schedule, shards, gemm_config(30, 64, 64, 64, 64, 16, 4, type));
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();

  std::size_t output_rows = 0;
  for (const BlockPlacement& block : appended->output) {
    output_rows += block.rows;
  }
  // Summing the output blocks' rows checks that all 30 rows are covered, whatever the row-block
  // split.
  EXPECT_EQ(output_rows, 30U);

  const auto placed = placements(schedule);
  ASSERT_EQ(placed.size(), 4U);  // rows 0-14 from shards 0 and 1, rows 15-29 from shards 1 and 2
  for (const Placement& p : placed) {
    EXPECT_EQ(p.command->specialization.operation,
              quantizes ? "quantize_reblock_a16_to_a32_f143" : "reblock_f16_a16_to_a16");
    EXPECT_EQ(p.command->arguments.size(), 3U);
    EXPECT_EQ(p.command->specialization.role, quantizes ? "row-sharded A16 to native FP8 GEMM input placement"
                                                        : "row-sharded A16 GEMM input placement");
    // Quantizing placements need 16-byte alignment, plain ones 8; both run on six workers.
    EXPECT_EQ(p.command->specialization.alignment, quantizes ? 16U : 8U);
    EXPECT_EQ(p.command->specialization.worker_count, 6U);
    EXPECT_EQ(p.command->metadata.at("label"), "place row-sharded GEMM input");
  }

  // The left block of rows 15-29: (shard 1, 5, 0, 5) and (shard 2, 0, 5, 10).
  std::vector<Placement> second;
  std::ranges::copy_if(placed, std::back_inserter(second),
                       [](const Placement& p) { return p.meta("row_start") == 15; });
  ASSERT_EQ(second.size(), 2U);
  // For F16 the high half counts four 16-column panels; the low half of the word gets each
  // fragment's copied row count, added below.
  const std::uint32_t panels_word = quantizes ? 2 * 0x10000 + (0x3C << 10) : 4 * 0x10000;  // 64 columns
  // Shard 1 covers rows 10-19, so its rows 15-19 go to row 0 of the block: destination 0 in the
  // second word, 5 copied rows in the third. The shape is source rows, block rows and copied rows:
  // 10, 15, 5.
  EXPECT_EQ(second[0].command->arguments, (std::vector<std::uint32_t>{0x3C0A, 0, panels_word + 5}));
  EXPECT_EQ(second[0].command->specialization.shape, (std::vector<std::size_t>{10, 15, 5}));
  EXPECT_EQ(second[0].meta("copy_rows"), 5U);
  EXPECT_EQ(second[0].meta("column_start"), 0U);
  ASSERT_NE(second[0].view, nullptr);
  EXPECT_EQ(second[0].view->kind.source, shards[1].tensor);
  // Each 16-column panel of a shard stores its rows at 32 bytes apiece, so skipping 5 rows is 160
  // bytes; the view spans three panels of 10 rows plus 5 rows, (30 + 5) x 32 = 1120.
  EXPECT_EQ(second[0].view->address, shards[1].address + 160);
  EXPECT_EQ(second[0].view->size, 1120U);  // three panels of 10 rows and 5 rows of the fourth
  // Shard 2 starts at row 20, five rows into the block, so the second word is 5 << 10 = 0x1400 and
  // all 10 rows are copied.
  EXPECT_EQ(second[1].command->arguments, (std::vector<std::uint32_t>{0x3C0A, 0x1400, panels_word + 10}));
  EXPECT_EQ(second[1].view->kind.source, shards[2].tensor);
  EXPECT_EQ(second[1].view->address, shards[2].address);
  EXPECT_EQ(second[1].view->size, 1280U);  // the whole shard
  EXPECT_TRUE(testing::check_schedule(schedule));
}

// Runs the worked case once unquantized (F16) and once quantized (F8), each named after its mode.
INSTANTIATE_TEST_SUITE_P(DataTypes, ThreeShardsOfTenRows, ::testing::Values(F16, F8),
                         [](const auto& info) { return std::string(qel_enum_name(info.param.kind())); });

TEST(A16InputPlacement, ExactFragmentsCopyThroughSeveralPassesOfTheWindow) {
  // 8 shards of 16 rows alternate between two tiles; every left block is one
  // shard's 64-column panel run (2048 bytes), and the remote ones need more
  // than one 32 KiB window per tile.
  Schedule schedule = empty_parent(2);
  // Eight 16-row shards of 512 columns on tiles 0, 1, 0, 1, ...; each shard lines up with one row
  // block, so every fragment is exact.
  const auto shards = add_shards(schedule, std::vector<std::uint16_t>(8, 16), 512);
  ASSERT_TRUE(
      append_blocked_gemm_f16_with_a16_input(schedule, shards, gemm_config(128, 512, 64, 64, 64, 16, 2)).has_value());

  const auto placed = placements(schedule);
  // Eight row blocks times 512 / 64 = 8 inner blocks gives 64 placements, one per left block.
  ASSERT_EQ(placed.size(), 64U);
  for (const Placement& p : placed) {
    EXPECT_EQ(p.command->specialization.operation, "copy_u64");
    // Exact fragments copy without reblocking; 256 is the 2048-byte view divided by 8.
    EXPECT_EQ(p.command->arguments, (std::vector<std::uint32_t>{256, 42, 4}));
    EXPECT_EQ(p.command->specialization.shape, (std::vector<std::size_t>{16, 64}));
    EXPECT_EQ(p.view->size, 2048U);
  }
  const std::size_t passes = prelude_passes(schedule, 0);
  EXPECT_EQ(passes, 2U);  // every block is remote: 64 KiB land on each tile
  // Both passes are exchange/compute pairs from phase 0, so landings are checked in phases 0
  // through 3.
  EXPECT_TRUE(landings_are_stacked(schedule, 0, 2 * passes));
  // The left blocks are written from the first prelude compute phase on and
  // die with the product.
  for (const Allocation* home : left_block_homes(schedule, placed)) {
    EXPECT_EQ(home->live_from, 1U);
    EXPECT_EQ(home->live_until, schedule.phases.size());
  }
  EXPECT_TRUE(testing::check_schedule(schedule));
}

TEST(A16BlockPlacement, OneBlockFeedsTheGemmInOnePass) {
  Schedule schedule = empty_parent(2);
  // One 12 x 64 A16 block on tile 1 covers the whole input, so a single placement command
  // suffices.
  const BlockPlacement input = add_block(schedule, 1, 0, 0, 0, 12, 0, 64);
  ASSERT_TRUE(
      append_blocked_gemm_f16_with_a16_blocks(schedule, std::vector{input}, gemm_config(12, 64, 64, 64, 64, 12, 2))
          .has_value());
  ASSERT_NE(schedule.phases[0].as_exchange(), nullptr);
  ASSERT_NE(schedule.phases[1].as_compute(), nullptr);
  ASSERT_EQ(schedule.phases[1].as_compute()->commands.size(), 1U);
  const KernelCommand& command = *schedule.phases[1].as_compute()->commands[0];
  EXPECT_EQ(command.specialization.operation, "copy_u64");
  EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{12, 12, 12, 64}));
  EXPECT_EQ(command.specialization.role, "distributed A16 GEMM input placement");
  EXPECT_EQ(command.metadata.at("label"), "place distributed GEMM input");
  const auto homes = left_block_homes(schedule, placements(schedule));
  ASSERT_EQ(homes.size(), 1U);
  EXPECT_EQ(homes[0]->live_from, 1U);
  // Unlike the inputs, which store() keeps until ALL_ONES, the left block's lifetime is bounded.
  EXPECT_NE(homes[0]->live_until, ALL_ONES);
  EXPECT_TRUE(testing::check_schedule(schedule));
}

TEST(A16BlockPlacement, MismatchedRowBlocksQuantizeAndReblockEveryFragment) {
  // Native FP8, 48 rows in four row blocks of 12. Input blocks of 16 rows
  // meet them in six fragments (12; 4 + 8; 8 + 4; 12); blocks of 24 rows in
  // exactly four, none of which matches its left block's panel height.
  struct Case {
    std::uint16_t input_rows;
    std::size_t commands;
  };
  for (const Case c : {Case{16, 6}, Case{24, 4}}) {
    SCOPED_TRACE(c.input_rows);
    Schedule schedule = empty_parent(8);
    std::vector<BlockPlacement> input;
    // Input blocks of input_rows rows stack down until 48 rows are covered, on tiles 7, 6, 5 and
    // so on.
    for (std::uint16_t r = 0; r * c.input_rows < 48; ++r) {
      input.push_back(add_block(schedule, static_cast<std::uint16_t>(7 - r), r, 0,
                                static_cast<std::uint16_t>(r * c.input_rows), c.input_rows, 0, 64));
    }
    ASSERT_TRUE(append_blocked_gemm_f16_with_a16_blocks(schedule, input, gemm_config(48, 64, 64, 64, 64, 12, 8, F8))
                    .has_value());
    const auto placed = placements(schedule);
    EXPECT_EQ(placed.size(), c.commands);
    std::size_t copied = 0;
    for (const Placement& p : placed) {
      EXPECT_EQ(p.command->specialization.operation, "quantize_reblock_a16_to_a32_f143");
      EXPECT_EQ(p.command->specialization.role, "distributed A16 to native FP8 GEMM input placement");
      // shape[0] is the source block's row count, which differs from the 12-row left blocks in
      // both cases, so every fragment is reblocked while quantizing.
      EXPECT_EQ(p.command->specialization.shape[0], c.input_rows);
      copied += p.meta("copy_rows");
    }
    // With one 64-column inner block, the copied rows must add up to the 48 input rows exactly
    // once.
    EXPECT_EQ(copied, 48U);
    EXPECT_TRUE(testing::check_schedule(schedule));
  }
}

TEST(A16InputPlacement, ExactFragmentWithAnInputScaleQuantizes) {
  Schedule schedule = empty_parent(2);
  // Two 12-row shards on tiles 1 and 0 (first_tile 1 wraps modulo 2), each matching one 12-row
  // block.
  const auto shards = add_shards(schedule, {12, 12}, 64, 1, 1);
  ASSERT_TRUE(
      append_blocked_gemm_f16_with_a16_input(schedule, shards, gemm_config(24, 64, 64, 64, 64, 12, 2, F8)).has_value());
  const auto placed = placements(schedule);
  ASSERT_EQ(placed.size(), 2U);
  for (const Placement& p : placed) {
    EXPECT_EQ(p.command->specialization.operation, "quantize_a16_to_a32_f143");
    // The first two words match the 12 x 64 shape; 252 is scale_argument_word(-4), the F8 input
    // scale.
    EXPECT_EQ(p.command->arguments, (std::vector<std::uint32_t>{12, 64, 252}));  // -4 as a byte
    EXPECT_EQ(p.command->specialization.shape, (std::vector<std::size_t>{12, 64}));
    EXPECT_EQ(p.command->specialization.alignment, 16U);
  }
}

// --- Errors --------------------------------------------------------------------

TEST(A16InputPlacement, RefusesBadInputWithItsMessage) {
  Schedule schedule = empty_parent(4);
  const auto shards = add_shards(schedule, {10, 10, 10}, 64);
  const auto narrow = add_shards(schedule, {30}, 48);
  // Tile 2 holds rows 20-29, leaving rows 10-19 with no source.
  const auto first_and_last = std::vector{shards[0], add_shard(schedule, 2, 20, 10, 64)};
  // Rows 0-9 and 5-9 sum to the 15 rows of the first row block but leave rows
  // 10-14 unwritten.
  const auto overlapping = std::vector{shards[0], add_shard(schedule, 3, 5, 5, 64), add_shard(schedule, 1, 15, 15, 64)};
  const Schedule before = schedule;

  // The shards here are valid, so only the f32 mode is refused.
  EXPECT_TRUE(FailsWithGraph(append_blocked_gemm_f16_with_a16_input(
                                 schedule, shards, gemm_config(30, 64, 64, 64, 64, 16, 4, GemmDataType::f32())),
                             "A16 composition requires an FP16 GEMM"));
  EXPECT_TRUE(
      FailsWithGraph(append_blocked_gemm_f16_with_a16_input(schedule, narrow, gemm_config(30, 64, 64, 64, 64, 16, 4)),
                     "A16 input columns do not all match 64"));
  // Ranges in messages are half-open: 0..15 means rows 0-14, of which only shard 0's ten rows are
  // present.
  EXPECT_TRUE(FailsWithGraph(
      append_blocked_gemm_f16_with_a16_input(schedule, first_and_last, gemm_config(30, 64, 64, 64, 64, 16, 4)),
      "GEMM row block 0..15 has only 10 A16 source rows"));
  // The overlap is reported as 5..10, the half-open range shared by rows 0-9 and 5-9.
  EXPECT_TRUE(FailsWithGraph(
      append_blocked_gemm_f16_with_a16_input(schedule, overlapping, gemm_config(30, 64, 64, 64, 64, 16, 4)),
      fmt::format("A16 input row shards of tensors {} and {} overlap in rows 5..10", shards[0].tensor.value,
                  overlapping[1].tensor.value)));
  // All pieces were stored before `before` was taken, so each refusal must leave the schedule
  // exactly as it was.
  EXPECT_TRUE(before == schedule);
}

TEST(A16BlockPlacement, RefusesBadInputWithItsMessage) {
  Schedule schedule = empty_parent(4);
  const BlockPlacement a = add_block(schedule, 0, 0, 0, 0, 16, 0, 64);
  const BlockPlacement b = add_block(schedule, 1, 1, 0, 16, 16, 0, 64);
  // Covers columns 64-127 only, outside the 64-column inner dimension, so block (0, 0) gets no
  // source rows.
  const BlockPlacement elsewhere = add_block(schedule, 1, 0, 1, 0, 32, 64, 64);
  // Rows 8-23 in row block 1, overlapping a's rows 0-15 and b's rows 16-31.
  BlockPlacement straddling = add_block(schedule, 2, 1, 0, 8, 16, 0, 64);
  // The layout copies keep b's tensor id, so their messages name b.tensor.
  BlockPlacement c16 = b;
  c16.layout = StorageLayout::C16;
  BlockPlacement a32 = b;
  a32.layout = StorageLayout::A32;
  BlockPlacement unstated = b;
  unstated.layout.reset();
  const BlockedGemmConfig config = gemm_config(32, 64, 64, 64, 64, 16, 4);
  const Schedule before = schedule;

  struct Case {
    std::vector<BlockPlacement> input;
    std::string message;
  };
  // In the straddling row the input order is b, straddling, a, yet the message names a before
  // straddling.
  const Case cases[] = {
      {{elsewhere}, "GEMM input block (0, 0) has only 0 source rows"},
      {{a, c16}, fmt::format("A16 block composition requires A16 blocks, not C16 (tensor {})", b.tensor.value)},
      {{a32, a}, fmt::format("A16 block composition requires A16 blocks, not A32 (tensor {})", b.tensor.value)},
      {{a, unstated},
       fmt::format("A16 block composition requires A16 blocks, not an unstated layout (tensor {})", b.tensor.value)},
      {{b, straddling, a},
       fmt::format("A16 input blocks of tensors {} and {} overlap in rows 8..16 of columns 0..64", a.tensor.value,
                   straddling.tensor.value)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWithGraph(append_blocked_gemm_f16_with_a16_blocks(schedule, c.input, config), c.message));
  }
  EXPECT_TRUE(
      FailsWithGraph(append_blocked_gemm_f16_with_a16_blocks(
                         schedule, std::vector{a, b}, gemm_config(32, 64, 64, 64, 64, 16, 4, GemmDataType::f32())),
                     "A16 block composition requires an FP16 GEMM"));
  EXPECT_TRUE(before == schedule);
}

TEST(A16BlockPlacement, TakesTheGeluOfAnEarlierGemmButNotItsC16Result) {
  // GEMM, bias and GeLU leave A16 blocks that feed the next GEMM directly;
  // the raw C16 results, read as A16, would give wrong data.
  Schedule schedule = empty_parent(4);
  const auto shards = add_shards(schedule, {16, 16, 16}, 64);
  const BlockedGemmConfig next = gemm_config(48, 128, 64, 64, 64, 16, 4);
  // The first GEMM's 128 output columns become the next GEMM's 128-column inner dimension.
  const auto first = append_blocked_gemm_f16_with_a16_input(schedule, shards, gemm_config(48, 64, 128, 64, 64, 24, 4));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const auto bias = append_bias_f16_c16(schedule, first->output, 0xA0000, 0xE8000);
  ASSERT_TRUE(bias.has_value()) << bias.error().to_string();
  // The bias add leaves first->output in C16, which the block composition refuses next.
  EXPECT_EQ(bias->at(0).layout, StorageLayout::C16);
  const Schedule before = schedule;
  EXPECT_TRUE(FailsWithGraph(
      append_blocked_gemm_f16_with_a16_blocks(schedule, first->output, next),
      fmt::format("A16 block composition requires A16 blocks, not C16 (tensor {})", first->output[0].tensor.value)));
  EXPECT_TRUE(before == schedule);

  // The GeLU reads the C16 results and returns new A16 blocks in the same data arena.
  const auto activation = append_c16_to_a16_blocks_gelu_f16(schedule, first->output, 0xA0000, 0xE8000);
  ASSERT_TRUE(activation.has_value()) << activation.error().to_string();
  // The raw C16 results end here, since only the GeLU output feeds the second GEMM.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::span<const BlockPlacement>(first->output)).has_value());
  // Placements are collected only from here on, skipping the first GEMM's prelude.
  const std::size_t start = schedule.phases.size();
  const auto second = append_blocked_gemm_f16_with_a16_blocks(schedule, *activation, next);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // Row blocks of 24 into row blocks of 16, for each of the two inner blocks.
  std::size_t copied = 0;
  for (const Placement& p : placements(schedule, start)) {
    EXPECT_EQ(p.command->specialization.operation, "reblock_f16_a16_to_a16");
    copied += p.meta("copy_rows");
  }
  // Two inner blocks of 64 columns, each needing all 48 rows once.
  EXPECT_EQ(copied, 2U * 48);
  EXPECT_TRUE(testing::check_schedule(schedule, {.alternating = false}));  // the GeLU is compute only
}

TEST(A16InputPlacement, RefusesAFragmentNoTransferCarries) {
  // An 80-row shard of 128 columns feeding a 40-row left block on another
  // tile: seven panels of 80 rows and 40 rows of the eighth, 19200 bytes,
  // more than one transfer carries. Fixed tiles keep the left blocks on tiles
  // 1 and 2.
  Schedule schedule = empty_parent(4);
  const auto shards = add_shards(schedule, {80}, 128, 3);
  MemoryPolicy memory = arenas_memory_policy(std::vector{MemoryArena::low(0xA0000, 0xE8000)});
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed;
  const Schedule before = schedule;
  // 19200 = (7 x 80 + 40) x 32 across the shard's eight 16-column panels, against a limit of 16592
  // bytes per transfer.
  EXPECT_TRUE(
      FailsWithMemory(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                          schedule, shards, gemm_config(80, 128, 64, 64, 128, 40, 4), memory),
                      "19200-byte A16 GEMM input fragment for tile 1 exceeds one exchange transfer of 16592 bytes"));
  EXPECT_TRUE(before == schedule);
}

TEST(A16InputPlacement, RefusesALeftBlockWhoseRemoteFragmentsOutgrowTheWindow) {
  // Row blocks of 64 rows and 128 columns (eight panels) on tiles 1, 2 and 3
  // (fixed tiles). The middle block takes 6 rows of a 70-row shard on tile 1,
  // a whole 52-row shard on tile 0 and 6 rows of a 70-row shard on tile 3:
  // 15872 + 13312 + 15872 bytes, each within one transfer, together more than
  // the 32 KiB window. The outer blocks read their shards in place.
  Schedule schedule = empty_parent(4);
  // Middle block rows 64-127 take rows 64-69 of shard 0, all of shard 1 (rows 70-121) and rows
  // 122-127 of shard 2: (7 x 70 + 6) x 32 = 15872, 52 x 128 x 2 = 13312, so 45056 bytes against
  // 32768.
  const std::vector shards = {add_shard(schedule, 1, 0, 70, 128), add_shard(schedule, 0, 70, 52, 128),
                              add_shard(schedule, 3, 122, 70, 128)};
  MemoryPolicy memory = arenas_memory_policy(std::vector{MemoryArena::low(0xA0000, 0xE8000)});
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed;
  const Schedule before = schedule;
  EXPECT_TRUE(FailsWithMemory(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                  schedule, shards, gemm_config(192, 128, 64, 64, 128, 64, 4), memory),
                              "one operation requires more than 32768 bytes in tile 2 address window"));
  EXPECT_TRUE(before == schedule);
}

TEST(A16InputPlacement, RefusesPiecesPastThe32BitAddressSpace) {
  Schedule schedule = empty_parent(2);
  auto shards = add_shards(schedule, {16}, 64);
  // Only the placement is moved; the allocation in the schedule keeps its stored address.
  shards[0].address = 0xFFFFFC00;  // 2048 bytes from there pass 32 bits
  // 0xFFFFFC00 + 2048 = 0x100000400, one bit past 32.
  EXPECT_TRUE(FailsWithMemory(
      append_blocked_gemm_f16_with_a16_input(schedule, shards, gemm_config(16, 64, 64, 64, 64, 16, 2)),
      fmt::format("A16 input piece of tensor {} on tile 0 passes the 32-bit address space", shards[0].tensor.value)));
}

TEST(A16InputPlacement, RefusesArenasInTheExchangeWindow) {
  Schedule schedule = empty_parent(2);
  const auto shards = add_shards(schedule, {16}, 64);
  // The contiguous policy gives one arena, 0x40000..0x60000, which contains the whole window and
  // is refused as an overlap.
  EXPECT_TRUE(FailsWithGraph(
      append_blocked_gemm_f16_with_a16_input_with_memory_policy(
          schedule, shards, gemm_config(16, 64, 64, 64, 64, 16, 2), MemoryPolicy::contiguous(0x40000, 0x60000)),
      "SRAM arena 0x40000..0x60000 overlaps the exchange window 0x50000..0x58000"));
}

// --- Properties over growing schedules ----------------------------------------

enum class InputKind : std::uint8_t { RowShards, Blocks };

// One property run: the GEMM config, whether the input comes as row shards or blocks, how the rows
// are cut and how pieces spread over tiles.
struct PropertyCase {
  const char* name;
  BlockedGemmConfig config;
  InputKind kind;
  // Every piece `height` rows (the last one shorter); with 0, a balanced split
  // into `pieces` (the empty parts dropped), or with both 0, random heights.
  std::uint16_t height;
  std::uint16_t pieces;
  std::uint16_t tile_step;  // tiles between consecutive pieces
};

// Random heights from 1 to 3 x `typical` summing to `rows`, fixed seed.
std::vector<std::uint16_t> uneven_heights(std::uint16_t rows, std::uint16_t typical, std::uint32_t seed) {
  // A fixed seed makes every run draw the same heights; each is 1..3 x typical, clipped to the
  // rows left so the sum is exactly `rows`.
  std::mt19937 random(seed);
  std::vector<std::uint16_t> heights;
  // row is 32-bit, so adding a height cannot wrap before the loop test.
  for (std::uint32_t row = 0; row < rows;) {
    const auto h = static_cast<std::uint16_t>(std::min<std::uint32_t>(1 + random() % (3 * typical), rows - row));
    heights.push_back(h);
    row += h;
  }
  return heights;
}

std::vector<std::uint16_t> heights_of(const PropertyCase& c) {
  std::vector<std::uint16_t> heights;
  if (c.height != 0) {
    // E.g. 100 rows of height 30 give 30, 30, 30 and a last piece of 10.
    heights.assign(c.config.rows / c.height, c.height);
    if (c.config.rows % c.height != 0) {
      heights.push_back(static_cast<std::uint16_t>(c.config.rows % c.height));
    }
  } else if (c.pieces != 0) {
    // Zero parts are dropped so that no piece has zero rows.
    for (const std::size_t h : balanced_partition(c.config.rows, c.pieces)) {
      if (h != 0) {
        heights.push_back(static_cast<std::uint16_t>(h));
      }
    }
  } else {
    // Random heights of typical size 16 from seed 7.
    heights = uneven_heights(c.config.rows, 16, 7);
  }
  return heights;
}

struct Grown {
  Schedule schedule;
  std::vector<AppendedBlockedGemm> appended;
  std::vector<std::size_t> starts;     // the parent's phase count before each append
  std::vector<BlockPlacement> pieces;  // the input, row shards as blocks of every column

  // Defaulted equality compares every member, the schedule and all appended results.
  bool operator==(const Grown&) const = default;
};

// A parent holding the input and an unrelated GEMM, then two GEMMs appended
// from the same input.
Result<Grown> grow(const PropertyCase& c) {
  // The parent has as many tiles as the config under test.
  Grown grown{empty_parent(c.config.tile_count), {}, {}, {}};
  Schedule& schedule = grown.schedule;
  const std::vector<std::uint16_t> heights = heights_of(c);
  std::vector<RowShardPlacement> shards;
  std::vector<BlockPlacement> blocks;
  if (c.kind == InputKind::RowShards) {
    // Shards span the full inner dimension; for the checks each is also recorded as a block of
    // every column from column 0.
    shards = add_shards(schedule, heights, c.config.inner_dimension, 0, c.tile_step);
    for (const RowShardPlacement& shard : shards) {
      grown.pieces.push_back(BlockPlacement{shard.tensor, shard.tile, shard.address, 0, 0, shard.row_start, shard.rows,
                                            0, shard.columns, StorageLayout::A16});
    }
  } else {
    std::size_t tile = 0;
    // For each inner block k, one block per height at columns k x inner_block_dimension onward;
    // the tile counter advances by tile_step across all blocks and wraps modulo the tile count.
    for (std::uint16_t k = 0; k * c.config.inner_block_dimension < c.config.inner_dimension; ++k) {
      std::uint16_t row = 0;
      for (std::size_t r = 0; r < heights.size(); ++r) {
        blocks.push_back(add_block(schedule, static_cast<std::uint16_t>(tile % c.config.tile_count),
                                   static_cast<std::uint16_t>(r), k, row, heights[r],
                                   static_cast<std::uint16_t>(k * c.config.inner_block_dimension),
                                   c.config.inner_block_dimension));
        row = static_cast<std::uint16_t>(row + heights[r]);
        tile += c.tile_step;
      }
    }
    grown.pieces = blocks;
  }

  // An earlier operator: a plain GEMM appended to the parent.
  BlockedGemmConfig earlier = gemm_config(48, 64, 64, 64, 64, 24, c.config.tile_count);
  QEL_ASSIGN_OR_RETURN(BlockedGemmPlan plan,
                       plan_appended_blocked_gemm_with_memory_policy(
                           schedule, earlier, arenas_memory_policy(std::vector{MemoryArena::low(0xA0000, 0xE8000)})));
  // The child plan's tensors are renumbered from the parent's next fresh id before the child
  // schedule is appended.
  QEL_TRY(remap_gemm_tensors(plan, next_fresh_tensor(schedule).value));
  QEL_TRY(append_child_schedule(schedule, plan.schedule));

  // Two appends from the same input: the second starts after the first's phases, with the input
  // still live.
  for (int i = 0; i < 2; ++i) {
    grown.starts.push_back(schedule.phases.size());
    if (c.kind == InputKind::RowShards) {
      QEL_ASSIGN_OR_RETURN(auto appended, append_blocked_gemm_f16_with_a16_input(schedule, shards, c.config));
      grown.appended.push_back(std::move(appended));
    } else {
      QEL_ASSIGN_OR_RETURN(auto appended, append_blocked_gemm_f16_with_a16_blocks(schedule, blocks, c.config));
      grown.appended.push_back(std::move(appended));
    }
    // Each GEMM output's lifetimes are ended right after its append.
    QEL_TRY(end_tensor_lifetimes(schedule, std::span<const BlockPlacement>(grown.appended.back().output)));
  }
  return grown;
}

// Cases cover exact and mismatched fragments, every mode, several pieces per tile or all on one
// (tile_step 0), random heights, and 1472 tiles.
const PropertyCase PROPERTY_CASES[] = {
    {"shards_f16_worked", gemm_config(30, 64, 64, 64, 64, 16, 4), InputKind::RowShards, 10, 0, 1},
    {"shards_f16_several_per_tile_uneven", gemm_config(96, 128, 128, 64, 64, 24, 4), InputKind::RowShards, 0, 9, 1},
    {"shards_f8w_seventeen_every_third_tile", gemm_config(130, 128, 128, 64, 64, 40, 8, F8W), InputKind::RowShards, 0,
     17, 3},
    {"shards_f16_random_heights", gemm_config(200, 128, 128, 64, 64, 40, 8), InputKind::RowShards, 0, 0, 3},
    {"shards_f8_mismatched", gemm_config(100, 128, 64, 64, 64, 20, 8, F8), InputKind::RowShards, 0, 7, 5},
    {"shards_f16_local_one_tile", gemm_config(48, 128, 64, 64, 64, 24, 1), InputKind::RowShards, 0, 3, 1},
    {"shards_f16_exact_two_passes", gemm_config(128, 512, 64, 64, 64, 16, 2), InputKind::RowShards, 16, 0, 1},
    {"shards_f8_all_on_one_tile", gemm_config(64, 64, 128, 64, 64, 32, 4, F8), InputKind::RowShards, 0, 4, 0},
    {"shards_f16_1472_tiles", gemm_config(512, 256, 1024, 64, 64, 16, 1472), InputKind::RowShards, 0, 1472, 1},
    {"blocks_f16_exact", gemm_config(64, 128, 128, 64, 64, 16, 4), InputKind::Blocks, 16, 0, 1},
    {"blocks_f16_random_heights", gemm_config(96, 192, 64, 64, 64, 24, 8), InputKind::Blocks, 0, 0, 3},
    {"blocks_f8_sixteen_rows", gemm_config(48, 64, 64, 64, 64, 12, 8, F8), InputKind::Blocks, 16, 0, 1},
    {"blocks_f8w_uneven_last", gemm_config(100, 128, 128, 64, 64, 25, 4, F8W), InputKind::Blocks, 30, 0, 1},
    {"blocks_f16_one_tile", gemm_config(48, 64, 64, 64, 32, 24, 1), InputKind::Blocks, 20, 0, 1},
    {"blocks_f16_1472_tiles", gemm_config(384, 256, 512, 64, 64, 12, 1472), InputKind::Blocks, 8, 0, 7},
};

// gtest prints the case by its name in failure messages.
void PrintTo(const PropertyCase& c, std::ostream* out) { *out << c.name; }

class A16InputProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(A16InputProperties, GrowsSoundAndDeterministicSchedules) {
  const PropertyCase& c = GetParam();
  SCOPED_TRACE(debug::to_string(c.config));
  // Runs grow() through the shared determinism and soundness check, reading the schedule out of
  // each result.
  EXPECT_TRUE(testing::plans_deterministically_and_soundly(
      [&] { return grow(c); }, [](const Grown& g) -> const Schedule& { return g.schedule; }));

  const auto grown = grow(c);
  ASSERT_TRUE(grown.has_value()) << grown.error().to_string();
  const Schedule& schedule = grown->schedule;
  const bool quantizes = c.config.data_type.input_scale().has_value();
  for (std::size_t i = 0; i < grown->appended.size(); ++i) {
    const std::size_t start = grown->starts[i];
    // Each append must have at least one prelude pass starting right at its recorded start.
    const std::size_t passes = prelude_passes(schedule, start);
    ASSERT_GT(passes, 0U);
    EXPECT_TRUE(landings_are_stacked(schedule, start, start + 2 * passes));

    // Every row of every left block is written once: per (row block, inner
    // block) the copied rows add up to the block's rows and their
    // destinations tile the block.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> written;
    // The last append's placements run to the end of the schedule.
    const std::size_t end = i + 1 < grown->starts.size() ? grown->starts[i + 1] : schedule.phases.size();
    for (const Placement& p : placements(schedule, start)) {
      // placements() returns phase order, so the first placement at or past `end` belongs to the
      // next append.
      if (p.phase >= end) {
        break;
      }
      // Every placement lies inside this append's prelude passes.
      EXPECT_EQ(p.phase < start + 2 * passes, true);
      const std::string& op = p.command->specialization.operation;
      EXPECT_TRUE(quantizes ? op.starts_with("quantize_") : (op == "copy_u64" || op == "reblock_f16_a16_to_a16")) << op;
      // Reblocking commands carry the destination row in bits 10-19 of their second word (0x1400
      // is row 5); other placements always start at row 0.
      const std::uint32_t destination =
          op.find("reblock") != std::string::npos ? (p.command->arguments[1] >> 10U) & 0x3FFU : 0;
      // Keyed by the left block's (row_start, column_start), collecting each fragment's half-open
      // destination row range.
      written[{p.meta("row_start"), p.meta("column_start")}].emplace_back(destination,
                                                                          destination + p.meta("copy_rows"));
      // The view: the piece's bytes from the block's first panel and the
      // fragment's first row across the block's panels.
      ASSERT_NE(p.view, nullptr);
      // Finds the input piece the view aliases by its tensor.
      const auto piece = std::ranges::find(grown->pieces, p.view->kind.source, &BlockPlacement::tensor);
      ASSERT_NE(piece, grown->pieces.end());
      // The piece row where the fragment begins: block row start plus destination row, minus the
      // piece's own row start; e.g. block 15, destination 0, shard from row 10 gives row 5.
      const std::size_t first_row = p.meta("row_start") + destination - piece->row_start;
      const std::size_t panels = c.config.inner_block_dimension / 16;
      EXPECT_EQ(p.view->tile, piece->tile);
      // Each 16-column panel of a piece takes rows x 32 bytes, so skipping (column_start - piece
      // column_start) columns skips that times rows x 2 bytes; e.g. 64 columns into a 10-row piece
      // is 1280 bytes.
      EXPECT_EQ(p.view->address,
                piece->address + (p.meta("column_start") - piece->column_start) * piece->rows * 2 + first_row * 32);
      // The view ends with the last panel's copied rows: (panels - 1) full panels plus copy_rows,
      // 32 bytes per row.
      EXPECT_EQ(p.view->size, ((panels - 1) * piece->rows + p.meta("copy_rows")) * 32);
    }
    std::map<std::size_t, std::size_t> rows_of;
    for (const BlockPlacement& block : grown->appended[i].output) {
      // One height per row block suffices; the map keeps the last block seen for each row_start.
      rows_of[block.row_start] = block.rows;
      EXPECT_EQ(block.layout, StorageLayout::C16);
    }
    // One key per left block, row blocks times inner blocks, so no left block is missed.
    EXPECT_EQ(written.size(), rows_of.size() * (c.config.inner_dimension / c.config.inner_block_dimension));
    for (auto& [key, ranges] : written) {
      // Sorted ranges must chain from 0 with no gap or overlap and end at the block's height.
      std::ranges::sort(ranges);
      std::uint32_t next = 0;
      for (const auto& [from, to] : ranges) {
        EXPECT_EQ(from, next) << "row block " << key.first << " inner column " << key.second;
        next = to;
      }
      EXPECT_EQ(next, rows_of[key.first]) << "row block " << key.first << " inner column " << key.second;
    }
  }
}

// Each case becomes one test named after its name field.
INSTANTIATE_TEST_SUITE_P(Inputs, A16InputProperties, ::testing::ValuesIn(PROPERTY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
