/*
 * Tests Schedule::validate_allocations, AllocationIndex and TensorTileHash on hand-made allocation
 * lists. Small helpers build home, alias and staging allocations and wrap them in a schedule of
 * four tiles by default. Table tests pair each case with the exact expected error, or with an
 * empty string when the schedule must pass. has_live_overlap is a brute-force pairwise check used
 * as a reference for random schedules. The index tests check that a lookup by tensor and tile
 * returns the matching allocations in list order with their positions, whether tensor numbers are
 * dense or spread far apart. They also check how a compute input picks a landing buffer over a
 * home address.
 */
#include "qel/validation.hpp"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithMemory;

// The lifetime is half-open: the first table case shows that blocks live over 0..2 and 2..4 may
// share bytes.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                std::size_t until) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

// Builds an alias of the source tensor; the alias table below requires its bytes and lifetime to
// lie inside a home or alias block of that source on the same tile.
Allocation alias(std::size_t tensor, std::size_t source, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                 std::size_t from, std::size_t until) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home_alias(TensorId{source})};
}

// A landing buffer is live for exactly one phase, for example phase 4 gives phases 4..5, as the
// landing-buffer message shows.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::size_t phase) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

// A tensor number far beyond any allocation count.
constexpr std::size_t SPARSE = std::size_t{1} << 40;

// With the default of 4 tiles, tile 4 is the first out-of-range tile, as the "tile at the tile
// count" case shows.
Schedule schedule_of(std::vector<Allocation> allocations, std::uint16_t tiles = 4) {
  Schedule schedule;
  schedule.tile_count = tiles;
  schedule.allocations = std::move(allocations);
  return schedule;
}

