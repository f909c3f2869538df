/*
 * Tests how memory policies are built and checked, and how `MemoryPolicy::occupied_all` keeps its
 * cached per-tile occupancy current. The first tests map QEL21 regions onto arenas, reject
 * repeated or empty region lists and out-of-range bounds, and compare policies by arenas and
 * assignment while ignoring the cache. The `occupied_all` tests check each answer against
 * `reference_occupied_all`, a fresh scan. Allocations appended since the last call are folded in,
 * and allocations that held no bytes are tracked as dormant. The cache starts over when the
 * schedule's identity, tile count or window changes, or when its allocation list shrinks. Copies
 * of a policy share one cache slot, so the last test queries it from several threads at once.
 */
#include "qel/memory/policy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory_test_support.hpp"
#include "qel/memory/search.hpp"
#include "qel/schedule.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithMemory;

using qel::testing::block;
using qel::testing::U32_MAX;

// Phases stay empty, because `occupied_all` and the reference scan look only at tiles and
// allocations.
Schedule schedule_with(std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.allocations = std::move(allocations);
  return schedule;
}

// A fresh, non-incremental computation of what occupied_all must return.
TileOccupancy reference_occupied_all(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) {
  // One list per tile, so a schedule with tile count 0 yields an empty `TileOccupancy`.
  TileOccupancy occupancy(schedule.tile_count);
  for (const Allocation& a : schedule.allocations) {
    // Only lifetimes that end at phase 0 or start at `ALL_ONES` are skipped. Empty or inverted
    // lifetimes such as [5, 5) or [7, 3) still count, as the `OccupiedAll` cases expect.
    if (a.tile >= schedule.tile_count || a.live_until == 0 || a.live_from == ALL_ONES) {
      continue;
    }
    const std::uint64_t start = std::max(a.address, base);
    // The end is computed in 64 bits so `address + size` cannot wrap. For example, 0xFFFFFFF0 +
    // 0x100 = 0x1000000F0 is clipped to a limit of `U32_MAX`.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, limit);
    // Zero-size blocks, blocks outside the window and inverted windows give `start >= end` and add
    // nothing.
    if (start < end) {
      occupancy[a.tile].push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    }
  }
  for (OccupiedIntervals& list : occupancy) {
    std::ranges::sort(list);
    OccupiedIntervals merged;
    for (const OccupiedInterval& interval : list) {
      // `>=` merges touching intervals as well as overlapping ones. For example, [0x1200, 0x1220)
      // and [0x1220, 0x1240) become [0x1200, 0x1240).
      if (!merged.empty() && merged.back().end >= interval.start) {
        merged.back().end = std::max(merged.back().end, interval.end);
      } else {
        merged.push_back(interval);
      }
    }
    list = std::move(merged);
  }
  return occupancy;
}

// --- Regions and policies ---------------------------------------------------

