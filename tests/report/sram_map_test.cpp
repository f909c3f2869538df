/*
 * Tests sram_report, which turns a program's allocation table into per-tile boxes plus per-arena
 * figures: peak bytes, the phase of that peak, free bytes, and the largest free run at that phase.
 * One hand-worked table checks every field, and one test checks each refusal message. A seeded
 * random test rebuilds a byte map for every phase and compares all the figures against it.
 */
#include "qel/report/sram_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;

// Two adjacent arenas of 0x1000 bytes each, meeting at 0x2000.
const std::vector<ReportArena> ARENAS = {{"low", 0x1000, 0x2000}, {"high", 0x2000, 0x3000}};

Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                      std::size_t from, std::size_t until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, bytes, from, until, kind};
}

// A program of `phases` phases on `tiles` tiles holding only an allocation
// table: all the SRAM report reads.
ProgramFile program(std::size_t phases, std::uint16_t tiles, std::vector<Allocation> allocations) {
  ProgramFile file;
  file.board = "m731";
  for (std::size_t p = 0; p < phases; ++p) {
    file.phases.push_back(ProgramPhase{p, ProgramPhase::Compute{OpId{p}, 0}});
  }
  for (std::uint16_t t = 0; t < tiles; ++t) {
    file.tiles.push_back(ProgramTile{t, t, {}});
  }
  file.allocations = std::move(allocations);
  return file;
}

TEST(SramReport, MapsEveryLiveAllocationAndFindsEachArenasBusiestPhase) {
  const ProgramFile file = program(
      4, 2,
      {
          allocation(0, 0, 0x1000, 0x100, 0, ALL_ONES),                                   // resident
          allocation(1, 0, 0x1400, 0x200, 1, 3),                                          //
          allocation(2, 0, 0x1400, 0x80, 1, 3, AllocationKind::home_alias(TensorId{1})),  // a view: counted once
          allocation(3, 0, 0x2000, 0x400, 1, 2, AllocationKind::exchange_staging(1)),     //
          allocation(4, 0, 0x1100, 0x100, 2, 4),                                          // touches tensor 0
          allocation(5, 0, 0x1800, 0x100, 5, 6),                                          // after the last phase
          allocation(6, 0, 0x1900, 0, 0, 1),                                              // empty
          allocation(0, 1, 0x2f00, 0x200, 0, 4),                                          // half past the arenas
      });
  const auto report = sram_report(file, ARENAS);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();

  // Tensor 5 starts after the last phase and tensor 6 is empty, so neither gets a box. The tile-1
  // box keeps table index 7, and the resident tensor's unbounded end is clipped to the phase
  // count, 4.
  const SramReport expected{
      ARENAS,
      4,
      {
          TileSramMap{0,
                      {
                          {0, TensorId{0}, 0x1000, 0x100, AllocationKind::home(), 0, 4},
                          {1, TensorId{1}, 0x1400, 0x200, AllocationKind::home(), 1, 3},
                          {2, TensorId{2}, 0x1400, 0x80, AllocationKind::home_alias(TensorId{1}), 1, 3},
                          {3, TensorId{3}, 0x2000, 0x400, AllocationKind::exchange_staging(1), 1, 2},
                          {4, TensorId{4}, 0x1100, 0x100, AllocationKind::home(), 2, 4},
                      },
                      // Phase 1: 0x100 + 0x200 + 0x400.
                      0x700,
                      {
                          // Phase 2: free 0x1200..0x1400 and 0x1600..0x2000.
                          ArenaFigures{0x400, 2, 0xC00, 0xA00},
                          ArenaFigures{0x400, 1, 0xC00, 0xC00},
                      }},
          TileSramMap{1,
                      {{7, TensorId{0}, 0x2f00, 0x200, AllocationKind::home(), 0, 4}},
                      0x200,
                      {
                          ArenaFigures{0, std::nullopt, 0x1000, 0x1000},
                          ArenaFigures{0x100, 0, 0xF00, 0xF00},
                      }},
      },
  };
  EXPECT_EQ(*report, expected);
  // One minus largest free run over free bytes: 0xA00 = 2560 and 0xC00 = 3072.
  EXPECT_DOUBLE_EQ(report->tiles[0].arenas[0].fragmentation(), 1.0 - 2560.0 / 3072.0);
  // The high arena's free bytes form one run, so its largest run equals its free bytes.
  EXPECT_DOUBLE_EQ(report->tiles[0].arenas[1].fragmentation(), 0.0);
  EXPECT_DOUBLE_EQ((ArenaFigures{0x1000, 0, 0, 0}.fragmentation()), 0.0) << "a full arena is not fragmented";
}

