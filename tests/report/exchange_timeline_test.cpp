/*
 * Tests the exchange timeline replayed from the shared encoder program on the m731 board, and the
 * Chrome trace, tile listing and phase summary drawn from it. encoder_timeline replays the program
 * once, and every test reads that one result. The trace and listing writers take the timeline
 * together with the same program file. The checks cover epoch order and start cycles, a one-to-one
 * match between receives and the file's transfers, and exact refusal messages for malformed
 * programs. They also pin the trace's tracks and slices and the listing and summary text.
 */
#include "qel/report/exchange_timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <vector>

#include "qel/report/program_listing.hpp"
#include "report/report_test_support.hpp"
#include "support/board.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::encoder_program;
using testing::FailsWithGraph;
using testing::m731_board;

// A function-local static built by a lambda, so the program is replayed on the first call only and
// later tests reuse that timeline.
const ExchangeTimeline& encoder_timeline() {
  static const ExchangeTimeline timeline = [] {
    auto built = exchange_timeline(encoder_program(), m731_board());
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return std::move(*built);
  }();
  return timeline;
}

// The stream of `tile` in exchange phase `phase`, replaced.
ProgramFile with_stream(ProgramFile file, std::uint16_t tile, std::size_t phase, std::vector<std::uint32_t> words) {
  // Every Exchange step of the tile whose phase matches gets the new words; other kinds of step
  // and other phases are left alone. The file is taken by value, so the shared encoder program
  // stays as it was.
  for (LoweredTileStep& step : file.tiles[tile].steps) {
    if (auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value); exchange && exchange->phase == phase) {
      // The row is a shared pointer to a const vector, so it cannot be edited in place; a new
      // vector replaces it.
      exchange->row = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
    }
  }
  return file;
}

// Phase 7 of the default encoder: tile 4 selects the stream of tile 0 at
// cycle 112 and lands 256 words of tensor 13 at 0x50000; the epoch lasts 432
// cycles (worked out by hand from the stream's words in the format's notes).
TEST(ExchangeTimeline, ReplaysEveryEpochWithItsCyclesAndTensors) {
  const ExchangeTimeline& timeline = encoder_timeline();
  // The two epochs are phases 7 and 12, as the tuples below check.
  ASSERT_EQ(timeline.epochs.size(), 2U);
  EXPECT_EQ(timeline.physical.size(), 64U);
  EXPECT_EQ(timeline.physical[4], 128U);
  const TimelineEpoch& first = timeline.epochs[0];
  EXPECT_EQ(std::tuple(first.replay.phase, first.replay.epoch, first.start_cycle, first.replay.horizon),
            std::tuple(7U, 0U, 0U, 432U));
  const TimelineEpoch& second = timeline.epochs[1];
  // The second epoch starts at 432, where the first one's horizon ends, so epochs are laid end to
  // end. With the summary's 776 exchange cycles, the second horizon works out to 776 - 432 = 344.
  EXPECT_EQ(std::tuple(second.replay.phase, second.start_cycle), std::tuple(12U, 432U));
  EXPECT_EQ(timeline.total_cycles, 432U + second.replay.horizon);

  // Finds the receive whose tile member is 4.
  const auto receive = std::ranges::find(first.replay.receives, 4, &ReplayedReceive::tile);
  ASSERT_NE(receive, first.replay.receives.end());
  EXPECT_EQ(std::tuple(receive->select_cycle, receive->sender, receive->landing_address, receive->words),
            std::tuple(112U, 0U, 0x50000U, 256U));
  // receive_tensors runs parallel to replay.receives, so the iterator's offset from begin is the
  // index of this receive's tensor.
  EXPECT_EQ(first.receive_tensors[static_cast<std::size_t>(receive - first.replay.receives.begin())], TensorId{13});
  // receive->send is an index into the same epoch's sends, and it points back at tile 0's send.
  EXPECT_EQ(first.replay.sends[receive->send].tile, 0);

  // Every transfer of the file is one receive of its tensor on its tile.
  std::vector<std::tuple<std::size_t, std::uint16_t, std::uint16_t, std::size_t>> received;
  // Each receive becomes a (phase, sender, tile, tensor) tuple, with the same shape as each
  // transfer below. Sorting both lists makes the comparison order-blind, but a missing or
  // duplicated receive still fails.
  for (const TimelineEpoch& epoch : timeline.epochs) {
    for (std::size_t r = 0; r < epoch.replay.receives.size(); ++r) {
      const ReplayedReceive& rx = epoch.replay.receives[r];
      ASSERT_TRUE(epoch.receive_tensors[r].has_value());
      received.emplace_back(epoch.replay.phase, rx.sender, rx.tile, epoch.receive_tensors[r]->value);
    }
  }
  std::vector<std::tuple<std::size_t, std::uint16_t, std::uint16_t, std::size_t>> transfers;
  for (const ProgramTransfer& t : encoder_program().transfers) {
    transfers.emplace_back(t.phase, t.source_tile, t.destination_tile, t.tensor.value);
  }
  std::ranges::sort(received);
  std::ranges::sort(transfers);
  EXPECT_EQ(received, transfers);
}

