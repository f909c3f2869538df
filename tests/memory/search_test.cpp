/*
 * Checks the SRAM placement search and its interval helpers against hand-traced examples and a
 * brute-force model. find_free_region and find_free_region_in_arenas look for an aligned free
 * block among one tile's allocations whose lifetimes overlap the request. allocate_from_occupied
 * and allocate_from_occupied_arenas place a block into a sorted list of occupied intervals and
 * insert it there. The worked examples pin exact addresses and error messages, including windows
 * that end at the top of the 32-bit space. The RandomSearch fixture then draws inputs from a
 * fixed-seed generator, predicts any rejection, and compares every other answer with Oracle, a
 * byte map computed in 64-bit arithmetic.
 */
#include "qel/memory/search.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory/memory_test_support.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithMemory;

using qel::testing::block;
using qel::testing::U32_MAX;

// --- Worked examples -------------------------------------------------------

TEST(FindFreeRegion, HighFillsFromTheTopAndReusesBytesAcrossLifetimesAndTiles) {
  // High placement takes the highest aligned slot whose end fits under the limit: 0x54000 − 256 =
  // 0x53F00, which is already 32-aligned, so the first block lands there unchanged.
  const MemoryConstraint constraint{0x50000, 0x54000, 32, MemoryPlacement::High};
  std::vector<Allocation> allocations;
  const auto first = find_free_region(allocations, 0, 256, 0, 1, constraint);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0x54000U - 256);
  allocations.push_back(block(0, *first, 256, 0, 1));

  struct Case {
    std::uint16_t tile;
    std::size_t live_from, live_until;
    std::uint32_t expected;
  };
  // Lifetimes are half-open, so [1, 2) begins where the first block's [0, 1) ends and can reuse
  // the same top 256 bytes, and a block on another tile never conflicts. The overlapping requests
  // drop to the next 256-byte slot down, 0x54000 − 512.
  const Case cases[] = {
      {0, 0, 1, 0x54000 - 512},  // concurrent with the first block
      {0, 1, 2, 0x54000 - 256},  // after it: the same bytes
      {1, 0, 1, 0x54000 - 256},  // another tile
      {0, 0, ALL_ONES, 0x54000 - 512},
  };
  for (const Case& c : cases) {
    const auto address = find_free_region(allocations, c.tile, 256, c.live_from, c.live_until, constraint);
    // The error's debug string is streamed only when the assertion fails, so a wrong rejection
    // prints the search's own explanation.
    ASSERT_TRUE(address.has_value()) << address.error().debug_string();
    EXPECT_EQ(*address, c.expected) << "tile " << c.tile << " [" << c.live_from << ", " << c.live_until << ")";
  }
}

TEST(FindFreeRegion, FailureDescribesTheWindow) {
  // The block's lifetime [3, 5) overlaps the request's [4, 6), so it covers the whole 64-byte
  // window: 64 live bytes and no gap at all.
  const std::vector<Allocation> full = {block(7, 0x50000, 64, 3, 5)};
  EXPECT_TRUE(FailsWithMemory(find_free_region(full, 7, 32, 4, 6, {0x50000, 0x50040, 32, MemoryPlacement::Low}),
                              "no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte largest gap"));

  // Live bytes count each byte once, however many blocks hold it; the largest
  // gap is the largest free run, even if alignment makes it unusable.
  const std::vector<Allocation> fragmented = {block(0, 0x100, 0x10, 0, 9), block(0, 0x108, 0x10, 0, 9),
                                              block(0, 0x130, 0x8, 0, 9), block(1, 0x120, 0x10, 0, 9)};
  // Tracing it: tile 0 holds 0x100..0x118 (two overlapping blocks, 24 bytes) and 0x130..0x138 (8
  // bytes), 32 live in all, and tile 1's block is ignored. The free runs are 0x118..0x130 (24
  // bytes) and 0x138..0x140 (8). With alignment 0x20 the only candidates are 0x100 and 0x120, and
  // both touch live bytes.
  EXPECT_TRUE(FailsWithMemory(find_free_region(fragmented, 0, 0x20, 0, 1, {0x100, 0x140, 0x20, MemoryPlacement::High}),
                              "no 32-byte region for tile 0 in 0x100..0x140: 32 live bytes, 24-byte largest gap"));
}

TEST(FindFreeRegion, RejectsInvalidConstraints) {
  const std::vector<Allocation> none;
  struct Case {
    const char* what;
    std::uint32_t size;
    std::size_t live_from, live_until;
    MemoryConstraint constraint;
  };
  // Each case breaks one rule: a zero size, a lifetime whose start is not below its end, an
  // alignment that is not a nonzero power of two, or a window that is empty, inverted or narrower
  // than the request (0x1001 bytes against 0x1000). All share one message, so the case name is
  // streamed to tell them apart.
  const Case cases[] = {
      {"zero size", 0, 0, 1, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"empty lifetime", 16, 3, 3, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"inverted lifetime", 16, 4, 3, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"alignment 24", 16, 0, 1, {0x1000, 0x2000, 24, MemoryPlacement::Low}},
      {"alignment 0", 16, 0, 1, {0x1000, 0x2000, 0, MemoryPlacement::High}},
      {"window smaller than size", 0x1001, 0, 1, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"empty window", 16, 0, 1, {0x1000, 0x1000, 16, MemoryPlacement::Low}},
      {"inverted window", 16, 0, 1, {0x2000, 0x1000, 16, MemoryPlacement::High}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWithMemory(find_free_region(none, 0, c.size, c.live_from, c.live_until, c.constraint),
                                "invalid allocation constraint"))
        << c.what;
  }
}

