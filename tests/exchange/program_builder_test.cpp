#include "qel/exchange/program_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "exchange_test_support.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {
namespace {

using testing::FailsWithSchedule;
using testing::reference_advance;
using testing::reference_total;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t E = 0x41800003;  // entry word
constexpr std::uint32_t R = 0x43A00000;  // return word

TEST(InstructionAdvance, ByKind) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      // Fixed words, idle-row words and zero take no time.
      {0x41800003, 0},
      {0x43A00000, 0},
      {0x40C00000, 0},
      {0x41800001, 0},
      {0x00000000, 0},
      {0xFFFFFFFF, 0},
      {0x40A80000, 0},  // bit 19 set: no delay
      {0x68000000, 0},  // between the PIC/XPIC and send opcodes
      // Delay: bits 18-0, plus 1.
      {0x40A00000, 1},
      {0x40A0008B, 140},
      {0x40A7FFFF, 0x80000},
      // PIC delay: bits 25-19, plus 1; c does not count.
      {0x61180000, 36},
      {0x6007FFFF, 1},
      {0x63F80000, 128},
      // XPIC delay: bits 25-14, plus 1.
      {0x641C0000, 113},
      {0x64003FFF, 1},
      {0x67FFC000, 4096},
      // Send continuation: bits 26-21 low, 19-14 high, plus 1; bit 20 and base do not count.
      {0x74804003, 101},
      {0x70000000, 1},
      {0x77EFC000, 4096},
      {0x70103FFF, 1},
      // Send: bits 26-21, plus 1; base and direction do not count.
      {0x79E00001, 16},
      {0x781FFFFF, 1},
      {0x7FE00001, 64},
  };
  for (const auto& [word, advance] : cases) {
    EXPECT_EQ(instruction_advance(word), advance) << std::hex << word;
  }
  EXPECT_EQ(instruction_advance(send_off(100, 3, 0)), 101U);
}

TEST(InstructionAdvance, SetAdvanceOfDelays) {
  struct Case {
    std::uint32_t word, advance;
    std::optional<std::uint32_t> expected;
    const char* error;
  };
  const Case cases[] = {
      {0x40A00000, 0, std::nullopt, "zero event advance"},
      {0x79E00001, 0, std::nullopt, "zero event advance"},  // checked before the kind
      {0x40A0008B, 44, 0x40A0002B, nullptr},
      {0x40A00000, 0x80000, 0x40A7FFFF, nullptr},
      {0x40A00000, 0x80001, std::nullopt, "delay advance overflow"},
      {0x40A00000, 0xFFFFFFFF, std::nullopt, "delay advance overflow"},
      {0x61180000, 128, 0x63F80000, nullptr},
      {0x61194800, 1, 0x60014800, nullptr},  // b and c are kept
      {0x6007FFFF, 2, 0x600FFFFF, nullptr},
      {0x61180000, 129, std::nullopt, "PIC delay advance overflow"},
      {0x641C0082, 4096, 0x67FFC082, nullptr},
      {0x641C2082, 1, 0x64002082, nullptr},
      {0x641C0082, 4097, std::nullopt, "XPIC delay advance overflow"},
      {0x79E00001, 16, std::nullopt, "first scheduled event is not a delay"},
      {0x74804003, 16, std::nullopt, "first scheduled event is not a delay"},
      {0x41800003, 1, std::nullopt, "first scheduled event is not a delay"},
      {0, 1, std::nullopt, "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << std::hex << c.word << " " << c.advance;
      EXPECT_EQ(word, *c.expected) << std::hex << c.word << " " << c.advance;
    } else {
      EXPECT_TRUE(FailsWithSchedule(result, c.error)) << std::hex << c.word << " " << c.advance;
      EXPECT_EQ(word, c.word);
    }
  }
}

TEST(PlanEventCycles, SumsAdvancesWithinThirtyTwoBits) {
  const Words sender{E, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0, 0};
  EXPECT_EQ(plan_event_cycles(sender).value(), 156U);
  EXPECT_EQ(plan_event_cycles({}).value(), 0U);
  // 0x1FFF delays of 0x80000 cycles and one of 0x7FFFF: exactly 0xFFFFFFFF.
  Words longest(0x1FFF, 0x40A7FFFF);
  longest.push_back(0x40A7FFFE);
  EXPECT_EQ(plan_event_cycles(longest).value(), 0xFFFFFFFFU);
  longest.push_back(0x40A00000);
  EXPECT_TRUE(FailsWithSchedule(plan_event_cycles(longest), "plan event horizon overflow"));
}