// Outcomes of the checks on small schedules without kernel commands (so every
// use summary is empty). An empty message means the schedule is valid.
TEST(ValidateAllocations, OverlapTileAndOverflowTable) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::string message;
  };
  // The cases fix these rules. Address ranges and lifetimes are half-open. The block that starts
  // later is named first, whatever the list order. An unbounded lifetime (ALL_ONES) prints as
  // 18446744073709551615. Zero-size blocks and empty or inverted lifetimes are left out of the
  // sweep but still get the tile and overflow checks. 0xFFFFFF00 plus 0xFF ends at 2^32 - 1 and
  // passes, while plus 0x100 reaches 2^32 and overflows. Checks on single allocations come before
  // any sweep, and tiles are swept in increasing order.
  const Case cases[] = {
      {"touching lifetimes share bytes", {home(1, 0, 0x100, 64, 0, 2), home(2, 0, 0x100, 64, 2, 4)}, ""},
      {"overlapping lifetimes name the later-starting block first",
       {home(1, 0, 0x100, 64, 0, 3), home(2, 0, 0x100, 64, 2, 4)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x100..0x140 at phases 2..4 and 0x100..0x140 at "
       "phases 0..3"},
      {"later-starting block listed first is still reported first",
       {home(2, 0, 0x120, 64, 2, 4), home(1, 0, 0x100, 64, 0, 3)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x120..0x160 at phases 2..4 and 0x100..0x140 at "
       "phases 0..3"},
      {"touching address ranges", {home(1, 0, 0x100, 0x40, 0, 9), home(2, 0, 0x140, 0x40, 0, 9)}, ""},
      {"one byte of overlap from above",
       {home(1, 0, 0x100, 0x41, 0, 9), home(2, 0, 0x140, 0x40, 1, 9)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x140..0x180 at phases 1..9 and 0x100..0x141 at "
       "phases 0..9"},
      {"one byte of overlap from below",
       {home(1, 0, 0x140, 0x40, 0, 9), home(2, 0, 0x101, 0x40, 1, 9)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x101..0x141 at phases 1..9 and 0x140..0x180 at "
       "phases 0..9"},
      {"same bytes on different tiles", {home(1, 0, 0x100, 64, 0, 9), home(2, 1, 0x100, 64, 0, 9)}, ""},
      {"unbounded lifetime stays active",
       {home(1, 0, 0x100, 64, 5, ALL_ONES), home(2, 0, 0x100, 64, 9, 10)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x100..0x140 at phases 9..10 and 0x100..0x140 at "
       "phases 5..18446744073709551615"},
      {"block nested inside a wider one",
       {home(1, 0, 0x100, 0x100, 0, 9), home(2, 0, 0x180, 0x10, 3, 4)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x180..0x190 at phases 3..4 and 0x100..0x200 at "
       "phases 0..9"},
      {"landing buffer over a home block",
       {home(1, 2, 0x50000, 0x400, 0, 9), staging(2, 2, 0x50200, 0x100, 4)},
       "live tensors 2 (ExchangeStaging { phase: 4 }; ) and 1 (Home; ) overlap on tile 2: 0x50200..0x50300 at phases "
       "4..5 and 0x50000..0x50400 at phases 0..9"},
      {"zero-size block is not swept", {home(1, 0, 0x100, 64, 0, 9), home(2, 0, 0x110, 0, 0, 9)}, ""},
      {"empty lifetime is not swept", {home(1, 0, 0x100, 64, 0, 9), home(2, 0, 0x100, 64, 4, 4)}, ""},
      {"inverted lifetime is not swept", {home(1, 0, 0x100, 64, 0, 9), home(2, 0, 0x100, 64, 6, 2)}, ""},
      {"tile at the tile count",
       {home(7, 4, 0x100, 64, 0, 1)},
       "tensor 7 is allocated on tile 4, outside the 4-tile schedule"},
      {"zero-size block on a missing tile",
       {home(7, 9, 0x100, 0, 0, 1)},
       "tensor 7 is allocated on tile 9, outside the 4-tile schedule"},
      {"block ending exactly at 2^32 - 1", {home(3, 1, 0xFFFFFF00, 0xFF, 0, 1)}, ""},
      {"address overflow", {home(3, 1, 0xFFFFFF00, 0x100, 0, 1)}, "tensor 3 allocation address overflows on tile 1"},
      {"address overflow with an empty lifetime",
       {home(3, 1, 0xFFFFFFFF, 0x10, 4, 4)},
       "tensor 3 allocation address overflows on tile 1"},
      {"per-allocation checks run before any sweep",
       {home(1, 0, 0x100, 64, 0, 9), home(2, 0, 0x100, 64, 0, 9), home(3, 5, 0, 4, 0, 1)},
       "tensor 3 is allocated on tile 5, outside the 4-tile schedule"},
      {"tiles are swept in increasing order",
       {home(1, 3, 0x100, 64, 0, 9), home(2, 3, 0x100, 64, 0, 9), home(5, 1, 0x200, 64, 0, 9),
        home(6, 1, 0x200, 64, 0, 9)},
       "live tensors 6 (Home; ) and 5 (Home; ) overlap on tile 1: 0x200..0x240 at phases 0..9 and 0x200..0x240 at "
       "phases 0..9"},
  };
  // A fresh schedule is built for each case; a non-empty message must match the error text exactly
  // through FailsWithMemory.
  for (const auto& c : cases) {
    const auto status = schedule_of(c.allocations).validate_allocations();
    if (c.message.empty()) {
      // If the case was meant to pass, the unexpected error's text is printed with the case name.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().to_string();
    } else {
      EXPECT_TRUE(FailsWithMemory(status, c.message)) << c.name;
    }
  }
}

TEST(ValidateAllocations, AliasMustLieInsideAnotherHomeBlockOfItsSource) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::string message;
  };
  // A backing block may be a home block or another alias of the source, and it may come later in
  // the list. It must be on the same tile and cover the alias's bytes and lifetime. A landing
  // buffer never backs an alias, and an alias never backs itself. An alias with zero size or an
  // empty lifetime is not checked at all. The error lists the source's blocks on the alias's tile
  // as "local" and on every tile as "global". Between an unbacked alias and a block on a missing
  // tile, whichever comes first in the list is reported.
  const Case cases[] = {
      {"inside the source, exempt from the sweep",
       {home(1, 0, 0x100, 0x100, 0, 9), alias(2, 1, 0, 0x140, 0x40, 2, 5)},
       ""},
      {"exactly the source block", {home(1, 0, 0x100, 0x100, 0, 9), alias(2, 1, 0, 0x100, 0x100, 0, 9)}, ""},
      {"backed by an alias of the source",
       {home(1, 0, 0x100, 0x100, 0, 9), alias(2, 1, 0, 0x100, 0x80, 0, 9), alias(3, 2, 0, 0x100, 0x40, 1, 2)},
       ""},
      {"backed by a later allocation", {alias(2, 1, 0, 0x140, 0x40, 2, 5), home(1, 0, 0x100, 0x100, 0, 9)}, ""},
      {"source only on other tiles",
       {home(1, 1, 0x100, 0x100, 0, 9), staging(1, 2, 0x50000, 0x40, 3), alias(2, 1, 0, 0x140, 0x40, 2, 5)},
       "tensor 2 alias 0x140..0x180@2..5 on tile 0 is not backed by source tensor 1 (local: ; global: "
       "tile1:0x100..0x200@0..9 Home, tile2:0x50000..0x50040@3..4 ExchangeStaging { phase: 3 })"},
      {"outlives its source",
       {home(1, 0, 0x100, 0x100, 0, 4), alias(2, 1, 0, 0x140, 0x40, 2, 5)},
       "tensor 2 alias 0x140..0x180@2..5 on tile 0 is not backed by source tensor 1 (local: 0x100..0x200@0..4 Home; "
       "global: tile0:0x100..0x200@0..4 Home)"},
      {"starts before its source",
       {home(1, 0, 0x100, 0x100, 3, 9), alias(2, 1, 0, 0x140, 0x40, 2, 5)},
       "tensor 2 alias 0x140..0x180@2..5 on tile 0 is not backed by source tensor 1 (local: 0x100..0x200@3..9 Home; "
       "global: tile0:0x100..0x200@3..9 Home)"},
      {"runs one byte past its source",
       {home(1, 0, 0x100, 0x100, 0, 9), alias(2, 1, 0, 0x1c1, 0x40, 2, 5)},
       "tensor 2 alias 0x1c1..0x201@2..5 on tile 0 is not backed by source tensor 1 (local: 0x100..0x200@0..9 Home; "
       "global: tile0:0x100..0x200@0..9 Home)"},
      {"a landing buffer does not back an alias",
       {staging(1, 0, 0x50000, 0x100, 2), alias(2, 1, 0, 0x50000, 0x40, 2, 3)},
       "tensor 2 alias 0x50000..0x50040@2..3 on tile 0 is not backed by source tensor 1 (local: ; global: "
       "tile0:0x50000..0x50100@2..3 ExchangeStaging { phase: 2 })"},
      {"an alias of its own tensor does not back itself",
       {home(9, 0, 0x100, 0x40, 0, 9), alias(1, 1, 0, 0x100, 0x40, 0, 9)},
       "tensor 1 alias 0x100..0x140@0..9 on tile 0 is not backed by source tensor 1 (local: 0x100..0x140@0..9 "
       "HomeAlias { source: TensorId(1) }; global: tile0:0x100..0x140@0..9 HomeAlias { source: TensorId(1) })"},
      {"an empty alias is not checked", {alias(2, 1, 0, 0x140, 0, 2, 5), alias(3, 1, 0, 0x140, 0x40, 5, 5)}, ""},
      {"an unbacked alias listed before a block on a missing tile is reported first",
       {alias(2, 1, 0, 0x140, 0x40, 2, 5), home(7, 9, 0x100, 64, 0, 1)},
       "tensor 2 alias 0x140..0x180@2..5 on tile 0 is not backed by source tensor 1 (local: ; global: )"},
      {"a block on a missing tile listed before an unbacked alias is reported first",
       {home(7, 9, 0x100, 64, 0, 1), alias(2, 1, 0, 0x140, 0x40, 2, 5)},
       "tensor 7 is allocated on tile 9, outside the 4-tile schedule"},
      {"sparse tensor numbers, backed",
       {home(SPARSE, 0, 0x100, 0x100, 0, 9), alias(SPARSE + 1, SPARSE, 0, 0x140, 0x40, 2, 5)},
       ""},
      {"sparse tensor numbers, source only on another tile",
       {home(SPARSE, 1, 0x100, 0x100, 0, 9), alias(SPARSE + 1, SPARSE, 0, 0x140, 0x40, 2, 5)},
       "tensor 1099511627777 alias 0x140..0x180@2..5 on tile 0 is not backed by source tensor 1099511627776 (local: ; "
       "global: tile1:0x100..0x200@0..9 Home)"},
  };
  // Same pass-or-exact-message check as the first table, applied to the alias cases.
  for (const auto& c : cases) {
    const auto status = schedule_of(c.allocations).validate_allocations();
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().to_string();
    } else {
      EXPECT_TRUE(FailsWithMemory(status, c.message)) << c.name;
    }
  }
  // A backed alias takes no part in the sweep, even over another live block.
  EXPECT_TRUE(
      schedule_of({home(1, 0, 0x100, 0x100, 0, 9), home(3, 0, 0x200, 0x100, 0, 9), alias(2, 1, 0, 0x100, 0x100, 0, 9)})
          .validate_allocations()
          .has_value());
}

// Builds a kernel command on the given tile; its operation and role are what the overlap message
// prints for each use, as "phase:operation:role".
KernelCommandHandle command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs,
                            const char* operation, const char* role) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (auto input : inputs) {
    c.inputs.push_back(TensorId{input});
  }
  c.specialization = SpecializationKey{operation, {4}, 1, role, 16};
  return make_command(std::move(c));
}

