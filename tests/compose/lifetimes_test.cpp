// Lifetime edits between appends: ending tensors and making them resident.
#include "qel/compose/lifetimes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qel/memory/search.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithGraph;

// Builds Home storage for a tensor; by default it is live from phase 0 with an open end
// (ALL_ONES), which is the only end that the lifetime edits below rewrite.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = ALL_ONES) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Fills the schedule with empty exchange phases. The phase count is the live_until that ending a
// tensor writes, so each test picks it to fix the expected end.
Schedule schedule(std::size_t phases, std::vector<Allocation> allocations) {
  Schedule s;
  s.tile_count = 4;
  s.phases.assign(phases, Phase::exchange({}));
  s.allocations = std::move(allocations);
  return s;
}

// Keeps allocation order, so each expectation lines up index by index with the allocation list
// passed to schedule().
std::vector<std::size_t> live_untils(const Schedule& s) {
  std::vector<std::size_t> out;
  for (const Allocation& a : s.allocations) {
    out.push_back(a.live_until);
  }
  return out;
}

// --- end_tensor_lifetimes -----------------------------------------------------

TEST(EndTensorLifetimes, EndsOpenEndedHomeStorageSoALaterOperatorCanReuseIt) {
  // One phase, so ending tensor 3 sets its open Home range on tile 0 to live_until 1, the phase
  // count. The range on tile 1 is already finite and stays 1. Staging is not Home storage and
  // keeps ALL_ONES. Tensor 5 at 0x2000 is not inside tensor 3's bytes, so it stays open.
  Schedule s =
      schedule(1, {
                      home(3, 0, 0x1000, 0x100), home(3, 1, 0x1000, 0x100, 0, 1),  // finite: left alone
                      Allocation{TensorId{3}, 2, 0x50000, 0x100, 0, ALL_ONES, AllocationKind::exchange_staging(0)},
                      home(5, 0, 0x2000, 0x100),  // another tensor elsewhere
                  });
  ASSERT_TRUE(end_tensor_lifetimes(s, TensorId{3}).has_value());
  EXPECT_EQ(live_untils(s), (std::vector<std::size_t>{1, 1, ALL_ONES, ALL_ONES}));

  // An operator appended from phase 1 on may take the same address.
  const auto address = find_free_region(s.allocations, 0, 0x100, 1, ALL_ONES,
                                        MemoryConstraint{0x1000, 0x3000, 32, MemoryPlacement::Low});
  // Asks for 0x100 bytes on tile 0 from phase 1 onward, inside 0x1000..0x3000. 0x1000 is the
  // lowest candidate and is free only because tensor 3's range on tile 0 now ends at phase 1.
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, 0x1000U);
}

TEST(EndTensorLifetimes, EndsOtherStorageWrittenInPlaceInsideTheTensors) {
  // Four phases. On tile 0, tensors 3 (0x1000..0x1100) and 7 (0x1100..0x1200) touch, so they form
  // one requested chain from 0x1000 to 0x1200. Open Home storage inside that chain ends at 4,
  // whether it belongs to another tensor or not.
  Schedule s = schedule(4, {
                               home(3, 0, 0x1000, 0x100), home(7, 0, 0x1100, 0x100, 2),  // touches tensor 3: one range
                               home(8, 0, 0x10C0, 0x80, 3),                              // in place over both
                               home(9, 0, 0x11C0, 0x80, 1),                              // reaches past the range
                               home(10, 1, 0x1000, 0x40, 1),                             // same address, another tile
                               Allocation{TensorId{11}, 0, 0x1000, 0x40, 1, ALL_ONES,
                                          AllocationKind::home_alias(TensorId{3})},  // not Home
                               home(12, 0, 0x1040, 0x40, 0, 3),                      // finite
                           });
  const std::vector<TensorId> requested = {TensorId{3}, TensorId{7}};
  ASSERT_TRUE(end_tensor_lifetimes(s, requested).has_value());
  // Tensor 8 (0x10C0..0x1140) lies inside the chain and ends. Tensor 9 runs to 0x1240, past
  // 0x1200, and stays open. Tile 1 has no requested storage, so tensor 10 stays open. The alias is
  // not Home, and tensor 12 was already finite.
  EXPECT_EQ(live_untils(s), (std::vector<std::size_t>{4, 4, 4, ALL_ONES, ALL_ONES, ALL_ONES, 3}));
}

