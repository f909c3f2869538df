// Fitting a planned GEMM into a parent schedule: renumbering, tile rotation,
// the resident-load rotation choice, lifetimes and relocation.
#include "qel/gemm/append.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "qel/compose/composition.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/debug_format.hpp"
#include "support/schedule_checks.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithGraph;
using qel::testing::FailsWithMemory;

// Only the data type and the tile count vary between callers; the other fields, including the two
// large addresses and the final flag, reach the planner unchanged.
BlockedGemmConfig small_config(GemmDataType type = GemmDataType::f16(), std::uint16_t tiles = 4) {
  // Two waves on four tiles: 4 row shards x 2 column blocks, two inner blocks.
  return BlockedGemmConfig{96, 128, 128, 64, 64, 24, tiles, 0xA0000, 0xE8000, type, true};
}

// Runs the planner and returns the plan by value, so each test owns a fresh plan it can edit or
// copy.
BlockedGemmPlan planned(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  // gtest evaluates the streamed message only when the check fails, so error() is read only when
  // the planner actually failed.
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  return std::move(*plan);
}

// Every tensor number of a plan, in one fixed order (independent of the
// library's own walk).
std::vector<std::size_t> tensor_numbers(const BlockedGemmPlan& plan) {
  // The walk order is fixed here, so two calls on one plan, before and after a change, line up
  // index by index and a test can compare entry i with entry i.
  std::vector<std::size_t> numbers;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const auto& b : *blocks) {
      numbers.push_back(b.tensor.value);
    }
  }
  for (const auto& a : plan.schedule.allocations) {
    numbers.push_back(a.tensor.value);
    // A home alias adds its source tensor too, so a remap that left alias sources alone would show
    // up as a mismatch.
    if (a.kind.is_home_alias()) {
      numbers.push_back(a.kind.source.value);
    }
  }
  for (const auto& phase : plan.schedule.phases) {
    // Each phase is read as an exchange or, failing that, through as_compute.
    if (const auto* x = phase.as_exchange()) {
      for (const auto& t : x->transfers) {
        numbers.push_back(t.tensor.value);
      }
    } else {
      for (const auto& c : phase.as_compute()->commands) {
        // Commands are reached through handles, so this reads whichever command object the plan
        // points at now, including a copy made by a remap.
        numbers.push_back(c->output.value);
        for (const auto& input : c->inputs) {
          numbers.push_back(input.value);
        }
      }
    }
  }
  return numbers;
}

// Mirrors tensor_numbers for tile numbers: block tiles, allocation tiles, both ends of every
// transfer and each command's tile. Peak SRAM entries are keyed by tile but are left out here and
// checked on their own.
std::vector<std::uint16_t> tile_numbers(const BlockedGemmPlan& plan) {
  std::vector<std::uint16_t> tiles;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const auto& b : *blocks) {
      tiles.push_back(b.tile);
    }
  }
  for (const auto& a : plan.schedule.allocations) {
    tiles.push_back(a.tile);
  }
  for (const auto& phase : plan.schedule.phases) {
    if (const auto* x = phase.as_exchange()) {
      for (const auto& t : x->transfers) {
        tiles.push_back(t.source_tile);
        tiles.push_back(t.destination_tile);
      }
    } else {
      for (const auto& c : phase.as_compute()->commands) {
        tiles.push_back(c->tile);
      }
    }
  }
  return tiles;
}

// The first command of the first compute phase.
KernelCommandHandle& first_command(BlockedGemmPlan& plan) {
  // Hands back a reference into the plan, so a caller can copy the handle to share the command, or
  // later compare get() to see whether the plan now holds a different object.
  for (auto& phase : plan.schedule.phases) {
    if (auto* compute = phase.as_compute(); compute != nullptr && !compute->commands.empty()) {
      return compute->commands.front();
    }
  }
  // Thrown when no compute phase has a command, because there is then nothing to refer to.
  throw std::logic_error("plan has no command");
}

// --- Renumbering ------------------------------------------------------------

TEST(RemapGemmTensors, AddsTheBaseToEveryTensorNumber) {
  // Widened FP8 weights: commands read widened tensors, and evacuations alias
  // the output blocks.
  BlockedGemmPlan plan = planned(small_config(GemmDataType::f16_f8_weights(-3)));
  const std::vector<std::size_t> before = tensor_numbers(plan);
  // If the plan numbers its tensors 0 to m - 1, the largest number plus one is m. With m = 20, for
  // example, the remapped maximum checked below is 29.
  const std::size_t tensor_count = *std::ranges::max_element(before) + 1;
  // Copying the handle makes this test and the plan share one command object, so an in-place edit
  // by the remap would show through held.
  KernelCommandHandle held = first_command(plan);  // shared with a holder outside the plan
  const KernelCommand held_before = *held;

  ASSERT_TRUE(remap_gemm_tensors(plan, 10).has_value());

  const std::vector<std::size_t> after = tensor_numbers(plan);
  // The same count of entries means remapping adds or drops no block, allocation, transfer or
  // command input.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(after[i], before[i] + 10) << "tensor number " << i;
  }
  // Tensors 0 ... m - 1 became 10 ... m + 9.
  EXPECT_EQ(std::ranges::min(after), 10U);
  EXPECT_EQ(std::ranges::max(after), tensor_count + 9);
  EXPECT_EQ(*held, held_before);  // the shared command was copied, not edited
  // The plan's first command is now a different object from the held one, so the plan stopped
  // sharing it.
  EXPECT_NE(first_command(plan).get(), held.get());
}

