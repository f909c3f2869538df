#include "qel/exchange/decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "exchange_test_support.hpp"
#include "qel/exchange/program_builder.hpp"
#include "qel/exchange/topology.hpp"

namespace qel::exchange {
namespace {

using testing::FailsWithSchedule;
using testing::reference_advance;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t E = 0x41800003;  // entry word
constexpr std::uint32_t R = 0x43A00000;  // return word

// (kind, start cycle, advance) of each word; the words themselves are the
// stream's, in order.
struct Timed {
  EventKind kind;
  std::uint32_t start;
  std::uint32_t advance;
};

std::vector<StreamEvent> events_of(const Words& words, const std::vector<Timed>& timing) {
  std::vector<StreamEvent> events;
  for (std::size_t i = 0; i < timing.size() && i < words.size(); ++i) {
    events.push_back(StreamEvent{timing[i].kind, words[i], timing[i].start, timing[i].advance});
  }
  return events;
}

// Worked streams, timed by hand from the word formats.
TEST(DecodeStream, GoldenStreams) {
  using enum EventKind;
  struct Case {
    const char* name;
    Words words;
    std::vector<Timed> timing;
  };
  const Case cases[] = {
      {"no events", {E, R}, {{Entry, 0, 0}, {Return, 0, 0}}},
      // Point-to-point 0 -> 1, 16 words: delay(139), send of 16 words.
      {"point sender",
       {E, 0x40A0008B, 0x79E00001, R},
       {{Entry, 0, 0}, {Delay, 0, 140}, {Send, 140, 16}, {Return, 156, 0}}},
      // Its receiver, landing at 0x52000: select at cycle 112, 15 more
      // cycles, PIC delay of 36, final delay of 21.
      {"point receiver",
       {E, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, R},
       {{Entry, 0, 0},
        {XpicDelay, 0, 113},
        {XpicDelay, 113, 16},
        {PicDelay, 129, 36},
        {Delay, 165, 21},
        {Return, 186, 0}}},
      // 100 words: a send of 64 and a continuation of 36 (count 35 = 0b100011
      // in bits 26-21, 0 in bits 19-14).
      {"long sender",
       {E, 0x40A0008B, 0x7FE00001, 0x74600001, R},
       {{Entry, 0, 0}, {Delay, 0, 140}, {Send, 140, 64}, {SendContinuation, 204, 36}, {Return, 240, 0}}},
      // Two roles spliced: the second role's delay shortened to end at 200.
      {"two roles",
       {E, 0x40A0008B, 0x79E00001, 0x40A0002B, 0x79E00001, R},
       {{Entry, 0, 0}, {Delay, 0, 140}, {Send, 140, 16}, {Delay, 156, 44}, {Send, 200, 16}, {Return, 216, 0}}},
      // A receive padded to the epoch's horizon of 432 (the format document's
      // example): 113 + 56 + 204 + 57 + 2.
      {"padded receiver",
       {E, 0x641C0000, 0x61B94000, 0x6432C640, 0x40A00038, 0x40A00001, R},
       {{Entry, 0, 0},
        {XpicDelay, 0, 113},
        {PicDelay, 113, 56},
        {XpicDelay, 169, 204},
        {Delay, 373, 57},
        {Delay, 430, 2},
        {Return, 432, 0}}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_stream(c.words);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, events_of(c.words, c.timing)) << c.name;
  }
}

TEST(DecodeStream, RowsEndAtTheirReturnWord) {
  const Row sender{E, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0, 0};
  const auto decoded = decode_row(sender);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, decode_stream(Words{E, 0x40A0008B, 0x79E00001, R}).value());

  struct Case {
    const char* name;
    Row row;
    const char* error;
  };
  const Case cases[] = {
      {"unfinalised point receiver", Row{1, E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R, 0, 0},
       "exchange stream entry"},
      {"idle row", IDLE_ROW, "exchange stream entry"},
      {"no return word", Row{E, 0x40A0008B, 0x79E00001, 1, 2, 3, 4, 5, 6}, "exchange stream return"},
      {"words after return", Row{E, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0, 0x79E00001},
       "exchange stream continues after return"},
      {"zero inside", Row{E, 0x40A0008B, 0, R, 0, 0, 0, 0, 0}, "unknown exchange stream word"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWithSchedule(decode_row(c.row), c.error)) << c.name;
  }
}

TEST(DecodeStream, MalformedStreamsFailWithoutReadingPastThem) {
  struct Case {
    const char* name;
    Words words;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "exchange stream entry"},
      {"return first", {R}, "exchange stream entry"},
      {"idle row", {0x40C00000, 0x41800001, R}, "exchange stream entry"},
      {"entry only", {E}, "exchange stream return"},
      {"no return", {E, 0x40A0008B, 0x79E00001}, "exchange stream return"},
      {"after return", {E, R, 0}, "exchange stream continues after return"},
      {"two returns", {E, R, R}, "exchange stream continues after return"},
      {"zero", {E, 0, R}, "unknown exchange stream word"},
      {"second entry", {E, 0x40A00000, E, R}, "unknown exchange stream word"},
      {"idle word", {E, 0x41800001, R}, "unknown exchange stream word"},
      {"delay with bit 19", {E, 0x40A80000, R}, "unknown exchange stream word"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWithSchedule(decode_stream(c.words), c.error)) << c.name;
  }

  // 0x1FFF longest delays and one of 0x7FFFF cycles end at cycle 2^32 - 1,
  // the last one a stream can reach; one more cycle overflows.
  Words longest{E};
  longest.insert(longest.end(), 0x1FFF, 0x40A7FFFF);
  longest.push_back(0x40A7FFFE);
  longest.push_back(R);
  const auto decoded = decode_stream(longest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->back().start_cycle, 0xFFFFFFFFU);
  longest.insert(longest.end() - 1, 0x40A00000);
  EXPECT_TRUE(FailsWithSchedule(decode_stream(longest), "plan event horizon overflow"));
}

