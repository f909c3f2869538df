/*
 * Replays hand-written and lowered exchange streams through replay_epoch and checks either the
 * sends and receives it rebuilds or the single violation it reports. The worked point-to-point
 * pair is the baseline. The passing table replays it and three variants. The corruption table
 * edits single words of fresh copies of it and expects an exact ViolationKind, tile, phase and
 * message. The remaining tests lower small schedules with the test ScheduleBuilder and feed each
 * epoch's tile_rows back as streams, in one case after moving a landing so that two landings
 * overlap. One ReplayBoard, built on first use, serves every test.
 */
#include "qel/verify/fabric_replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lowering/lowering_test_support.hpp"
#include "support/board.hpp"

namespace qel {
namespace {

using testing::ENTRY;
using testing::RETURN;
using Words = std::vector<std::uint32_t>;

// The function-local static is built on the first call, and every later call returns the same
// const object, so no test can change the board another test sees.
const ReplayBoard& board() {
  static const ReplayBoard replay_board(testing::m731_board(), 1472);
  return replay_board;
}

// The worked point-to-point exchange of 16 words from logical 0 (physical 0)
// to logical 1 (physical 2): the sender waits 140 cycles and sends from
// 0x62000 in direction 1; the receiver selects at cycle 112 (140 - 28) and
// lands at 0x52000. Both end at 186.
Words p2p_sender() { return {ENTRY, 0x40A0008B, 0x79EC4001, 0x40A0001D, RETURN}; }
Words p2p_receiver() {
  //      select 112 from 0  keep 16     land 0x52000  close 21
  return {ENTRY, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, RETURN};
}

// Turns (tile, pointer to words) pairs into one EpochStreams, one stream per pair in the order
// given; every pointer must be non-null and valid for the call.
EpochStreams streams(std::uint64_t horizon, std::vector<std::pair<std::uint16_t, const Words*>> tiles) {
  // The leading 3 is the phase that the corruption test later reads back as error().phase; the
  // horizon is the cycle at which each stream must end.
  EpochStreams epoch{3, 0, horizon, {}};
  for (const auto& [tile, words] : tiles) {
    epoch.streams.push_back(EpochStream{tile, *words});
  }
  return epoch;
}

TEST(FabricReplay, WorkedExchangesReplayToTheirSendsAndReceives) {
  // Each case gives the horizon, the per-tile streams, and the exact sends and receives expected,
  // which are compared as whole vectors with ==. In the 100-word case the fifth send field is 1
  // where the single-word sends have std::nullopt. Each receive's last field is 0, and each case
  // has only one send.
  struct Case {
    const char* name;
    std::uint64_t horizon;
    std::vector<std::pair<std::uint16_t, Words>> tiles;
    std::vector<ReplayedSend> sends;
    std::vector<ReplayedReceive> receives;
  };
  const std::vector<Case> cases = {
      {"point-to-point, 16 words",
       186,
       {{0, p2p_sender()}, {1, p2p_receiver()}},
       {{0, 140, 16, 1, std::nullopt, 0x62000}},
       {{1, 112, 0, 0x52000, 16, 186, 0}}},
      // 100 words: a send of 64 and a continuation of 36; the receive keeps
      // its selection after the landing delay (52 + 48 + 57 cycles).
      {"point-to-point, 100 words",
       270,
       {{0, {ENTRY, 0x40A0008B, 0x7FEC4001, 0x74600001, 0x40A0001D, RETURN}},
        {1, {ENTRY, 0x641C0000, 0x61994800, 0x640BC640, 0x40A00038, RETURN}}},
       {{0, 140, 100, 1, 1, 0x62000}},
       {{1, 112, 0, 0x52000, 100, 270, 0}}},
      // 1 word: a zero-length kept selection before the landing.
      {"point-to-point, 1 word",
       171,
       {{0, {ENTRY, 0x40A0008B, 0x780C4001, 0x40A0001D, RETURN}},
        {1, {ENTRY, 0x641C0000, 0x64000640, 0x61914800, 0x40A00005, RETURN}}},
       {{0, 140, 1, 1, std::nullopt, 0x62000}},
       {{1, 112, 0, 0x52000, 1, 171, 0}}},
      // Multicast from logical 0 to 1 and 2 (physical 2 and 64, one row up):
      // the send starts at 31, the selects at 3 (31 - 28) and 0 (31 - 31).
      {"multicast to two rows",
       77,
       {{0, {ENTRY, 0x40A0001E, 0x79E00003, 0x40A0001D, RETURN}},
        {1, {ENTRY, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, RETURN}},
        {2, {ENTRY, 0x64000000, 0x6403C640, 0x61294000, 0x40A00014, 0x40A00000, RETURN}}},
       {{0, 31, 16, 3, std::nullopt, 0}},
       {{1, 3, 0, 0x50000, 16, 77, 0}, {2, 0, 0, 0x50000, 16, 76, 0}}},
  };
  // ASSERT_TRUE returns from the whole test, so a case that fails to replay stops every case after
  // it; SCOPED_TRACE names the case in the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers refer into c.tiles, which lives for the whole iteration, so they remain valid
    // while streams() reads them.
    std::vector<std::pair<std::uint16_t, const Words*>> tiles;
    for (const auto& [tile, words] : c.tiles) {
      tiles.emplace_back(tile, &words);
    }
    const auto replay = replay_epoch(streams(c.horizon, tiles), board());
    ASSERT_TRUE(replay.has_value()) << replay.error().to_string();
    EXPECT_EQ(replay->sends, c.sends);
    EXPECT_EQ(replay->receives, c.receives);
    // The replay also reports the horizon, and it must come back equal to the one given in the
    // input.
    EXPECT_EQ(replay->horizon, c.horizon);
  }
}

// The schedule is lowered here instead of being written as words, so the check holds against
// whatever the lowering emits. Tile 1 lands tile 3's 256 bytes at its staging address 0x50400. Its
// relay send must then read from that address and start no earlier than the cycle at which that
// landing ends.
TEST(FabricReplay, RelayForwardsFromItsLandingAfterItCompletes) {
  // Part of the lowering's worked relay: 3 sends to 1, which forwards to 3.
  testing::ScheduleBuilder builder(16);
  builder.home(0, 3).staging(0, 1, 0, 0x50400).staging(0, 3, 0, 0x51000);
  builder.exchange({testing::transfer(3, 1, 0, 256), testing::transfer(1, 3, 0, 256)});
  const auto lowered = builder.schedule.lower_exchanges(testing::m731_board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  // Phase 0, with the lowering's cycle estimate as the horizon; replay reports a Horizon violation
  // if any row ends at another cycle.
  EpochStreams input{0, 0, epoch.cost.estimated_cycles, {}};
  for (const auto& [tile, words] : epoch.tile_rows) {
    input.streams.push_back(EpochStream{tile, words});
  }
  const auto replay = replay_epoch(input, board());
  ASSERT_TRUE(replay.has_value()) << replay.error().to_string();
  ASSERT_EQ(replay->sends.size(), 2U);
  ASSERT_EQ(replay->receives.size(), 2U);
  // Index 0 of each list is taken as the landing on tile 1 and the relay out of tile 1.
  const ReplayedReceive& landing = replay->receives[0];
  const ReplayedSend& relay = replay->sends[0];
  EXPECT_EQ(landing.tile, 1);
  EXPECT_EQ(landing.sender, 3);
  EXPECT_EQ(landing.landing_address, 0x50400U);
  EXPECT_EQ(relay.tile, 1);
  EXPECT_EQ(relay.source_address, 0x50400U);
  EXPECT_GE(relay.start_cycle, landing.end_cycle);
  // The second receive, the one on tile 3, has 0 in its send field, the same index that names the
  // relay as sends[0].
  EXPECT_EQ(replay->receives[1].send, 0U);
  // stream_words must equal the combined length of the rows of tiles 1 and 3.
  EXPECT_EQ(replay->stream_words, epoch.tile_rows.at(1).size() + epoch.tile_rows.at(3).size());
}

// One corruption of the worked point-to-point exchange: an edit of the two
// streams and the violation it must produce.
struct Corruption {
  const char* name;
  // Edits the sender and the receiver in place; each edit runs on fresh copies of the baseline
  // streams, so edits never accumulate across cases.
  std::function<void(Words& sender, Words& receiver)> edit;
  ViolationKind kind;
  // The tile the violation is charged to: the receiver for select, direction and word-count
  // faults, and the sender for horizon, unreceived-send and sender decoding faults.
  std::uint16_t tile;
  const char* message;
};

// The reach times in the messages depend on which tile is selected. Tile 0 is reached 28 cycles
// after a send starts, so moving the select from 112 to 113 asks for a send at 141. Tile 92 is
// reached 21 cycles after, so a select at 112 asks for a send at 133. A physical tile number with
// no program, such as 1500, is reported as UnknownSender instead of a timing fault.
TEST(FabricReplay, CorruptedStreamsAreEachReportedByName) {
  const std::vector<Corruption> cases = {
      {"select one cycle late", [](Words&, Words& r) { r[1] = 0x641C4000; }, ViolationKind::SelectTiming, 1,
       "tile 1 selects tile 0 at cycle 113, which a send starting at cycle 141 would reach, but tile 0 starts none "
       "then; its nearest send starts at cycle 140"},
      {"sender delay one short", [](Words& s, Words&) { s[1] = 0x40A0008A; }, ViolationKind::SelectTiming, 1,
       "tile 1 selects tile 0 at cycle 112, which a send starting at cycle 140 would reach, but tile 0 starts none "
       "then; its nearest send starts at cycle 139"},
      {"select names a tile that does not send", [](Words&, Words& r) { r[1] = 0x641C0004; },
       ViolationKind::SelectTiming, 1,
       "tile 1 selects tile 92 at cycle 112, which a send starting at cycle 133 would reach, but tile 92 starts "
       "none then; it sends nothing in this epoch"},
      {"select names no tile of the board", [](Words&, Words& r) { r[1] = 0x641C05DC; }, ViolationKind::UnknownSender,
       1, "tile 1 selects physical tile 1500 at cycle 112, which runs no program"},
      {"send in the wrong direction", [](Words& s, Words&) { s[2] = 0x79EC4002; }, ViolationKind::Direction, 1,
       "tile 0 sends at cycle 140 in direction 2, which does not reach tile 1 in direction 1"},
      {"send one word short", [](Words& s, Words&) { s[2] = 0x79CC4001; }, ViolationKind::WordCount, 1,
       "tile 1 receives 16 words from tile 0, whose send at cycle 140 pushes 15"},
      {"landing flags cleared", [](Words&, Words& r) { r[3] = 0x61180800; }, ViolationKind::MalformedStream, 1,
       "the receive of tile 1 selected at cycle 112 has no landing address"},
      {"landing delay dropped", [](Words&, Words& r) { r.erase(r.begin() + 3); }, ViolationKind::MalformedStream, 1,
       "the receive of tile 1 selected at cycle 112 lacks its landing or closing delay"},
      {"closing delay one long", [](Words&, Words& r) { r[4] = 0x40A00015; }, ViolationKind::ReceiveProtocol, 1,
       "the receive of tile 1 selected at cycle 112 advances 16, 36, 22 cycles, which is no receive of 17 words on "
       "row 0"},
      {"landing past the window", [](Words&, Words& r) { r[3] = 0x61195FFC; }, ViolationKind::LandingOutsideWindow, 1,
       "tile 1 lands 64 bytes at 0x57ff0..0x58030, past the end of the receive window at 0x58000"},
      {"padding one long", [](Words& s, Words&) { s[3] = 0x40A0001E; }, ViolationKind::Horizon, 0,
       "tile 0 ends its stream at cycle 187, not at the epoch's horizon 186"},
      {"a second send nobody selects",
       [](Words& s, Words&) {
         // The final padding delay is shortened, and a second send plus another delay is inserted
         // after it. The expected report is the unreceived 16-word send at cycle 160 on tile 0.
         s[3] = 0x40A00003;
         s.insert(s.begin() + 4, {0x79EC4001, 0x40A00009});
       },
       ViolationKind::UnreceivedSend, 0, "tile 0 sends 16 words at cycle 160 that no tile receives"},
      {"a continuation without its send", [](Words& s, Words&) { s[2] = 0x70000001; }, ViolationKind::MalformedStream,
       0, "tile 0 continues a send at cycle 140 without a send before it"},
      {"a zero word", [](Words& s, Words&) { s[3] = 0; }, ViolationKind::MalformedStream, 0,
       "the stream of tile 0 does not decode: exchange schedule is not encodable: unknown exchange stream word"},
      {"a landing delay outside a receive", [](Words& s, Words&) { s.insert(s.begin() + 3, 0x61194800); },
       ViolationKind::MalformedStream, 0, "tile 0 has a landing delay at cycle 156 outside any receive"},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    // p2p_sender and p2p_receiver return new vectors on each call, which is what keeps every case
    // independent.
    Words sender = p2p_sender();
    Words receiver = p2p_receiver();
    c.edit(sender, receiver);
    // Every case uses the baseline horizon of 186, so an edit that lengthens a stream, like the
    // padding one, ends at 187 and trips the Horizon check.
    const auto replay = replay_epoch(streams(186, {{0, &sender}, {1, &receiver}}), board());
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().kind, c.kind);
    EXPECT_EQ(replay.error().tile, c.tile);
    // The phase comes back as the 3 that streams() puts in the input.
    EXPECT_EQ(replay.error().phase, 3U);
    EXPECT_EQ(replay.error().message, c.message);
  }
}

// Edits the first landing delay of `tile`'s stream that lands at `from` to
// land at `to` instead.
void move_landing(LoweredExchangeEpoch& epoch, std::uint16_t tile, std::uint32_t from, std::uint32_t to) {
  // A landing word is found by its top six bits matching 0x60000000 and its low 13 bits matching
  // the target as a word offset from 0x50000. For example, 0x52100 gives 0x2100 / 4 = 0x840, and
  // 0x52020 gives 0x808. Only those 13 bits are rewritten, and only the first match is changed.
  for (std::uint32_t& word : epoch.tile_rows.at(tile)) {
    if ((word & 0xFC000000U) == 0x60000000U && (word & 0x1FFFU) == (from - 0x50000) / 4) {
      word = (word & ~0x1FFFU) | ((to - 0x50000) / 4);
      return;
    }
  }
  // FAIL() only returns from this helper, so the calling test goes on and replays the unedited
  // epoch unless it checks for failures itself.
  FAIL() << "no landing at " << from;
}

EpochStreams streams_of(const LoweredExchangeEpoch& epoch) {
  // Phase 0, with the lowering's cycle estimate as the horizon, the same packing the relay test
  // does inline.
  EpochStreams input{0, 0, epoch.cost.estimated_cycles, {}};
  for (const auto& [tile, words] : epoch.tile_rows) {
    input.streams.push_back(EpochStream{tile, words});
  }
  return input;
}

// Tiles 0 and 2 each send 64 bytes to tile 1, landing at 0x52000 and 0x52100. The unedited
// lowering must replay. Moving the second landing to 0x52020 makes its bytes 0x52020..0x52060,
// which overlap the first landing's 0x52000..0x52040. The message names the shared range
// 0x52020..0x52040 and both sources in tile order.
TEST(FabricReplay, TwoLandingsOnTheSameBytes) {
  const Schedule schedule =
      testing::single_exchange(16, {testing::transfer(0, 1, 0, 64, 0x52000), testing::transfer(2, 1, 1, 64, 0x52100)});
  auto lowered = schedule.lower_exchanges(testing::m731_board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_TRUE(replay_epoch(streams_of(epoch), board()).has_value());
  move_landing(epoch, 1, 0x52100, 0x52020);
  const auto replay = replay_epoch(streams_of(epoch), board());
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind, ViolationKind::LandingOverlap);
  EXPECT_EQ(replay.error().message, "tile 1 lands on 0x52020..0x52040 twice in one epoch, from tile 0 and from tile 2");
}

TEST(FabricReplay, SendOfBytesBeforeTheirLandingCompletes) {
  // Tile 1 sends its home at 0x52000 to tile 2 and receives tile 5's bytes
  // on the same address, in the later slot (the group of the lower source
  // tile is coloured first).
  testing::ScheduleBuilder builder(16);
  builder.home(0, 5).home(1, 1, 0x52000).staging(0, 1, 0, 0x52000).staging(1, 2, 0);
  builder.exchange({testing::transfer(1, 2, 1, 64), testing::transfer(5, 1, 0, 64)});
  const auto lowered = builder.schedule.lower_exchanges(testing::m731_board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const auto replay = replay_epoch(streams_of(lowered->at(0).epochs.at(0)), board());
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind, ViolationKind::RelayBeforeLanded);
  EXPECT_EQ(replay.error().tile, 1);
  EXPECT_EQ(replay.error().address, 0x52000U);
  // The cycle depends on the slot the lowering picks, so only the message prefix up to the cycle
  // is compared.
  EXPECT_TRUE(replay.error().message.starts_with("tile 1 sends 0x52000..0x52040 at cycle ")) << replay.error().message;
}

}  // namespace
}  // namespace qel