TEST(ExchangeTimeline, RefusesProgramsItCannotReplay) {
  ProgramFile too_wide = encoder_program();
  // One tile more than the board has; the message shows the board's count is 1472.
  too_wide.tiles.resize(m731_board().tile_count() + 1);
  EXPECT_TRUE(
      FailsWithGraph(exchange_timeline(too_wide, m731_board()), "the program spans 1473 tiles but the board has 1472"));

  ProgramFile stray = encoder_program();
  // The message names phase 7, so this is tile 5's phase-7 exchange step. Pointing it at epoch 1
  // refers to an epoch the phase table never lists.
  std::get<LoweredTileStep::Exchange>(stray.tiles[5].steps[7].value).epoch = 1;
  EXPECT_TRUE(FailsWithGraph(exchange_timeline(stray, m731_board()),
                             "tile 5 has an exchange step for phase 7 epoch 1, which the phase table lacks"));

  // Tile 4's stream for phase 7 is cut to two words. Tile 0's 256-word send is then left with no
  // receiver, and the replay fails for the whole epoch.
  const ProgramFile cut = with_stream(encoder_program(), 4, 7, {0x41800003, 0x43A00000});
  EXPECT_TRUE(FailsWithGraph(exchange_timeline(cut, m731_board()),
                             "exchange phase 7 epoch 0 does not replay: UnreceivedSend in phase 7: tile 0 sends 256 "
                             "words at cycle 145 that no tile receives"));
}

TEST(ExchangeTimeline, ChromeTraceHasOneTrackPerTileAndASlicePerSendAndReceive) {
  std::ostringstream out;
  write_chrome_trace(out, encoder_timeline(), encoder_program());
  const auto trace = nlohmann::json::parse(out.str());
  EXPECT_EQ(trace["displayTimeUnit"], "ns");
  EXPECT_EQ(trace["otherData"]["time_unit"], "exchange cycle");
  EXPECT_EQ(trace["otherData"]["exchange_cycles"], encoder_timeline().total_cycles);

  std::map<std::uint64_t, std::string> tracks;
  std::size_t sends = 0;
  std::size_t receives = 0;
  std::size_t epochs = 0;
  for (const auto& event : trace["traceEvents"]) {
    // Tile tracks live under pid 0 as thread_name metadata, and epoch slices live under pid 1.
    if (event["ph"] == "M" && event["name"] == "thread_name" && event["pid"] == 0) {
      // emplace returns false for a tid already seen, so each tile is named exactly once.
      EXPECT_TRUE(tracks.emplace(event["tid"].get<std::uint64_t>(), event["args"]["name"]).second);
    } else if (event["ph"] == "X") {
      const std::string category = event["cat"];
      sends += category == "send" ? 1 : 0;
      receives += category == "receive" ? 1 : 0;
      epochs += category == "epoch" ? 1 : 0;
      EXPECT_EQ(event["pid"], category == "epoch" ? 1 : 0);
    }
  }
  // 64 unique keys running from 0 to 63 means every tile from 0 to 63 has its own track.
  ASSERT_EQ(tracks.size(), 64U);
  EXPECT_EQ(tracks.begin()->first, 0U);
  EXPECT_EQ(tracks.rbegin()->first, 63U);
  EXPECT_EQ(tracks[4], "tile 4 (physical 128)");
  std::size_t replayed_sends = 0;
  std::size_t replayed_receives = 0;
  for (const TimelineEpoch& epoch : encoder_timeline().epochs) {
    replayed_sends += epoch.replay.sends.size();
    replayed_receives += epoch.replay.receives.size();
  }
  EXPECT_EQ(std::tuple(sends, receives, epochs), std::tuple(replayed_sends, replayed_receives, 2U));

  // Tile 4's receive of phase 7, from its select at cycle 112 to the end of
  // its closing delay at cycle 430.
  const auto receive = std::ranges::find_if(trace["traceEvents"], [](const nlohmann::json& event) {
    return event["ph"] == "X" && event["tid"] == 4 && event["cat"] == "receive";
  });
  ASSERT_NE(receive, trace["traceEvents"].end());
  // Trace timestamps are in microseconds, and the writer maps one exchange cycle to one
  // nanosecond. The select at cycle 112 gives ts 0.112, and 430 - 112 = 318 cycles gives dur
  // 0.318.
  EXPECT_EQ(*receive, nlohmann::json::parse(R"({"name":"receive 256 words from tile 0","cat":"receive","ph":"X",
      "pid":0,"tid":4,"ts":0.112,"dur":0.318,"args":{"phase":7,"epoch":0,"landing_address":"0x50000",
      "tensor":13,"label":"attention_softmax"}})"));
}