TEST(PlanProgramBuilder, DefaultBuilderFinishes) {
  const PlanProgramBuilder builder;
  EXPECT_EQ(builder.words, Words{E});
  EXPECT_EQ(builder.event_cycles, 0U);
  EXPECT_EQ(PlanProgramBuilder{}.finish(0).value(), (Words{E, R}));
  EXPECT_EQ(PlanProgramBuilder{}.finish(1).value(), (Words{E, 0x40A00000, R}));
  EXPECT_EQ(PlanProgramBuilder{}.finish(0x80000).value(), (Words{E, 0x40A7FFFF, R}));
  EXPECT_EQ(debug::to_string(builder), "PlanProgramBuilder { words: [1098907651], event_cycles: 0 }");
}

const Row POINT_SENDER{E, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0, 0};

PlanProgramBuilder with_point_sender() {
  PlanProgramBuilder builder;
  EXPECT_TRUE(builder.append_scheduled_row(POINT_SENDER).has_value());
  return builder;
}

TEST(PlanProgramBuilder, AppendThenFinish) {
  const PlanProgramBuilder builder = with_point_sender();
  EXPECT_EQ(builder.words, (Words{E, 0x40A0008B, 0x79E00001}));
  EXPECT_EQ(builder.event_cycles, 156U);

  struct Case {
    std::uint32_t horizon;
    std::optional<Words> expected;
    const char* error;
  };
  const Case cases[] = {
      {156, Words{E, 0x40A0008B, 0x79E00001, R}, nullptr},
      {200, Words{E, 0x40A0008B, 0x79E00001, 0x40A0002B, R}, nullptr},
      {157, Words{E, 0x40A0008B, 0x79E00001, 0x40A00000, R}, nullptr},
      {156 + 0x80000, Words{E, 0x40A0008B, 0x79E00001, 0x40A7FFFF, R}, nullptr},
      {155, std::nullopt, "plan horizon precedes tile events"},
      {0, std::nullopt, "plan horizon precedes tile events"},
      // More padding than one delay word holds.
      {156 + 0x80001, std::nullopt, "plan horizon padding overflow"},
      {0xFFFFFFFF, std::nullopt, "plan horizon padding overflow"},
  };
  for (const auto& c : cases) {
    const auto stream = PlanProgramBuilder(builder).finish(c.horizon);
    if (c.expected) {
      ASSERT_TRUE(stream.has_value()) << c.horizon;
      EXPECT_EQ(*stream, *c.expected) << c.horizon;
      EXPECT_EQ(reference_total(*stream), c.horizon);
    } else {
      EXPECT_TRUE(FailsWithSchedule(stream, c.error)) << c.horizon;
    }
  }
}

TEST(PlanProgramBuilder, LaterRoleKeepsItsCycles) {
  PlanProgramBuilder builder = with_point_sender();
  // First event ends at cycle 200; the stream so far ends at 156.
  ASSERT_TRUE(builder.append_scheduled_row(Row{E, 0x40A000C7, 0x79E00001, R}).has_value());
  EXPECT_EQ(builder.words, (Words{E, 0x40A0008B, 0x79E00001, 0x40A0002B, 0x79E00001}));
  EXPECT_EQ(builder.event_cycles, 216U);

  // An XPIC delay ending at 400 behind a word that takes no time: only the
  // XPIC delay is shortened (to 184 cycles), its tile field is kept.
  ASSERT_TRUE(builder.append_scheduled_row(Row{E, 0x41800001, 0x6463C005, 0x40A00004, R}).has_value());
  EXPECT_EQ(builder.words,
            (Words{E, 0x40A0008B, 0x79E00001, 0x40A0002B, 0x79E00001, 0x41800001, 0x642DC005, 0x40A00004}));
  EXPECT_EQ(builder.event_cycles, 405U);

  // A PIC delay ending at 36 on a stream that ends at 10 becomes 26 cycles.
  PlanProgramBuilder early;
  early.event_cycles = 10;
  ASSERT_TRUE(early.append_scheduled_row(Row{E, 0x61181234, R, 0x79E00001}).has_value());
  EXPECT_EQ(early.words, (Words{E, 0x60C81234}));
  EXPECT_EQ(early.event_cycles, 36U);
}