TEST(SramReport, RefusesWhatItCannotMap) {
  const ProgramFile file = program(2, 2, {allocation(0, 1, 0x1000, 4, 0, 1), allocation(1, 2, 0x1000, 4, 0, 1)});
  ProgramFile version_1 = file;
  // The allocation table is still present, yet version 1 is refused first, so the version is
  // checked before the table is read.
  version_1.version = 1;
  EXPECT_TRUE(FailsWithGraph(sram_report(version_1, ARENAS), "the program has no allocation table"));
  const std::vector<ReportArena> empty = {{"low", 0x1000, 0x2000}, {"nothing", 0x3000, 0x3000}};
  EXPECT_TRUE(FailsWithGraph(sram_report(file, empty), "report arena nothing is empty"));
  // The low arena ends one byte past the high arena's base. The arenas need not be listed in
  // address order, and the message names them in the order given.
  const std::vector<ReportArena> overlapping = {{"high", 0x2000, 0x3000}, {"low", 0x1000, 0x2001}};
  EXPECT_TRUE(FailsWithGraph(sram_report(file, overlapping), "report arenas high and low overlap"));
  EXPECT_TRUE(FailsWithGraph(sram_report(file, ARENAS), "allocation 1 is on tile 2, but the program has 2 tiles"));
}

// Every figure against a byte map of each phase, on random tables.
TEST(SramReport, FiguresAgreeWithAByteMapOfEveryPhase) {
  // 0x180..0x200 and 0x240..0x280 are left outside every arena, so random allocations can fall
  // partly or wholly outside the arenas.
  const std::vector<ReportArena> arenas = {{"a", 0x40, 0x100}, {"b", 0x100, 0x180}, {"c", 0x200, 0x240}};
  constexpr std::size_t PHASES = 6;
  constexpr std::uint32_t SPACE = 0x280;
  // A fixed seed makes all 300 rounds repeat exactly, so a failing round number can be rerun.
  std::mt19937 random(19);
  for (int round = 0; round < 300; ++round) {
    std::vector<Allocation> allocations;
    const int count = std::uniform_int_distribution<int>(0, 8)(random);
    for (int i = 0; i < count; ++i) {
      const std::uint32_t address = std::uniform_int_distribution<std::uint32_t>(0, SPACE - 1)(random);
      // The size is capped at SPACE - address, so every marked byte stays inside the byte map.
      const std::uint32_t bytes =
          std::uniform_int_distribution<std::uint32_t>(0, std::min(0x60U, SPACE - address))(random);
      const std::size_t from = std::uniform_int_distribution<std::size_t>(0, PHASES)(random);
      // The end can be unbounded, beyond the last phase, or at or before the start, which gives an
      // empty lifetime.
      const std::size_t until =
          random() % 4 == 0 ? ALL_ONES : std::uniform_int_distribution<std::size_t>(0, PHASES + 1)(random);
      allocations.push_back(allocation(static_cast<std::size_t>(i), 0, address, bytes, from, until));
    }
    const auto report = sram_report(program(PHASES, 1, allocations), arenas);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    const TileSramMap& map = report->tiles[0];

    std::size_t boxes = 0;
    std::uint32_t peak = 0;
    std::vector<ArenaFigures> figures;
    for (const ReportArena& arena : arenas) {
      // Before any phase is seen, an arena has no peak, no peak phase and is wholly free.
      figures.push_back(ArenaFigures{0, std::nullopt, arena.limit - arena.base, arena.limit - arena.base});
    }
    for (const Allocation& a : allocations) {
      // A box exists only for a non-empty allocation live in at least one phase below PHASES.
      boxes += a.size > 0 && a.live_from < std::min(a.live_until, PHASES) ? 1 : 0;
    }
    for (std::size_t phase = 0; phase < PHASES; ++phase) {
      std::vector<bool> used(SPACE, false);
      for (const Allocation& a : allocations) {
        if (a.live_from <= phase && phase < a.live_until) {
          // Overlapping allocations mark the same bytes, so the byte map counts shared bytes once.
          std::fill(used.begin() + a.address, used.begin() + a.address + a.size, true);
        }
      }
      peak = std::max(peak, static_cast<std::uint32_t>(std::ranges::count(used, true)));
      for (std::size_t k = 0; k < arenas.size(); ++k) {
        std::uint32_t in_use = 0;
        std::uint32_t run = 0;
        std::uint32_t largest = 0;
        for (std::uint32_t byte = arenas[k].base; byte < arenas[k].limit; ++byte) {
          in_use += used[byte] ? 1 : 0;
          run = used[byte] ? 0 : run + 1;
          largest = std::max(largest, run);
        }
        // Strict > keeps the earliest phase of a tie, and an arena never used keeps its starting
        // figures.
        if (in_use > figures[k].peak_bytes) {
          figures[k] = ArenaFigures{in_use, phase, arenas[k].limit - arenas[k].base - in_use, largest};
        }
      }
    }
    EXPECT_EQ(map.boxes.size(), boxes) << "round " << round;
    EXPECT_EQ(map.peak_bytes, peak) << "round " << round;
    EXPECT_EQ(map.arenas, figures) << "round " << round;
  }
}

}  // namespace
}  // namespace qel