TEST(RemapGemmTensors, OverflowLeavesThePlanUnchanged) {
  BlockedGemmPlan plan = planned(small_config());
  const std::size_t largest = std::ranges::max(tensor_numbers(plan));
  // A whole-plan copy proves the failed call changed nothing, not even numbers it could have
  // shifted before reaching the largest one.
  const BlockedGemmPlan before = plan;
  // With base ALL_ONES - largest + 1, the largest number would reach ALL_ONES + 1, past the top of
  // the range, so the call fails with the named graph error.
  EXPECT_TRUE(FailsWithGraph(remap_gemm_tensors(plan, ALL_ONES - largest + 1), "GEMM tensor ID overflow"));
  EXPECT_EQ(plan, before);
  // The largest base that still fits.
  ASSERT_TRUE(remap_gemm_tensors(plan, ALL_ONES - largest).has_value());
  // With base ALL_ONES - largest, the largest number lands exactly on ALL_ONES, so ALL_ONES itself
  // is an accepted tensor number.
  EXPECT_EQ(std::ranges::max(tensor_numbers(plan)), ALL_ONES);
}

// A zero base leaves the plan equal and keeps the very same command object, so a zero shift copies
// no shared command.
TEST(RemapGemmTensors, BaseZeroCopiesNoCommand) {
  BlockedGemmPlan plan = planned(small_config());
  const KernelCommandHandle held = first_command(plan);
  const BlockedGemmPlan before = plan;
  ASSERT_TRUE(remap_gemm_tensors(plan, 0).has_value());
  EXPECT_EQ(plan, before);
  EXPECT_EQ(first_command(plan).get(), held.get());
}

// --- Rotation ----------------------------------------------------------------

TEST(RotateGemmPlanTiles, MovesEveryTileAroundTheRing) {
  BlockedGemmPlan plan = planned(small_config());
  // Peak SRAM maps tile to bytes. Entries on tiles 0 and 3 check both a plain shift and the wrap
  // from the last tile back to the first.
  plan.schedule.peak_sram = {{0, 10}, {3, 30}};
  const std::vector<std::uint16_t> before = tile_numbers(plan);
  KernelCommandHandle held = first_command(plan);
  const KernelCommand held_before = *held;

  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 1).has_value());

  const std::vector<std::uint16_t> after = tile_numbers(plan);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Rotation 1 on four tiles sends tile t to (t + 1) mod 4: 0 goes to 1 and 3 goes to 0.
    ASSERT_EQ(after[i], (before[i] + 1) % 4) << "tile number " << i;
  }
  // Tile 0's 10 bytes move to tile 1, and tile 3's 30 bytes wrap round to tile 0.
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 30}, {1, 10}}));
  EXPECT_EQ(*held, held_before);
  // The rotated allocations still pass the schedule's own allocation check.
  EXPECT_TRUE(plan.schedule.validate_allocations().has_value());
}

TEST(RotateGemmPlanTiles, WholeTurnsChangeNothing) {
  // Each value is a multiple of the four-tile ring, so every tile returns to itself, the plan
  // compares equal and no command is copied.
  for (const std::uint16_t rotation : {0, 4, 8, 65532}) {
    BlockedGemmPlan plan = planned(small_config());
    const KernelCommandHandle held = first_command(plan);
    const BlockedGemmPlan before = plan;
    ASSERT_TRUE(rotate_gemm_plan_tiles(plan, rotation).has_value());
    EXPECT_EQ(plan, before) << rotation;
    EXPECT_EQ(first_command(plan).get(), held.get()) << rotation;
  }
  // 65535 = 3 mod 4: the largest rotation still lands on the ring.
  BlockedGemmPlan plan = planned(small_config());
  const std::vector<std::uint16_t> before = tile_numbers(plan);
  // Only the first recorded tile is checked. With 65535 reduced to 3, tile t goes to (t + 3) mod
  // 4.
  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 65535).has_value());
  EXPECT_EQ(tile_numbers(plan)[0], (before[0] + 3) % 4);
}

TEST(RotateGemmPlanTiles, PeakCollisionLeavesThePlanUnchanged) {
  BlockedGemmPlan plan = planned(small_config());
  plan.schedule.peak_sram = {{1, 5}, {5, 6}};  // tile 5 lies outside the 4-tile plan
  const BlockedGemmPlan before = plan;
  // Tile 1 goes to 2, and out-of-ring tile 5 goes to (5 + 1) mod 4 = 2. Two entries then share one
  // key, so the call fails, and the plan must be left exactly as copied.
  EXPECT_TRUE(
      FailsWithGraph(rotate_gemm_plan_tiles(plan, 1), "GEMM tile rotation produced duplicate peak SRAM entries"));
  EXPECT_EQ(plan, before);
}

// --- Choosing a rotation -----------------------------------------------------

constexpr std::uint32_t RESIDENT_BASE = 0x1000;
constexpr std::uint32_t RESIDENT_LIMIT = 0x2000;
constexpr std::uint32_t TRANSIENT_BASE = 0x3000;

// Resident blocks may use only the high arena [RESIDENT_BASE, RESIDENT_LIMIT), and transient data
// only the low arena from TRANSIENT_BASE upward. Resident tiles are assigned in balanced mode, so
// the rotation search runs.
MemoryPolicy split_policy() {
  return MemoryPolicy{{MemoryArena::high(RESIDENT_BASE, RESIDENT_LIMIT)},
                      {MemoryArena::low(TRANSIENT_BASE, 0x8000)},
                      ResidentTileAssignment::Balanced,
                      {}};
}