TEST(FindFreeRegion, TopOfTheAddressSpaceNeverWraps) {
  struct Case {
    const char* what;
    std::vector<Allocation> allocations;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::optional<std::uint32_t> expected;  // nullopt: no region
  };
  // Every limit here is U32_MAX, so any 32-bit sum would wrap into low memory. 0xFFFFFF00 + 0xF0 =
  // 0xFFFFFFF0 fits, so both placements land on the one aligned slot. Rounding 0xFFFFFFF1 up to 16
  // gives 2^32, and rounding the highest start 0xFFFFFFFE down gives 0xFFFFFFF0, below the base,
  // so neither finds a region. The last block's end, 0xFFFFFFF0 + 0x100, passes 2^32 and must
  // clamp rather than wrap to 0xF0, leaving 0xFFFFFFE0 as the top free slot.
  const Case cases[] = {
      {"last aligned slot", {}, 0xF0, {0xFFFFFF00, U32_MAX, 256, MemoryPlacement::Low}, 0xFFFFFF00},
      {"last aligned slot, high", {}, 0xF0, {0xFFFFFF00, U32_MAX, 256, MemoryPlacement::High}, 0xFFFFFF00},
      {"rounding the base up passes 2^32", {}, 1, {0xFFFFFFF1, U32_MAX, 16, MemoryPlacement::Low}, std::nullopt},
      {"rounding down falls below the base", {}, 1, {0xFFFFFFF1, U32_MAX, 16, MemoryPlacement::High}, std::nullopt},
      {"a block whose end saturates",
       {block(0, 0xFFFFFFF0, 0x100, 0, 1)},
       0x10,
       {0xFFFFFF00, U32_MAX, 16, MemoryPlacement::High},
       0xFFFFFFE0},
  };
  for (const Case& c : cases) {
    const auto address = find_free_region(c.allocations, 0, c.size, 0, 1, c.constraint);
    if (c.expected) {
      ASSERT_TRUE(address.has_value()) << c.what << ": " << address.error().debug_string();
      EXPECT_EQ(*address, *c.expected) << c.what;
    } else {
      // The hex address is streamed only when the assertion fails, that is, when a region came
      // back and shows which slot slipped through.
      ASSERT_FALSE(address.has_value()) << c.what << " gave 0x" << std::hex << *address;
      EXPECT_EQ(address.error().kind(), CompileError::Kind::Memory) << c.what;
    }
  }
  // The failure text still describes the whole window: 0xFFFFFFFF − 0xFFFFFFF1 = 14 free bytes and
  // nothing live, although no 16-aligned start lies inside it.
  EXPECT_TRUE(
      FailsWithMemory(find_free_region({}, 0, 1, 0, 1, {0xFFFFFFF1, U32_MAX, 16, MemoryPlacement::Low}),
                      "no 1-byte region for tile 0 in 0xfffffff1..0xffffffff: 0 live bytes, 14-byte largest gap"));
}

TEST(FindFreeRegionInArenas, LifetimesDecideWhichBlocksAreInTheWay) {
  const std::vector<Allocation> allocations = {block(0, 0x1000, 64, 0, 1)};
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1100)};
  struct Case {
    std::size_t live_from, live_until;
    std::uint32_t expected;
  };
  // Unlike find_free_region, the arena search does not reject empty or inverted lifetimes. Such a
  // lifetime overlaps no block, so the arena's lowest slot comes back.
  const Case cases[] = {
      {1, 2, 0x1000},         // after the block
      {0, ALL_ONES, 0x1040},  // overlapping it
      {5, 5, 0x1000},         // an empty lifetime sees every arena empty
      {6, 2, 0x1000},         // so does an inverted one
  };
  for (const Case& c : cases) {
    // The alignment is passed once and applies to every arena, while each arena carries its own
    // placement.
    const auto address = find_free_region_in_arenas(allocations, 0, 64, c.live_from, c.live_until, arenas, 16);
    ASSERT_TRUE(address.has_value()) << address.error().debug_string();
    EXPECT_EQ(*address, c.expected) << "[" << c.live_from << ", " << c.live_until << ")";
  }
}

TEST(FindFreeRegionInArenas, Errors) {
  const std::vector<Allocation> allocations = {block(0, 0x1000, 64, 0, 9)};
  // An empty arena list gets its own message, distinct from the invalid-argument message that an
  // empty arena produces below.
  EXPECT_TRUE(FailsWithMemory(find_free_region_in_arenas(allocations, 0, 64, 0, 1, {}, 16),
                              "allocation requires an SRAM arena"));
  EXPECT_TRUE(
      FailsWithMemory(find_free_region_in_arenas(allocations, 0, 64, 0, 1, {MemoryArena::low(0x1000, 0x1000)}, 16),
                      "invalid SRAM arena allocation"));
  // The arena is exactly 64 bytes, and the block live over [0, 9) fills it during the request's
  // [0, 1).
  EXPECT_TRUE(
      FailsWithMemory(find_free_region_in_arenas(allocations, 0, 64, 0, 1, {MemoryArena::low(0x1000, 0x1040)}, 16),
                      "no arena can hold a 64-byte SRAM allocation"));
}

