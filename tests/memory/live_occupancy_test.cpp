// The live-occupancy index of a growing schedule answers as a fresh scan of
// its allocations does, after every append and every lifetime edit.
#include "qel/memory/live_occupancy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "memory/memory_test_support.hpp"
#include "qel/compose/composition.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/memory/search.hpp"

namespace qel {
namespace {

using testing::block;

constexpr std::uint16_t TILES = 6;

// What bytes_in_arenas_by_tile must return, by a scan of every allocation.
std::vector<std::uint64_t> fresh_bytes_in_arenas(const Schedule& schedule, std::size_t live_until,
                                                 const std::vector<MemoryArena>& arenas) {
  std::vector<std::uint64_t> bytes(schedule.tile_count, 0);
  for (const Allocation& a : schedule.allocations) {
    const bool in_arena = std::ranges::any_of(
        arenas, [&](const MemoryArena& arena) { return arena.base <= a.address && a.address < arena.limit; });
    if (a.tile < schedule.tile_count && in_arena && lifetimes_overlap(a.live_from, a.live_until, 0, live_until)) {
      bytes[a.tile] += a.size;
    }
  }
  return bytes;
}

// Every answer of the index against a fresh scan: occupancy from phase 0,
// from before and after the floor, for the whole window and a narrow one
// and for one tile; the largest tensor; the per-arena byte sums.
void expect_index_current(const Schedule& schedule, const std::string& after) {
  const std::size_t phases = schedule.phases.size();
  for (const std::size_t from : {std::size_t{0}, phases / 2, phases, phases + 1, phases + 3}) {
    for (const auto& [base, limit] : {std::pair<std::uint32_t, std::uint32_t>{0x1000, 0x9000}, {0x2800, 0x5000}}) {
      const TileOccupancy fresh =
          occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, from, ALL_ONES, base, limit);
      ASSERT_EQ(occupied_from_phase(schedule, from, base, limit), fresh)
          << after << ", from phase " << from << ", window 0x" << std::hex << base;
      const auto tile = static_cast<std::uint16_t>(from % schedule.tile_count);
      ASSERT_EQ(occupied_on_tile_from_phase(schedule, tile, from, base, limit), fresh[tile])
          << after << ", from phase " << from << ", tile " << tile;
    }
  }
  std::optional<std::size_t> largest;
  for (const Allocation& a : schedule.allocations) {
    largest = std::max(largest.value_or(0), a.tensor.value);
  }
  ASSERT_EQ(largest_allocated_tensor(schedule), largest) << after;
  const std::vector<MemoryArena> arenas{MemoryArena::high(0x6000, 0x9000), MemoryArena::low(0x1000, 0x2000)};
  ASSERT_EQ(bytes_in_arenas_by_tile(schedule, phases + 1, arenas), fresh_bytes_in_arenas(schedule, phases + 1, arenas))
      << after;
}

// A child of a few phases with blocks of every kind of lifetime: resident,
// open-ended, finite, empty, and ones that start after its last phase.
Schedule random_child(std::mt19937& random, std::size_t first_tensor) {
  Schedule child;
  child.tile_count = TILES;
  const std::size_t phases = 1 + random() % 3;
  for (std::size_t p = 0; p < phases; ++p) {
    child.phases.push_back(p % 2 == 0 ? Phase::exchange({}) : Phase::compute(OpId{p}, {}));
  }
  const std::size_t count = random() % 9;
  for (std::size_t i = 0; i < count; ++i) {
    const auto tile = static_cast<std::uint16_t>(random() % (TILES + 1));  // sometimes beyond the tile count
    const auto address = static_cast<std::uint32_t>(0x800 + 0x100 * (random() % 0x90));
    const auto size = static_cast<std::uint32_t>(0x80 * (random() % 12));
    const std::size_t from = random() % (phases + 2);
    std::size_t until = 0;
    switch (random() % 5) {
      case 0:
        until = from + 1 + random() % 3;
        break;
      case 1:
        until = from;  // empty
        break;
      default:
        until = ALL_ONES;
        break;
    }
    const bool resident = random() % 4 == 0;
    child.allocations.push_back(Allocation{TensorId{first_tensor + i}, tile, address, size, resident ? 0 : from,
                                           resident ? ALL_ONES : until, AllocationKind::home()});
  }
  return child;
}

TEST(LiveOccupancy, AnswersAsAFreshScanAfterEveryAppendAndLifetimeEdit) {
  std::mt19937 random(20261213);
  for (int trial = 0; trial < 20; ++trial) {
    Schedule schedule;
    schedule.tile_count = TILES;
    std::size_t next_tensor = 1 + random() % 3;
    for (int step = 0; step < 30; ++step) {
      const std::string after = "trial " + std::to_string(trial) + " step " + std::to_string(step);
      Schedule child = random_child(random, next_tensor);
      const std::size_t first_new = schedule.allocations.size();
      std::vector<TensorId> appended;
      for (const Allocation& a : child.allocations) {
        appended.push_back(a.tensor);
      }
      next_tensor += child.allocations.size() + random() % 2;
      ASSERT_TRUE(append_child_schedule(schedule, child).has_value());
      expect_index_current(schedule, after + ", appended");

      // End an earlier tensor (which may be resident); a refusal changes
      // nothing.
      if (next_tensor > 1) {
        const TensorId ended{random() % next_tensor};
        (void)end_tensor_lifetimes(schedule, ended);
        expect_index_current(schedule, after + ", ended tensor " + std::to_string(ended.value));
      }
      if (!appended.empty() && random() % 3 == 0) {
        (void)make_tensors_resident_since(schedule, first_new, std::vector<TensorId>{appended.front()});
        expect_index_current(schedule, after + ", made resident");
      }
    }
  }
}

TEST(LiveOccupancy, StartsOverWhenTheListShrinksOrTheScheduleIsCopied) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {})};
  schedule.allocations = {block(0, 0x1000, 0x100, 0, ALL_ONES), block(1, 0x2000, 0x100, 0, 5)};
  expect_index_current(schedule, "two blocks");

  schedule.allocations.pop_back();
  expect_index_current(schedule, "after a truncation");
  schedule.allocations.push_back(block(1, 0x3000, 0x200, 1, ALL_ONES));
  expect_index_current(schedule, "after a truncation and an append");

  Schedule copy = schedule;
  copy.allocations.front().live_until = 1;  // a copy edited by hand has its own index
  expect_index_current(copy, "a copy edited in place");
  expect_index_current(schedule, "the original beside its copy");

  // A lifetime widened by hand is seen once the index is forgotten.
  schedule.allocations.push_back(block(0, 0x4000, 0x100, 0, 1));
  expect_index_current(schedule, "a block that ends at phase 1");
  schedule.allocations.back().live_until = ALL_ONES;
  forget_live_occupancy(schedule);
  expect_index_current(schedule, "the block widened by hand");
}

}  // namespace
}  // namespace qel