TEST(EndTensorLifetimes, FailuresLeaveTheScheduleUnchanged) {
  struct Case {
    const char* why;
    std::vector<Allocation> allocations;
    std::vector<TensorId> requested;
    const char* message;
  };
  // The first two cases fail on known-tensor checks, reported in request order. The last two fail
  // because storage picked for ending has live_from at or past the phase count of 2, so it would
  // end before it starts.
  const Case cases[] = {
      {"a tensor without allocations",
       {home(3, 0, 0x1000, 0x100)},
       {TensorId{3}, TensorId{7}},
       "cannot end unknown tensor 7"},
      {"the first unknown in request order",
       {home(3, 0, 0x1000, 0x100)},
       {TensorId{9}, TensorId{3}, TensorId{7}},
       "cannot end unknown tensor 9"},
      {"an in-place output that starts at the current end",
       {home(3, 0, 0x1000, 0x100), home(4, 0, 0x1040, 0x40, 2)},
       {TensorId{3}},
       "tensor cannot end before an alias becomes live"},
      {"the tensor's own storage starts later",
       {home(3, 0, 0x1000, 0x100), home(3, 1, 0x1000, 0x100, 5)},
       {TensorId{3}},
       "tensor cannot end before an alias becomes live"},
  };
  for (const Case& c : cases) {
    Schedule s = schedule(2, c.allocations);
    // The copy proves that a failed edit leaves the schedule unchanged, so every check must run
    // before any lifetime is rewritten.
    const Schedule before = s;
    EXPECT_TRUE(FailsWithGraph(end_tensor_lifetimes(s, c.requested), c.message)) << c.why;
    EXPECT_EQ(s, before) << c.why;
  }
}

// From an index on, the scan sees only the later allocations: storage before
// it stays as it was, even inside a requested tensor's bytes, and a tensor
// allocated only before it is unknown.
TEST(EndTensorLifetimes, SinceAnIndexScansOnlyLaterAllocations) {
  const std::vector<Allocation> allocations = {
      home(3, 0, 0x1000, 0x100), home(5, 0, 0x1000, 0x40, 1),  // before the start
      home(3, 1, 0x1000, 0x100), home(6, 1, 0x1040, 0x40, 1),  // from the start on
  };
  Schedule s = schedule(2, allocations);
  // From index 2, tensor 3's range on tile 1 (0x1000..0x1100) covers tensor 6 at 0x1040..0x1080,
  // so both end at 2. Allocations 0 and 1 are never scanned, even though tensor 5 lies inside
  // tensor 3 on tile 0.
  ASSERT_TRUE(end_tensor_lifetimes_since(s, 2, std::vector{TensorId{3}}).has_value());
  EXPECT_EQ(live_untils(s), (std::vector<std::size_t>{ALL_ONES, ALL_ONES, 2, 2}));

  Schedule unchanged = schedule(2, allocations);
  const Schedule before = unchanged;
  // From index 3, only tensor 6 is scanned, so tensor 5 counts as unknown. Start 5 is past the
  // four allocations and is refused.
  EXPECT_TRUE(FailsWithGraph(end_tensor_lifetimes_since(unchanged, 3, std::vector{TensorId{5}}),
                             "cannot end unknown tensor 5"));
  EXPECT_TRUE(FailsWithGraph(end_tensor_lifetimes_since(unchanged, 5, std::vector{TensorId{3}}),
                             "lifetime scan start is out of range"));
  EXPECT_EQ(unchanged, before);
}

TEST(EndTensorLifetimes, TakesBlocksAndTensorsKnownOnlyByOtherKinds) {
  Schedule s = schedule(3, {
                               home(3, 0, 0x1000, 0x100),
                               home(4, 1, 0x1000, 0x100),
                               Allocation{TensorId{5}, 0, 0x50000, 0x40, 1, 2, AllocationKind::exchange_staging(1)},
                           });
  // Requests can come as block placements, which name a tensor by their first field. Tensor 5 has
  // only staging storage, yet it counts as known, so no error occurs. Its staging is not rewritten
  // and keeps live_until 2. Tensor 4 on tile 1 is not under tensor 3's tile-0 range.
  const std::vector<BlockPlacement> blocks = {BlockPlacement{TensorId{3}, 0, 0x1000, 0, 0, 0, 16, 0, 16},
                                              BlockPlacement{TensorId{5}, 0, 0x1000, 0, 0, 0, 16, 0, 16}};
  ASSERT_TRUE(end_tensor_lifetimes(s, blocks).has_value());
  EXPECT_EQ(live_untils(s), (std::vector<std::size_t>{3, ALL_ONES, 2}));
  // Nothing requested: nothing to do.
  ASSERT_TRUE(end_tensor_lifetimes(s, std::span<const TensorId>{}).has_value());
}