// A parent of `tiles` tiles with `bytes[t]` resident bytes on tile t.
Schedule parent_with_resident_bytes(const std::vector<std::uint32_t>& bytes) {
  // The tile count equals the vector length, so a vector of zeros still gives a parent with that
  // many tiles and no allocations.
  Schedule parent;
  parent.tile_count = static_cast<std::uint16_t>(bytes.size());
  // One exchange phase and one empty compute phase give the parent a non-zero phase count.
  parent.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {})};
  for (std::size_t t = 0; t < bytes.size(); ++t) {
    if (bytes[t] != 0) {
      // Each non-zero entry becomes one home allocation at RESIDENT_BASE, live from phase 0 to
      // ALL_ONES, with a tensor number equal to its tile.
      parent.allocations.push_back(Allocation{TensorId{t}, static_cast<std::uint16_t>(t), RESIDENT_BASE, bytes[t], 0,
                                              ALL_ONES, AllocationKind::home()});
    }
  }
  return parent;
}

// Child weight blocks of rows x 1 one-byte elements: `bytes[t]` on tile t.
std::vector<BlockPlacement> child_blocks(const std::vector<std::uint16_t>& bytes) {
  // Tensor numbers start at 100, apart from the parent's small numbers. Row count carries the size
  // and column count is 1, so at element bytes 1 a block weighs exactly bytes[t].
  std::vector<BlockPlacement> blocks;
  for (std::size_t t = 0; t < bytes.size(); ++t) {
    if (bytes[t] != 0) {
      blocks.push_back(BlockPlacement{TensorId{100 + t}, static_cast<std::uint16_t>(t), 0, 0, 0, 0, bytes[t], 0, 1});
    }
  }
  return blocks;
}

TEST(ChooseResidentTileRotation, MinimisesPeakThenSpreadThenRotation) {
  // One row of the table holds the parent's resident bytes per tile, the child's block sizes per
  // tile and the rotation that must win.
  struct Case {
    const char* why;
    std::vector<std::uint32_t> parent;
    std::vector<std::uint16_t> child;
    std::uint16_t expected;
  };
  // For the squares case, loads are {100,100,0,0} at r = 0 (squares 20000), {0,150,50,0} at r = 1,
  // {0,50,100,50} at r = 2 and {50,50,0,100} at r = 3. Rotations 2 and 3 tie at peak 100 and
  // squares 15000, so the smaller one, 2, wins.
  const Case cases[] = {
      {"empty parent: every rotation ties", {0, 0, 0, 0}, {100, 50, 0, 0}, 0},
      {"no child blocks", {100, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {"away from the loaded tile, smallest rotation", {100, 0, 0, 0}, {100, 0, 0, 0}, 1},
      // Rotation r moves tile u to u + r: only r = 3 puts the larger block on
      // the empty tile 3 and the smaller one on tile 0.
      {"direction of the rotation", {0, 100, 100, 0}, {100, 50, 0, 0}, 3},
      // r = 0 and r = 2 both peak at 100; r = 2 spreads better.
      {"equal peaks broken by squares", {0, 50, 0, 0}, {100, 50, 0, 0}, 2},
      {"one tile", {7}, {9}, 0},
  };
  // For the away case, r = 0 stacks 100 on the loaded tile for a peak of 200, while r = 1, 2 and 3
  // all peak at 100 with equal squares, so the smallest, 1, wins.
  for (const Case& c : cases) {
    const Schedule parent = parent_with_resident_bytes(c.parent);
    // Element bytes 1 here, so each child block weighs its row count.
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child_blocks(c.child), 1, split_policy()), c.expected)
        << c.why;
  }
}

TEST(ChooseResidentTileRotation, CountsEverResidentArenaBytesOnly) {
  // Tile 0: 100 bytes in the resident arena, dead since phase 1 (it still
  // counts: a weight must never land on it). Tiles 1 and 2: 1000 bytes each in
  // the transient arena, which does not count. The block leaves tile 0 for
  // tile 1.
  Schedule parent = parent_with_resident_bytes({0, 0, 0, 0});
  // These hand-built allocations replace the helper's; the tile count stays 4 from the zero
  // vector. Tile 0's allocation ends at phase 1 yet still weighs on the tile.
  parent.allocations = {
      Allocation{TensorId{0}, 0, RESIDENT_BASE, 100, 0, 1, AllocationKind::home()},
      Allocation{TensorId{1}, 1, TRANSIENT_BASE, 1000, 0, ALL_ONES, AllocationKind::home()},
      Allocation{TensorId{2}, 2, TRANSIENT_BASE, 1000, 0, ALL_ONES, AllocationKind::home()},
  };
  // Tile 0 weighs 100 and the others nothing. Rotations 1, 2 and 3 all peak at 100 with equal
  // squares, so 1 wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child_blocks({100, 0, 0, 0}), 1, split_policy()), 1);
  // Without resident arenas the parent weighs nothing.
  const MemoryPolicy no_resident{{}, {MemoryArena::low(TRANSIENT_BASE, 0x8000)}, ResidentTileAssignment::Balanced, {}};
  // Every tile weighs zero, so all rotations give the same peak and squares and 0 wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child_blocks({100, 0, 0, 0}), 1, no_resident), 0);
  // Element bytes scale the child: 2 x 60 on tile 0 against 100 on tile 1.
  const Schedule loaded = parent_with_resident_bytes({0, 100, 0});
  // Loads are {120,100,0} at r = 0, {0,220,0} at r = 1 and {0,100,120} at r = 2. Rotations 0 and 2
  // tie on peak and squares, so 0 wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(loaded, child_blocks({60, 0, 0}), 2, split_policy()), 0);
  // A parent of no tiles.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(Schedule{}, child_blocks({60}), 1, split_policy()), 0);
}