TEST(AllocateFromOccupiedArenas, SkipsAFullArenaAndKeepsTheListSorted) {
  OccupiedIntervals occupied = {{0x1000, 0x1040}};
  // The first arena is fully covered by the existing interval, so the search moves on to the
  // second. The new interval [0x2000, 0x2020) is inserted by start, here at the end.
  const auto address = allocate_from_occupied_arenas(
      occupied, 32, {MemoryArena::low(0x1000, 0x1040), MemoryArena::low(0x2000, 0x2080)}, 16);
  ASSERT_TRUE(address.has_value()) << address.error().debug_string();
  EXPECT_EQ(*address, 0x2000U);
  EXPECT_EQ(occupied, (OccupiedIntervals{{0x1000, 0x1040}, {0x2000, 0x2020}}));
}

TEST(AllocateFromOccupiedArenas, FirstArenaWithRoomWinsAndNoBlockSpansTwo) {
  // Preference order, not address order, picks the arena.
  OccupiedIntervals occupied = {{0x1000, 0x1010}, {0x20F0, 0x2100}};
  // The high arena listed first wins although the low one has room at 0x1010. Its highest
  // 16-aligned 64-byte slot under the occupied 0x20F0 is 0x20F0 − 0x40 = 0x20B0, and the new
  // interval goes between the two existing ones.
  const auto address = allocate_from_occupied_arenas(
      occupied, 64, {MemoryArena::high(0x2000, 0x2100), MemoryArena::low(0x1000, 0x1100)}, 16);
  ASSERT_TRUE(address.has_value()) << address.error().debug_string();
  EXPECT_EQ(*address, 0x20B0U);
  EXPECT_EQ(occupied, (OccupiedIntervals{{0x1000, 0x1010}, {0x20B0, 0x20F0}, {0x20F0, 0x2100}}));

  // Two adjacent 32-byte arenas hold 64 free bytes between them, but no
  // 48-byte block.
  OccupiedIntervals empty;
  // Each arena is searched on its own, so the arenas touching does not let 48 bytes span them. The
  // failure leaves the list empty.
  EXPECT_TRUE(FailsWithMemory(allocate_from_occupied_arenas(
                                  empty, 48, {MemoryArena::low(0x1000, 0x1020), MemoryArena::high(0x1020, 0x1040)}, 16),
                              "no arena can hold a 48-byte SRAM allocation"));
  EXPECT_TRUE(empty.empty());
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequestsWithoutTouchingTheList) {
  struct Case {
    const char* what;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  // One empty or inverted arena rejects the whole request, even beside a valid arena listed before
  // or after it. Here an empty arena list is also just invalid input, not the separate message
  // used by find_free_region_in_arenas. Each case starts from a fresh list so that one case's
  // result cannot affect the next.
  const Case cases[] = {
      {"no arena", 16, {}, 16},
      {"alignment 0", 16, {MemoryArena::low(0x1000, 0x2000)}, 0},
      {"alignment 24", 16, {MemoryArena::low(0x1000, 0x2000)}, 24},
      {"zero size", 0, {MemoryArena::low(0x1000, 0x2000)}, 16},
      {"empty arena", 16, {MemoryArena::low(0x1000, 0x2000), MemoryArena::high(0x3000, 0x3000)}, 16},
      {"inverted arena", 16, {MemoryArena::high(0x3000, 0x2000), MemoryArena::low(0x1000, 0x2000)}, 16},
  };
  for (const Case& c : cases) {
    OccupiedIntervals occupied = {{0x1000, 0x1010}};
    EXPECT_TRUE(FailsWithMemory(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment),
                                "invalid SRAM arena allocation"))
        << c.what;
    EXPECT_EQ(occupied, (OccupiedIntervals{{0x1000, 0x1010}})) << c.what;
  }
}