TEST(Qel21RegionArena, MapsEachRegionOntoItsRange) {
  struct Case {
    Qel21MemoryRegion region;
    MemoryPlacement asked;
    MemoryArena expected;
  };
  // `OrdinaryLow` always yields a high arena whatever placement is asked. The other two regions
  // follow the asked placement. The ranges come from base 0x60000, fixed borders 0x80000 and
  // 0x88000, and limit 0xc0000.
  const Case cases[] = {
      {Qel21MemoryRegion::OrdinaryLow, MemoryPlacement::Low, MemoryArena::high(0x60000, 0x80000)},
      {Qel21MemoryRegion::OrdinaryLow, MemoryPlacement::High, MemoryArena::high(0x60000, 0x80000)},
      {Qel21MemoryRegion::Interleaved, MemoryPlacement::Low, MemoryArena::low(0x80000, 0x88000)},
      {Qel21MemoryRegion::Interleaved, MemoryPlacement::High, MemoryArena::high(0x80000, 0x88000)},
      {Qel21MemoryRegion::OrdinaryHigh, MemoryPlacement::Low, MemoryArena::low(0x88000, 0xc0000)},
      {Qel21MemoryRegion::OrdinaryHigh, MemoryPlacement::High, MemoryArena::high(0x88000, 0xc0000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel21_region_arena(c.region, 0x60000, 0xc0000, c.asked), c.expected)
        << fmt::format("{} asked {}", c.region, c.asked);
  }
}

TEST(UniqueQel21Regions, NonEmptyWithoutRepeats) {
  using R = Qel21MemoryRegion;
  struct Case {
    std::vector<Qel21MemoryRegion> regions;
    bool unique;
  };
  // An empty list is rejected along with lists that repeat a region.
  const Case cases[] = {
      {{}, false},
      {{R::Interleaved}, true},
      {{R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved}, true},
      {{R::OrdinaryHigh, R::OrdinaryHigh}, false},
      {{R::OrdinaryLow, R::Interleaved, R::OrdinaryLow}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unique_qel21_regions(c.regions), c.unique) << debug::to_string(c.regions);
  }
}

TEST(MemoryPolicyQel21, BuildsDisjointArenasInTheGivenOrder) {
  using R = Qel21MemoryRegion;
  const std::vector<R> order = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  // The arenas follow the region order given, so `OrdinaryHigh` comes first here. Its range runs
  // from 0x88000 to the data limit 0xe8000, and `OrdinaryLow` starts at 0x68000.
  const auto policy = MemoryPolicy::qel21(0x68000, 0xe8000, order, order);
  ASSERT_TRUE(policy.has_value()) << policy.error().debug_string();
  EXPECT_EQ(policy->resident,
            (std::vector<MemoryArena>{MemoryArena::high(0x88000, 0xe8000), MemoryArena::high(0x68000, 0x80000),
                                      MemoryArena::high(0x80000, 0x88000)}));
  // Transient arenas take low placement except `OrdinaryLow`, which stays high, matching
  // `qel21_region_arena` above.
  EXPECT_EQ(policy->transient,
            (std::vector<MemoryArena>{MemoryArena::low(0x88000, 0xe8000), MemoryArena::high(0x68000, 0x80000),
                                      MemoryArena::low(0x80000, 0x88000)}));
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment::Balanced);
  // A newly built policy has not cached any occupancy yet.
  EXPECT_FALSE(policy->allocation_occupancy.snapshot().has_value());
  EXPECT_TRUE(policy->validate().has_value());
  // Each arena in a list must be non-empty and must not overlap any other arena in the same list.
  for (const auto& arenas : {policy->resident, policy->transient}) {
    for (std::size_t i = 0; i < arenas.size(); ++i) {
      EXPECT_LT(arenas[i].base, arenas[i].limit);
      for (std::size_t j = i + 1; j < arenas.size(); ++j) {
        EXPECT_TRUE(arenas[i].limit <= arenas[j].base || arenas[j].limit <= arenas[i].base)
            << debug::to_string(arenas[i]) << " overlaps " << debug::to_string(arenas[j]);
      }
    }
  }
}

TEST(MemoryPolicyQel21, BoundsAndRegionLists) {
  using R = Qel21MemoryRegion;
  const std::vector<R> all = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  struct Case {
    const char* what;
    std::uint32_t ordinary_low_base, data_limit;
    std::vector<R> resident, transient;
    bool valid;
  };
  // The bounds must satisfy ordinary_low_base < 0x80000 and 0x88000 < data_limit <= 0xe8000. The
  // "tightest" case sits one byte inside each bound, and the two "at" cases sit exactly on a bound
  // and fail.
  const Case cases[] = {
      {"widest bounds", 0, 0xe8000, all, all, true},
      {"tightest bounds", 0x7ffff, 0x88001, {R::Interleaved}, {R::OrdinaryHigh}, true},
      {"ordinary_low_base at the interleaved base", 0x80000, 0xe8000, all, all, false},
      {"data_limit at the interleaved limit", 0x60000, 0x88000, all, all, false},
      {"data_limit above 0xe8000", 0x60000, 0xe8001, all, all, false},
      {"resident names OrdinaryHigh twice", 0x60000, 0xe8000, {R::OrdinaryHigh, R::OrdinaryHigh}, all, false},
      {"transient repeats a region", 0x60000, 0xe8000, all, {R::Interleaved, R::OrdinaryLow, R::Interleaved}, false},
      {"empty resident order", 0x60000, 0xe8000, {}, all, false},
      {"empty transient order", 0x60000, 0xe8000, all, {}, false},
  };
  for (const Case& c : cases) {
    const auto policy = MemoryPolicy::qel21(c.ordinary_low_base, c.data_limit, c.resident, c.transient);
    if (c.valid) {
      EXPECT_TRUE(policy.has_value()) << c.what << ": " << policy.error().debug_string();
    } else {
      EXPECT_TRUE(FailsWithMemory(policy, "invalid allocatable QEL21 SRAM bounds")) << c.what;
    }
  }
}