TEST(ChooseResidentTileRotation, AgreesWithABruteForceOracle) {
  // A fixed seed makes the 300 trials repeatable, so a reported trial number can be rerun.
  std::mt19937 random(20240531);
  for (int trial = 0; trial < 300; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(1 + random() % 9);
    // Two resident arenas with a gap between them, and a transient arena overlapping both and
    // covering the gap. The oracle counts a resident byte even where the transient arena overlaps
    // it, and counts nothing in the gap or above 0x1c00.
    MemoryPolicy policy{{MemoryArena::high(0x1000, 0x1400), MemoryArena::high(0x1800, 0x1c00)},
                        {MemoryArena::low(0x1200, 0x2000)},
                        ResidentTileAssignment::Balanced,
                        {}};
    Schedule parent;
    parent.tile_count = tiles;
    const int allocation_count = static_cast<int>(random() % 12);
    for (int i = 0; i < allocation_count; ++i) {
      const std::size_t from = random() % 3;
      // Addresses from 0xE00 and sizes below 0x300 let allocations start before the first arena,
      // straddle arena edges, overlap or have size 0. live_until is ALL_ONES in about a quarter of
      // cases; otherwise it is 0 to 2 past live_from, so it can equal live_from.
      parent.allocations.push_back(Allocation{
          TensorId{static_cast<std::size_t>(i)}, static_cast<std::uint16_t>(random() % tiles),
          static_cast<std::uint32_t>(0xE00 + random() % 0x1400), static_cast<std::uint32_t>(random() % 0x300), from,
          random() % 4 == 0 ? ALL_ONES : from + random() % 3, AllocationKind::home()});
    }
    std::vector<BlockPlacement> child;
    const int block_count = static_cast<int>(random() % 6);
    for (int i = 0; i < block_count; ++i) {
      // Rows run from 1 to 64 with 16 columns, so at element bytes 2 a block weighs rows x 32
      // bytes.
      child.push_back(BlockPlacement{TensorId{}, static_cast<std::uint16_t>(random() % tiles), 0, 0, 0, 0,
                                     static_cast<std::uint16_t>(1 + random() % 64), 0, 16});
    }

    // Oracle: the bytes of [0x1000, 0x1400) and [0x1800, 0x1c00) that some
    // allocation ever occupies, byte by byte.
    std::vector<std::uint64_t> parent_bytes(tiles, 0);
    for (std::uint16_t t = 0; t < tiles; ++t) {
      for (std::uint32_t byte = 0x1000; byte < 0x1c00; ++byte) {
        if (byte >= 0x1400 && byte < 0x1800) {
          continue;
        }
        // A byte is held when an allocation on this tile covers it and has a live_until other than
        // 0. any_of counts a byte once even where several allocations overlap on it.
        const bool held = std::ranges::any_of(parent.allocations, [&](const Allocation& a) {
          return a.tile == t && a.live_until != 0 && a.address <= byte && byte < a.address + a.size;
        });
        parent_bytes[t] += held ? 1 : 0;
      }
    }
    // Tuples compare peak, then square sum, then rotation. The minimum is therefore the lowest
    // peak, then the most even spread, then the smallest rotation.
    std::tuple<std::uint64_t, std::uint64_t, std::uint16_t> best{~0ULL, ~0ULL, 0};
    for (std::uint16_t r = 0; r < tiles; ++r) {
      std::vector<std::uint64_t> load = parent_bytes;
      for (const auto& b : child) {
        // Rotation r moves a block from tile u to (u + r) mod tiles, the direction
        // rotate_gemm_plan_tiles takes in the rotation tests.
        load[(b.tile + r) % tiles] += std::uint64_t{b.rows} * b.columns * 2;
      }
      std::uint64_t peak = 0;
      std::uint64_t squares = 0;
      for (const std::uint64_t l : load) {
        peak = std::max(peak, l);
        squares += l * l;
      }
      best = std::min(best, std::tuple{peak, squares, r});
    }
    // Element bytes 2 in the call match the factor 2 in the oracle.
    ASSERT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, policy), std::get<2>(best))
        << "trial " << trial;
  }
}

// Many tiles whose loads take few values, as balanced weights give: many
// rotations tie on the peak and the square sum, and the smallest must win.
// Child blocks of 2^31 bytes and more take the saturating path.
TEST(ChooseResidentTileRotation, AgreesWithTheOracleOnManyTilesAndFewLoadValues) {
  std::mt19937 random(20261213);
  for (int trial = 0; trial < 120; ++trial) {
    // Between 2 and 301 tiles, each weighing one of at most four multiples of 256 bytes, so many
    // tiles share a load and many rotations tie.
    const auto tiles = static_cast<std::uint16_t>(2 + random() % 300);
    const std::uint32_t base_values = 1 + random() % 4;
    std::vector<std::uint32_t> bytes(tiles);
    for (auto& b : bytes) {
      b = 256 * static_cast<std::uint32_t>(random() % base_values);
    }
    // Every tenth trial uses blocks of 65535 x 40000 two-byte elements, 5,242,800,000 bytes each,
    // above 2^32.
    const bool wide = trial % 10 == 9;
    std::vector<BlockPlacement> child;
    // Up to twice as many blocks as tiles, possibly none.
    const std::size_t blocks = random() % (2 * std::size_t{tiles});
    for (std::size_t i = 0; i < blocks; ++i) {
      child.push_back(BlockPlacement{TensorId{}, static_cast<std::uint16_t>(random() % tiles), 0, 0, 0, 0,
                                     static_cast<std::uint16_t>(wide ? 65535 : 16 * (1 + random() % 2)), 0,
                                     static_cast<std::uint16_t>(wide ? 40000 : 16)});
    }
    // One wide block squared is about 2.7e19, above 2^64 (about 1.8e19), so the oracle sums
    // squares in 128 bits. __extension__ lets pedantic builds accept the non-standard type.
    __extension__ typedef unsigned __int128 Wide;  // NOLINT(modernize-use-using)
    std::tuple<std::uint64_t, Wide, std::uint16_t> best{~0ULL, ~Wide{0}, 0};
    for (std::uint16_t r = 0; r < tiles; ++r) {
      // Loads start from the parent's bytes widened to 64 bits, which hold the sum of hundreds of
      // wide blocks.
      std::vector<std::uint64_t> load(bytes.begin(), bytes.end());
      for (const auto& b : child) {
        load[(b.tile + r) % tiles] += std::uint64_t{b.rows} * b.columns * 2;
      }
      std::uint64_t peak = 0;
      Wide squares = 0;
      for (const std::uint64_t l : load) {
        peak = std::max(peak, l);
        squares += Wide{l} * l;
      }
      best = std::min(best, std::tuple{peak, squares, r});
    }
    // The parent is built from the same byte vector; at most 256 x 3 = 768 bytes sit on a tile,
    // inside the resident arena.
    ASSERT_EQ(choose_resident_tile_rotation_in_arenas(parent_with_resident_bytes(bytes), child, 2, split_policy()),
              std::get<2>(best))
        << "trial " << trial;
  }
}