TEST(AllocateFromOccupied, PlacesAroundIntervalsAndFailsWithoutTouchingTheList) {
  struct Case {
    const char* what;
    OccupiedIntervals occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::uint32_t expected;
  };
  // Traces: low skips the 16-byte gap before 0x1010 and takes 0x1020. High puts the block's start
  // at 0x10F8 − 0x20 = 0x10D8, rounded down to 0x10D0. In the overlapping lists the second
  // interval lies inside the first, so free space begins at 0x1080, not at the second interval's
  // end 0x1020. Low therefore gives 0x1080, and high's 0x1100 − 0x70 = 0x1090 clears it. Intervals
  // entirely outside the range leave the range's own top or bottom slot free.
  const Case cases[] = {
      {"low, first gap too small", {{0x1010, 0x1020}}, 0x20, {0x1000, 0x1100, 16, MemoryPlacement::Low}, 0x1020},
      {"high, aligned below the top interval",
       {{0x10F8, 0x1100}},
       0x20,
       {0x1000, 0x1100, 16, MemoryPlacement::High},
       0x10D0},
      // Overlapping and empty intervals in a sorted list are read correctly.
      {"overlapping intervals",
       {{0x1000, 0x1080}, {0x1010, 0x1020}},
       0x20,
       {0x1000, 0x1100, 16, MemoryPlacement::Low},
       0x1080},
      {"overlapping intervals, high",
       {{0x1000, 0x1080}, {0x1010, 0x1020}},
       0x70,
       {0x1000, 0x1100, 16, MemoryPlacement::High},
       0x1090},
      {"an empty interval splits nothing",
       {{0x1008, 0x1008}},
       0x20,
       {0x1000, 0x1100, 16, MemoryPlacement::Low},
       0x1000},
      // Intervals reaching outside the range clip it; the range bounds hold
      // even for a list that was not clipped.
      {"interval below the base", {{0x0, 0x10}}, 0x80, {0x1000, 0x1100, 16, MemoryPlacement::High}, 0x1080},
      {"interval above the limit", {{0x2000, 0x3000}}, 0x80, {0x1000, 0x1100, 16, MemoryPlacement::Low}, 0x1000},
  };
  for (const Case& c : cases) {
    OccupiedIntervals occupied = c.occupied;
    const auto address = allocate_from_occupied(occupied, c.size, c.constraint);
    ASSERT_TRUE(address.has_value()) << c.what << ": " << address.error().debug_string();
    EXPECT_EQ(*address, c.expected) << c.what;
    // A success inserts exactly one interval, [address, address + size), unmerged with its
    // neighbours, and keeps the list sorted by start.
    EXPECT_EQ(occupied.size(), c.occupied.size() + 1) << c.what;
    EXPECT_TRUE(std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start)) << c.what;
    EXPECT_NE(std::ranges::find(occupied, OccupiedInterval{c.expected, c.expected + c.size}), occupied.end()) << c.what;
  }

  // Blocks that would overlap an earlier, longer interval or leave the range
  // are refused, whatever the neighbouring interval alone would allow.
  struct Refusal {
    const char* what;
    OccupiedIntervals occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
  };
  // In the full case only 16 bytes remain, at 0x1030. The high 0x90 request would start at 0x1070,
  // inside the first interval, although the neighbouring one ends at 0x1020. The last two ask for
  // 0x200 bytes from a 0x100-byte range, which here is reported as no region, not as an invalid
  // constraint as in find_free_region.
  const Refusal refusals[] = {
      {"full", {{0x1000, 0x1030}, {0x1040, 0x1100}}, 0x20, {0x1000, 0x1100, 16, MemoryPlacement::Low}},
      {"overlapping intervals, high",
       {{0x1000, 0x1080}, {0x1010, 0x1020}},
       0x90,
       {0x1000, 0x1100, 16, MemoryPlacement::High}},
      {"interval below the base", {{0x0, 0x10}}, 0x200, {0x1000, 0x1100, 16, MemoryPlacement::High}},
      {"interval above the limit", {{0x2000, 0x3000}}, 0x200, {0x1000, 0x1100, 16, MemoryPlacement::Low}},
  };
  for (const Refusal& r : refusals) {
    OccupiedIntervals occupied = r.occupied;
    EXPECT_TRUE(FailsWithMemory(allocate_from_occupied(occupied, r.size, r.constraint),
                                fmt::format("no {}-byte region in SRAM arena", r.size)))
        << r.what;
    // A refusal must leave the caller's list exactly as it was.
    EXPECT_EQ(occupied, r.occupied) << r.what;
  }
}

TEST(AllocateFromOccupied, RejectsInvalidConstraintsAndUnsortedLists) {
  const MemoryConstraint valid{0x1000, 0x1100, 16, MemoryPlacement::Low};
  struct Case {
    const char* what;
    std::uint32_t size;
    MemoryConstraint constraint;
  };
  // There is no lifetime to validate here, and the only bad range tested is an empty one. The
  // width check that find_free_region applies is absent.
  const Case cases[] = {
      {"zero size", 0, valid},
      {"alignment 0", 16, {0x1000, 0x1100, 0, MemoryPlacement::Low}},
      {"alignment 24", 16, {0x1000, 0x1100, 24, MemoryPlacement::High}},
      {"empty range", 16, {0x1100, 0x1100, 16, MemoryPlacement::Low}},
  };
  for (const Case& c : cases) {
    OccupiedIntervals occupied;
    EXPECT_TRUE(
        FailsWithMemory(allocate_from_occupied(occupied, c.size, c.constraint), "invalid allocation constraint"))
        << c.what;
    EXPECT_TRUE(occupied.empty()) << c.what;
  }

  // The second interval starts below the first, so both allocators refuse before searching.
  // Neither one reorders the caller's list.
  OccupiedIntervals unsorted = {{0x1080, 0x1100}, {0x1000, 0x1010}};
  EXPECT_TRUE(
      FailsWithMemory(allocate_from_occupied(unsorted, 16, valid), "occupied intervals are not sorted by start"));
  EXPECT_TRUE(FailsWithMemory(allocate_from_occupied_arenas(unsorted, 16, {MemoryArena::low(0x1000, 0x1100)}, 16),
                              "occupied intervals are not sorted by start"));
  EXPECT_EQ(unsorted, (OccupiedIntervals{{0x1080, 0x1100}, {0x1000, 0x1010}}));
}

// --- Interval lists ---------------------------------------------------------

