/*
 * Tests Schedule::lower_exchanges against the m731 board. In each exchange phase, transfers
 * sharing a source tile, tensor and byte count merge into one multicast group. Groups that touch a
 * common tile get different colours; each colour is a slot, and slots run one after another within
 * the epoch. Each group becomes one sender row plus one receiver row per destination. The rows of
 * each tile are then merged into a single stream padded to the epoch horizon. The tests check
 * exact words for small cases, costs, slot offsets against a reference DSATUR colouring, relays
 * ordered after their feeders, landing-window and overlap rules, error kinds and messages,
 * determinism, and logging.
 */
#include "qel/lowering/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lowering/lowering_test_support.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/validation.hpp"
#include "support/board.hpp"
#include "support/capture_sink.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using exchange::Row;
using exchange::Topology;
using testing::ENTRY;
using testing::expect_epoch_invariants;
using testing::RETURN;
using testing::ScheduleBuilder;
using testing::single_exchange;
using testing::transfer;

// Every test lowers against this one shared m731 topology from the test support.
const Topology& board() { return testing::m731_board(); }

// The one epoch of the one lowered phase.
const LoweredExchangeEpoch& only_epoch(const std::vector<LoweredExchangePhase>& phases) {
  // EXPECT, not ASSERT, records a wrong count; the at() calls below then throw std::out_of_range
  // instead of indexing past an empty vector.
  EXPECT_EQ(phases.size(), 1U);
  EXPECT_EQ(phases.at(0).epochs.size(), 1U);
  return phases.at(0).epochs.at(0);
}

// The schedule offset a lowered row was shifted by: the delay that offset_plan
// puts after the entry word, or 0 when the row starts with its own events.
std::uint32_t row_offset(const Row& row) {
  // Reads row[1] as a delay only when row[2] is an xpic word. The stored delay value n means n + 1
  // cycles, so a slot that starts one cycle after cycle s stores s and reads back as s + 1.
  return exchange::testing::is_delay(row[1]) && exchange::testing::is_xpic(row[2]) ? (row[1] & 0x7FFFFU) + 1 : 0;
}

// One 64-byte transfer gives cost {1, 186, 16}: one launch, 186 estimated cycles, and 64 / 4 = 16
// payload words.
TEST(LowerExchanges, SingleTransferIsAPointToPointPlan) {
  const Schedule schedule = single_exchange(16, {transfer(0, 1, 0, 64)});
  const auto lowered = schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto& epoch = only_epoch(*lowered);
  EXPECT_EQ(lowered->at(0).phase, 0U);
  EXPECT_EQ(lowered->at(0).cost, (ExchangeCost{1, 186, 16}));
  // With a single epoch, the phase cost is that epoch's cost unchanged.
  EXPECT_EQ(epoch.cost, lowered->at(0).cost);

  ASSERT_EQ(epoch.groups.size(), 1U);
  // The group fields are: source tile 0, destination tiles {1}, tensor 0, 64 bytes, absolute
  // addressing, then the sender row and one receiver row. Each row is zero-padded to nine words.
  const LoweredExchangeGroup expected{
      0,
      {1},
      TensorId{0},
      64,
      ExchangeAddressing::Absolute,
      // Send of 16 words from word address 0x62000 / 4 after a 140-cycle delay.
      {ENTRY, 0x40A0008B, 0x79EC4001, RETURN, 0, 0, 0, 0, 0},
      // Select at cycle 112 naming physical tile 0, land at 0x52000.
      {{ENTRY, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, RETURN, 0, 0, 0}},
  };
  EXPECT_EQ(epoch.groups[0], expected);

  // The sender ends at cycle 156 and is padded by 30 cycles to the horizon.
  const std::map<std::uint16_t, std::vector<std::uint32_t>> streams{
      {0, {ENTRY, 0x40A0008B, 0x79EC4001, 0x40A0001D, RETURN}},
      {1, {ENTRY, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, RETURN}},
  };
  // tile_rows maps each logical tile to its stream without the zero padding. The receiver's stream
  // equals its group row. The sender's stream gains one extra delay before RETURN so both tiles
  // end at the horizon.
  EXPECT_EQ(epoch.tile_rows, streams);
  expect_epoch_invariants(epoch);
}