TEST(MemoryPolicyContiguous, ResidentFromTheTopTransientFromTheBottom) {
  // One range serves both lists: resident data is placed from the top and transient data from the
  // bottom.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0x80000);
  EXPECT_EQ(policy.resident, (std::vector<MemoryArena>{MemoryArena::high(0x58000, 0x80000)}));
  EXPECT_EQ(policy.transient, (std::vector<MemoryArena>{MemoryArena::low(0x58000, 0x80000)}));
  EXPECT_EQ(policy.resident_tile_assignment, ResidentTileAssignment::Balanced);
  EXPECT_FALSE(policy.allocation_occupancy.snapshot().has_value());
  // The range is not checked when building, only by validate.
  EXPECT_TRUE(FailsWithMemory(MemoryPolicy::contiguous(0x80000, 0x58000).validate(), "invalid tile-memory policy"));
}

TEST(MemoryPolicyValidate, EveryArenaMustBeUsable) {
  const MemoryArena good = MemoryArena::low(0x1000, 0x2000);
  struct Case {
    const char* what;
    std::vector<MemoryArena> resident, transient;
    bool valid;
  };
  // A one-byte arena (0x3000 to 0x3001) is usable. An arena with base equal to or above its limit
  // is not, and neither is an empty list.
  const Case cases[] = {
      {"both lists usable", {good, MemoryArena::high(0x3000, 0x3001)}, {good}, true},
      {"no resident arena", {}, {good}, false},
      {"no transient arena", {good}, {}, false},
      {"empty resident arena", {good, MemoryArena::high(0x3000, 0x3000)}, {good}, false},
      {"inverted transient arena", {good}, {good, MemoryArena::low(0x3000, 0x2000)}, false},
  };
  for (const Case& c : cases) {
    // Built by aggregate, so the cache member takes its default value.
    const MemoryPolicy policy{c.resident, c.transient, ResidentTileAssignment::Fixed};
    if (c.valid) {
      EXPECT_TRUE(policy.validate().has_value()) << c.what;
    } else {
      EXPECT_TRUE(FailsWithMemory(policy.validate(), "invalid tile-memory policy")) << c.what;
    }
  }
}

TEST(MemoryPolicyEquality, ComparesArenasAndAssignmentButNotTheCache) {
  const MemoryPolicy a = MemoryPolicy::contiguous(0x58000, 0x80000);
  const MemoryPolicy b = MemoryPolicy::contiguous(0x58000, 0x80000);
  // Two separately built policies hold different cache slots, yet the policies still compare
  // equal.
  EXPECT_NE(a.allocation_occupancy, b.allocation_occupancy);
  EXPECT_EQ(a, b);
  MemoryPolicy fixed = a;
  // A copy shares the original's cache slot, and the caches compare equal.
  EXPECT_EQ(fixed.allocation_occupancy, a.allocation_occupancy);
  fixed.resident_tile_assignment = ResidentTileAssignment::Fixed;
  EXPECT_NE(fixed, a);
  MemoryPolicy other_range = a;
  other_range.transient[0].limit = 0x7ff00;
  EXPECT_NE(other_range, a);
}

// --- occupied_all -----------------------------------------------------------

TEST(OccupiedAll, CountsEveryAllocationThatEverHoldsItsBytes) {
  struct Case {
    std::size_t live_from, live_until;
    bool counted;
  };
  // Only the two skip rules of the reference scan decide whether a block counts. Its lifetime
  // otherwise does not matter.
  const Case cases[] = {
      {0, 0, false},                // ends before phase 0
      {3, 0, false},                // ends at 0, however it starts
      {ALL_ONES, ALL_ONES, false},  // starts at the end of everything
      {ALL_ONES, 5, false},
      {5, ALL_ONES, true},
      {0, ALL_ONES, true},
      {5, 5, true},  // empty, but its bytes still count as occupied
      {7, 3, true},  // inverted likewise
      {0, 1, true},
  };
  for (const Case& c : cases) {
    const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
    const Schedule schedule = schedule_with(1, {block(0, 0x1100, 0x40, c.live_from, c.live_until)});
    const TileOccupancy expected = {c.counted ? OccupiedIntervals{{0x1100, 0x1140}} : OccupiedIntervals{}};
    EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), expected)
        << "[" << c.live_from << ", " << c.live_until << ")";
  }
}