TEST(MergeOccupiedIntervals, SortsAndJoinsOverlappingOrTouchingIntervals) {
  struct Case {
    OccupiedIntervals input;
    OccupiedIntervals expected;
  };
  // Intervals are half-open, so {0, 5} and {5, 9} touch and join, while {0, 4} and {6, 8} keep
  // their gap. Duplicates collapse, {2, 3} vanishes inside {0, 10}, and an end of U32_MAX
  // survives.
  const Case cases[] = {
      {{{5, 9}, {0, 5}, {7, 12}}, {{0, 12}}},
      {{{0, 4}, {6, 8}}, {{0, 4}, {6, 8}}},
      {{}, {}},
      {{{3, 3}, {9, 2}, {4, 6}}, {{4, 6}}},  // empty and inverted intervals hold nothing
      {{{4, 6}, {4, 6}, {0, 1}}, {{0, 1}, {4, 6}}},
      {{{0, 10}, {2, 3}, {10, 11}}, {{0, 11}}},
      {{{0, U32_MAX}, {5, 6}}, {{0, U32_MAX}}},
  };
  for (const Case& c : cases) {
    OccupiedIntervals single = c.input;
    merge_occupied_intervals(single);
    EXPECT_EQ(single, c.expected);
  }
  // The TileOccupancy overload merges each tile's list separately, including an empty one, and
  // keeps every tile in its position.
  TileOccupancy occupancy = {cases[0].input, cases[1].input, {}};
  merge_occupied_intervals(occupancy);
  EXPECT_EQ(occupancy, (TileOccupancy{cases[0].expected, cases[1].expected, {}}));
}

TEST(OccupiedIntervalsByTile, FiltersByLifetimeClipsAndIgnoresTilesOutsideTheSchedule) {
  const std::vector<Allocation> allocations = {
      block(0, 0x0F00, 0x200, 0, 4),         // clipped at the base
      block(0, 0x1100, 0x40, 2, 3),          // live during the request
      block(0, 0x1140, 0x40, 3, 9),          // touches the previous one: merged
      block(0, 0x1800, 0x40, 5, 9),          // not live yet
      block(0, 0x1900, 0x40, 1, 2),          // already dead at phase 2
      block(1, 0x1FF0, 0x100, 0, ALL_ONES),  // clipped at the limit
      block(1, 0x1200, 0x10, 2, 2),          // empty lifetime
      block(1, 0x1300, 0, 0, ALL_ONES),      // zero size
      block(2, 0x1000, 0x10, 0, ALL_ONES),   // tile 2 does not exist with tile_count 2
      block(900, 0x1000, 0x10, 0, ALL_ONES),
  };
  // The call uses two tiles, the request lifetime [2, 5) and the range 0x1000..0x2000. For tile 0,
  // 0x0F00..0x1100 clips to 0x1000..0x1100, then 0x1100..0x1140 and 0x1140..0x1180 touch, so all
  // three merge. Tile 1 keeps only 0x1FF0..0x2000. Zero-size, empty-lifetime, dead and
  // not-yet-live blocks add nothing.
  const TileOccupancy occupancy = occupied_intervals_by_tile(allocations, 2, 2, 5, 0x1000, 0x2000);
  ASSERT_EQ(occupancy.size(), 2U);
  EXPECT_EQ(occupancy[0], (OccupiedIntervals{{0x1000, 0x1180}}));
  EXPECT_EQ(occupancy[1], (OccupiedIntervals{{0x1FF0, 0x2000}}));
  // With no tiles, the result is empty whatever the allocations hold.
  EXPECT_TRUE(occupied_intervals_by_tile(allocations, 0, 0, ALL_ONES, 0, U32_MAX).empty());
  // A block whose end passes 2^32 is clipped at U32_MAX instead of wrapping to a small end.
  EXPECT_EQ(occupied_intervals_by_tile({block(0, 0xFFFFFFF0, 0x100, 0, 1)}, 1, 0, 1, 0, U32_MAX),
            (TileOccupancy{{{0xFFFFFFF0, U32_MAX}}}));
}

// --- Random comparison with a byte-by-byte oracle ---------------------------
//
// Small windows, so every aligned address can be tried. Addresses are offset
// into three bands: low memory, the QEL21 data region, and the top of the
// 32-bit space, where any unchecked sum would wrap.

constexpr std::uint32_t SPAN = 320;
// The top band starts SPAN bytes below U32_MAX, so origin + SPAN is exactly U32_MAX, and every
// range drawn in it stays representable.
constexpr std::uint32_t BANDS[] = {0, 0x50000, U32_MAX - SPAN};

// Brute-force model of one band as a bitmap of its SPAN bytes. All arithmetic is 64-bit, so blocks
// and searches that pass 2^32 are measured exactly. The code under test must agree with these
// exact answers rather than with any wrapped sum.
struct Oracle {
  std::uint64_t origin;
  std::vector<bool> used;  // bytes [origin, origin + SPAN)

  explicit Oracle(std::uint32_t band) : origin(band), used(SPAN, false) {}