TEST(LowerExchanges, FanOutMergesIntoOneMulticastGroup) {
  // Tile 0 sends tensor 0, at 64 bytes, to both tiles 1 and 2. These two transfers share their key
  // and merge into one group. Tile 3's transfer has a different key and stays separate.
  const Schedule schedule = single_exchange(16, {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)});
  const auto lowered = schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto& epoch = only_epoch(*lowered);
  EXPECT_EQ(epoch.cost.launches, 1U);
  // The multicast's 16 words count once, not per destination. Adding the second group's 128 / 4 =
  // 32 words gives 48.
  EXPECT_EQ(epoch.cost.payload_words, 48U);

  ASSERT_EQ(epoch.groups.size(), 2U);
  const auto& multicast = epoch.groups[0];
  EXPECT_EQ(multicast.source_tile, 0);
  EXPECT_EQ(multicast.destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(multicast.addressing, ExchangeAddressing::Absolute);
  // Start at cycle 31, both directions, from 0x62000; the receivers (physical
  // 2 and 64) select at cycles 3 and 0 and land at 0x52000.
  EXPECT_EQ(multicast.sender, (Row{ENTRY, 0x40A0001E, 0x79EC4003, RETURN, 0, 0, 0, 0, 0}));
  EXPECT_EQ(multicast.receivers,
            (std::vector<Row>{{ENTRY, 0x6400C000, 0x6403C640, 0x61194800, 0x40A00014, RETURN, 0, 0, 0},
                              {ENTRY, 0x64000000, 0x6403C640, 0x61294800, 0x40A00014, RETURN, 0, 0, 0}}));
  EXPECT_EQ(epoch.groups[1].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].destination_tiles, (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(epoch.groups[1].bytes, 128U);

  // Only tiles 0 to 4 take part. row_for returns the same idle row for any tile absent from
  // tile_rows, including 1471, the last logical tile of the board.
  EXPECT_EQ(epoch.tile_rows.size(), 5U);
  const std::vector<std::uint32_t> idle{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(epoch.row_for(5), idle);
  EXPECT_EQ(epoch.row_for(1471), idle);
  // For a participating tile, row_for returns its merged stream.
  EXPECT_EQ(epoch.row_for(3), epoch.tile_rows.at(3));
  expect_epoch_invariants(epoch);
}

TEST(LowerExchanges, TransferOwnedStagingNeedsNoLandingBuffer) {
  // The fifth transfer argument gives the transfer its own landing address. The schedule therefore
  // has no exchange-staging allocation, and lowering needs none.
  const Schedule schedule = single_exchange(16, {transfer(0, 1, 0, 64, 0x53A40)});
  ASSERT_TRUE(
      std::ranges::none_of(schedule.allocations, [](const Allocation& a) { return a.kind.is_exchange_staging(); }));
  const auto lowered = schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  // Landing word offset (0x53A40 - 0x50000) / 4 = 0xE90.
  EXPECT_EQ(only_epoch(*lowered).groups.at(0).receivers.at(0)[3], 0x61194E90U);
}

// Groups are 0→{1}, 2→{3} and 1→{2}. The 1→2 group shares tile 1 with the first and tile 2 with
// the second, so it has degree 2, is coloured first and is listed first. The other two groups tie,
// and the lower source, tile 0, wins. They touch no common tile, so both take the second slot.
TEST(LowerExchanges, GroupSharingTwoTilesIsColouredFirstAndLaterSlotsAreOffset) {
  const Schedule schedule = single_exchange(16, {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)});
  const auto lowered = schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto& epoch = only_epoch(*lowered);
  ASSERT_EQ(epoch.groups.size(), 3U);
  EXPECT_EQ(epoch.groups[0].source_tile, 1);
  EXPECT_EQ(epoch.groups[1].source_tile, 0);
  EXPECT_EQ(epoch.groups[2].source_tile, 2);

  // The first slot is a point-to-point plan (select at 112 naming physical 2);
  // the second slot starts one cycle after the first one's last event.
  EXPECT_EQ(epoch.groups[0].receivers[0][1], 0x641C0002U);
  // first_slot is the later end of the first group's sender and receiver rows, as counted by the
  // test support.
  std::uint64_t first_slot = 0;
  for (const Row& row : {epoch.groups[0].sender, epoch.groups[0].receivers[0]}) {
    first_slot = std::max(first_slot, exchange::testing::reference_total(row));
  }
  // Groups 1 and 2 share the second slot, so both start at offset first_slot + 1. The delay word
  // in each sender stores first_slot itself.
  for (const std::size_t g : {1, 2}) {
    EXPECT_EQ(row_offset(epoch.groups[g].receivers[0]), first_slot + 1) << g;
    EXPECT_EQ(epoch.groups[g].sender[1], 0x40A00000U | first_slot) << g;
  }
  // Tile 1 sends in the first slot and receives in the second: one stream.
  const auto& tile1 = epoch.tile_rows.at(1);
  EXPECT_EQ(testing::count_of(tile1, ENTRY), 1U);
  EXPECT_EQ(testing::count_of(tile1, RETURN), 1U);
  // Tile 1's merged stream lasts exactly the epoch's estimated cycles.
  EXPECT_EQ(exchange::testing::reference_total(tile1), epoch.cost.estimated_cycles);
  expect_epoch_invariants(epoch);
}

TEST(LowerExchanges, RelayForwardsOnlyAfterItReceives) {
  // Tensor 0 lives at home on tile 3. Tile 1 gets a landing buffer at 0x50400, and tile 3 gets one
  // at the default address. Tile 1 receives from tile 3 and forwards back, so its group depends on
  // the first.
  ScheduleBuilder builder(16);
  builder.home(0, 3).staging(0, 1, 0, 0x50400).staging(0, 3, 0);
  builder.exchange({transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)});
  const auto lowered = builder.schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto& epoch = only_epoch(*lowered);
  ASSERT_EQ(epoch.groups.size(), 2U);
  EXPECT_EQ(epoch.groups[0].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].source_tile, 1);
  // The relay sends from its landing buffer: word address 0x50400 / 4.
  const Row& relay = epoch.groups[1].sender;
  const auto send = std::ranges::find_if(relay, exchange::testing::is_send);
  ASSERT_NE(send, relay.end());
  // Shifting right by 3 and masking with 0x3FFFF extracts the word address. 0x14100 × 4 = 0x50400,
  // the relay's landing buffer, not a home.
  EXPECT_EQ((*send >> 3) & 0x3FFFFU, 0x14100U);
  const auto& tile1 = epoch.tile_rows.at(1);
  EXPECT_EQ(testing::count_of(tile1, ENTRY), 1U);
  EXPECT_EQ(testing::count_of(tile1, RETURN), 1U);
  expect_epoch_invariants(epoch);
}

TEST(LowerExchanges, LaterPhaseSendsFromAnEarlierLandingBuffer) {
  ScheduleBuilder builder(16);
  // Staging arguments, as used here, are: tensor, tile, filling phase, address, then the lifetime
  // bounds. Tile 1's buffer at 0x52000 is filled in phase 0 and kept through phase 2. Tile 2's
  // buffer at 0x53000 is filled in phase 1.
  builder.home(0, 0).staging(0, 1, 0, 0x52000, 0, 2).staging(0, 2, 1, 0x53000, 1, 3);
  builder.exchange({transfer(0, 1, 0, 64)}).exchange({transfer(1, 2, 0, 64)});
  const auto lowered = builder.schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  // Each exchange phase lowers to its own entry carrying its phase index.
  ASSERT_EQ(lowered->size(), 2U);
  for (std::size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(lowered->at(p).phase, p);
    ASSERT_EQ(lowered->at(p).epochs.size(), 1U);
    expect_epoch_invariants(lowered->at(p).epochs[0]);
  }
  const auto& second = lowered->at(1).epochs[0];
  // Tile 1 has no home for tensor 0, yet it takes part in the second epoch as a sender.
  EXPECT_TRUE(second.tile_rows.contains(1));
  // Sent from 0x52000 (word address 0x14800), landing at 0x53000 (offset 0xC00).
  EXPECT_EQ(second.groups.at(0).sender[2], 0x79E00001U | (0x14800U << 3));
  EXPECT_EQ(second.groups.at(0).receivers.at(0)[3] & 0x1FFFU, 0xC00U);
}