// --- Lifetimes -----------------------------------------------------------------

TEST(PrepareAppendedGemmLifetimes, OperandsDieWithTheProductAndResultsStartAfterTheFirstPhase) {
  const BlockedGemmConfig config = small_config();
  // Kept unprepared as the reference that each prepared allocation is compared against.
  const BlockedGemmPlan original = planned(config);
  BlockedGemmPlan plan = original;
  prepare_appended_gemm_lifetimes(plan);
  // c is the child's phase count, the point where left-block storage must now end.
  const std::size_t c = plan.schedule.phases.size();

  std::set<TensorId> left;
  std::set<TensorId> output;
  for (const auto& b : plan.left) {
    left.insert(b.tensor);
  }
  for (const auto& b : plan.output) {
    output.insert(b.tensor);
  }
  // Preparation adds and removes no allocation, so allocations match by position.
  ASSERT_EQ(plan.schedule.allocations.size(), original.schedule.allocations.size());
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    Allocation expected = original.schedule.allocations[i];
    // Only home allocations of left and output tensors change: left storage ends at c, and output
    // storage starts at phase 1. Aliases, staging and every other allocation must compare equal.
    if (expected.kind.is_home() && left.contains(expected.tensor)) {
      expected.live_until = c;
    }
    if (expected.kind.is_home() && output.contains(expected.tensor)) {
      expected.live_from = 1;
    }
    EXPECT_EQ(plan.schedule.allocations[i], expected) << i;
  }

  // Appended after 5 phases: [5, 5 + c) and [6, all ones).
  Schedule parent;
  // Five empty exchange phases and the config's tile count, so append_child_schedule accepts the
  // child.
  parent.tile_count = config.tile_count;
  parent.phases.assign(5, Phase::exchange({}));
  // Appending offsets the child's phases by the parent's five, so left storage spans exactly the
  // appended phases and outputs become live one phase in.
  ASSERT_TRUE(append_child_schedule(parent, plan.schedule).has_value());
  for (const Allocation& a : parent.allocations) {
    if (a.kind.is_home() && left.contains(a.tensor)) {
      EXPECT_EQ(a.live_from, 5U);
      EXPECT_EQ(a.live_until, 5 + c);
    }
    if (a.kind.is_home() && output.contains(a.tensor)) {
      EXPECT_EQ(a.live_from, 6U);
      EXPECT_EQ(a.live_until, ALL_ONES);
    }
  }
}

TEST(PrepareAppendedGemmLifetimes, LeavesLaterStartingResultsAlone) {
  BlockedGemmPlan plan = planned(small_config());
  for (Allocation& a : plan.schedule.allocations) {
    // Moves the first output block's home storage to start at phase 3, later than the 1 that
    // preparation sets.
    if (a.tensor == plan.output[0].tensor && a.kind.is_home()) {
      a.live_from = 3;
    }
  }
  prepare_appended_gemm_lifetimes(plan);
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.tensor == plan.output[0].tensor && a.kind.is_home()) {
      // A start already past phase 1 is kept, so preparation never moves a result's start earlier.
      EXPECT_EQ(a.live_from, 3U);
    }
  }
}

TEST(SetAppendedGemmLeftStart, MovesOnlyHomeStorageOfTheGivenTensorsInTheGivenRange) {
  std::vector<Allocation> allocations = {
      {TensorId{1}, 0, 0x100, 8, 5, 9, AllocationKind::home()},
      {TensorId{2}, 0, 0x200, 8, 5, 9, AllocationKind::home()},
      {TensorId{1}, 1, 0x50000, 8, 6, 7, AllocationKind::exchange_staging(6)},
      {TensorId{1}, 2, 0x100, 8, 5, 9, AllocationKind::home()},
  };
  // subspan(1) passes allocations 1 to 3 only. Allocation 0 is tensor 1's home storage, yet it
  // keeps start 5 because it lies outside the span.
  set_appended_gemm_left_start(std::span(allocations).subspan(1), {TensorId{1}}, 2);
  EXPECT_EQ(allocations[0].live_from, 5U);  // outside the given range
  EXPECT_EQ(allocations[1].live_from, 5U);  // another tensor
  EXPECT_EQ(allocations[2].live_from, 6U);  // staging
  // Tensor 1's home storage inside the span takes start 2, though that is before its old start 5,
  // and its end is kept.
  EXPECT_EQ(allocations[3].live_from, 2U);
  EXPECT_EQ(allocations[3].live_until, 9U);
}