  // Marks only the part of [start, end) inside the band. Empty or inverted ranges mark nothing.
  void occupy(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t a = std::max(start, origin); a < std::min(end, origin + SPAN); ++a) {
      used[a - origin] = true;
    }
  }
  // Bytes outside the band are never marked and so count as free. start + size is compared in 64
  // bits even past 2^32.
  [[nodiscard]] bool free(std::uint64_t start, std::uint64_t size) const {
    for (std::uint64_t a = start; a < start + size; ++a) {
      if (a >= origin && a < origin + SPAN && used[a - origin]) {
        return false;
      }
    }
    return true;
  }
  // The lowest or highest aligned free block inside [base, limit).
  [[nodiscard]] std::optional<std::uint32_t> fit(std::uint64_t base, std::uint64_t limit, std::uint32_t size,
                                                 std::uint32_t alignment, MemoryPlacement placement) const {
    std::optional<std::uint32_t> found;
    // Rounds base up in 64 bits: with base 0x1003 and alignment 16, (0x1003 + 15) / 16 * 16 =
    // 0x1010. In the top band the first candidate can exceed U32_MAX, and then the loop does not
    // run. Low stops at the first free slot, while High walks every slot and keeps the last.
    // Callers reach this only after filtering out zero and other non-power-of-two alignments.
    for (std::uint64_t a = (base + alignment - 1) / alignment * alignment; a + size <= limit; a += alignment) {
      if (free(a, size)) {
        found = static_cast<std::uint32_t>(a);
        if (placement == MemoryPlacement::Low) {
          break;
        }
      }
    }
    return found;
  }
  // (live bytes, largest gap) inside [base, limit).
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> describe(std::uint64_t base, std::uint64_t limit) const {
    std::uint32_t live = 0;
    std::uint32_t run = 0;
    std::uint32_t largest = 0;
    // Scans the range once. Each used byte adds one live byte and resets the current free run, and
    // the longest run seen is the largest gap, whatever the alignment.
    for (std::uint64_t a = base; a < limit; ++a) {
      if (!free(a, 1)) {
        ++live;
        run = 0;
      } else {
        largest = std::max(largest, ++run);
      }
    }
    return {live, largest};
  }
};

// Random input generators. The engine has a fixed seed, so every run draws the same trials, and a
// reported trial number reproduces the failure.
class RandomSearch : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20240611};

  std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  }
  std::uint32_t band() { return BANDS[uniform(0, 2)]; }
  std::uint32_t alignment() {
    // Mostly powers of two; sometimes an invalid one.
    constexpr std::uint32_t choices[] = {1, 2, 4, 8, 16, 32, 64, 16, 4, 0, 24};
    // 16 and 4 appear twice, so they are drawn more often. 0 and 24 exercise the invalid-alignment
    // path in 2 of 11 draws.
    return choices[uniform(0, std::size(choices) - 1)];
  }
  MemoryPlacement placement() { return uniform(0, 1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High; }
  std::size_t phase() {
    const std::uint64_t p = uniform(0, 9);
    // Phases 0..8, or ALL_ONES once in ten draws. Start and end are drawn separately, so lifetimes
    // may be empty or inverted.
    return p == 9 ? ALL_ONES : p;
  }
  std::vector<Allocation> allocations(std::uint32_t origin) {
    std::vector<Allocation> result;
    // Up to 12 blocks on tiles 0..2, each starting inside the band, with sizes that may be zero.
    const std::uint64_t count = uniform(0, 12);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Sizes may run past the band, and past 2^32 in the top band.
      result.push_back(block(static_cast<std::uint16_t>(uniform(0, 2)),
                             origin + static_cast<std::uint32_t>(uniform(0, SPAN - 1)),
                             static_cast<std::uint32_t>(uniform(0, 96)), phase(), phase()));
    }
    return result;
  }
  // A range inside the band, sometimes empty or inverted.
  std::pair<std::uint32_t, std::uint32_t> range(std::uint32_t origin) {
    // Both ends lie in [origin, origin + SPAN]. Equal draws give an empty range, and one draw in
    // 16 swaps the ends into an inverted one.
    const auto a = origin + static_cast<std::uint32_t>(uniform(0, SPAN));
    const auto b = origin + static_cast<std::uint32_t>(uniform(0, SPAN));
    if (uniform(0, 15) == 0) {
      return {std::max(a, b), std::min(a, b)};
    }
    return {std::min(a, b), std::max(a, b)};
  }
  OccupiedIntervals sorted_list(std::uint32_t origin) {
    OccupiedIntervals list;
    const std::uint64_t count = uniform(0, 10);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto start = origin + static_cast<std::uint32_t>(uniform(0, SPAN - 1));
      const auto length = static_cast<std::uint32_t>(uniform(0, 48));
      // Lengths of 0..48 give empty and overlapping intervals, with ends clamped to U32_MAX in 64
      // bits. Stable sorting by start yields the sorted but unmerged lists the allocators accept.
      list.push_back(
          {start, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{start} + length, U32_MAX))});
    }
    std::ranges::stable_sort(list, {}, &OccupiedInterval::start);
    return list;
  }
  // Marks only blocks on the requested tile whose lifetime overlaps the request. It uses the
  // saturated end, so a block running past 2^32 covers the top of the band.
  static Oracle oracle_for(std::uint32_t origin, const std::vector<Allocation>& allocations, std::uint16_t tile,
                           std::size_t live_from, std::size_t live_until) {
    Oracle oracle(origin);
    for (const Allocation& a : allocations) {
      if (a.tile == tile && lifetimes_overlap(a.live_from, a.live_until, live_from, live_until)) {
        oracle.occupy(a.address, a.end_saturated());
      }
    }
    return oracle;
  }
  // Marks every interval as given, whether or not it overlaps another.
  static Oracle oracle_for(std::uint32_t origin, const OccupiedIntervals& list) {
    Oracle oracle(origin);
    for (const OccupiedInterval& interval : list) {
      oracle.occupy(interval.start, interval.end);
    }
    return oracle;
  }
  static bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
  // lower_bound puts the new interval before any existing one with the same start, which is the
  // position the random tests require of the allocators. address + size cannot wrap because a
  // successful block ends at or below the limit.
  static OccupiedIntervals with_inserted(OccupiedIntervals list, std::uint32_t address, std::uint32_t size) {
    const auto position = std::ranges::lower_bound(list, address, {}, &OccupiedInterval::start);
    list.insert(position, OccupiedInterval{address, address + size});
    return list;
  }
};