TEST(LowerExchanges, FullBoardPairsShareOneSlot) {
  // 736 disjoint pairs, 2p → 2p + 1, cover all 1472 tiles. Each pair moves a different one-word
  // tensor. No two groups share a tile, so one colour serves them all.
  std::vector<Transfer> transfers;
  for (std::uint16_t p = 0; p < 736; ++p) {
    transfers.push_back(transfer(2 * p, 2 * p + 1, p, 4));
  }
  const Schedule schedule = single_exchange(1472, transfers);
  const auto lowered = schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto& epoch = only_epoch(*lowered);
  EXPECT_EQ(epoch.groups.size(), 736U);
  // One word per group: 736 groups give 736 payload words.
  EXPECT_EQ(epoch.cost.payload_words, 736U);
  EXPECT_EQ(epoch.tile_rows.size(), 1472U);
  // One slot: every group is a point-to-point plan at offset 0, selecting at
  // cycle 112.
  for (const auto& group : epoch.groups) {
    // Shifting off the low 14 bits drops the physical tile the select names and keeps the select
    // cycle, which must be 112 for every receiver.
    EXPECT_EQ(group.receivers.at(0)[1] >> 14, 0x641C0000U >> 14) << group.source_tile;
  }
  expect_epoch_invariants(epoch);
}

// Tile t sends its own one-word tensor t to tile t + 1, wrapping at tiles. Each group shares a
// tile with its two neighbours.
std::vector<Transfer> ring(std::uint16_t tiles) {
  std::vector<Transfer> transfers;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    transfers.push_back(transfer(t, static_cast<std::uint16_t>((t + 1) % tiles), t, 4));
  }
  return transfers;
}

// Each tile s sends tensor s to every other tile. All transfers from one source share a key, so
// each source forms one group with tiles - 1 destinations.
std::vector<Transfer> all_to_all(std::uint16_t tiles) {
  std::vector<Transfer> transfers;
  for (std::uint16_t s = 0; s < tiles; ++s) {
    for (std::uint16_t d = 0; d < tiles; ++d) {
      if (s != d) {
        transfers.push_back(transfer(s, d, s, 4));
      }
    }
  }
  return transfers;
}

TEST(LowerExchanges, RingAndAllToAll) {
  const auto ring_lowered = single_exchange(16, ring(16)).lower_exchanges(board());
  ASSERT_TRUE(ring_lowered.has_value()) << ring_lowered.error().to_string();
  const auto& ring_epoch = only_epoch(*ring_lowered);
  // Sixteen groups spread over several slots still make a single launch.
  EXPECT_EQ(ring_epoch.cost.launches, 1U);
  EXPECT_EQ(ring_epoch.groups.size(), 16U);
  expect_epoch_invariants(ring_epoch);

  const auto all_lowered = single_exchange(8, all_to_all(8)).lower_exchanges(board());
  ASSERT_TRUE(all_lowered.has_value()) << all_lowered.error().to_string();
  const auto& all_epoch = only_epoch(*all_lowered);
  EXPECT_EQ(all_epoch.cost.launches, 1U);
  // Eight groups of one word each give 8 payload words, however many destinations each group has.
  EXPECT_EQ(all_epoch.cost.payload_words, 8U);
  ASSERT_EQ(all_epoch.groups.size(), 8U);
  // Every group touches every tile: eight slots, one group each, each later
  // than the one before.
  std::set<std::uint32_t> offsets;
  for (const auto& group : all_epoch.groups) {
    EXPECT_EQ(group.destination_tiles.size(), 7U);
    offsets.insert(row_offset(group.receivers[0]));
  }
  // Eight distinct receiver offsets mean eight separate slots.
  EXPECT_EQ(offsets.size(), 8U);
  expect_epoch_invariants(all_epoch);
}

// Whole-result properties over every schedule of this file's kinds.
TEST(LowerExchanges, DeterministicAndEveryTransferBecomesOneDestination) {
  // The last schedule uses 16592 bytes, 4148 words, the largest size accepted; one word more fails
  // in the Errors test.
  std::vector<Schedule> schedules{
      single_exchange(16, {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)}),
      single_exchange(16, {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)}),
      single_exchange(16, ring(16)),
      single_exchange(8, all_to_all(8)),
      single_exchange(16, {transfer(0, 1, 0, 16592), transfer(0, 2, 0, 16592), transfer(0, 3, 1, 4)}),
  };
  for (const Schedule& schedule : schedules) {
    const auto first = schedule.lower_exchanges(board());
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // Lowering the same schedule twice must give equal results.
    EXPECT_EQ(first, schedule.lower_exchanges(board()));
    std::size_t transfers = 0;
    std::size_t destinations = 0;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      // as_exchange() is dereferenced without a check because every phase in these schedules is an
      // exchange phase.
      transfers += schedule.phases[p].as_exchange()->transfers.size();
    }
    for (const auto& phase : *first) {
      for (const auto& epoch : phase.epochs) {
        for (const auto& group : epoch.groups) {
          destinations += group.destination_tiles.size();
          EXPECT_EQ(group.receivers.size(), group.destination_tiles.size());
        }
        expect_epoch_invariants(epoch);
      }
    }
    // Each transfer appears as exactly one destination of one group, with one receiver row per
    // destination.
    EXPECT_EQ(destinations, transfers);
  }
}

TEST(LowerExchanges, EmptyExchangePhaseHasNoEpochAndComputePhasesAreSkipped) {
  ScheduleBuilder builder(4);
  // Phases 0 and 2 are empty exchanges and phase 1 is a compute phase. The compute phase gets no
  // entry. Each exchange phase keeps its index, with no epochs and zero cost.
  builder.exchange({}).compute(1, {}).exchange({});
  const auto lowered = builder.schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  ASSERT_EQ(lowered->size(), 2U);
  EXPECT_EQ(lowered->at(0), (LoweredExchangePhase{0, {}, ExchangeCost{}}));
  EXPECT_EQ(lowered->at(1), (LoweredExchangePhase{2, {}, ExchangeCost{}}));
}