TEST(OccupiedAll, ClipsToTheWindowAndIgnoresTilesOutsideTheSchedule) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0, U32_MAX);
  // Block 0 is clipped from [0x0F00, 0x1100) to [0x1000, 0x1100). Blocks 1 and 2 merge to [0x1200,
  // 0x1240). Tiles 3 and 65535 are not below the tile count of 3, so they are dropped.
  const Schedule schedule = schedule_with(3, {
                                                 block(0, 0x0F00, 0x200, 0, 1),        // clipped at the base
                                                 block(0, 0x1200, 0x20, 4, 9),         // touches nothing
                                                 block(0, 0x1220, 0x20, 0, 1),         // touches the previous one
                                                 block(1, 0xFFFFFFF0, 0x100, 0, 1),    // end saturates
                                                 block(1, 0x1000, 0, 0, ALL_ONES),     // zero size
                                                 block(3, 0x1000, 0x10, 0, ALL_ONES),  // no tile 3
                                                 block(65535, 0x1000, 0x10, 0, 1),
                                             });
  // With the window ending at 0x1300, the tile-1 block near the top of the address space falls
  // outside and tile 1 stays empty.
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x1300),
            (TileOccupancy{{{0x1000, 0x1100}, {0x1200, 0x1240}}, {}, {}}));
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, U32_MAX),
            (TileOccupancy{{{0x1000, 0x1100}, {0x1200, 0x1240}}, {{0xFFFFFFF0, U32_MAX}}, {}}));
  // An inverted window still returns one (empty) list per tile.
  EXPECT_EQ(policy.occupied_all(schedule, 0x1300, 0x1000), (TileOccupancy{{}, {}, {}}));  // inverted window
  EXPECT_EQ(policy.occupied_all(schedule_with(0, {block(0, 0x1000, 0x10, 0, 1)}), 0, U32_MAX), TileOccupancy{});
}

// The cache keeps the result of the first call. The second call should only add the two pushed
// blocks, which the snapshot fields confirm afterwards.
TEST(OccupiedAll, FoldsInOnlyAppendedAllocations) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  Schedule schedule = schedule_with(2, {block(0, 0x1000, 0x40, 0, 1), block(1, 0x1800, 0x40, 2, 3)});
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), (TileOccupancy{{{0x1000, 0x1040}}, {{0x1800, 0x1840}}}));

  schedule.allocations.push_back(block(0, 0x1040, 0x40, 5, 6));  // touches the first block
  schedule.allocations.push_back(block(1, 0x1000, 0x10, 0, 1));
  // On tile 0, [0x1000, 0x1040) and [0x1040, 0x1080) merge into one interval. On tile 1 the new
  // low block sorts ahead of the earlier one.
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000),
            (TileOccupancy{{{0x1000, 0x1080}}, {{0x1000, 0x1010}, {0x1800, 0x1840}}}));
  const auto cached = policy.allocation_occupancy.snapshot();
  ASSERT_TRUE(cached.has_value());
  // The snapshot records the schedule's identity, not its address or content. The tests further
  // down on copies and reused storage depend on this.
  EXPECT_EQ(cached->schedule, schedule.identity.value());
  EXPECT_EQ(cached->allocation_count, 4U);
  EXPECT_EQ(cached->tile_count, 2U);
  EXPECT_EQ(cached->occupied, policy.occupied_all(schedule, 0x1000, 0x2000));

  // Folded allocations are not looked at again: an address edited in place
  // goes unnoticed, which is why callers only ever append.
  schedule.allocations[0].address = 0x1F00;
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000),
            (TileOccupancy{{{0x1000, 0x1080}}, {{0x1000, 0x1010}, {0x1800, 0x1840}}}));
}