// The number of trials per random test. Each trial draws its own band, inputs and expected answer.
constexpr int TRIALS = 3000;

TEST_F(RandomSearch, FindFreeRegionMatchesOracle) {
  for (int trial = 0; trial < TRIALS; ++trial) {
    const std::uint32_t origin = band();
    const auto allocations = this->allocations(origin);
    const auto [base, limit] = range(origin);
    const MemoryConstraint constraint{base, limit, alignment(), placement()};
    const auto tile = static_cast<std::uint16_t>(uniform(0, 2));
    const auto size = static_cast<std::uint32_t>(uniform(0, 80));
    const std::size_t live_from = phase();
    const std::size_t live_until = phase();
    const auto result = find_free_region(allocations, tile, size, live_from, live_until, constraint);
    const std::string context =
        fmt::format("trial {}: size {} tile {} [{}, {}) {} over {}", trial, size, tile, live_from, live_until,
                    debug::to_string(constraint), debug::to_string(allocations));

    // Mirrors the rejection rules of the worked examples. limit − base is computed only after base
    // < limit has been established, so it cannot underflow.
    if (size == 0 || live_from >= live_until || !power_of_two(constraint.alignment) || base >= limit ||
        limit - base < size) {
      EXPECT_TRUE(FailsWithMemory(result, "invalid allocation constraint")) << context;
      continue;
    }
    // Only valid input reaches the oracle, so fit always sees a power-of-two alignment and a
    // window at least size bytes wide.
    const Oracle oracle = oracle_for(origin, allocations, tile, live_from, live_until);
    const auto expected = oracle.fit(base, limit, size, constraint.alignment, constraint.placement);
    if (expected) {
      ASSERT_TRUE(result.has_value()) << context << ": " << result.error().debug_string();
      EXPECT_EQ(*result, *expected) << context;
    } else {
      // The failure message must report the oracle's live-byte count and largest gap over the
      // whole window, with lowercase hex bounds.
      const auto [live, gap] = oracle.describe(base, limit);
      EXPECT_TRUE(FailsWithMemory(result, fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live "
                                                      "bytes, {}-byte largest gap",
                                                      size, tile, base, limit, live, gap)))
          << context;
    }
  }
}

// The first arena (in list order) with an aligned free block wins; within it,
// the lowest or highest such block.
std::optional<std::uint32_t> oracle_in_arenas(const Oracle& oracle, const std::vector<MemoryArena>& arenas,
                                              std::uint32_t size, std::uint32_t alignment) {
  // Each arena is tried alone, so free bytes in two adjacent arenas never combine into one block.
  for (const MemoryArena& arena : arenas) {
    if (auto address = oracle.fit(arena.base, arena.limit, size, alignment, arena.placement)) {
      return address;
    }
  }
  return std::nullopt;
}

TEST_F(RandomSearch, FindFreeRegionInArenasMatchesOracle) {
  for (int trial = 0; trial < TRIALS; ++trial) {
    const std::uint32_t origin = band();
    const auto allocations = this->allocations(origin);
    std::vector<MemoryArena> arenas;
    const std::uint64_t arena_count = uniform(0, 3);
    for (std::uint64_t i = 0; i < arena_count; ++i) {
      const auto [base, limit] = range(origin);
      arenas.push_back(MemoryArena{base, limit, placement()});
    }
    const std::uint32_t alignment = this->alignment();
    const auto tile = static_cast<std::uint16_t>(uniform(0, 2));
    const auto size = static_cast<std::uint32_t>(uniform(0, 80));
    const std::size_t live_from = phase();
    const std::size_t live_until = phase();
    const auto result = find_free_region_in_arenas(allocations, tile, size, live_from, live_until, arenas, alignment);
    const std::string context =
        fmt::format("trial {}: size {} tile {} [{}, {}) alignment {} in {} over {}", trial, size, tile, live_from,
                    live_until, alignment, debug::to_string(arenas), debug::to_string(allocations));

    // An empty arena list is checked first and has its own message. Lifetimes are not validated,
    // so an empty or inverted one simply sees every arena free.
    if (arenas.empty()) {
      EXPECT_TRUE(FailsWithMemory(result, "allocation requires an SRAM arena")) << context;
      continue;
    }
    // One empty or inverted arena anywhere in the list makes the whole request invalid.
    if (size == 0 || !power_of_two(alignment) ||
        std::ranges::any_of(arenas, [](const MemoryArena& a) { return a.base >= a.limit; })) {
      EXPECT_TRUE(FailsWithMemory(result, "invalid SRAM arena allocation")) << context;
      continue;
    }
    const auto expected =
        oracle_in_arenas(oracle_for(origin, allocations, tile, live_from, live_until), arenas, size, alignment);
    if (expected) {
      ASSERT_TRUE(result.has_value()) << context << ": " << result.error().debug_string();
      EXPECT_EQ(*result, *expected) << context;
    } else {
      EXPECT_TRUE(FailsWithMemory(result, fmt::format("no arena can hold a {}-byte SRAM allocation", size))) << context;
    }
  }
}