// A plain sequential statement of the edit, for comparison.
Status reference_end(Schedule& s, const std::vector<TensorId>& tensors) {
  // A tensor counts as known if it has any allocation, of any kind, so staging alone is enough to
  // avoid the unknown error.
  const std::set<TensorId> requested(tensors.begin(), tensors.end());
  std::set<TensorId> known;
  for (const Allocation& a : s.allocations) {
    if (requested.contains(a.tensor)) {
      known.insert(a.tensor);
    }
  }
  // Walks the request order rather than the set, so the error names the first unknown tensor
  // requested.
  for (const TensorId t : tensors) {
    if (!known.contains(t)) {
      return graph_error(fmt::format("cannot end unknown tensor {}", t));
    }
  }
  // Per tile, the requested Home storage, sorted.
  std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges;
  // Only Home storage of requested tensors forms the covering ranges. Each entry is an address
  // with its end.
  for (const Allocation& r : s.allocations) {
    if (r.kind.is_home() && requested.contains(r.tensor)) {
      ranges[r.tile].emplace_back(r.address, r.end_saturated());
    }
  }
  // Sorting by start lets one left-to-right pass merge overlapping or touching ranges into chains.
  for (auto& [tile, list] : ranges) {
    std::ranges::sort(list);
  }
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    // Only open-ended Home storage on a tile that holds requested storage can be ended. A
    // requested tensor's own such range is always covered, because its own range is in the list.
    if (!a.kind.is_home() || a.live_until != ALL_ONES || !ranges.contains(a.tile)) {
      continue;
    }
    // Covered by one unbroken chain of overlapping or touching ranges that
    // starts at or below its address.
    bool covered = false;
    std::uint32_t chain_end = 0;
    bool in_chain = false;
    for (const auto& [start, end] : ranges.at(a.tile)) {
      // A range starting past chain_end leaves a gap and closes the chain. Touching ranges (start
      // == chain_end) stay in it. Once coverage is found, later chains cannot change the answer.
      if (in_chain && start > chain_end) {
        if (covered) {
          break;
        }
        in_chain = false;
      }
      if (!in_chain) {
        // A new chain must start at or below the allocation's address. Ranges are sorted, so the
        // first one starting above it ends the search.
        if (start > a.address) {
          break;
        }
        in_chain = true;
        chain_end = end;
      } else {
        chain_end = std::max(chain_end, end);
      }
      // Example: chains 0x1000..0x1200 and allocation 0x11C0..0x1240. chain_end reaches 0x1200,
      // which is below 0x1240, so the allocation is not covered.
      covered = covered || chain_end >= a.end_saturated();
    }
    if (covered) {
      selected.push_back(i);
    }
  }
  // Every selected range is checked before any is edited, which keeps failures from changing the
  // schedule. live_from >= phase count means the range would end no later than it starts.
  for (const std::size_t i : selected) {
    if (s.allocations[i].live_from >= s.phases.size()) {
      return graph_error("tensor cannot end before an alias becomes live");
    }
  }
  for (const std::size_t i : selected) {
    // The new end is the phase count, the end of the schedule as built so far.
    s.allocations[i].live_until = s.phases.size();
  }
  return {};
}