TEST(PlanProgramBuilder, RejectedRowsLeaveTheBuilderUnchanged) {
  PlanProgramBuilder at_10;
  at_10.event_cycles = 10;
  struct Case {
    PlanProgramBuilder builder;
    Row row;
    const char* error;
  };
  const Case cases[] = {
      {with_point_sender(), Row{E, 0x79E00001, R}, "overlapping tile exchange roles"},
      {with_point_sender(), Row{E, 0x40A0009B, 0x79E00001, R}, "overlapping tile exchange roles"},  // ends at 156
      {at_10, Row{E, 0x79E00001, R}, "first scheduled event is not a delay"},
      {with_point_sender(), Row{0, E, 0x40A0008B, R}, "exchange row entry"},
      {PlanProgramBuilder{}, Row{1, E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R}, "exchange row entry"},
      {PlanProgramBuilder{}, Row{E, 1, 2, 3, 4, 5, 6, 7, 8}, "exchange row return"},
      {with_point_sender(), Row{E, R}, "exchange row has no timed event"},
      {with_point_sender(), Row{E, 0x41800001, 0, R}, "exchange row has no timed event"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PlanProgramBuilder builder = cases[i].builder;
    EXPECT_TRUE(FailsWithSchedule(builder.append_scheduled_row(cases[i].row), cases[i].error)) << "case " << i;
    EXPECT_EQ(builder, cases[i].builder) << "case " << i;
  }
  // An empty body on an empty builder changes nothing and succeeds.
  PlanProgramBuilder empty;
  ASSERT_TRUE(empty.append_scheduled_row(Row{E, R, 0x79E00001}).has_value());
  EXPECT_EQ(empty, PlanProgramBuilder{});

  // A failed finish leaves the builder as it was.
  PlanProgramBuilder builder = with_point_sender();
  const PlanProgramBuilder before = builder;
  EXPECT_TRUE(FailsWithSchedule(std::move(builder).finish(155), "plan horizon precedes tile events"));
  EXPECT_EQ(builder, before);  // NOLINT(bugprone-use-after-move): a failed finish keeps the builder
  EXPECT_TRUE(FailsWithSchedule(std::move(builder).finish(0xFFFFFFFF), "plan horizon padding overflow"));
  EXPECT_EQ(builder, before);  // NOLINT(bugprone-use-after-move)
}

// --- Streams composed as lowering composes them ----------------------------

// A timed word's end cycle and its bits apart from the advance field: what
// must survive composition unchanged.
struct Event {
  std::uint64_t ends_at;
  std::uint32_t fixed_bits;
  bool operator==(const Event&) const = default;
};

std::uint32_t without_advance(std::uint32_t w) {
  if (testing::is_delay(w)) {
    return w & 0xFFF80000U;
  }
  if (testing::is_pic(w)) {
    return w & 0xFC07FFFFU;
  }
  if (testing::is_xpic(w)) {
    return w & 0xFC003FFFU;
  }
  return w;
}

void collect_events(std::span<const std::uint32_t> words, std::vector<Event>& events) {
  std::uint64_t cycle = 0;
  for (const std::uint32_t w : words) {
    const std::uint32_t advance = reference_advance(w);
    if (advance != 0) {
      cycle += advance;
      events.push_back(Event{cycle, without_advance(w)});
    }
  }
}

// Slots of groups on disjoint tiles, one after another on one timeline: every
// finished stream ends exactly at the horizon, holds one entry and one return
// word, and runs every event of every row at the row's own cycle.
TEST(PlanProgramBuilder, ComposedStreamsKeepEveryEventAndEndAtTheHorizon) {
  const Topology topology = Topology::m731();
  testing::SplitMix random(0xB111D);
  for (int round = 0; round < 200; ++round) {
    std::map<std::uint16_t, PlanProgramBuilder> builders;
    std::map<std::uint16_t, std::vector<Event>> expected;
    std::uint32_t horizon = 0;
    const std::uint32_t slots = 1 + random.below(6);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      const std::uint32_t offset = horizon == 0 ? 0 : horizon + 1;
      std::uint32_t slot_horizon = horizon;
      std::vector<bool> busy(48, false);  // a small pool of tiles, so that roles pile up
      const auto pick = [&]() -> std::optional<std::uint16_t> {
        for (int attempt = 0; attempt < 8; ++attempt) {
          const std::uint32_t t = random.below(48);
          if (!busy[t]) {
            busy[t] = true;
            return static_cast<std::uint16_t>(t * 30);
          }
        }
        return std::nullopt;
      };
      const std::uint32_t groups = 1 + random.below(5);
      for (std::uint32_t g = 0; g < groups; ++g) {
        const auto sender = pick();
        if (!sender) {
          break;
        }
        std::vector<std::uint16_t> receivers;
        const std::uint32_t fan_out = 1 + random.below(4);
        while (receivers.size() < fan_out) {
          const auto r = pick();
          if (!r) {
            break;
          }
          receivers.push_back(*r);
        }
        if (receivers.empty()) {
          break;
        }
        const std::uint32_t count = 1 + random.below(random.below(2) == 0 ? 64 : 4148);
        Row sender_row;
        std::vector<Row> receiver_rows;
        if (receivers.size() == 1 && offset == 0) {
          const auto plan = topology.point_to_point(*sender, receivers[0], count);
          ASSERT_TRUE(plan.has_value());
          sender_row = plan->sender;
          receiver_rows.push_back(finalize_point_receiver(plan->receiver, *topology.physical(*sender)).value());
        } else {
          auto plan = topology.multicast(*sender, receivers, count, 0);
          ASSERT_TRUE(plan.has_value());
          sender_row = plan->sender;
          receiver_rows = plan->receivers;
          ASSERT_TRUE(offset_plan(sender_row, offset).has_value());
          for (Row& row : receiver_rows) {
            ASSERT_TRUE(offset_plan(row, offset).has_value());
          }
        }
        const auto append = [&](std::uint16_t tile, const Row& row) {
          ASSERT_TRUE(builders[tile].append_scheduled_row(row).has_value()) << "round " << round << " tile " << tile;
          ASSERT_EQ(builders[tile].event_cycles, reference_total(builders[tile].words));
          collect_events(row, expected[tile]);
          slot_horizon = std::max(slot_horizon, static_cast<std::uint32_t>(reference_total(row)));
        };
        append(*sender, sender_row);
        for (std::size_t k = 0; k < receivers.size(); ++k) {
          append(receivers[k], receiver_rows[k]);
        }
      }
      horizon = slot_horizon;
    }
    for (auto& [tile, builder] : builders) {
      const auto stream = std::move(builder).finish(horizon);
      ASSERT_TRUE(stream.has_value()) << "round " << round << " tile " << tile;
      EXPECT_EQ(reference_total(*stream), horizon);
      EXPECT_EQ(stream->front(), E);
      EXPECT_EQ(stream->back(), R);
      EXPECT_EQ(std::count(stream->begin(), stream->end(), E), 1);
      EXPECT_EQ(std::count(stream->begin(), stream->end(), R), 1);
      std::vector<Event> events;
      collect_events(*stream, events);
      const std::vector<Event>& wanted = expected[tile];
      // The stream's events are the rows' events, then at most the padding.
      ASSERT_GE(events.size(), wanted.size());
      EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), events.begin())) << "round " << round << " tile " << tile;
      EXPECT_LE(events.size(), wanted.size() + 1);
    }
  }
}