// A straightforward DSATUR over explicit adjacency: each step scans every
// uncoloured group for the largest (saturation, degree, -source, -tensor,
// group) key.
std::vector<std::uint32_t> reference_colours(const std::vector<Transfer>& transfers,
                                             std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>>& keys) {
  // tiles[g] holds every tile group g touches: its source plus each destination.
  std::vector<std::set<std::uint16_t>> tiles;
  keys.clear();
  for (const Transfer& t : transfers) {
    // Groups are keyed by (source, tensor, bytes) in order of first appearance. That order gives
    // the index used as the final tie-break and as the expected group order.
    const auto key = std::tuple{t.source_tile, t.tensor.value, t.bytes};
    auto found = std::ranges::find(keys, key);
    if (found == keys.end()) {
      keys.push_back(key);
      tiles.push_back({t.source_tile});
      found = keys.end() - 1;
    }
    tiles[static_cast<std::size_t>(found - keys.begin())].insert(t.destination_tile);
  }
  const std::size_t n = keys.size();
  // Two groups are adjacent when they share any tile; degree counts a group's adjacent groups.
  std::vector<std::vector<bool>> adjacent(n, std::vector<bool>(n, false));
  std::vector<std::size_t> degree(n, 0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (a != b && std::ranges::any_of(tiles[a], [&](std::uint16_t t) { return tiles[b].contains(t); })) {
        adjacent[a][b] = true;
        ++degree[a];
      }
    }
  }
  // none marks a group that has no colour yet.
  constexpr std::uint32_t none = 0xFFFFFFFF;
  std::vector<std::uint32_t> colours(n, none);
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t best = n;
    // Keys compare as tuples: more distinct neighbour colours first, then more neighbours, then a
    // lower source tile, then a lower tensor id, then a higher group index.
    std::tuple<std::size_t, std::size_t, int, long long, std::size_t> best_key{};
    for (std::size_t g = 0; g < n; ++g) {
      if (colours[g] != none) {
        continue;
      }
      std::set<std::uint32_t> saturation;
      for (std::size_t h = 0; h < n; ++h) {
        if (adjacent[g][h] && colours[h] != none) {
          saturation.insert(colours[h]);
        }
      }
      const auto key = std::tuple{saturation.size(), degree[g], -static_cast<int>(std::get<0>(keys[g])),
                                  -static_cast<long long>(std::get<1>(keys[g])), g};
      // best == n takes the first uncoloured group outright. best_key starts at all zeros, so a
      // key like (0, 0, -3, 0, g) would never exceed it.
      if (best == n || key > best_key) {
        best = g;
        best_key = key;
      }
    }
    std::set<std::uint32_t> taken;
    for (std::size_t h = 0; h < n; ++h) {
      if (adjacent[best][h] && colours[h] != none) {
        taken.insert(colours[h]);
      }
    }
    // A group gets the smallest colour none of its coloured neighbours uses.
    std::uint32_t colour = 0;
    while (taken.contains(colour)) {
      ++colour;
    }
    colours[best] = colour;
  }
  return colours;
}

// Random exchanges on a few tiles, every source holding its tensor at home:
// slots then run in colour order, so the lowered group order and the slot
// boundaries (read from the rows' offsets) show the colouring.
TEST(LowerExchanges, ColouringMatchesAPlainDsaturOnRandomExchanges) {
  // A fixed seed makes every round reproducible.
  std::mt19937_64 random(4242);
  for (int round = 0; round < 150; ++round) {
    std::vector<Transfer> transfers;
    std::set<std::pair<std::size_t, std::uint16_t>> delivered;
    // Each round has between 1 and 24 transfers.
    const std::size_t count = 1 + random() % 24;
    while (transfers.size() < count) {
      const auto source = static_cast<std::uint16_t>(random() % 12);
      const auto destination = static_cast<std::uint16_t>(random() % 12);
      const std::size_t tensor = random() % 6;
      // Self-transfers are skipped, and each (tensor, destination) pair is delivered at most once.
      if (source == destination || !delivered.insert({tensor, destination}).second) {
        continue;
      }
      // Sizes are 4 or 8 bytes. The same source and tensor at two sizes therefore form two
      // separate groups.
      transfers.push_back(transfer(source, destination, tensor, 4 * static_cast<std::uint32_t>(1 + random() % 2)));
    }
    ScheduleBuilder builder(12);
    // Every tile holds every tensor at home, at 0x60000 + tensor × 0x100, with a landing buffer at
    // 0x50000 + tensor × 0x100. No group is a relay, so group order depends on colour alone.
    for (std::uint16_t tile = 0; tile < 12; ++tile) {
      for (std::size_t tensor = 0; tensor < 6; ++tensor) {
        builder.home(tensor, tile, 0x60000 + static_cast<std::uint32_t>(tensor) * 0x100);
        builder.staging(tensor, tile, 0, 0x50000 + static_cast<std::uint32_t>(tensor) * 0x100);
      }
    }
    builder.exchange(transfers);
    const auto lowered = builder.schedule.lower_exchanges(board());
    ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
    const auto& epoch = only_epoch(*lowered);

    std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>> keys;
    const auto colours = reference_colours(transfers, keys);
    std::vector<std::size_t> expected(keys.size());
    for (std::size_t g = 0; g < expected.size(); ++g) {
      expected[g] = g;
    }
    // A stable sort by colour keeps first-appearance order within each colour, which is the order
    // the lowering must produce.
    std::ranges::stable_sort(expected, {}, [&](std::size_t g) { return colours[g]; });
    ASSERT_EQ(epoch.groups.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& group = epoch.groups[i];
      EXPECT_EQ(std::tuple(group.source_tile, group.tensor.value, group.bytes), keys[expected[i]])
          << "round " << round << " position " << i;
      if (i > 0) {
        const bool same_slot = colours[expected[i]] == colours[expected[i - 1]];
        // Adjacent groups in the list share a colour exactly when their receivers start at the
        // same offset.
        EXPECT_EQ(same_slot, row_offset(group.receivers[0]) == row_offset(epoch.groups[i - 1].receivers[0]))
            << "round " << round << " position " << i;
      }
    }
    expect_epoch_invariants(epoch);
  }
}

