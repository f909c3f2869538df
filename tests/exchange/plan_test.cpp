/*
 * Tests exchange planning on the m731 board: point_to_point and multicast turn logical tiles and a
 * word count into sender and receiver rows of instruction words, checked against golden rows,
 * against errors raised in a fixed check order, and against timing rules over randomly drawn
 * tiles. The random tests read rows back with the reference decoders of exchange_test_support and
 * require each receiver's select cycle to equal the sender's start cycle plus time_to_mux.
 * Point-to-point receiver rows carry a leading 1 and become ordinary rows only through
 * finalize_point_receiver with the sender's physical tile. Each successful plan logs one debug
 * event.
 */
#include "qel/exchange/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "exchange_test_support.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/support/debug_format.hpp"
#include "support/capture_sink.hpp"

namespace qel::exchange {
namespace {

using testing::FailsWithExchange;
using testing::FailsWithSchedule;
using testing::reference_advance;
using testing::reference_total;

// Opens every ordinary row; unfinalised point-to-point receiver rows hold it one place later,
// behind a leading 1.
constexpr std::uint32_t E = 0x41800003;  // entry word
// Closes a row's body; the helpers below find the body's end by searching for it, and everything
// after it must be zero.
constexpr std::uint32_t R = 0x43A00000;  // return word

// Built on first use and handed out as const, so every test plans against the same table.
const Topology& board() {
  static const Topology topology = Topology::m731();
  return topology;
}

TEST(PointToPoint, GoldenRows) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    Row sender_row, receiver_row;
  };
  // In the first case the delay 0x40A0008B advances 0x8B + 1 = 140 cycles, which is 112 - (-28),
  // and the send word 0x79E00001 has length field 15, so 16 words, with direction 1 in its low
  // bits. The receiver's 0x641C0000 holds XPIC field 112, the fixed select cycle.
  const Case cases[] = {
      // Physical 0 -> 2, time_to_mux -28: the sender waits 140 cycles.
      {0, 1, 16, {E, 0x40A0008B, 0x79E00001, R}, {1, E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R}},
      {0,
       1,
       100,
       {E, 0x40A0008B, 0x7FE00001, 0x74600001, R},
       {1, E, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, R}},
      {0, 1, 1, {E, 0x40A0008B, 0x78000001, R}, {1, E, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, R}},
      // The receiver's three shapes meet at 51, 52 and 53 words.
      {0, 1, 51, {E, 0x40A0008B, 0x7E400001, R}, {1, E, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, R}},
      {0, 1, 52, {E, 0x40A0008B, 0x7E600001, R}, {1, E, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, R}},
      {0, 1, 53, {E, 0x40A0008B, 0x7E800001, R}, {1, E, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, R}},
      // One send word covers 64 words; 65 need a continuation.
      {0, 1, 64, {E, 0x40A0008B, 0x7FE00001, R}, {1, E, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, R}},
      {0, 1, 65, {E, 0x40A0008B, 0x7FE00001, 0x70000001, R}, {1, E, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, R}},
      {0,
       1,
       4148,
       {E, 0x40A0008B, 0x7FE00001, 0x766FC001, R},
       {1, E, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, R}},
      // Physical 1440 -> 0, time_to_mux 112: no sender delay at all, and a
      // short send is padded to six cycles.
      {780, 0, 1, {E, 0x78000002, 0x40A00004, R}, {1, E, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, R}},
      {780, 0, 5, {E, 0x78800002, 0x40A00000, R}, {1, E, 0x641C0000, 0x64010640, 0x61700000, 0x40A00009, R}},
      {780, 0, 6, {E, 0x78A00002, R}, {1, E, 0x641C0000, 0x64014640, 0x61680000, 0x40A0000A, R}},
      // Physical 1 -> 1412, time_to_mux -78: the longest sender delay, and a
      // receiver on row 22 lands 44 cycles later.
      {90, 136, 16, {E, 0x40A000BD, 0x79E00001, R}, {1, E, 0x641C0000, 0x6403C640, 0x62780000, 0x40A00014, R}},
      {0,
       44,
       100,
       {E, 0x40A000B8, 0x7FE00001, 0x74600001, R},
       {1, E, 0x641C0000, 0x62F80000, 0x640BC640, 0x40A00038, R}},
  };
  for (const auto& c : cases) {
    const auto plan = board().point_to_point(c.sender, c.receiver, c.count);
    // ASSERT stops the test at the first case that fails to plan, since its rows cannot be
    // compared.
    ASSERT_TRUE(plan.has_value()) << c.sender << " -> " << c.receiver << " x" << c.count;
    EXPECT_EQ(plan->sender, c.sender_row) << c.sender << " -> " << c.receiver << " x" << c.count;
    EXPECT_EQ(plan->receiver, c.receiver_row) << c.sender << " -> " << c.receiver << " x" << c.count;
  }
}

