/*
 * Tests `align_up` and `partition_address_window`. `align_up` rounds a 32-bit value up to a
 * multiple of the alignment and dies with an internal error when the result would pass 2^32 or the
 * alignment is 0 or 24. `partition_address_window` splits per-tile requirements into passes: each
 * pass is a sorted list of positions whose regions stack from the base to at most the limit on
 * their tile. Table cases fix the exact passes and error messages. A randomized test rebuilds
 * first-fit packing independently with `stacked_end` in 64 bits and compares the result pass by
 * pass.
 */
#include "qel/placement/window.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithMemory;

// Used as the limit in the cases that reach the very top of the 32-bit address space.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

TEST(AlignUp, RoundsUpToAbsoluteMultiples) {
  struct Case {
    std::uint32_t value, alignment, expected;
  };
  // For example, 100 rounds to 112, the next multiple of 16 (7 × 16). 0xFFFFFFF0 is already
  // aligned and stays, but 0xFFFFFFF1 would need 2^32 and dies in the test below.
  const Case cases[] = {
      {0, 16, 0},
      {1, 16, 16},
      {100, 16, 112},
      {112, 16, 112},
      {0xFFFFFFF0, 16, 0xFFFFFFF0},
      {5, 1, 5},
      {U32_MAX, 1, U32_MAX},
      {1, 0x80000000, 0x80000000},
      {0x80000000, 0x80000000, 0x80000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  }
}

TEST(AlignUpDeathTest, ResultsBeyondThirtyTwoBitsAndBadAlignmentsAreInternalErrors) {
  // Each call here would have to round to 2^32 or beyond; for example, U32_MAX rounded to 2 needs
  // 2^32. Alignments 0 and 24 die as well.
  EXPECT_DEATH((void)align_up(0xFFFFFFF1, 16), "internal error");
  EXPECT_DEATH((void)align_up(U32_MAX, 2), "internal error");
  EXPECT_DEATH((void)align_up(0x80000001, 0x80000000), "internal error");
  EXPECT_DEATH((void)align_up(4, 0), "internal error");
  EXPECT_DEATH((void)align_up(4, 24), "internal error");
}

TEST(PartitionAddressWindow, CarriesWhatDoesNotFitToLaterPasses) {
  struct Case {
    const char* what;
    std::vector<WindowRequirement> requirements;
    std::uint32_t base, limit, alignment;
    std::vector<WindowPass> expected;
  };
  // For "a later, smaller requirement is not blocked": the first 64 bytes end at 0x1040, the
  // second 64 would end at 0x1080 past 0x1060 and is deferred, and the 32 bytes end exactly at
  // 0x1060 so they join pass 1. For "three passes", each 96-byte requirement fills the whole 0x60
  // window, so even the 1-byte requirement cannot follow the second one and gets its own pass.
  const Case cases[] = {
      // 40 bytes end at 0x1028, rounded to 0x1030; 24 more end at 0x1050. The
      // 64-byte one would end at 0x1090; 96 bytes fill tile 1 exactly; no
      // regions always fit.
      {"worked example", {{0, {40, 24}}, {0, {64}}, {1, {96}}, {1, {}}}, 0x1000, 0x1060, 16, {{0, 2, 3}, {1}}},
      {"a later, smaller requirement is not blocked",
       {{0, {64}}, {0, {64}}, {0, {32}}},
       0x1000,
       0x1060,
       16,
       {{0, 2}, {1}}},
      {"three passes on one tile", {{0, {96}}, {0, {96}}, {0, {1}}}, 0x1000, 0x1060, 16, {{0}, {1}, {2}}},
      // From 0x1004, 12 bytes end at 0x1010 and 16 more at 0x1020; rounding
      // the base first would need 0x1030.
      {"the first region starts at the base itself", {{0, {12}}, {0, {16}}}, 0x1004, 0x1020, 16, {{0, 1}}},
      {"a rounded end exactly at the limit", {{0, {0x5F}}}, 0x1000, 0x1060, 16, {{0}}},
      {"empty list", {}, 0x1000, 0x1060, 16, {}},
      // The second requirement would end at 2^32 behind the first, but fits
      // on its own: it is carried over, not reported as an overflow.
      {"passing 2^32 behind earlier requirements only defers",
       {{0, {0x60000000}}, {0, {0x20000000}}},
       0x80000000,
       0xF0000000,
       16,
       {{0}, {1}}},
      {"up to the top of the address space", {{0, {0xF0}}, {0, {0x0F}}}, 0xFFFFFF00, U32_MAX, 1, {{0, 1}}},
  };
  for (const Case& c : cases) {
    // The tile count is fixed at 2 here, so every requirement in these cases must name tile 0 or
    // 1.
    const auto passes = partition_address_window(c.requirements, 2, c.base, c.limit, c.alignment);
    ASSERT_TRUE(passes.has_value()) << c.what << ": " << passes.error().debug_string();
    EXPECT_EQ(*passes, c.expected) << c.what;
  }
}

// Failure cases; each case names the exact message.
TEST(PartitionAddressWindow, Errors) {
  struct Case {
    const char* what;
    std::vector<WindowRequirement> requirements;
    std::uint16_t tile_count;
    std::uint32_t base, limit, alignment;
    std::string message;
  };
  // Structural mistakes in the arguments share one message, and arithmetic past 2^32 shares the
  // other. Only a requirement too large for the window on its own names its tile and the window
  // size.
  const std::string invalid = "invalid per-tile address-window requirements";
  const std::string overflow = "address-window allocation overflow";
  const Case cases[] = {
      {"65 bytes in a 64-byte window",
       {{1, {65}}},
       2,
       0x1000,
       0x1040,
       16,
       "one operation requires more than 64 bytes in tile 1 address window"},
      {"the first requirement that can never fit is named",
       {{0, {16}}, {1, {200}}, {0, {16}}, {0, {100}}},
       2,
       0x1000,
       0x1060,
       16,
       "one operation requires more than 96 bytes in tile 1 address window"},
      {"the rounded end counts, not the last byte",
       {{0, {0x5F}}},
       2,
       0x1000,
       0x105F,
       16,
       "one operation requires more than 95 bytes in tile 0 address window"},
      {"tile beyond tile_count", {{0, {16}}, {2, {16}}}, 2, 0x1000, 0x1060, 16, invalid},
      {"tile_count 0", {}, 0, 0x1000, 0x1060, 16, invalid},
      {"base equal to limit", {}, 2, 0x1000, 0x1000, 16, invalid},
      {"base above limit", {{0, {16}}}, 2, 0x1060, 0x1000, 16, invalid},
      {"alignment 24", {{0, {16}}}, 2, 0x1000, 0x1060, 24, invalid},
      {"alignment 0", {{0, {16}}}, 2, 0x1000, 0x1060, 0, invalid},
      {"regions past 2^32 from the base", {{0, {0xF0, 0x20}}}, 2, 0xFFFFFF00, U32_MAX, 16, overflow},
      {"rounding past 2^32 from the base", {{1, {0xFF}}}, 2, 0xFFFFFF00, U32_MAX, 256, overflow},
      {"a region of 2^32 - 1 bytes", {{0, {1}}, {1, {U32_MAX}}}, 2, 1, 0x1000, 1, overflow},
  };
  // Each case checks the result through `FailsWithMemory` against the exact message and prints its
  // name on failure.
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWithMemory(partition_address_window(c.requirements, c.tile_count, c.base, c.limit, c.alignment),
                                c.message))
        << c.what;
  }
  // The error's `to_string` form must also carry the tile number, not only the message checked
  // above.
  const auto error = partition_address_window({{1, {65}}}, 2, 0x1000, 0x1040, 16).error();
  EXPECT_NE(error.to_string().find("tile 1"), std::string::npos) << error.to_string();
}