TEST(ProgramListing, ListsATilesStepsWithDecodedWordsAndLabelledAddresses) {
  std::ostringstream out;
  ASSERT_TRUE(write_tile_listing(out, encoder_program(), encoder_timeline(), 4).has_value());
  const std::string text = out.str();
  EXPECT_TRUE(
      text.starts_with("tile 4 (physical 128): 17 steps over 17 phases\n"
                       "phase 0 compute op 0: layer_norm shape [32, 64] workers 6 role body alignment 16\n"
                       "  arguments: none\n"
                       "  output: tensor 7 \"norm1\" at 0x59c00\n"
                       "  input 0: tensor 0 \"input\" at 0x58000\n"))
      << text;
  // The cycle ranges of the delay words tile the epoch with no gap, from 0 up to the 432-cycle
  // horizon the timeline reports. The receive line reuses the select cycle and landing address
  // checked in the first test.
  EXPECT_NE(text.find("phase 5 idle op 5\n"
                      "phase 6 idle op 6\n"
                      "phase 7 exchange epoch 0: 7 words, 432 cycles\n"
                      "  cycle 0: entry 0x41800003\n"
                      "  cycles 0..113: xpic delay 0x641c0000\n"
                      "  cycles 113..169: pic delay 0x61b94000\n"
                      "  cycles 169..373: xpic delay 0x6432c640\n"
                      "  cycles 373..430: delay 0x40a00038\n"
                      "  cycles 430..432: delay 0x40a00001\n"
                      "  cycle 432: return 0x43a00000\n"
                      "  receive 256 words from tile 0: selected at cycle 112, landed at 0x50000 by cycle 430, "
                      "tensor 13 \"attention_softmax\"\n"
                      "phase 8 compute op 7: matmul shape [32, 64] workers 6 role body alignment 16\n"),
            std::string::npos)
      << text;

  std::ostringstream sender;
  ASSERT_TRUE(write_tile_listing(sender, encoder_program(), encoder_timeline(), 0).has_value());
  // Tile 0 is the sender of that transfer, so its listing carries a send line rather than a
  // receive.
  EXPECT_NE(sender.str().find("  send 256 words from 0x"), std::string::npos) << sender.str();

  std::ostringstream untouched;
  // Tiles are numbered 0 to 63, so 64 is out of range.
  EXPECT_TRUE(FailsWithGraph(write_tile_listing(untouched, encoder_program(), encoder_timeline(), 64),
                             "tile 64 is not in the program, which has 64 tiles"));
  // The range check happens before any output, so the stream stays empty.
  EXPECT_EQ(untouched.str(), "");
}

TEST(ProgramListing, SummarisesEveryPhase) {
  std::ostringstream out;
  write_phase_summary(out, encoder_program(), encoder_timeline());
  const std::string text = out.str();
  // 17 phase lines plus the closing total line.
  EXPECT_EQ(std::ranges::count(text, '\n'), 18);
  EXPECT_TRUE(
      text.starts_with("phase 0 compute op 0: 8 launches on 8 tiles (layer_norm 8); 212992 SRAM bytes in "
                       "use\n"))
      << text;
  // 1024 payload words of 4 bytes are the 4096 bytes, that is 256 words for each of the 4
  // transfers.
  EXPECT_NE(text.find("\nphase 7 exchange: 4 transfers, 4096 bytes; 1 epoch, 432 cycles, 1024 payload words; 4 "
                      "sends from 4 tiles, 4 receives on 4 tiles; 172032 SRAM bytes in use\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with("\ntotal: 17 phases, 160 launches, 28 transfers, 28672 bytes, 776 exchange cycles; at "
                     "most 221184 SRAM bytes in use (phase 1)\n"))
      << text;
}

}  // namespace
}  // namespace qel