TEST(EndTensorLifetimes, GivesTheSameResultWithOneThreadAndWithMany) {
  // Many scan chunks' worth of allocations over 16 tiles, with in-place
  // outputs; some requests name an unknown tensor or end storage that starts
  // later.
  std::mt19937 random(1234);
  // Twenty phases, and live_from runs 0..20, so a range starting at 20 makes ending fail. Tensor
  // IDs are drawn below 30000 but requested below 30010, so some requests name unknown tensors.
  Schedule base = schedule(20, {});
  base.tile_count = 16;
  for (std::size_t i = 0; i < 60000; ++i) {
    const auto tile = static_cast<std::uint16_t>(random() % 16);
    const auto address = static_cast<std::uint32_t>(0x10000 + (random() % 4096) * 64);
    const auto size = static_cast<std::uint32_t>(64 * (1 + random() % 8));
    const std::size_t live_from = random() % 21;
    // About a third of the ranges are finite, running up to four phases past their start. These
    // are never ended but still take part in the covering chains.
    const std::size_t live_until = random() % 3 == 0 ? live_from + random() % 5 : ALL_ONES;
    const AllocationKind kind =
        random() % 10 == 0 ? AllocationKind::exchange_staging(live_from) : AllocationKind::home();
    base.allocations.push_back(
        Allocation{TensorId{random() % 30000}, tile, address, size, live_from, live_until, kind});
  }
  // The two arenas run the same call with one worker and with up to eight, so a parallel scan must
  // match the serial result exactly.
  tbb::task_arena one(1);
  tbb::task_arena many(8);
  std::set<std::string> outcomes;
  for (int request = 0; request < 12; ++request) {
    std::vector<TensorId> tensors;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      tensors.push_back(TensorId{random() % 30010});
    }
    // Ending storage that starts later fails; take only early tensors
    // sometimes so both outcomes occur.
    Schedule expected = base;
    for (Allocation& a : expected.allocations) {
      // Even requests clamp live_from to 19, below the 20 phases, so they cannot fail on late
      // storage. Odd requests can.
      if (request % 2 == 0) {
        a.live_from = std::min<std::size_t>(a.live_from, 19);
      }
    }
    // The copies are taken before reference_end edits expected in place, so all three start from
    // the same schedule.
    Schedule serial = expected;
    Schedule parallel = expected;
    const Status reference = reference_end(expected, tensors);
    // The first 20 characters of a message tell the two failure messages apart, so the set counts
    // three distinct outcomes.
    outcomes.insert(reference ? std::string("ended") : reference.error().message().substr(0, 20));
    Status serial_result;
    Status parallel_result;
    one.execute([&] { serial_result = end_tensor_lifetimes(serial, tensors); });
    many.execute([&] { parallel_result = end_tensor_lifetimes(parallel, tensors); });
    EXPECT_EQ(serial_result, reference) << "request " << request;
    EXPECT_EQ(parallel_result, reference) << "request " << request;
    EXPECT_EQ(serial, expected) << "request " << request;
    EXPECT_EQ(parallel, expected) << "request " << request;
  }
  // Successes, unknown tensors and late storage all occurred.
  EXPECT_EQ(outcomes.size(), 3U);
}

// --- make_tensors_resident -----------------------------------------------------

TEST(MakeTensorsResident, WidensHomeStorageToTheWholeExecution) {
  // Home storage of tensor 3 widens to live from 0 with an open end. Its staging and tensor 4's
  // storage keep their lifetimes.
  Schedule s = schedule(3, {
                               home(3, 0, 0x1000, 0x100, 1, 2),
                               Allocation{TensorId{3}, 1, 0x50000, 0x40, 1, 2, AllocationKind::exchange_staging(1)},
                               home(4, 0, 0x2000, 0x100, 1, 2),
                           });
  const std::vector<TensorId> requested = {TensorId{3}};
  ASSERT_TRUE(make_tensors_resident(s, requested).has_value());
  EXPECT_EQ(s.allocations[0].live_from, 0U);
  EXPECT_EQ(s.allocations[0].live_until, ALL_ONES);
  EXPECT_EQ(s.allocations[1].live_from, 1U);  // staging stays
  EXPECT_EQ(s.allocations[2].live_until, 2U);
}

TEST(MakeTensorsResident, SinceAnIndexWidensOnlyLaterStorage) {
  Schedule s =
      schedule(3, {home(1, 0, 0x1000, 0x100, 0, 1), home(3, 0, 0x2000, 0x100, 1, 2), home(4, 0, 0x3000, 0x100, 1, 2)});
  const std::vector<TensorId> requested = {TensorId{3}, TensorId{4}};
  // From index 1, only tensors 3 and 4 are widened. Tensor 1 at index 0 keeps its end of 1.
  ASSERT_TRUE(make_tensors_resident_since(s, 1, requested).has_value());
  EXPECT_EQ(live_untils(s), (std::vector<std::size_t>{1, ALL_ONES, ALL_ONES}));
}