TEST(ValidateAllocations, OverlapMessageSummarisesTheFirstThreeUses) {
  // Tensor 2 at 0x120..0x160 overlaps tensor 1 at 0x100..0x140 from phase 4 onward, so the sweep
  // must fail.
  Schedule schedule = schedule_of({home(1, 0, 0x100, 64, 0, 9), home(2, 0, 0x120, 64, 4, 9)});
  // The exchange phases 0 and 2 carry no commands, so the uses in the message fall in phases 1, 3
  // and 4.
  schedule.phases.push_back(Phase::exchange({}));
  schedule.phases.push_back(
      Phase::compute(OpId{0}, {command(0, 1, {}, "matmul", "body"), command(1, 1, {}, "matmul", "tail")}));
  schedule.phases.push_back(Phase::exchange({}));
  // Tensor 1 is used four times in total (twice in phase 1, once in phase 3 and once as gelu's
  // input in phase 4), but the message shows only the first three uses; tensor 2 has two uses,
  // both shown.
  schedule.phases.push_back(Phase::compute(OpId{1}, {command(0, 3, {2, 1}, "add", "tail")}));
  schedule.phases.push_back(Phase::compute(OpId{2}, {command(0, 2, {1}, "gelu", "tail")}));
  EXPECT_TRUE(FailsWithMemory(schedule.validate_allocations(),
                              "live tensors 2 (Home; 3:add:tail, 4:gelu:tail) and 1 (Home; 1:matmul:body, "
                              "1:matmul:tail, 3:add:tail) overlap on tile 0: 0x120..0x160 at phases 4..9 and "
                              "0x100..0x140 at phases 0..9"));
}