TEST(RowAddresses, ReadBackWhatThePatchesWrote) {
  for (const std::uint32_t address : {0x0U, 0x62000U, 0xFFFFCU}) {
    Row sender{E, 0x40A0008B, 0x79E00001, R};
    ASSERT_TRUE(patch_sender_address(sender, address).has_value());
    EXPECT_EQ(sender_address(sender), address);
  }
  for (const std::uint32_t address : {0x50000U, 0x52000U, 0x57FFCU}) {
    Row receiver{E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R};
    ASSERT_TRUE(patch_receiver_address(receiver, address).has_value());
    EXPECT_EQ(receiver_address(receiver), address);
  }
  // No send word; a PIC delay whose landing address was never set; none.
  EXPECT_EQ(sender_address(Row{E, 0x641C0000, 0x61180000, R}), std::nullopt);
  EXPECT_EQ(receiver_address(Row{E, 0x641C0000, 0x61180000, R}), std::nullopt);
  EXPECT_EQ(receiver_address(Row{E, 0x40A0008B, 0x79E00001, R}), std::nullopt);
}

// Streams as lowering builds them: roles from real plans, each placed after
// everything before it, spliced by the program builder. Every decoded stream
// ends exactly at the builder's event_cycles (and, finished, at the horizon),
// its events cover its words one after another, and each event's kind and
// advance agree with a reading of the word formats independent of the
// library's table.
TEST(DecodeStream, BuilderStreamsDecodeToTheirEventCycles) {
  const Topology topology = Topology::m731();
  testing::SplitMix random(0xDEC0DE);
  for (int round = 0; round < 300; ++round) {
    PlanProgramBuilder builder;
    std::uint32_t horizon = 0;
    const std::uint32_t roles = 1 + random.below(6);
    for (std::uint32_t role = 0; role < roles; ++role) {
      const std::uint32_t offset = horizon == 0 ? 0 : horizon + 1;
      const auto sender = static_cast<std::uint16_t>(random.below(1472));
      const std::uint32_t count = 1 + random.below(random.below(2) == 0 ? 64 : 4148);
      std::vector<Row> rows;
      if (offset == 0 && random.below(2) == 0) {
        const auto receiver = static_cast<std::uint16_t>((sender + 1 + random.below(1471)) % 1472);
        const auto plan = topology.point_to_point(sender, receiver, count);
        ASSERT_TRUE(plan.has_value());
        rows = {plan->sender, finalize_point_receiver(plan->receiver, *topology.physical(sender)).value()};
      } else {
        std::vector<std::uint16_t> receivers;
        const std::uint32_t fan_out = 1 + random.below(4);
        for (std::uint32_t k = 0; k < fan_out; ++k) {
          receivers.push_back(static_cast<std::uint16_t>((sender + 1 + 5 * k + random.below(5)) % 1472));
        }
        const auto plan = topology.multicast(sender, receivers, count, 0);
        ASSERT_TRUE(plan.has_value());
        rows = {plan->sender};
        rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
        for (Row& row : rows) {
          ASSERT_TRUE(offset_plan(row, offset).has_value());
        }
      }
      ASSERT_TRUE(patch_sender_address(rows[0], 4 * random.below(0x40000)).has_value());
      for (std::size_t k = 1; k < rows.size(); ++k) {
        ASSERT_TRUE(patch_receiver_address(rows[k], 0x50000 + 4 * random.below(0x2000)).has_value());
      }
      for (const Row& row : rows) {
        const auto decoded = decode_row(row);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(decoded->back().start_cycle, plan_event_cycles(row).value());
        horizon = std::max(horizon, decoded->back().start_cycle);
      }
      // This tile plays one of the roles.
      ASSERT_TRUE(
          builder.append_scheduled_row(rows[random.below(static_cast<std::uint32_t>(rows.size()))]).has_value());
    }

    Words unfinished = builder.words;
    unfinished.push_back(R);
    const auto decoded = decode_stream(unfinished);
    ASSERT_TRUE(decoded.has_value()) << "round " << round << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->back().start_cycle, builder.event_cycles) << "round " << round;
    ASSERT_EQ(decoded->size(), unfinished.size());
    std::uint32_t cycle = 0;
    for (std::size_t i = 0; i < decoded->size(); ++i) {
      const StreamEvent& event = (*decoded)[i];
      EXPECT_EQ(event.word, unfinished[i]);
      EXPECT_EQ(event.start_cycle, cycle);
      EXPECT_EQ(event.advance, reference_advance(event.word));
      const bool timed_kind = event.kind != EventKind::Entry && event.kind != EventKind::Return;
      EXPECT_EQ(timed_kind, i != 0 && i + 1 != decoded->size());
      EXPECT_EQ(event.kind == EventKind::Send, testing::is_send(event.word));
      EXPECT_EQ(event.kind == EventKind::SendContinuation, testing::is_send_continuation(event.word));
      EXPECT_EQ(event.kind == EventKind::XpicDelay, testing::is_xpic(event.word));
      EXPECT_EQ(event.kind == EventKind::PicDelay, testing::is_pic(event.word));
      EXPECT_EQ(event.kind == EventKind::Delay, testing::is_delay(event.word));
      cycle = event.end_cycle();
    }

    const auto finished = std::move(builder).finish(horizon);
    ASSERT_TRUE(finished.has_value());
    const auto padded = decode_stream(*finished);
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->back().start_cycle, horizon) << "round " << round;
  }
}

}  // namespace
}  // namespace qel::exchange