// --- Planning against a parent ------------------------------------------------

constexpr std::uint32_t ARENA_BASE = 0x88000;
constexpr std::uint32_t ARENA_LIMIT = 0x98000;

// A parent with only a tile count, no phases and no allocations, so nothing in it can collide with
// the child.
Schedule empty_parent(std::uint16_t tiles = 4) {
  Schedule parent;
  parent.tile_count = tiles;
  return parent;
}

TEST(PlanAppendedBlockedGemm, RejectsMissingArenasMismatchedTilesAndPlannerFailures) {
  // No resident and no transient arenas at all.
  const MemoryPolicy no_arenas{{}, {}, ResidentTileAssignment::Fixed, {}};
  EXPECT_TRUE(FailsWithMemory(plan_appended_blocked_gemm_with_memory_policy(empty_parent(), small_config(), no_arenas),
                              "appended GEMM requires at least one SRAM arena"));
  const MemoryPolicy policy = MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT);
  // An eight-tile parent against a four-tile config fails with the composition error about tile
  // counts.
  EXPECT_TRUE(FailsWithGraph(plan_appended_blocked_gemm_with_memory_policy(empty_parent(8), small_config(), policy),
                             "composed schedules have different tile counts"));
  BlockedGemmConfig bad = small_config();
  // The planner refuses a column block of 48, and that graph error passes through unchanged.
  bad.block_dimension = 48;
  EXPECT_TRUE(FailsWithGraph(plan_appended_blocked_gemm_with_memory_policy(empty_parent(), bad, policy),
                             "blocked GEMM requires a supported column block and inner blocks divisible by 16"));
  // Activation blocks are given 2 bytes an element, too few for FP32; the
  // data type is refused before anything else, even a missing arena.
  for (const MemoryPolicy& memory : {policy, no_arenas}) {
    // F32 fails with the same data-type error with or without arenas, so the type check comes
    // before the arena check.
    EXPECT_TRUE(FailsWithGraph(
        plan_appended_blocked_gemm_with_memory_policy(empty_parent(), small_config(GemmDataType::f32()), memory),
        "the appended GEMM path serves FP16-output GEMMs only, not F32"));
  }
}

TEST(PlanAppendedBlockedGemm, NamesTheFirstBlockThatFindsNoRoom) {
  // The 8 KiB weight blocks come first (largest first) and cannot fit 4 KiB.
  const BlockedGemmPlan plain = planned(small_config());
  // 0x1000 is a 4096-byte arena, half of one 8 KiB weight block.
  const MemoryPolicy tiny = MemoryPolicy::contiguous(ARENA_BASE, ARENA_BASE + 0x1000);
  // The first right block of the plain plan is the one named. With an empty parent every rotation
  // ties and tiles stay put, so its tile is the plain plan's.
  const BlockPlacement& first_right = plain.right.front();
  EXPECT_TRUE(FailsWithMemory(
      plan_appended_blocked_gemm_with_memory_policy(empty_parent(), small_config(), tiny),
      fmt::format("cannot place 8192-byte resident GEMM tensor {} on tile {}: no arena can hold a 8192-byte SRAM "
                  "allocation",
                  first_right.tensor.value, first_right.tile)));
  // Room for weights only: the first transient (a 3072-byte left block) fails.
  MemoryPolicy no_transient_room = MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT);
  // The resident arena stays at 64 KiB, so every weight is placed, but the 1024-byte transient
  // arena cannot take the first left block of 3072 bytes.
  no_transient_room.transient = {MemoryArena::low(0x40000, 0x40400)};
  const BlockPlacement& first_left = plain.left.front();
  EXPECT_TRUE(FailsWithMemory(
      plan_appended_blocked_gemm_with_memory_policy(empty_parent(), small_config(), no_transient_room),
      fmt::format("cannot place 3072-byte transient GEMM tensor {} on tile {}: no arena can hold a 3072-byte SRAM "
                  "allocation",
                  first_left.tensor.value, first_left.tile)));
}

TEST(PlanAppendedBlockedGemm, RotatesWeightsOffLoadedTilesUnlessTilesAreFixed) {
  // Four weight blocks on eight tiles.
  const BlockedGemmConfig config = small_config(GemmDataType::f16(), 8);
  // The plain plan shows where the weights go before any rotation.
  const BlockedGemmPlan plain = planned(config);
  // The parent's weights sit on the tiles where the plan puts its own.
  Schedule parent = empty_parent(8);
  for (const BlockPlacement& b : plain.right) {
    // Each parent allocation is 16 KiB at the top of the arena on a weight tile, live for the
    // whole schedule, with fresh tensor numbers 0, 1, and so on.
    parent.allocations.push_back(Allocation{TensorId{parent.allocations.size()}, b.tile, ARENA_LIMIT - 0x4000, 0x4000,
                                            0, ALL_ONES, AllocationKind::home()});
  }
  MemoryPolicy balanced = MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT);
  // The test computes, at element bytes 2, the rotation the balanced policy should pick, and
  // requires it to differ from 0.
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(parent, plain.right, 2, balanced);
  ASSERT_NE(rotation, 0);

  const auto rotated = plan_appended_blocked_gemm_with_memory_policy(parent, config, balanced);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().to_string();
  for (std::size_t i = 0; i < plain.right.size(); ++i) {
    // Each weight block lands on its old tile moved by that rotation round the eight-tile ring.
    EXPECT_EQ(rotated->right[i].tile, (plain.right[i].tile + rotation) % 8);
  }

  MemoryPolicy fixed = MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT);
  // Fixed assignment turns the choice off: every tile number matches the plain plan even with the
  // loaded parent.
  fixed.resident_tile_assignment = ResidentTileAssignment::Fixed;
  const auto kept = plan_appended_blocked_gemm_with_memory_policy(parent, config, fixed);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(tile_numbers(*kept), tile_numbers(plain));

  // An empty parent: every rotation ties, so nothing moves.
  const auto fresh = plan_appended_blocked_gemm_with_memory_policy(empty_parent(8), config, balanced);
  // Nothing resident in the parent means every rotation ties and 0 wins, so tiles match the plain
  // plan.
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(tile_numbers(*fresh), tile_numbers(plain));
}