TEST_F(RandomSearch, AllocateFromOccupiedMatchesOracle) {
  for (int trial = 0; trial < TRIALS; ++trial) {
    const std::uint32_t origin = band();
    const OccupiedIntervals before = sorted_list(origin);
    const auto [base, limit] = range(origin);
    const MemoryConstraint constraint{base, limit, alignment(), placement()};
    const auto size = static_cast<std::uint32_t>(uniform(0, 80));
    OccupiedIntervals occupied = before;
    const auto result = allocate_from_occupied(occupied, size, constraint);
    const std::string context =
        fmt::format("trial {}: size {} {} in {}", trial, size, debug::to_string(constraint), debug::to_string(before));

    std::optional<std::uint32_t> expected;
    // There is no width check: a range narrower than size falls through to the oracle, finds no
    // fit, and must fail as no region.
    if (size == 0 || !power_of_two(constraint.alignment) || base >= limit) {
      EXPECT_TRUE(FailsWithMemory(result, "invalid allocation constraint")) << context;
    } else if (expected = oracle_for(origin, before).fit(base, limit, size, constraint.alignment, constraint.placement);
               !expected) {
      EXPECT_TRUE(FailsWithMemory(result, fmt::format("no {}-byte region in SRAM arena", size))) << context;
    } else {
      ASSERT_TRUE(result.has_value()) << context << ": " << result.error().debug_string();
      EXPECT_EQ(*result, *expected) << context;
    }
    // expected stays empty on both failure paths, so the list must then match its starting
    // contents. On success it must equal the old list with one interval inserted at the
    // lower_bound position.
    EXPECT_EQ(occupied, expected ? with_inserted(before, *expected, size) : before) << context;
  }
}

TEST_F(RandomSearch, AllocateFromOccupiedArenasMatchesOracle) {
  for (int trial = 0; trial < TRIALS; ++trial) {
    const std::uint32_t origin = band();
    const OccupiedIntervals before = sorted_list(origin);
    std::vector<MemoryArena> arenas;
    const std::uint64_t arena_count = uniform(0, 3);
    for (std::uint64_t i = 0; i < arena_count; ++i) {
      const auto [base, limit] = range(origin);
      arenas.push_back(MemoryArena{base, limit, placement()});
    }
    const std::uint32_t alignment = this->alignment();
    const auto size = static_cast<std::uint32_t>(uniform(0, 80));
    OccupiedIntervals occupied = before;
    const auto result = allocate_from_occupied_arenas(occupied, size, arenas, alignment);
    const std::string context = fmt::format("trial {}: size {} alignment {} in {} with {}", trial, size, alignment,
                                            debug::to_string(arenas), debug::to_string(before));

    std::optional<std::uint32_t> expected;
    // An empty arena list folds into the invalid-argument message here, unlike
    // find_free_region_in_arenas.
    if (size == 0 || arenas.empty() || !power_of_two(alignment) ||
        std::ranges::any_of(arenas, [](const MemoryArena& a) { return a.base >= a.limit; })) {
      EXPECT_TRUE(FailsWithMemory(result, "invalid SRAM arena allocation")) << context;
    } else if (expected = oracle_in_arenas(oracle_for(origin, before), arenas, size, alignment); !expected) {
      EXPECT_TRUE(FailsWithMemory(result, fmt::format("no arena can hold a {}-byte SRAM allocation", size))) << context;
    } else {
      ASSERT_TRUE(result.has_value()) << context << ": " << result.error().debug_string();
      EXPECT_EQ(*result, *expected) << context;
    }
    EXPECT_EQ(occupied, expected ? with_inserted(before, *expected, size) : before) << context;
  }
}

// Placing many blocks one after another into one list: every block lands in
// one arena, clear of every earlier block, and the list stays sorted.
TEST_F(RandomSearch, RepeatedPlacementNeverOverlaps) {
  for (int round = 0; round < 50; ++round) {
    const std::uint32_t origin = band();
    // Arenas 0..96 and 96..200 touch, 200..250 belongs to none, and 250..SPAN reaches the band's
    // end, which in the top band is U32_MAX.
    const std::vector<MemoryArena> arenas = {MemoryArena{origin + 0, origin + 96, placement()},
                                             MemoryArena{origin + 96, origin + 200, placement()},
                                             MemoryArena{origin + 250, origin + SPAN, placement()}};
    OccupiedIntervals occupied;
    // The oracle is updated only from returned addresses, so every later answer is checked against
    // all blocks placed earlier in the round.
    Oracle oracle(origin);
    // Each success occupies at least one of a finite number of arena bytes, so the loop ends at
    // the first request the oracle cannot place.
    for (;;) {
      const auto size = static_cast<std::uint32_t>(uniform(1, 24));
      // Alignments of 1, 2, 4 or 8, all valid, so every request is searched rather than rejected.
      const std::uint32_t alignment = 1U << uniform(0, 3);
      const auto expected = oracle_in_arenas(oracle, arenas, size, alignment);
      const auto result = allocate_from_occupied_arenas(occupied, size, arenas, alignment);
      if (!expected) {
        EXPECT_FALSE(result.has_value());
        break;
      }
      ASSERT_TRUE(result.has_value()) << result.error().debug_string();
      ASSERT_EQ(*result, *expected);
      oracle.occupy(*result, std::uint64_t{*result} + size);
      ASSERT_TRUE(std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start));
    }
  }
}

}  // namespace
}  // namespace qel