// Random rows against builders in many states: an append either fails and
// changes nothing, or keeps the builder's invariant and the row's cycles.
TEST(PlanProgramBuilder, RandomRowsEitherFailCleanlyOrKeepTheirCycles) {
  testing::SplitMix random(0x0DDB1);
  const std::uint32_t kinds[] = {0x40A00000, 0x60000000, 0x64000000, 0x70000000, 0x78000000};
  const auto word = [&]() -> std::uint32_t {
    switch (random.below(4)) {
      case 0:
        return kinds[random.below(5)] | random.below(1U << 19);
      case 1:
        return kinds[random.below(3)] | (random.below(64) << 14);
      case 2:
        return random.below(2) == 0 ? 0x41800001 : 0;
      default:
        return 0x40A00000 | random.below(600);
    }
  };
  for (int round = 0; round < 20000; ++round) {
    PlanProgramBuilder builder;
    std::vector<Event> wanted;
    for (int step = 0; step < 6; ++step) {
      Row row{};
      for (auto& w : row) {
        w = word();
      }
      row[0] = random.below(10) == 0 ? 7 : E;
      row[1 + random.below(8)] = random.below(10) == 0 ? 0 : R;
      const PlanProgramBuilder before = builder;
      if (builder.append_scheduled_row(row).has_value()) {
        ASSERT_EQ(builder.event_cycles, reference_total(builder.words));
        const auto ret = std::find(row.begin(), row.end(), R);
        collect_events(std::span<const std::uint32_t>(row.begin(), ret), wanted);
        std::vector<Event> events;
        collect_events(builder.words, events);
        // With events already on the stream the first new one is shortened
        // to end where it ended in its row; all later ones are untouched.
        ASSERT_EQ(events, wanted) << "round " << round;
      } else {
        ASSERT_EQ(builder, before) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace qel::exchange