TEST(MakeTensorsResident, StorageThatReusedDeadBytesKeepsItsOwnStart) {
  // Tensors 1 and 2 held bytes on tile 0 before phase 4 and died; the append
  // from allocation 4 on placed tensors 5 and 6 over them. Tensors 7, 8 and 9
  // lie where no earlier block counts.
  Schedule s = schedule(6, {
                               home(1, 0, 0x1000, 0x100, 0, 4),
                               Allocation{TensorId{2}, 0, 0x50000, 0x40, 2, 3, AllocationKind::exchange_staging(2)},
                               home(3, 1, 0x2000, 0x100, 0, 4), home(4, 0, 0x6000, 0x40, 2, 2),
                               home(5, 0, 0x1080, 0x80, 4, 6),   // over the end of tensor 1
                               home(6, 0, 0x50020, 0x40, 4, 6),  // over the landing buffer
                               home(7, 0, 0x2000, 0x100, 4, 6),  // tensor 3 was on another tile
                               home(8, 0, 0x6000, 0x40, 4, 6),   // over an empty lifetime
                               home(9, 0, 0x1100, 0x40, 4, 6),   // just past tensor 1
                           });
  const std::vector<TensorId> requested = {TensorId{5}, TensorId{6}, TensorId{7}, TensorId{8}, TensorId{9}};
  // Storage from index 4 is widened to an open end. Its start goes back to 0 only where no earlier
  // allocation on the same tile shares bytes with it over a nonempty lifetime.
  ASSERT_TRUE(make_tensors_resident_since(s, 4, requested).has_value());
  std::vector<std::size_t> starts;
  for (std::size_t i = 4; i < s.allocations.size(); ++i) {
    starts.push_back(s.allocations[i].live_from);
    EXPECT_EQ(s.allocations[i].live_until, ALL_ONES);
  }
  // Tensor 5 (0x1080..0x1100) overlaps tensor 1 and tensor 6 overlaps the landing buffer, so both
  // keep start 4. Tensor 7's bytes were used on another tile, tensor 8's over an empty lifetime
  // (2..2), and tensor 9 starts exactly at tensor 1's end, so those three start at 0.
  EXPECT_EQ(starts, (std::vector<std::size_t>{4, 4, 0, 0, 0}));
  // Validation passing shows that moving starts back to 0 created no overlap in both address and
  // time.
  const auto valid = s.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
}

TEST(MakeTensorsResident, ReportsItsFailuresAsTheEditDescribes) {
  const Schedule original =
      schedule(3, {home(3, 0, 0x1000, 0x100, 1, 2),
                   Allocation{TensorId{5}, 0, 0x50000, 0x40, 1, 2, AllocationKind::exchange_staging(1)}});
  {
    Schedule s = original;
    const std::vector<TensorId> requested = {TensorId{3}};
    // Two allocations, so start 3 is out of range. Start 2 equals the list length and is accepted.
    EXPECT_TRUE(
        FailsWithGraph(make_tensors_resident_since(s, 3, requested), "resident allocation start is out of range"));
    EXPECT_EQ(s, original);
    // The end of the list is in range: nothing after it to retain.
    const std::vector<TensorId> absent = {TensorId{9}};
    EXPECT_TRUE(FailsWithGraph(make_tensors_resident_since(s, 2, absent), "cannot retain unknown tensor 9"));
  }
  {
    // Tensor 5 has staging only; tensor 3 is widened before the failure.
    Schedule s = original;
    // Unlike end_tensor_lifetimes, this edit is not all-or-nothing. Tensor 3 is widened before
    // tensor 5, which has only staging, fails. Tensor 7 is never reached.
    const std::vector<TensorId> requested = {TensorId{3}, TensorId{5}, TensorId{7}};
    EXPECT_TRUE(FailsWithGraph(make_tensors_resident(s, requested), "cannot retain unknown tensor 5"));
    EXPECT_EQ(s.allocations[0].live_from, 0U);
    EXPECT_EQ(s.allocations[0].live_until, ALL_ONES);
  }
}

TEST(MakeTensorsResidentDeathTest, AnEarlierAllocationOfARequestedTensorIsABug) {
  // Tensor 3 already has an allocation at index 0, before start 1, which makes the call abort with
  // the message below rather than return an error.
  Schedule s = schedule(3, {home(3, 0, 0x1000, 0x100, 1, 2), home(3, 1, 0x1000, 0x100, 1, 2)});
  const std::vector<TensorId> requested = {TensorId{3}};
  EXPECT_DEATH((void)make_tensors_resident_since(s, 1, requested),
               "newly appended tensors must not have allocations before allocation_start");
}

}  // namespace
}  // namespace qel