TEST(OccupiedAll, SeesLifetimeEditsOfAllocationsItSkipped) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  // Index 3 also never holds bytes, but it lies outside the window. The expected dormant lists
  // never include it, so only blocks inside the window are tracked as dormant.
  Schedule schedule =
      schedule_with(2, {
                           block(0, 0x1000, 0x40, 0, 0), block(1, 0x1100, 0x40, ALL_ONES, ALL_ONES),
                           block(1, 0x1800, 0x40, 0, 0), block(0, 0x3000, 0x40, 0, 0),  // outside the window
                       });
  // Each check compares against a fresh scan and also checks which allocation indices are still
  // held as dormant.
  const auto expect_current = [&](std::vector<std::size_t> dormant, const char* what) {
    EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), reference_occupied_all(schedule, 0x1000, 0x2000)) << what;
    EXPECT_EQ(policy.allocation_occupancy.snapshot()->dormant, dormant) << what;
  };
  expect_current({0, 1, 2}, "nothing occupies yet");
  schedule.allocations[0].live_until = ALL_ONES;
  expect_current({1, 2}, "[0, 0) made resident");
  // Waking index 1 and appending index 4 next to it gives tile 1 two touching blocks, [0x1100,
  // 0x1140) and [0x1140, 0x1180). These show up merged in the final expectation.
  schedule.allocations[1].live_from = 0;
  schedule.allocations.push_back(block(1, 0x1140, 0x40, 0, 0));
  expect_current({2, 4}, "[ALL_ONES, ALL_ONES) made resident, next to a new dormant block");
  schedule.allocations[4].live_until = 3;
  schedule.allocations[2].live_until = 1;
  expect_current({}, "every dormant block woken");
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000),
            (TileOccupancy{{{0x1000, 0x1040}}, {{0x1100, 0x1180}, {0x1800, 0x1840}}}));
}

TEST(OccupiedAll, StartsOverWhenTheKeyChangesOrTheListShrinks) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  Schedule schedule = schedule_with(2, {block(0, 0x1000, 0x40, 0, 1), block(1, 0x1800, 0x40, 0, 1)});
  ASSERT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), reference_occupied_all(schedule, 0x1000, 0x2000));

  struct Step {
    const char* what;
    void (*edit)(Schedule&);
    std::uint32_t base, limit;
  };
  // Each step changes one part of the cache key, or empties the list. A step that reused the old
  // result would disagree with the reference.
  const Step steps[] = {
      {"another window", [](Schedule&) {}, 0x1020, 0x2000},
      {"back to the first window", [](Schedule&) {}, 0x1000, 0x2000},
      {"more tiles", [](Schedule& s) { s.tile_count = 3; }, 0x1000, 0x2000},
      {"an emptied allocation list",
       [](Schedule& s) {
         s.allocations.pop_back();
         s.allocations.pop_back();
       },
       0x1000, 0x2000},
  };
  for (const Step& step : steps) {
    step.edit(schedule);
    EXPECT_EQ(policy.occupied_all(schedule, step.base, step.limit),
              reference_occupied_all(schedule, step.base, step.limit))
        << step.what;
  }
  // After the shrink the cache holds nothing; appending different blocks up
  // to the old count must not revive the old intervals.
  schedule.allocations.push_back(block(2, 0x1100, 0x10, 0, 1));
  schedule.allocations.push_back(block(2, 0x1200, 0x10, 0, 1));
  schedule.allocations.push_back(block(0, 0x1300, 0x10, 0, 1));
  // The list now has 3 entries, more than the 2 the cache last folded. A cache keyed on count
  // alone could fold only the third block onto stale intervals.
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), reference_occupied_all(schedule, 0x1000, 0x2000));

  const Schedule other = schedule_with(3, {block(1, 0x1500, 0x10, 0, 1)});
  EXPECT_EQ(policy.occupied_all(other, 0x1000, 0x2000), reference_occupied_all(other, 0x1000, 0x2000));
  // Querying a different schedule makes the snapshot take on that schedule's identity.
  EXPECT_EQ(policy.allocation_occupancy.snapshot()->schedule, other.identity.value());
}