TEST(LowerExchanges, Errors) {
  using Kind = CompileError::Kind;
  struct Case {
    const char* name;
    Schedule schedule;
    Kind kind;
    std::string message;
  };
  // No tile holds tensor 0 at home; only the listed tiles get landing buffers in phase 0. Any
  // sender in such a schedule has to be a relay.
  auto without_home = [](std::vector<Transfer> transfers, std::vector<std::uint16_t> staged_tiles) {
    ScheduleBuilder builder(16);
    for (const std::uint16_t tile : staged_tiles) {
      builder.staging(0, tile, 0);
    }
    builder.exchange(std::move(transfers));
    return std::move(builder.schedule);
  };
  Schedule too_many_tiles = single_exchange(16, {transfer(0, 1, 0, 64)});
  // 1473 tiles is one more than the board's last logical tile, 1471, allows.
  too_many_tiles.tile_count = 1473;
  // Tile 0 has a home, but tile 1 has neither a landing buffer nor a transfer-owned address, which
  // is a Memory error.
  Schedule no_landing = ScheduleBuilder(16).home(0, 0).exchange({transfer(0, 1, 0, 64)}).schedule;

  std::vector<Case> cases;
  cases.push_back({"topology smaller than the schedule", std::move(too_many_tiles), Kind::Graph,
                   "exchange topology has too few tiles"});
  // 6 bytes is not a whole number of 4-byte words.
  cases.push_back({"odd size", single_exchange(16, {transfer(0, 1, 7, 6)}), Kind::Graph,
                   "tensor 7 exchange size is not whole words"});
  // A transfer whose source equals its destination is refused.
  cases.push_back(
      {"invalid transfer", single_exchange(16, {transfer(2, 2, 0, 64)}), Kind::Graph, "invalid exchange transfer"});
  // Tile 1 sends tensor 0 but neither holds it nor receives it.
  cases.push_back({"relay that never receives", without_home({transfer(1, 2, 0, 64)}, {2}), Kind::Graph,
                   "exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on tile 1"});
  cases.push_back({"cyclic relay", without_home({transfer(1, 2, 0, 64), transfer(2, 1, 0, 64)}, {1, 2}), Kind::Graph,
                   "exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on tile 1, "
                   "tensor 0 on tile 2"});
  cases.push_back(
      {"no landing address", std::move(no_landing), Kind::Memory, "missing staging address for tensor 0 on tile 1"});
  cases.push_back({"destination beyond the schedule", single_exchange(16, {transfer(0, 16, 0, 64)}), Kind::Exchange,
                   "logical tile 16 is out of range"});
  // Tile 1471 exists on the board but lies outside this 16-tile schedule, so the error kind is
  // Exchange, not Graph.
  cases.push_back({"source beyond the schedule", single_exchange(16, {transfer(1471, 2, 0, 64)}), Kind::Exchange,
                   "logical tile 1471 is out of range"});
  // The first transfer is valid, so the error names tile 60000.
  cases.push_back({"source beyond the board", single_exchange(16, {transfer(0, 1, 0, 64), transfer(60000, 2, 0, 64)}),
                   Kind::Exchange, "logical tile 60000 is out of range"});
  // 16596 bytes is 4149 words, one more than the 4148-word limit.
  cases.push_back({"longer than one exchange", single_exchange(16, {transfer(0, 1, 0, 16596)}), Kind::Exchange,
                   "exchange count 4149 is outside 1..=4148"});
  // 0x40000 lies below the receive window, which starts at 0x50000.
  cases.push_back({"landing outside the receive window", single_exchange(16, {transfer(0, 1, 0, 64, 0x40000)}),
                   Kind::Exchange, "tile address 0x40000 is not encodable"});
  for (const auto& c : cases) {
    EXPECT_TRUE(testing::FailsWith(c.schedule.lower_exchanges(board()), c.kind, c.message)) << c.name;
  }

  // The exchange library's error arrives unchanged.
  const auto beyond = single_exchange(16, {transfer(0, 16, 0, 64)}).lower_exchanges(board());
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().exchange_error(), exchange::ExchangeError::tile(16));

  // A topology smaller than the schedule is refused before any phase is read.
  const Topology four{{0, 2, 64, 66}};
  EXPECT_TRUE(testing::FailsWithGraph(single_exchange(8, {transfer(0, 1, 0, 64)}).lower_exchanges(four),
                                      "exchange topology has too few tiles"));
  EXPECT_TRUE(single_exchange(4, {transfer(0, 1, 0, 64)}).lower_exchanges(four).has_value());
}

// The byte address a sender row sends from, read from its send word.
std::uint32_t sent_from(const Row& sender) {
  const auto send = std::ranges::find_if(sender, exchange::testing::is_send);
  EXPECT_NE(send, sender.end());
  // When no send word is found, 0 is returned after the EXPECT records a failure. Otherwise the
  // word address is multiplied by 4 to give a byte address.
  return send == sender.end() ? 0 : ((*send >> 3) & 0x3FFFFU) * 4;
}