// Brute force: any two swept blocks on one tile, live together, sharing bytes.
bool has_live_overlap(const std::vector<Allocation>& allocations) {
  // Checks every pair, which is quadratic, with the same rules as the sweep: the same tile,
  // non-zero sizes, lifetimes that overlap, and half-open address ranges that intersect.
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const auto& a = allocations[i];
      const auto& b = allocations[j];
      if (a.tile == b.tile && a.size > 0 && b.size > 0 &&
          lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) && a.address < b.address + b.size &&
          b.address < a.address + a.size) {
        return true;
      }
    }
  }
  return false;
}

TEST(ValidateAllocations, AgreesWithPairwiseCheckOnRandomSchedules) {
  // A fixed seed makes the 400 random rounds the same on every run.
  std::mt19937_64 random(20240611);
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    // Between 1 and 24 allocations per round.
    const std::size_t count = 1 + random() % 24;
    std::vector<Allocation> allocations;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = random() % 8;
      // About one lifetime in ten is unbounded; the rest last 0 to 5 phases from a start of 0 to
      // 7, so empty lifetimes occur as well.
      const std::size_t until = random() % 10 == 0 ? ALL_ONES : from + random() % 6;
      // Three tiles, 16-byte-aligned addresses from 0x100 to 0x4F0, and sizes from 0 to 176 bytes,
      // zero included.
      allocations.push_back(home(i, static_cast<std::uint16_t>(random() % 3),
                                 static_cast<std::uint32_t>(0x100 + 16 * (random() % 64)),
                                 static_cast<std::uint32_t>(16 * (random() % 12)), from, until));
    }
    // A tile count of 3 matches the random tiles, and these addresses cannot overflow, so any
    // failure here must be an overlap.
    const auto status = schedule_of(allocations, 3).validate_allocations();
    EXPECT_EQ(status.has_value(), !has_live_overlap(allocations)) << debug::to_string(allocations);
    if (!status) {
      ++failures;
      // Any failure must be an overlap report, so its message must begin with "live tensors ".
      EXPECT_EQ(status.error().message().rfind("live tensors ", 0), 0U) << status.error().message();
    }
  }
  // Both outcomes must be exercised for the comparison to mean anything.
  EXPECT_GT(failures, 50);
  // The bounds show that both valid and overlapping schedules occurred often enough.
  EXPECT_LT(failures, 350);
}