TEST(OccupiedAll, ACopyOfTheScheduleNeverReusesTheCache) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  const Schedule original = schedule_with(1, {block(0, 0x1000, 0x40, 0, 1), block(0, 0x1100, 0x40, 0, 1)});
  ASSERT_EQ(policy.occupied_all(original, 0x1000, 0x2000), (TileOccupancy{{{0x1000, 0x1040}, {0x1100, 0x1140}}}));

  // Same content, so a key on content or counts alone would hand back the
  // original's intervals; then the copy diverges in place.
  Schedule copy = original;
  // The copy compares equal to the original, so only identity can tell them apart.
  ASSERT_EQ(copy, original);
  copy.allocations[0].address = 0x1800;
  copy.allocations.push_back(block(0, 0x1900, 0x10, 0, 1));
  EXPECT_EQ(policy.occupied_all(copy, 0x1000, 0x2000), reference_occupied_all(copy, 0x1000, 0x2000));
  EXPECT_EQ(policy.occupied_all(original, 0x1000, 0x2000), reference_occupied_all(original, 0x1000, 0x2000));

  Schedule assigned = schedule_with(1, {});
  // Copy-assignment also gives the target a separate cache entry. Editing `assigned` must not
  // change the answers for `copy`.
  assigned = copy;
  assigned.allocations[1].address = 0x1A00;
  EXPECT_EQ(policy.occupied_all(copy, 0x1000, 0x2000), reference_occupied_all(copy, 0x1000, 0x2000));
  EXPECT_EQ(policy.occupied_all(assigned, 0x1000, 0x2000), reference_occupied_all(assigned, 0x1000, 0x2000));
}

TEST(OccupiedAll, AScheduleBuiltWhereAnotherWasDestroyedStartsOver) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  std::optional<Schedule> storage;
  storage.emplace(schedule_with(2, {block(0, 0x1000, 0x40, 0, 1), block(1, 0x1000, 0x40, 0, 1)}));
  const Schedule* first_address = &*storage;
  ASSERT_EQ(policy.occupied_all(*storage, 0x1000, 0x2000), (TileOccupancy{{{0x1000, 0x1040}}, {{0x1000, 0x1040}}}));

  storage.reset();
  storage.emplace(
      schedule_with(2, {block(0, 0x1400, 0x40, 0, 1), block(1, 0x1500, 0x40, 0, 1), block(1, 0x1600, 0x40, 0, 1)}));
  // The new schedule sits at the old address, so an address-based key would return the destroyed
  // schedule's intervals.
  ASSERT_EQ(&*storage, first_address);
  EXPECT_EQ(policy.occupied_all(*storage, 0x1000, 0x2000),
            (TileOccupancy{{{0x1400, 0x1440}}, {{0x1500, 0x1540}, {0x1600, 0x1640}}}));
}

TEST(AllocationOccupancyCache, CopiesAndMovesShareOneSlot) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  // The query runs through this copy, yet the original's slot is filled, which shows they share
  // one slot.
  const MemoryPolicy copy = policy;  // NOLINT(performance-unnecessary-copy-initialization)
  const Schedule schedule = schedule_with(1, {block(0, 0x1000, 0x40, 0, 1)});
  (void)copy.occupied_all(schedule, 0x1000, 0x2000);
  ASSERT_TRUE(policy.allocation_occupancy.snapshot().has_value());
  EXPECT_EQ(policy.allocation_occupancy.snapshot()->allocation_count, 1U);

  AllocationOccupancyCache source = policy.allocation_occupancy;
  const AllocationOccupancyCache moved = std::move(source);
  EXPECT_EQ(moved, policy.allocation_occupancy);
  // After a move, the moved-from handle still refers to the same slot.
  EXPECT_EQ(source, moved);  // NOLINT(bugprone-use-after-move): a moved-from handle keeps its slot
  // Clearing through any handle empties the slot for every policy sharing it.
  source.clear();
  EXPECT_FALSE(policy.allocation_occupancy.snapshot().has_value());
  // A default-constructed cache has its own slot.
  EXPECT_NE(AllocationOccupancyCache{}, moved);
}