// Where an exchange may land: every landed byte inside the receive window and
// inside its landing buffer, and never on bytes that another tensor's landing
// holds in that phase; and every sent byte inside the source's storage. Tile 1 receives tensor 0 from tile 0 and tensor
// 1 from tile 2; both sources hold their tensors over phases 0 to 2.
TEST(LowerExchanges, LandingsStayInsideTheWindowAndTheirBuffers) {
  // Each case gets a fresh builder in which tensor 0 is at home on tile 0 and tensor 1 on tile 2.
  // Both are at 0x62000 and held over phases 0 to 3.
  auto sources = [] {
    ScheduleBuilder builder(16);
    builder.home(0, 0, 0x62000, 0, 3).home(1, 2, 0x62000, 0, 3);
    return builder;
  };
  struct Case {
    const char* name;
    Schedule schedule;
    std::string message;  // empty: the schedule lowers
  };
  std::vector<Case> cases;
  // 0x57ff0 + 64 = 0x58030 passes the window end and fails. In the next case, 0x57fc0 + 64 ends
  // exactly at 0x58000 and lowers, so the window end is exclusive.
  cases.push_back({"transfer-owned landing past the window end",
                   sources().exchange({transfer(0, 1, 0, 64, 0x57ff0)}).schedule,
                   "tensor 0 lands at 0x57ff0..0x58030 on tile 1, outside the receive window 0x50000..0x58000"});
  cases.push_back({"transfer-owned landing ending at the window end",
                   sources().exchange({transfer(0, 1, 0, 64, 0x57fc0)}).schedule, ""});
  // A 256-byte buffer at 0x57f80 ends at 0x58080, outside the window.
  cases.push_back({"landing buffer straddling the window end",
                   sources().staging(0, 1, 0, 0x57f80).exchange({transfer(0, 1, 0, 256)}).schedule,
                   "tensor 0 lands at 0x57f80..0x58080 on tile 1, outside the receive window 0x50000..0x58000"});
  cases.push_back({"transfer larger than its landing buffer",
                   sources().staging(0, 1, 0, 0x52000, 0, 2, 16).exchange({transfer(0, 1, 0, 256)}).schedule,
                   "tensor 0 exchange of 256 bytes does not fit its landing buffer 0x52000..0x52010 on tile 1"});
  cases.push_back({"transfer larger than its source",
                   sources().staging(0, 1, 0, 0x52000, 0, 2, 512).exchange({transfer(0, 1, 0, 512)}).schedule,
                   "tensor 0 exchange of 512 bytes reads past its source 0x62000..0x62100 on tile 0"});
  cases.push_back({"transfer as large as its landing buffer",
                   sources().staging(0, 1, 0, 0x52000, 0, 2, 256).exchange({transfer(0, 1, 0, 256)}).schedule, ""});
  // 0x52000..0x52040 overlaps tensor 1's buffer starting at 0x52020. In the next case the buffer
  // starts at 0x52040, and the touching ranges are accepted.
  cases.push_back(
      {"transfer-owned landing over another tensor's landing buffer",
       sources().staging(1, 1, 0, 0x52020).exchange({transfer(0, 1, 0, 64, 0x52000), transfer(2, 1, 1, 256)}).schedule,
       "direct exchange staging 0x52000..0x52040 of tensor 0 on tile 1 overlaps landing buffer 0x52020..0x52120 of "
       "tensor 1 in phase 0"});
  cases.push_back(
      {"transfer-owned landing touching another tensor's landing buffer",
       sources().staging(1, 1, 0, 0x52040).exchange({transfer(0, 1, 0, 64, 0x52000), transfer(2, 1, 1, 256)}).schedule,
       ""});
  // A transfer-owned landing may overlap the landing buffer of its own tensor.
  cases.push_back({"transfer-owned landing over its own tensor's landing buffer",
                   sources().staging(0, 1, 0, 0x52000).exchange({transfer(0, 1, 0, 64, 0x52000)}).schedule, ""});
  // Tensor 1's buffer is kept through phase 3, so it is still live in phase 2 and conflicts. When
  // kept only through phase 1, the next case lowers.
  cases.push_back({"transfer-owned landing over a landing buffer still holding an earlier delivery",
                   sources()
                       .staging(1, 1, 0, 0x52020, 0, 3)
                       .exchange({transfer(2, 1, 1, 256)})
                       .compute(1, {})
                       .exchange({transfer(0, 1, 0, 64, 0x52000)})
                       .schedule,
                   "direct exchange staging 0x52000..0x52040 of tensor 0 on tile 1 overlaps landing buffer "
                   "0x52020..0x52120 of tensor 1 in phase 2"});
  cases.push_back({"transfer-owned landing over a landing buffer read before the phase",
                   sources()
                       .staging(1, 1, 0, 0x52020, 0, 1)
                       .exchange({transfer(2, 1, 1, 256)})
                       .compute(1, {})
                       .exchange({transfer(0, 1, 0, 64, 0x52000)})
                       .schedule,
                   ""});
  // A transfer-owned landing holds its bytes until a kernel has run.
  cases.push_back(
      {"transfer-owned landing over one that no kernel has read yet",
       sources().exchange({transfer(0, 1, 0, 64, 0x53000)}).exchange({transfer(2, 1, 1, 64, 0x53020)}).schedule,
       "direct exchange staging 0x53020..0x53060 of tensor 1 on tile 1 overlaps direct exchange staging "
       "0x53000..0x53040 of tensor 0 in phase 1"});
  cases.push_back({"landing buffer over a transfer-owned landing that no kernel has read yet",
                   sources()
                       .staging(1, 1, 1, 0x53000, 1, 2)
                       .exchange({transfer(0, 1, 0, 64, 0x53000)})
                       .exchange({transfer(2, 1, 1, 256)})
                       .schedule,
                   "landing buffer 0x53000..0x53100 of tensor 1 on tile 1 overlaps direct exchange staging "
                   "0x53000..0x53040 of tensor 0 in phase 1"});
  // The compute phase in between ends the phase-0 landing, so the second landing may reuse those
  // bytes.
  cases.push_back({"transfer-owned landing over one a kernel has read",
                   sources()
                       .exchange({transfer(0, 1, 0, 64, 0x53000)})
                       .compute(1, {})
                       .exchange({transfer(2, 1, 1, 64, 0x53020)})
                       .schedule,
                   ""});
  // The same tensor landing twice on overlapping bytes, with no kernel in between, is accepted.
  cases.push_back({"the same tensor landing again before a kernel has read it",
                   sources()
                       .home(0, 2, 0x62000, 0, 3)
                       .exchange({transfer(0, 1, 0, 64, 0x53000)})
                       .exchange({transfer(2, 1, 0, 64, 0x53020)})
                       .schedule,
                   ""});
  for (const auto& c : cases) {
    const auto lowered = c.schedule.lower_exchanges(board());
    // An empty message marks a case that must lower.
    if (c.message.empty()) {
      EXPECT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error().to_string();
    } else {
      EXPECT_TRUE(testing::FailsWithMemory(lowered, c.message)) << c.name;
    }
  }
}