// Over every pair of the board the select lead lies in -78 ... 112, so the
// point-to-point sender delay 111 - t always fits (it reaches -1 at t = 112).
TEST(PointToPoint, BoardTimingRangeKeepsEverySenderDelayEncodable) {
  const auto& table = board().logical_to_physical;
  // Both bounds start at 0; that cannot hide a result because the expected range straddles zero.
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  // Every ordered pair of table entries, a tile with itself included.
  for (const std::uint16_t s : table) {
    for (const std::uint16_t d : table) {
      const std::int32_t t = time_to_mux(s, d);
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(PointToPoint, ErrorsInCheckOrder) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
    const char* message;
  };
  // The check order shows through the mixed cases: 2000 -> 2000 with count 0 reports the count,
  // with 16 words it reports the duplicate before the range, and when both tiles are out of range
  // the sender is named first.
  const Case cases[] = {
      {0, 1, 0, ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {0, 1, 4149, ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148"},
      {0, 1, 0xFFFFFFFF, ExchangeError::count(0xFFFFFFFF), "exchange count 4294967295 is outside 1..=4148"},
      {2000, 2000, 0, ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {5, 5, 16, ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {2000, 2000, 16, ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {0, 1472, 16, ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {1472, 0, 16, ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {1500, 1472, 16, ExchangeError::tile(1500), "logical tile 1500 is out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(FailsWithExchange(board().point_to_point(c.sender, c.receiver, c.count), c.error, c.message))
        << c.sender << " -> " << c.receiver << " x" << c.count;
  }
}

// Tables other than the board's can put tiles where the timing or the fields
// of the rows cannot follow; those plans fail instead of carrying cut values.
TEST(PointToPoint, TopologiesBeyondTheBoard) {
  // Physical 2016 (row 31, column 8) to 0: time_to_mux 130, later than the
  // fixed select cycle allows.
  EXPECT_TRUE(FailsWithSchedule(Topology{{2016, 0}}.point_to_point(0, 1, 16), "sender delay"));
  // A receiver on row 39: its landing delay fits for 16 words, not for 100.
  const Topology far_row{{0, 2496}};
  const auto fits = far_row.point_to_point(0, 1, 16);
  ASSERT_TRUE(fits.has_value());
  // The PIC word's bits 25-19 hold that value: (0x63880000 >> 19) & 0x7F is 0x71.
  EXPECT_EQ(fits->receiver[4], 0x63880000U);  // a = 78 + 51 - 16 = 113
  EXPECT_TRUE(FailsWithSchedule(far_row.point_to_point(0, 1, 100), "receiver landing delay"));
  // A sender number too wide for the XPIC c field plans, but cannot be
  // finalised into the receiver row.
  const auto wide = Topology{{0x2000, 0}}.point_to_point(0, 1, 16);
  // Planning succeeds because the unfinalised receiver row leaves the sender field open; only
  // finalize_point_receiver must fit 0x2000, one bit wider than the 13-bit field read by
  // xpic_tile.
  ASSERT_TRUE(wide.has_value());
  EXPECT_TRUE(FailsWithSchedule(finalize_point_receiver(wide->receiver, 0x2000), "point receiver patch index"));
}

TEST(Multicast, GoldenRows) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    Row sender_row;
    std::vector<Row> receiver_rows;
  };
  // Multicast receiver rows come final, with no leading 1 and the sender's physical tile in the
  // XPIC word's low 13 bits (0 in the first cases, 32 for sender 736). The start is minus the
  // earliest time_to_mux plus the offset: 31 + 0, so the delay reads 0x1E; each select is the
  // start plus that receiver's time_to_mux, 31 - 28 = 3 and 31 - 31 = 0. With offset 4064 the
  // start reaches 4095, the largest value a 12-bit field holds.
  const Case cases[] = {
      // Physical 0 -> 2 and 64: time_to_mux -28 and -31, start 31, selects 3 and 0.
      {0,
       {1, 2},
       16,
       0,
       {E, 0x40A0001E, 0x79E00003, R},
       {{E, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, R},
        {E, 0x64000000, 0x6403C640, 0x61294000, 0x40A00014, R}}},
      // An offset of 10 moves the start and both selects.
      {0,
       {1, 2},
       16,
       10,
       {E, 0x40A00028, 0x79E00003, R},
       {{E, 0x64034000, 0x6403C640, 0x61194000, 0x40A00014, R},
        {E, 0x64028000, 0x6403C640, 0x61294000, 0x40A00014, R}}},
      // The latest start the select field allows.
      {0,
       {1, 2},
       16,
       4064,
       {E, 0x40A00FFE, 0x79E00003, R},
       {{E, 0x67F8C000, 0x6403C640, 0x61194000, 0x40A00014, R},
        {E, 0x67F80000, 0x6403C640, 0x61294000, 0x40A00014, R}}},
      // One receiver: its own direction on the send word, 3 on the continuation.
      {0,
       {1},
       100,
       0,
       {E, 0x40A0001B, 0x7FE00001, 0x74600003, R},
       {{E, 0x64000000, 0x61994000, 0x640BC640, 0x40A00038, R}}},
      {0,
       {1, 2},
       100,
       0,
       {E, 0x40A0001E, 0x7FE00003, 0x74600003, R},
       {{E, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, R},
        {E, 0x64000000, 0x61A94000, 0x640BC640, 0x40A00038, R}}},
      {0,
       {1, 2},
       52,
       0,
       {E, 0x40A0001E, 0x7E600003, R},
       {{E, 0x6400C000, 0x61914000, 0x64000640, 0x40A00038, R},
        {E, 0x64000000, 0x61A14000, 0x64000640, 0x40A00038, R}}},
      // One word: no zero-length XPIC delay before the landing.
      {0, {1}, 1, 0, {E, 0x40A0001B, 0x78000001, R}, {{E, 0x64000000, 0x61994000, 0x40A00005, R}}},
      // Physical 32 -> 0, time_to_mux 68: the send starts at once and is padded.
      {736, {0}, 1, 0, {E, 0x78000002, 0x40A00004, R}, {{E, 0x64110020, 0x61994000, 0x40A00005, R}}},
      {736, {0}, 4, 0, {E, 0x78600002, 0x40A00001, R}, {{E, 0x64110020, 0x6400C640, 0x61794000, 0x40A00008, R}}},
  };
  for (const auto& c : cases) {
    const auto plan = board().multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(plan.has_value()) << c.sender << " x" << c.count << " +" << c.offset;
    EXPECT_EQ(plan->sender, c.sender_row) << c.sender << " x" << c.count << " +" << c.offset;
    EXPECT_EQ(plan->receivers, c.receiver_rows) << c.sender << " x" << c.count << " +" << c.offset;
  }
}

TEST(Multicast, ErrorsInCheckOrder) {
  // Every logical tile but 0, the sender of the cases below: with 1471 receivers this is the
  // largest set that can pass.
  std::vector<std::uint16_t> all_others(1471);
  std::iota(all_others.begin(), all_others.end(), std::uint16_t{1});
  // Each long set carries its one fault last, so it is caught only if the whole set is checked.
  std::vector<std::uint16_t> long_with_repeat = all_others;
  long_with_repeat.push_back(700);
  std::vector<std::uint16_t> long_with_sender = all_others;
  long_with_sender.push_back(0);
  std::vector<std::uint16_t> long_outside(all_others.begin(), all_others.begin() + 40);
  long_outside.push_back(1472);

  const auto receiver_set = ExchangeError::receiver_set();
  const char* const receiver_text = "invalid multicast receiver set";
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    ExchangeError error;
    std::string message;
  };
  // Checks run count, sender tile, receiver set, then start and receive cycles. A receiver set is
  // rejected when empty, repeated, containing the sender or naming a tile outside 0..1471. Offset
  // 4065 puts the start at 31 + 4065 = 4096, one past the 12-bit field.
  const Case cases[] = {
      {1472, {}, 0, 0, ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {0, {1}, 4149, 0, ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148"},
      {1472, {}, 16, 0, ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {1472, {1}, 16, 0, ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {0, {}, 16, 0, receiver_set, receiver_text},
      {0, {1, 1}, 16, 0, receiver_set, receiver_text},
      {0, {1, 2, 1}, 16, 0, receiver_set, receiver_text},
      {0, {1, 0}, 16, 0, receiver_set, receiver_text},
      {0, {1472}, 16, 0, receiver_set, receiver_text},
      {0, {1, 65535}, 16, 0, receiver_set, receiver_text},
      {0, long_with_repeat, 16, 0, receiver_set, receiver_text},
      {0, long_with_sender, 16, 0, receiver_set, receiver_text},
      {0, long_outside, 16, 0, receiver_set, receiver_text},
      {0, {1472}, 16, 0xFFFFFFFF, receiver_set, receiver_text},  // before the start cycle
      {0,
       {1, 2},
       16,
       4065,
       ExchangeError::schedule("multicast start cycle"),
       "exchange schedule is not encodable: multicast start cycle"},
      {0,
       {1, 2},
       16,
       0xFFFFFFFF,
       ExchangeError::schedule("multicast start cycle"),
       "exchange schedule is not encodable: multicast start cycle"},
      // Physical 32 -> 1440 and 0: time_to_mux -73 and 68. Start 73 + 3955
      // fits, but tile 0 would select at 4096.
      {736,
       {780, 0},
       16,
       3955,
       ExchangeError::schedule("multicast receive cycle"),
       "exchange schedule is not encodable: multicast receive cycle"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Cases are reported by index, as their receiver vectors are not printed.
    EXPECT_TRUE(FailsWithExchange(board().multicast(c.sender, c.receivers, c.count, c.offset), c.error, c.message))
        << "case " << i;
  }
  // The neighbours of the failing cases succeed.
  const std::vector<std::uint16_t> far_apart{780, 0};
  // One cycle earlier than the failing case: 73 + 3954 + 68 = 4095 fits.
  EXPECT_TRUE(board().multicast(736, far_apart, 16, 3954).has_value());
  EXPECT_TRUE(board().multicast(0, all_others, 16, 0).has_value());
  // One row per receiver, even for the largest set.
  EXPECT_EQ(board().multicast(0, all_others, 16, 0)->receivers.size(), 1471U);
}

TEST(Multicast, TopologiesBeyondTheBoard) {
  const std::vector<std::uint16_t> one{1};
  // A sender whose number does not fit the receivers' 13-bit sender field.
  EXPECT_TRUE(FailsWithSchedule(Topology{{0x2000, 0}}.multicast(0, one, 16, 0), "multicast sender tile"));
  // 0x1FFF, the widest value of 13 bits, still plans.
  EXPECT_TRUE((Topology{{0x1FFF, 0}}.multicast(0, one, 16, 0).has_value()));
  // A receiver on row 39: the landing delay fits for 16 words, not for 100.
  const Topology far_row{{0, 2496}};
  const auto fits = far_row.multicast(0, one, 16, 0);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->receivers[0][3], 0x63894000U);  // a = 78 + 51 - 16 = 113, landing flags set
  EXPECT_TRUE(FailsWithSchedule(far_row.multicast(0, one, 100, 0), "receiver landing delay"));
}

TEST(Plans, LogEventsOnSuccessOnly) {
  qel::testing::ScopedCapture capture;
  ASSERT_TRUE(board().point_to_point(0, 1, 16).has_value());
  const std::vector<std::uint16_t> receivers{1, 2};
  ASSERT_TRUE(board().multicast(0, receivers, 16, 7).has_value());
  ASSERT_FALSE(board().point_to_point(0, 0, 16).has_value());
  ASSERT_FALSE(board().point_to_point(0, 1472, 16).has_value());
  ASSERT_FALSE(board().multicast(0, receivers, 0, 0).has_value());
  ASSERT_FALSE(board().multicast(0, receivers, 16, 5000).has_value());

  // Only the two plans that succeeded log; the four failures, by duplicate endpoint, tile range,
  // zero count and a start past 4095 (31 + 5000), leave nothing.
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2U);
  const log::Event point{log::Level::Debug,
                         "qel_exchange",
                         "assembled point-to-point exchange",
                         {{"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "16"}}};
  const log::Event multicast{
      log::Level::Debug,
      "qel_exchange",
      "assembled multicast exchange",
      {{"sender_logical", "0"}, {"receiver_logical", "[1, 2]"}, {"count", "16"}, {"schedule_offset", "7"}}};
  EXPECT_EQ(events[0], point);
  EXPECT_EQ(events[1], multicast);
}

TEST(Plans, DebugForms) {
  // A Row holds nine words; a shorter braced list is zero-filled, as the printed forms show.
  const Plan plan{Row{1, 2, 3, 4, 5, 6, 7, 8, 9}, Row{}};
  EXPECT_EQ(debug::to_string(plan),
            "Plan { sender: [1, 2, 3, 4, 5, 6, 7, 8, 9], receiver: [0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  const MulticastPlan multicast{Row{}, {Row{1}}};
  EXPECT_EQ(debug::to_string(multicast),
            "MulticastPlan { sender: [0, 0, 0, 0, 0, 0, 0, 0, 0], receivers: [[1, 0, 0, 0, 0, 0, 0, 0, 0]] }");
}

// --- Timing invariants over many sender and receiver sets on the board -------

// The cycle at which the row's first send word starts, and the words it sends.
struct SendTiming {
  // Cycles advanced by the words before the first send word.
  std::uint64_t start = 0;
  // Cycles advanced by the send word and the continuations right after it, which equals the words
  // sent.
  std::uint64_t words = 0;
};

SendTiming send_timing(const Row& sender) {
  SendTiming timing;
  // Index 0 is the entry word, which advances nothing, so the scan starts after it.
  std::size_t i = 1;
  while (i < sender.size() && !testing::is_send(sender[i])) {
    timing.start += reference_advance(sender[i]);
    ++i;
  }
  // A row with no send word fails here and returns zero words.
  EXPECT_LT(i, sender.size()) << "no send word";
  // Only the first run of send and continuation words counts; a padding delay after it ends the
  // run.
  for (; i < sender.size() && (testing::is_send(sender[i]) || testing::is_send_continuation(sender[i])); ++i) {
    timing.words += reference_advance(sender[i]);
  }
  return timing;
}

// An ordinary row: entry word, body, return word, zeros.
void expect_well_formed(const Row& row) {
  // ASSERT failures here leave only this helper; the calling loops check HasFailure afterwards.
  ASSERT_EQ(row[0], E);
  const auto ret = std::find(row.begin(), row.end(), R);
  ASSERT_NE(ret, row.end());
  EXPECT_TRUE(std::all_of(ret + 1, row.end(), [](std::uint32_t w) { return w == 0; }));
}

// The receiver's words after its select word advance r2 + 52 (up to 52 words)
// or r2 + count cycles before the final delay, which advances count + 5 (up to
// 51 words) or 57.
void expect_receive_tail(const Row& row, std::uint16_t receiver_physical, std::uint32_t count) {
  // Twice the physical row number: physical 1412 is row 22, so r2 is 44, the extra landing cycles
  // of the golden case.
  const std::uint64_t r2 = 2 * (receiver_physical >> 6);
  const auto ret = std::find(row.begin(), row.end(), R);
  // Room for the entry word, the select word, at least one middle word and the final delay before
  // the return word.
  ASSERT_GE(ret - row.begin(), 4);
  const std::uint32_t last = *(ret - 1);
  ASSERT_TRUE(testing::is_delay(last));
  // 16 words end with 0x40A00014, advance 21; 100 words end with 0x40A00038, advance 57.
  EXPECT_EQ(reference_advance(last), count <= 51 ? count + 5 : 57U);
  const std::uint64_t middle = reference_total(std::span<const std::uint32_t>(row.begin() + 2, ret - 1));
  // For physical 2 (r2 = 0) and 16 words the middle is XPIC 0x6403C640 (16) plus PIC 0x61180000
  // (36), 52 in all; for 100 words PIC 0x61980000 (52) plus XPIC 0x640BC640 (48) gives 100.
  EXPECT_EQ(middle, count <= 52 ? r2 + 52 : r2 + count) << "count " << count;
}

// The raw 12-bit XPIC field, bits 25-14, without the +1 of its advance: the cycle the receiver
// selects at.
std::uint32_t select_cycle(std::uint32_t select_word) { return (select_word >> 14) & 0xFFF; }
// The low 13 bits of an XPIC word, where the sender's physical tile goes.
std::uint32_t xpic_tile(std::uint32_t select_word) { return select_word & 0x1FFF; }

// An exchange length: half the time one at a row-shape boundary.
std::uint32_t random_count(testing::SplitMix& random) {
  // Counts on both sides of each shape change, among them the six-cycle padding, the 51/52/53
  // receiver shapes, the 64-word send word and the maximum.
  constexpr std::uint32_t edges[] = {1, 2, 5, 6, 51, 52, 53, 64, 65, 128, 4148};
  // Half the draws take an edge, half a count uniform over 1..4148.
  return random.below(2) == 0 ? edges[random.below(std::size(edges))] : 1 + random.below(4148);
}

TEST(Plans, PointToPointSelectsWhenTheDataArrives) {
  testing::SplitMix random(0x9117);
  const auto& table = board().logical_to_physical;
  for (int i = 0; i < 20000; ++i) {
    const auto sender = static_cast<std::uint16_t>(random.below(1472));
    const auto receiver = static_cast<std::uint16_t>(random.below(1472));
    // point_to_point rejects equal endpoints, so those draws are skipped.
    if (sender == receiver) {
      continue;
    }
    const std::uint32_t count = random_count(random);
    const auto plan = board().point_to_point(sender, receiver, count);
    ASSERT_TRUE(plan.has_value()) << sender << " -> " << receiver;
    const std::uint16_t s = table[sender];
    const std::uint16_t d = table[receiver];
    expect_well_formed(plan->sender);
    const SendTiming timing = send_timing(plan->sender);
    EXPECT_EQ(timing.words, count);
    // The sender starts early by exactly the lead time, so its data meets the receiver's select at
    // the fixed cycle 112.
    EXPECT_EQ(static_cast<std::int64_t>(timing.start) + time_to_mux(s, d), 112);
    // Rows shorter than six cycles are padded: 780 -> 0 with one word adds a delay of 5 to reach
    // 6.
    EXPECT_EQ(reference_total(plan->sender), std::max<std::uint64_t>(timing.start + count, 6));
    // The direction sits in the low 3 bits of the send word, at index 1 when no delay precedes it.
    EXPECT_EQ(plan->sender[timing.start == 0 ? 1 : 2] & 7, direction(s, d));

    // A leading 1 marks an unfinalised receiver row.
    ASSERT_EQ(plan->receiver[0], 1U);
    const auto finalized = finalize_point_receiver(plan->receiver, s);
    ASSERT_TRUE(finalized.has_value());
    expect_well_formed(*finalized);
    EXPECT_EQ(select_cycle((*finalized)[1]), 112U);
    EXPECT_EQ(xpic_tile((*finalized)[1]), s);
    expect_receive_tail(*finalized, d, count);
    // One FAIL with the drawn inputs names the case and ends the loop.
    if (::testing::Test::HasFailure()) {
      FAIL() << sender << " -> " << receiver << " x" << count;
    }
  }
}

TEST(Plans, MulticastSelectsWhenTheDataArrives) {
  testing::SplitMix random(0x3C57);
  const auto& table = board().logical_to_physical;
  for (int i = 0; i < 5000; ++i) {
    const auto sender = static_cast<std::uint16_t>(random.below(1472));
    std::vector<std::uint16_t> receivers;
    // Every tenth round draws up to 200 receivers, the rest up to 16.
    const std::uint32_t wanted = 1 + random.below(i % 10 == 0 ? 200 : 16);
    while (receivers.size() < wanted) {
      const auto r = static_cast<std::uint16_t>(random.below(1472));
      if (r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) {
        receivers.push_back(r);
      }
    }
    const std::uint32_t count = random_count(random);
    // One third of rounds use offset 0; the largest start, 78 + 2999, plus a lead of 112 stays
    // under 4096, so every plan must succeed.
    const std::uint32_t offset = random.below(3) == 0 ? 0 : random.below(3000);
    const auto plan = board().multicast(sender, receivers, count, offset);
    ASSERT_TRUE(plan.has_value()) << sender << " x" << count << " +" << offset;
    const std::uint16_t s = table[sender];

    expect_well_formed(plan->sender);
    const SendTiming timing = send_timing(plan->sender);
    EXPECT_EQ(timing.words, count);
    EXPECT_EQ(reference_total(plan->sender), std::max<std::uint64_t>(timing.start + count, 6));
    // Above any lead on the board, whose range is -78 to 112.
    std::int64_t earliest = 1 << 20;
    for (const std::uint16_t r : receivers) {
      earliest = std::min<std::int64_t>(earliest, time_to_mux(s, table[r]));
    }
    // The send waits -earliest cycles when the earliest lead is negative, so that receiver selects
    // at cycle offset; otherwise only the offset delays it.
    EXPECT_EQ(timing.start, std::max<std::int64_t>(-earliest, 0) + offset);
    const std::uint32_t send_word = plan->sender[timing.start == 0 ? 1 : 2];
    // Several receivers use direction 3; a single one gets its own direction.
    EXPECT_EQ(send_word & 7, receivers.size() == 1 ? direction(s, table[receivers[0]]) : 3U);
    if (count > 64) {
      // Continuations use direction 3 whatever the receiver count.
      EXPECT_EQ(plan->sender[timing.start == 0 ? 2 : 3] & 7, 3U);
    }

    ASSERT_EQ(plan->receivers.size(), receivers.size());
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      const Row& row = plan->receivers[k];
      const std::uint16_t d = table[receivers[k]];
      expect_well_formed(row);
      ASSERT_TRUE(testing::is_xpic(row[1]));
      EXPECT_EQ(static_cast<std::int64_t>(select_cycle(row[1])),
                static_cast<std::int64_t>(timing.start) + time_to_mux(s, d));
      EXPECT_EQ(xpic_tile(row[1]), s);
      expect_receive_tail(row, d, count);
      // Multicast landings already carry their flag bits.
      const auto pic = std::find_if(row.begin(), row.end(), testing::is_pic);
      ASSERT_NE(pic, row.end());
      // Bits 16 and 14 must be set and bits 12-0 clear.
      EXPECT_EQ(*pic & 0x15FFFU, 0x14000U);
    }
    if (::testing::Test::HasFailure()) {
      FAIL() << sender << " x" << count << " +" << offset;
    }
  }
}

TEST(Plans, PlanningIsDeterministic) {
  const std::vector<std::uint16_t> receivers{5, 900, 17, 1471};
  // Equal inputs must give equal plans, receiver order included.
  EXPECT_EQ(board().multicast(3, receivers, 300, 12), board().multicast(3, receivers, 300, 12));
  EXPECT_EQ(board().point_to_point(1471, 0, 4148), board().point_to_point(1471, 0, 4148));
}

}  // namespace
}  // namespace qel::exchange