// Several threads query through copies of one policy, so they share one
// cache. Growers each extend their own schedule and make the cache start over
// for one another; readers query one common schedule between its growth
// steps, so they extend the cache the growers keep replacing. Every answer is
// checked against a fresh computation.
TEST(OccupiedAllConcurrency, CopiesSharingACacheAlwaysAnswerCorrectly) {
  constexpr int GROWERS = 3;
  constexpr int READERS = 3;
  constexpr int GROWER_STEPS = 150;
  constexpr int SHARED_STEPS = 60;
  constexpr std::uint16_t TILES = 16;
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x9000);

  // Worker threads only count here. The first failure text is written under the mutex so that one
  // report survives.
  std::atomic<int> mismatches{0};
  std::atomic<int> queries{0};
  std::mutex first_failure_mutex;
  std::string first_failure;
  const auto check = [&](const TileOccupancy& got, const Schedule& schedule, std::uint32_t base, std::uint32_t limit,
                         const char* who) {
    queries.fetch_add(1, std::memory_order_relaxed);
    if (got != reference_occupied_all(schedule, base, limit)) {
      mismatches.fetch_add(1);
      const std::lock_guard lock(first_failure_mutex);
      if (first_failure.empty()) {
        first_failure =
            fmt::format("{} with {} allocations in 0x{:x}..0x{:x}", who, schedule.allocations.size(), base, limit);
      }
    }
  };
  const auto random_block = [](std::mt19937& rng) {
    std::uniform_int_distribution<std::uint32_t> address(0x0800, 0x9800);
    std::uniform_int_distribution<std::uint32_t> size(0, 0x300);
    // Phases are drawn independently, so lifetimes can end at 0, be empty or be inverted. This
    // exercises the dormant and skip rules.
    std::uniform_int_distribution<int> tile(0, TILES);  // TILES itself lies outside the schedule
    std::uniform_int_distribution<std::size_t> phase(0, 6);
    return block(static_cast<std::uint16_t>(tile(rng)), address(rng), size(rng), phase(rng), phase(rng));
  };

  std::vector<std::thread> threads;
  for (int g = 0; g < GROWERS; ++g) {
    threads.emplace_back([&, g] {
      const MemoryPolicy mine = policy;
      std::mt19937 rng(1000 + g);
      Schedule schedule = schedule_with(TILES, {});
      for (int step = 0; step < GROWER_STEPS; ++step) {
        const int appended = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int i = 0; i < appended; ++i) {
          schedule.allocations.push_back(random_block(rng));
        }
        // Pops happen on steps 36, 73, 110 and 147. Each shrink makes the shared cache start over
        // for this grower.
        if (step % 37 == 36 && !schedule.allocations.empty()) {
          schedule.allocations.pop_back();
        }
        // Mostly the policy's window, sometimes another one.
        const bool narrow = step % 5 == 4;
        const std::uint32_t base = narrow ? 0x2000 : 0x1000;
        const std::uint32_t limit = narrow ? 0x6000 : 0x9000;
        check(mine.occupied_all(schedule, base, limit), schedule, base, limit, "grower");
      }
    });
  }

  Schedule shared = schedule_with(TILES, {});
  // The main thread is the extra participant. Growers never wait on the barrier, so they keep
  // replacing the cache while readers work.
  std::barrier sync(READERS + 1);
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&] {
      const MemoryPolicy mine = policy;
      for (int step = 0; step < SHARED_STEPS; ++step) {
        // The first wait opens the reading phase after the main thread has appended. The second
        // wait keeps the main thread from appending while readers still query `shared`.
        sync.arrive_and_wait();  // the schedule has grown
        // Each reader queries twice in a row, so the second query can reuse the cache the first
        // one extended, unless a grower has replaced it in between.
        for (int repeat = 0; repeat < 2; ++repeat) {
          check(mine.occupied_all(shared, 0x1000, 0x9000), shared, 0x1000, 0x9000, "reader");
        }
        sync.arrive_and_wait();  // done reading
      }
    });
  }
  std::mt19937 rng(7);
  for (int step = 0; step < SHARED_STEPS; ++step) {
    for (int i = 0; i < 5; ++i) {
      shared.allocations.push_back(random_block(rng));
    }
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // This checks that every query ran: 3 × 150 grower queries plus 3 × 60 × 2 reader queries, 810
  // in all.
  EXPECT_EQ(queries.load(), GROWERS * GROWER_STEPS + READERS * SHARED_STEPS * 2);
  EXPECT_EQ(mismatches.load(), 0) << "first mismatch: " << first_failure;
}

}  // namespace
}  // namespace qel