// Where the regions end when stacked from `start`, in 64 bits.
std::uint64_t stacked_end(const WindowRequirement& requirement, std::uint64_t start, std::uint32_t alignment) {
  // The cursor is kept in 64 bits so that ends past 2^32 show up as too large instead of wrapping.
  // Each region rounds the running end up to the alignment. For example, from 0x1004 with
  // alignment 16, 12 bytes end at 0x1010.
  std::uint64_t end = start;
  for (const std::uint32_t size : requirement.regions) {
    end = (end + size + alignment - 1) / alignment * alignment;
  }
  return end;
}

// Random requirements on a few tiles: every successful result covers each
// position once, in increasing order per pass, and each pass is exactly the
// first-fit choice among the positions still pending; a failure names the
// tile of the first requirement that cannot fit even alone.
TEST(PartitionAddressWindow, RandomRequirementsArePackedFirstFit) {
  // A fixed seed makes every trial reproducible; the context string prints each failing trial's
  // inputs.
  std::mt19937 rng(31337);
  const auto uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  for (int trial = 0; trial < 2000; ++trial) {
    // The limit is always at least one byte above the base, so the window is never empty.
    // Alignments are 1 to 32 in powers of two. Zero-byte regions and requirements with no regions
    // both occur.
    const auto tile_count = static_cast<std::uint16_t>(uniform(1, 4));
    const std::uint32_t base = uniform(0, 40);
    const std::uint32_t limit = base + uniform(1, 160);
    const std::uint32_t alignment = 1U << uniform(0, 5);
    std::vector<WindowRequirement> requirements(uniform(0, 14));
    for (WindowRequirement& requirement : requirements) {
      requirement.tile = static_cast<std::uint16_t>(uniform(0, tile_count - 1U));
      requirement.regions.resize(uniform(0, 3));
      for (std::uint32_t& size : requirement.regions) {
        size = uniform(0, 60);
      }
    }
    const std::string context = fmt::format("trial {}: window 0x{:x}..0x{:x} alignment {}: {}", trial, base, limit,
                                            alignment, debug::to_string(requirements));
    const auto passes = partition_address_window(requirements, tile_count, base, limit, alignment);

    // The expected failure is predicted from each requirement stacked alone from the base. The
    // message must name the tile of the first such requirement by position.
    const auto never_fits = std::ranges::find_if(
        requirements, [&](const WindowRequirement& r) { return stacked_end(r, base, alignment) > limit; });
    if (never_fits != requirements.end()) {
      EXPECT_TRUE(FailsWithMemory(passes, fmt::format("one operation requires more than {} bytes in tile {} address "
                                                      "window",
                                                      limit - base, never_fits->tile)))
          << context;
      continue;
    }
    ASSERT_TRUE(passes.has_value()) << context << ": " << passes.error().debug_string();

    std::vector<bool> placed(requirements.size(), false);
    for (const WindowPass& pass : *passes) {
      ASSERT_FALSE(pass.empty()) << context;
      ASSERT_TRUE(std::ranges::is_sorted(pass)) << context;
      // Cursors restart at the base on every tile for each pass, because each pass uses the whole
      // window again.
      std::vector<std::uint64_t> cursor(tile_count, base);
      std::size_t next_in_pass = 0;
      // Positions are walked in order, skipping those already placed. A pending position must
      // belong to this pass exactly when it fits at its tile's cursor, which is first fit. The
      // cursor moves only when a position is placed.
      for (std::size_t position = 0; position < requirements.size(); ++position) {
        if (placed[position]) {
          continue;
        }
        const WindowRequirement& requirement = requirements[position];
        const std::uint64_t end = stacked_end(requirement, cursor[requirement.tile], alignment);
        const bool in_pass = next_in_pass < pass.size() && pass[next_in_pass] == position;
        EXPECT_EQ(in_pass, end <= limit) << context << ": position " << position;
        if (in_pass) {
          cursor[requirement.tile] = end;
          placed[position] = true;
          ++next_in_pass;
        }
      }
      // If a pass repeated a position or named one out of range, the walk would not consume the
      // whole pass.
      ASSERT_EQ(next_in_pass, pass.size()) << context << ": a pass names a position twice or out of range";
    }
    // Together, the passes must place every position.
    EXPECT_TRUE(std::ranges::all_of(placed, [](bool p) { return p; })) << context;
  }
}

}  // namespace
}  // namespace qel