TEST(PlanAppendedBlockedGemm, TransientBlocksReuseDeadStorageWeightsNeverDo) {
  // Every tile: dead storage at the bottom and top 16 KiB of the arena, and a
  // live block just above the bottom one.
  Schedule parent = empty_parent();
  // Two phases, so storage that ended at phase 1 or 2 is already dead when the child is appended
  // after them.
  parent.phases.assign(2, Phase::exchange({}));
  for (std::uint16_t t = 0; t < 4; ++t) {
    // Called before each push, so each allocation takes the current size as a new tensor number.
    const auto id = [&] { return TensorId{parent.allocations.size()}; };
    parent.allocations.push_back(Allocation{id(), t, ARENA_BASE, 0x4000, 0, 1, AllocationKind::home()});
    parent.allocations.push_back(Allocation{id(), t, ARENA_LIMIT - 0x4000, 0x4000, 0, 2, AllocationKind::home()});
    // A live 256-byte block from phase 1 on, directly above the bottom region, so any reuse of the
    // bottom must stop at ARENA_BASE + 0x4000.
    parent.allocations.push_back(Allocation{id(), t, ARENA_BASE + 0x4000, 0x100, 1, ALL_ONES, AllocationKind::home()});
  }
  const MemoryPolicy policy = MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT);
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(), policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();

  bool reused = false;
  for (const auto* blocks : {&plan->left, &plan->output}) {
    for (const BlockPlacement& b : *blocks) {
      // Block bytes are rows x columns x 2 for FP16.
      const std::uint32_t end = b.address + std::uint32_t{b.rows} * b.columns * 2;
      // Each transient block ends at or below the live block's start or begins at or past its end,
      // ARENA_BASE + 0x4100, and never spans it.
      EXPECT_TRUE(end <= ARENA_BASE + 0x4000 || b.address >= ARENA_BASE + 0x4100) << debug::to_string(b);
      reused = reused || b.address < ARENA_BASE + 0x4000;
    }
  }
  // At least one transient block reused the dead bottom region.
  EXPECT_TRUE(reused);
  EXPECT_TRUE(testing::check_schedule(plan->schedule));
  // Weights lie wholly between the live block and the dead top region, so they sit in neither dead
  // region.
  for (const BlockPlacement& b : plan->right) {
    EXPECT_GE(b.address, ARENA_BASE + 0x4100) << debug::to_string(b);
    EXPECT_LE(b.address + std::uint32_t{b.rows} * b.columns * 2, ARENA_LIMIT - 0x4000) << debug::to_string(b);
  }
}

TEST(PlanAppendedBlockedGemm, PlacesLargestFirstInAStableOrder) {
  // 98 rows in shards of 25, 25, 24, 24: left and output blocks of 3200 and
  // 3072 bytes; 8 KiB weights. Transient blocks fill the arena upwards in
  // placement order, so on each tile their addresses show that order.
  BlockedGemmConfig config = small_config();
  // 98 rows in 25-row shards give four shards: two of 25 rows and two of 24.
  config.rows = 98;
  config.row_block_dimension = 25;
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(empty_parent(), config,
                                                                  MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // (address, size, list rank: left 0 / output 1, position in its list) per tile.
  std::map<std::uint16_t, std::vector<std::tuple<std::uint32_t, std::uint32_t, int, std::size_t>>> per_tile;
  // Records each block's list rank and position, which set the expected order among blocks of
  // equal size.
  for (std::size_t i = 0; i < plan->left.size(); ++i) {
    const auto& b = plan->left[i];
    per_tile[b.tile].emplace_back(b.address, std::uint32_t{b.rows} * b.columns * 2, 0, i);
  }
  for (std::size_t i = 0; i < plan->output.size(); ++i) {
    const auto& b = plan->output[i];
    per_tile[b.tile].emplace_back(b.address, std::uint32_t{b.rows} * b.columns * 2, 1, i);
  }
  std::set<std::uint32_t> sizes;
  for (auto& [tile, blocks] : per_tile) {
    // Sorting by address first recovers placement order on each tile, since transient blocks fill
    // upward.
    std::ranges::sort(blocks);
    for (std::size_t k = 1; k < blocks.size(); ++k) {
      const auto& [address, size, rank, position] = blocks[k];
      const auto& [prev_address, prev_size, prev_rank, prev_position] = blocks[k - 1];
      sizes.insert(size);
      // Along rising addresses sizes never grow, and blocks of equal size follow left before
      // output, then list order.
      EXPECT_TRUE(prev_size > size ||
                  (prev_size == size && std::pair(prev_rank, prev_position) < std::pair(rank, position)))
          << "tile " << tile << " block at 0x" << std::hex << address;
      EXPECT_EQ(address, prev_address + prev_size);  // packed from the base, 32-byte multiples
    }
  }
  // Both sizes, 3200 and 3072, appear among the later blocks of some tile.
  EXPECT_EQ(sizes.size(), 2U);
}

TEST(PlanAppendedBlockedGemm, AliasesMoveWithTheirBlocksAndFixedStorageStays) {
  // FP8 weights give the plan home aliases to check.
  const BlockedGemmConfig config = small_config(GemmDataType::f16_f8_weights(-3));
  const BlockedGemmPlan plain = planned(config);
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(empty_parent(), config,
                                                                  MemoryPolicy::contiguous(ARENA_BASE, ARENA_LIMIT));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->schedule.allocations.size(), plain.schedule.allocations.size());
  // first is the plain plan's address and second the appended plan's, for each block tensor.
  std::map<TensorId, std::pair<std::uint32_t, std::uint32_t>> moved;  // old and new block address
  for (const auto* lists : {&plan->left, &plan->right, &plan->output}) {
    for (const auto& b : *lists) {
      moved[b.tensor].second = b.address;
    }
  }
  for (const auto* lists : {&plain.left, &plain.right, &plain.output}) {
    for (const auto& b : *lists) {
      moved[b.tensor].first = b.address;
    }
  }
  std::size_t aliases = 0;
  for (std::size_t i = 0; i < plain.schedule.allocations.size(); ++i) {
    const Allocation& before = plain.schedule.allocations[i];
    const Allocation& after = plan->schedule.allocations[i];
    // Relocation changes addresses only, never tiles or tensors.
    EXPECT_EQ(after.tile, before.tile);
    EXPECT_EQ(after.tensor, before.tensor);
    if (before.kind.is_home_alias()) {
      // An alias keeps its offset from its source block: if the source moved from A to B, the
      // alias moves by B - A.
      const auto [old_base, new_base] = moved.at(before.kind.source);
      EXPECT_EQ(after.address - new_base, before.address - old_base) << i;
      ++aliases;
    } else if (moved.contains(before.tensor) && before.kind.is_home()) {
      EXPECT_EQ(after.address, moved.at(before.tensor).second) << i;
    } else {
      EXPECT_EQ(after.address, before.address) << i;  // accumulators, widened weights, landing buffers
    }
  }
  // At least one alias was checked, so the FP8 config did produce aliases.
  EXPECT_GT(aliases, 0U);
  EXPECT_TRUE(plan->schedule.validate_allocations().has_value());
  EXPECT_TRUE(testing::check_schedule(plan->schedule));
}