// A relay may forward what an earlier exchange phase delivered to its own
// address, as long as no kernel has run since: it sends from there, not from
// its home.
TEST(LowerExchanges, RelaySendsFromAnEarlierTransferOwnedLanding) {
  // Whether or not tile 1 also has a home at 0x64000, the relay sends from its phase-0 landing at
  // 0x53000.
  for (const bool with_home : {false, true}) {
    ScheduleBuilder builder(16);
    builder.home(0, 0).staging(0, 2, 1, 0x52000, 1, 2);
    if (with_home) {
      builder.home(0, 1, 0x64000);
    }
    builder.exchange({transfer(0, 1, 0, 64, 0x53000)}).exchange({transfer(1, 2, 0, 64)});
    const auto lowered = builder.schedule.lower_exchanges(board());
    ASSERT_TRUE(lowered.has_value()) << with_home << ": " << lowered.error().to_string();
    EXPECT_EQ(sent_from(lowered->at(1).epochs.at(0).groups.at(0).sender), 0x53000U) << with_home;
  }
  // A kernel in between ends the transfer-owned landing's life.
  ScheduleBuilder builder(16);
  // Tile 2's buffer is filled in phase 2. The compute phase leaves tile 1 with nothing to send, so
  // the error names phase 2 and tile 1.
  builder.home(0, 0).staging(0, 2, 2, 0x52000, 2, 3);
  builder.exchange({transfer(0, 1, 0, 64, 0x53000)}).compute(1, {}).exchange({transfer(1, 2, 0, 64)});
  EXPECT_TRUE(testing::FailsWithGraph(
      builder.schedule.lower_exchanges(board()),
      "exchange phase 2 staging dependencies contain a cycle or missing source: tensor 0 on tile 1"));
}

// The index of the group of `epoch` that sends `tensor` from `source`.
std::size_t group_index(const LoweredExchangeEpoch& epoch, std::uint16_t source, std::size_t tensor) {
  const auto found = std::ranges::find_if(
      epoch.groups, [&](const auto& g) { return g.source_tile == source && g.tensor == TensorId{tensor}; });
  EXPECT_NE(found, epoch.groups.end()) << "no group of tensor " << tensor << " from tile " << source;
  // When nothing matches, the failed EXPECT is recorded and the returned index equals
  // groups.size().
  return static_cast<std::size_t>(found - epoch.groups.begin());
}

// Every relay group comes after the group that feeds it, so it runs in a
// later slot of the timeline.
void expect_relays_after_feeders(const std::vector<Transfer>& transfers, const Schedule& schedule,
                                 const LoweredExchangeEpoch& epoch) {
  for (const LoweredExchangeGroup& group : epoch.groups) {
    // A group whose source tile holds its tensor at home feeds itself. Any other group must be a
    // relay with a feeder.
    const bool held = std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
      return a.tensor == group.tensor && a.tile == group.source_tile && a.kind.has_home_address();
    });
    if (held) {
      continue;
    }
    // The feeder is the first transfer that delivers the tensor to the relay's source tile. In
    // these schedules each tile receives a tensor at most once, so it is unique.
    const auto feeder = std::ranges::find_if(transfers, [&](const Transfer& t) {
      return t.tensor == group.tensor && t.destination_tile == group.source_tile;
    });
    ASSERT_NE(feeder, transfers.end());
    EXPECT_LT(group_index(epoch, feeder->source_tile, feeder->tensor.value),
              group_index(epoch, group.source_tile, group.tensor.value))
        << "relay of tensor " << group.tensor.value << " from tile " << group.source_tile;
  }
}

// Two relays that do not depend on each other, 5 -> 1 -> 2 and 0 -> 6 -> 7:
// the colouring puts each relay in the slot of the other's feeder, so no slot
// can run whole first; the slots are split instead.
TEST(LowerExchanges, IndependentRelaysInOnePhase) {
  const std::vector<Transfer> transfers{transfer(5, 1, 0, 64), transfer(1, 2, 0, 64), transfer(0, 6, 1, 64),
                                        transfer(6, 7, 1, 64)};
  ScheduleBuilder builder(16);
  // Homes are on tiles 5 and 0. Landing buffers sit at 0x52000 + 0x100 × tile, so tile 1 is at
  // 0x52100 and tile 6 at 0x52600.
  builder.home(0, 5).home(1, 0);
  for (const std::uint16_t tile : {1, 2}) {
    builder.staging(0, tile, 0, 0x52000 + 0x100U * tile);
  }
  for (const std::uint16_t tile : {6, 7}) {
    builder.staging(1, tile, 0, 0x52000 + 0x100U * tile);
  }
  builder.exchange(transfers);
  const auto lowered = builder.schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto& epoch = only_epoch(*lowered);
  ASSERT_EQ(epoch.groups.size(), 4U);
  expect_relays_after_feeders(transfers, builder.schedule, epoch);
  // The relays send from their landing buffers, 0x52100 and 0x52600.
  EXPECT_EQ(sent_from(epoch.groups[group_index(epoch, 1, 0)].sender), 0x52100U);
  EXPECT_EQ(sent_from(epoch.groups[group_index(epoch, 6, 1)].sender), 0x52600U);
  expect_epoch_invariants(epoch);
  // Splitting slots must still give the same result on a second lowering.
  EXPECT_EQ(lowered, builder.schedule.lower_exchanges(board()));
}