TEST(AllocationIndex, CandidatesFollowListOrderPerTensorAndTile) {
  // Tensor 1 on tile 0 sits at list positions 0, 2 and 4, mixed in with other tensors, another
  // tile and a landing buffer.
  const std::vector<Allocation> allocations = {
      home(1, 0, 0x100, 16, 0, 9), home(2, 0, 0x200, 16, 0, 9), staging(1, 0, 0x50000, 16, 3),
      home(1, 1, 0x100, 16, 0, 9), home(1, 0, 0x300, 16, 0, 9),
  };
  // The index is built over this list.
  const AllocationIndex index(allocations);
  std::vector<std::uint32_t> addresses;
  // Range iteration yields the allocations themselves in list order, landing buffers included.
  for (const Allocation& a : index.at(TensorId{1}, 0)) {
    addresses.push_back(a.address);
  }
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x100, 0x50000, 0x300}));
  std::vector<std::size_t> positions;
  // Explicit iteration also gives each allocation's position in the list; exhausted() ends the
  // loop.
  for (auto it = index.at(TensorId{1}, 0); !it.exhausted(); ++it) {
    positions.push_back(it.position());
  }
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 2, 4}));

  // A tensor with allocations only on another tile, and a tensor that never occurs, both give an
  // iterator that is already exhausted.
  EXPECT_TRUE(index.at(TensorId{2}, 1).exhausted());
  EXPECT_TRUE(index.at(TensorId{7}, 0).exhausted());
  std::size_t visited = 0;
  for ([[maybe_unused]] const Allocation& a : index.at(TensorId{7}, 0)) {
    ++visited;
  }
  EXPECT_EQ(visited, 0U);
  // An index over an empty list answers every lookup with an exhausted iterator.
  EXPECT_TRUE(AllocationIndex(std::span<const Allocation>{}).at(TensorId{0}, 0).exhausted());
}

// Dense tensor numbers, and the same tensors spread far apart (up to the
// largest number there is), which the index looks up through their sorted
// list instead.
TEST(AllocationIndex, MatchesAFilterOfTheListOnRandomLists) {
  // Each numbering maps tensor t to t * a + b. The third one picks a as large as possible while
  // keeping number(40) below ALL_ONES, so number(40) + 1 does not wrap around.
  const std::vector<std::size_t> numberings[] = {{1, 0}, {SPARSE, 3}, {(ALL_ONES - 3) / 40, 3}};
  for (const auto& numbering : numberings) {
    const auto number = [&](std::size_t tensor) { return tensor * numbering[0] + numbering[1]; };
    // The seed is reset for each numbering, so the three lists differ only in their tensor
    // numbers.
    std::mt19937_64 random(7);
    std::vector<Allocation> allocations;
    // 2000 allocations of tensors 0..39 on tiles 0..29, each at its own address 16 * i, so every
    // position can be told apart.
    for (std::size_t i = 0; i < 2000; ++i) {
      allocations.push_back(home(number(random() % 40), static_cast<std::uint16_t>(random() % 30), 16 * i, 16, 0, 1));
    }
    const AllocationIndex index(allocations);
    // The queries go one past the generated range, tensor 40 and tile 30, which must come back
    // empty.
    for (std::size_t tensor = 0; tensor < 41; ++tensor) {
      for (std::uint16_t tile = 0; tile < 31; ++tile) {
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < allocations.size(); ++i) {
          if (allocations[i].tensor == TensorId{number(tensor)} && allocations[i].tile == tile) {
            expected.push_back(i);
          }
        }
        std::vector<std::size_t> found;
        // Ending the loop by comparing with std::default_sentinel is checked as well as
        // exhausted().
        for (auto it = index.at(TensorId{number(tensor)}, tile); it != std::default_sentinel; ++it) {
          found.push_back(it.position());
          // Dereferencing must give the element of the original vector at that position, not a
          // copy.
          EXPECT_EQ(&*it, &allocations[it.position()]);
        }
        EXPECT_EQ(found, expected) << number(tensor) << "@" << tile;
      }
    }
    // Numbers above the listed ones, and between and below them when they
    // are spread, have no allocations.
    std::vector<std::size_t> absent_numbers = {number(40), number(40) + 1, ALL_ONES};
    // Gaps are checked only for spread numberings: with the dense one, number(3) + 1 is tensor 4,
    // which exists, and number(0) - 1 would wrap around to ALL_ONES.
    if (numbering[0] > 1) {
      absent_numbers.insert(absent_numbers.end(), {number(3) + 1, number(0) - 1});
    }
    for (const std::size_t absent : absent_numbers) {
      EXPECT_TRUE(index.at(TensorId{absent}, 0).exhausted()) << absent;
    }
  }
}