TEST(PlanAppendedBlockedGemm, KeepsBlocksOffItsOwnLandingBuffers) {
  // An arena over the exchange window: relocated blocks must avoid the slots
  // that the plan's exchanges land in.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x50000, 0x80000);
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(empty_parent(), small_config(), policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // The schedule's own check passes, so no relocated block overlaps a slot the plan's exchanges
  // land in.
  const auto valid = plan->schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
}

TEST(PlanAppendedBlockedGemm, RefusesToPutItsAccumulatorsOverLiveResults) {
  // Activations may use the interleaved window, where every GEMM keeps its
  // accumulators. The first GEMM's results stay there, live, above its own
  // small accumulators; the second GEMM's 32 KiB accumulator would cover them.
  MemoryPolicy policy = *MemoryPolicy::qel21(0x58000, 0x98000, {Qel21MemoryRegion::OrdinaryHigh},
                                             {Qel21MemoryRegion::Interleaved, Qel21MemoryRegion::OrdinaryLow});
  // Resident data uses ordinary high memory, and activations use the interleaved window or
  // ordinary low memory. Fixed tiles keep both GEMMs on the planner's tiles, so tile 0 holds both
  // the live results and the new accumulator.
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  Schedule parent = empty_parent();
  auto first = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(), policy);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The first GEMM is renumbered by 1, its lifetimes are prepared and it is appended, so its
  // results stay live to the end of the parent.
  ASSERT_TRUE(remap_gemm_tensors(*first, 1).has_value());
  prepare_appended_gemm_lifetimes(*first);
  ASSERT_TRUE(append_child_schedule(parent, first->schedule).has_value());
  EXPECT_TRUE(testing::check_schedule(parent));

  // Spans the first GEMM's output blocks on tile 0; the expected error reports this range.
  std::uint32_t live_start = ~0U;
  std::uint32_t live_end = 0;
  for (const BlockPlacement& b : first->output) {
    if (b.tile == 0) {
      ASSERT_GE(b.address, QEL21_INTERLEAVED_BASE);
      live_start = std::min(live_start, b.address);
      live_end = std::max(live_end, b.address + std::uint32_t{b.rows} * b.columns * 2);
    }
  }
  // 128 rows in one shard, 128-column blocks, four 16-deep inner blocks:
  // tensors 0-3 left, 4-7 right, 8 output, 9 the accumulator, on tile 0.
  const BlockedGemmConfig wide{128, 64, 128, 128, 16, 128, 4, 0xA0000, 0xE8000, GemmDataType::f16(), false};
  EXPECT_TRUE(
      FailsWithMemory(plan_appended_blocked_gemm_with_memory_policy(parent, wide, policy),
                      fmt::format("fixed GEMM storage of tensor 9 on tile 0 overlaps live storage at 0x{:x}..0x{:x}",
                                  live_start, live_end)));

  // Once those results are dead, the same GEMM fits.
  for (Allocation& a : parent.allocations) {
    // Clamping each live_until to the parent's phase count makes all parent storage dead before
    // the next GEMM's phases begin.
    a.live_until = std::min(a.live_until, parent.phases.size());
  }
  // The call that failed above now succeeds.
  EXPECT_TRUE(plan_appended_blocked_gemm_with_memory_policy(parent, wide, policy).has_value());
}

}  // namespace
}  // namespace qel