// Random acyclic relays: each tensor starts at home on one tile and spreads
// along a random tree, every tile forwarding only what it received. All of
// them lower, relays after their feeders.
TEST(LowerExchanges, RandomRelayTreesLower) {
  std::mt19937_64 random(9090);
  for (int round = 0; round < 100; ++round) {
    constexpr std::uint16_t tiles = 12;
    ScheduleBuilder builder(tiles);
    std::vector<Transfer> transfers;
    const std::size_t tensors = 1 + random() % 4;
    for (std::size_t tensor = 0; tensor < tensors; ++tensor) {
      // Each tensor starts on one random home tile, at 0x60000 + tensor × 0x100.
      std::vector<std::uint16_t> holders{static_cast<std::uint16_t>(random() % tiles)};
      builder.home(tensor, holders[0], 0x60000 + static_cast<std::uint32_t>(tensor) * 0x100);
      const std::size_t reach = 1 + random() % 6;
      // Holders grow to at most reach + 1 within 3 × reach attempts. Each new destination is fed
      // by an existing holder, so the transfers form a tree with no cycle.
      for (std::size_t attempt = 0; attempt < 3 * reach && holders.size() <= reach; ++attempt) {
        const auto destination = static_cast<std::uint16_t>(random() % tiles);
        if (std::ranges::find(holders, destination) != holders.end()) {
          continue;
        }
        transfers.push_back(transfer(holders[random() % holders.size()], destination, tensor, 4));
        // Every receiving tile gets a phase-0 landing buffer for the tensor.
        builder.staging(tensor, destination, 0, 0x50000 + static_cast<std::uint32_t>(tensor) * 0x100);
        holders.push_back(destination);
      }
    }
    // A round in which no tensor gained a holder has no transfers and is skipped.
    if (transfers.empty()) {
      continue;
    }
    builder.exchange(transfers);
    const auto lowered = builder.schedule.lower_exchanges(board());
    ASSERT_TRUE(lowered.has_value()) << "round " << round << ": " << lowered.error().to_string();
    const auto& epoch = only_epoch(*lowered);
    expect_relays_after_feeders(transfers, builder.schedule, epoch);
    expect_epoch_invariants(epoch);
  }
}

// The source is available through a landing buffer of the schedule, but the
// index handed in knows nothing of it.
TEST(LowerExchanges, SourceWithoutStorageInTheIndex) {
  ScheduleBuilder builder(16);
  // Tensor 0 sits on tile 1 only in a landing buffer kept over phases 0 to 3. Phase 0 is compute
  // and phase 1 is the exchange.
  builder.staging(0, 1, 0, 0x52000, 0, 3);
  builder.compute(0, {}).exchange({transfer(1, 2, 0, 64, 0x53000)});
  const std::vector<Allocation> nothing;
  // The index built from an empty allocation list has no source for tile 1. lower_exchanges, given
  // no index, still finds the landing buffer.
  const AllocationIndex empty(nothing);
  EXPECT_TRUE(testing::FailsWithMemory(builder.schedule.lower_exchanges_with_index(board(), empty),
                                       "missing source allocation for tensor 0 on tile 1"));
  EXPECT_TRUE(builder.schedule.lower_exchanges(board()).has_value());
}

// Hand-edited lifetimes and staging phases are data, never indices.
TEST(LowerExchanges, UntrustedStagingPhasesAndLifetimes) {
  ScheduleBuilder builder(16);
  builder.home(0, 0)
      .staging(0, 1, 0, 0x52000, 0, ALL_ONES)         // serves every later phase
      .staging(0, 1, ALL_ONES, 0x54000, 0, ALL_ONES)  // filled by no phase
      .staging(0, 2, 99, 0x55000, 50, 60)             // beyond the phase list
      .staging(0, 2, 1, 0x53000, 1, 2)
      .staging(0, 3, 0, 0x56000, 5, 1);  // inverted lifetime
  // Lowering succeeds even though the staging records above have odd phases and lifetimes.
  builder.exchange({transfer(0, 1, 0, 64)}).exchange({transfer(1, 2, 0, 64)});
  const auto lowered = builder.schedule.lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  ASSERT_EQ(lowered->size(), 2U);
  // Phase 1 sends from the phase-0 landing buffer at 0x52000.
  EXPECT_EQ(lowered->at(1).epochs.at(0).groups.at(0).sender[2], 0x79E00001U | (0x14800U << 3));
}

TEST(LowerExchanges, LogEvents) {
  // The capture collects the log events emitted while it is in scope.
  testing::ScopedCapture capture;
  const auto lowered = single_exchange(16, {transfer(0, 1, 0, 64)}).lower_exchanges(board());
  ASSERT_TRUE(lowered.has_value());

  const auto rows = capture->with_message("lowered multicast rows");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].level, log::Level::Debug);
  EXPECT_EQ(rows[0].target, "qel_compiler");
  EXPECT_EQ(*rows[0].field("source"), "0");
  EXPECT_EQ(*rows[0].field("destinations"), "[1]");
  EXPECT_EQ(*rows[0].field("destination_addresses"), "[335872]");  // 0x52000
  EXPECT_EQ(*rows[0].field("sender"), debug::to_string(lowered->at(0).epochs[0].groups[0].sender));
  EXPECT_EQ(*rows[0].field("receivers"), debug::to_string(lowered->at(0).epochs[0].groups[0].receivers));

  const auto composed = capture->with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1U);
  EXPECT_EQ(composed[0].level, log::Level::Debug);
  // The horizon equals the 186 estimated cycles of the epoch.
  EXPECT_EQ(*composed[0].field("horizon"), "186");
  EXPECT_EQ(*composed[0].field("tile_rows"), debug::to_string(lowered->at(0).epochs[0].tile_rows));
  // tile_rows formats as a map and starts with tile 0's row.
  EXPECT_EQ(composed[0].field("tile_rows")->substr(0, 5), "{0: [");

  const auto summary = capture->with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0].level, log::Level::Info);
  EXPECT_EQ(*summary[0].field("phases"), "1");
  // The Info summary reports one phase and one launch.
  EXPECT_EQ(*summary[0].field("launches"), "1");
}

TEST(LowerExchanges, DebugForms) {
  const LoweredExchangePhase phase{3, {}, ExchangeCost{1, 186, 16}};
  EXPECT_EQ(debug::to_string(phase),
            "LoweredExchangePhase { phase: 3, epochs: [], cost: ExchangeCost { launches: 1, estimated_cycles: 186, "
            "payload_words: 16 } }");
  // Each pending destination pairs a tile with an optional landing address. No address prints as
  // None, and 0x52000 prints as Some(335872).
  const PendingGroup pending{2, TensorId{5}, 64, {{1, std::nullopt}, {4, 0x52000}}};
  EXPECT_EQ(debug::to_string(pending),
            "PendingGroup { source: 2, tensor: TensorId(5), bytes: 64, destinations: [(1, None), (4, Some(335872))] "
            "}");
  // The addressing mode formats as its bare name.
  EXPECT_EQ(fmt::format("{}", ExchangeAddressing::Relative), "Relative");
}

}  // namespace
}  // namespace qel