TEST(AllocationIndex, ComputeInputsReadLandingBuffersAfterTheirExchange) {
  // Tensor 2 on tile 0 has a landing buffer for phase 3 (live 3..4) and a home block at 0x60000.
  // Tensor 4 is an alias inside that home block and has a landing on tile 1 in phase 1, but no
  // home block on tile 1.
  const std::vector<Allocation> allocations = {
      staging(2, 0, 0x50040, 64, 3),
      home(2, 0, 0x60000, 64, 0, 9),
      alias(4, 2, 0, 0x60010, 16, 0, 9),
      staging(4, 1, 0x50000, 64, 1),
  };
  const AllocationIndex index(allocations);
  // A compute phase right after the exchange (phase 4 after phase 3) reads the landing buffer.
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 0, 4), 0x50040U);
  // One phase later the landing is no longer used, and the input falls back to the home address,
  // as it does in the exchange phase itself.
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 0, 5), 0x60000U);
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 0, 3), 0x60000U);
  EXPECT_EQ(index.home_address(TensorId{2}, 0), 0x60000U);
  // home_address also accepts an alias and returns the alias's own address.
  EXPECT_EQ(index.home_address(TensorId{4}, 0), 0x60010U) << "an alias has a home address";
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 1, 2), 0x50000U);
  // Phase 3 does not come right after tensor 4's landing in phase 1, and tile 1 has no home block
  // for it, so the lookup fails.
  EXPECT_TRUE(FailsWithMemory(index.compute_input_address(TensorId{4}, 1, 3),
                              "missing home allocation for tensor 4 on tile 1"));
  EXPECT_TRUE(FailsWithMemory(index.home_address(TensorId{9}, 7), "missing home allocation for tensor 9 on tile 7"));
}

TEST(TensorTileHash, IsAFixedHashUsableAsAMapKey) {
  // Swapping the tensor and tile numbers must give two distinct keys.
  absl::flat_hash_map<TensorTile, int, TensorTileHash> map;
  map[TensorTile{TensorId{3}, 1}] = 1;
  map[TensorTile{TensorId{1}, 3}] = 2;
  EXPECT_EQ(map.at(TensorTile{TensorId{3}, 1}), 1);
  EXPECT_EQ(map.at(TensorTile{TensorId{1}, 3}), 2);
  // No seed: one value in every process, so maps hash alike run after run.
  constexpr TensorTileHash hash;
  // The pair of zeros hashes to zero, and the fixed mix value is compared as a constant, so the
  // hash has no per-process seed.
  EXPECT_EQ(hash(TensorTile{TensorId{0}, 0}), 0U);
  EXPECT_EQ(TensorTileHash::mix(1), 0xb456bcfc34c2cb2cULL);
  // The hash is not symmetric in tensor and tile.
  EXPECT_NE(hash(TensorTile{TensorId{3}, 1}), hash(TensorTile{TensorId{1}, 3}));
}

}  // namespace
}  // namespace qel
