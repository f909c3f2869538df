/*
 * Exercises the instruction-word encodings and the row editors built on them. Worked tables pin
 * the fixed words, the compile-time field-table checks, the masking builders, the checked
 * encode_send and the routing functions. Worked rows pin the address patchers, offset_plan and
 * finalize_point_receiver, including which word each one edits and that a failure leaves the row
 * as it was. A splitmix64 generator then feeds millions of random words and nine-word rows to
 * these functions and to reference versions written straight from the bit formats. Results, error
 * values and untouched inputs must all agree.
 */
#include "qel/exchange/words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exchange_test_support.hpp"
#include "qel/exchange/program_builder.hpp"

namespace qel::exchange {
namespace {

using testing::FailsWithExchange;
using testing::FailsWithSchedule;

// Short names for the entry and return words keep the worked rows below readable; FixedWords
// checks they equal ENTRY_WORD and RETURN_WORD.
constexpr std::uint32_t E = 0x41800003;  // entry word
constexpr std::uint32_t R = 0x43A00000;  // return word

TEST(Words, FixedWords) {
  EXPECT_EQ(ENTRY_WORD, 0x41800003U);
  EXPECT_EQ(RETURN_WORD, 0x43A00000U);
  // IDLE_ROW has nine words, the Row size that every row literal here fills.
  EXPECT_EQ(IDLE_ROW, (Row{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
}

// The field table's compile-time checks must reject tables that overlap,
// leave bits undescribed, spill past bit 31 or put pattern bits outside the
// opcode mask.
TEST(Words, FieldTableChecksRejectBrokenLayouts) {
  using encoding::describes_word;
  using encoding::distinct;
  // With mask 0xFF000000 the opcode owns bits 24 to 31. The fields must therefore cover bits 0 to
  // 23 exactly once, either as one 24-bit field or as 8 plus 16.
  static_assert(describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 24}}));
  static_assert(describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 8}, BitField{8, 16}}));
  static_assert(!describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 8}, BitField{7, 17}}));  // overlap
  static_assert(!describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 8}, BitField{9, 15}}));  // gap
  static_assert(!describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 25}}));                  // into the opcode
  static_assert(!describes_word(Opcode{0xFF000000, 0x12000001}, {BitField{0, 24}}));  // pattern outside mask
  static_assert(!describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 24}, BitField{30, 4}}));  // past 31
  static_assert(!describes_word(Opcode{0xFF000000, 0x12000000}, {BitField{0, 24}, BitField{24, 0}}));  // empty
  // distinct compares the bits both masks share, here the top nibble. It is 1 against 2 in the
  // first pair, but 1 in both against 0x12000000.
  static_assert(distinct(Opcode{0xF0000000, 0x10000000}, Opcode{0xFF000000, 0x21000000}));
  static_assert(!distinct(Opcode{0xF0000000, 0x10000000}, Opcode{0xFF000000, 0x12000000}));
  static_assert(BitField{0, 32}.max() == 0xFFFFFFFFU && BitField{31, 1}.mask() == 0x80000000U);
  SUCCEED();
}

TEST(Words, BuildersMatchWorkedWordsAndMaskTheirOperands) {
  constexpr std::uint32_t ALL = 0xFFFFFFFF;
  struct Case {
    std::uint32_t built;
    std::uint32_t expected;
  };
  // Each builder masks every operand to its field width instead of failing, so a value one past
  // the field drops to zero and all-ones fills the field. For send_off(100, 3, 0): 100 & 63 = 36
  // goes to bits 26:21 as 0x04800000, 100 >> 6 = 1 sets bit 14, and direction 3 fills the low
  // bits, giving 0x74804003.
  const Case cases[] = {
      // delay: 0x40A | cycles[18:0]
      {delay(0), 0x40A00000},
      {delay(139), 0x40A0008B},
      {delay(0x7FFFF), 0x40A7FFFF},
      {delay(0x80000), 0x40A00000},
      {delay(ALL), 0x40A7FFFF},
      // delay_pic: 011000 | a[25:19] | b[18] | c[17:0]
      {delay_pic(35, 0, 0), 0x61180000},
      {delay_pic(0, 0, 0), 0x60000000},
      {delay_pic(0x7F, 1, 0x3FFFF), 0x63FFFFFF},
      {delay_pic(0x80, 2, 0x40000), 0x60000000},
      {delay_pic(ALL, ALL, ALL), 0x63FFFFFF},
      // delay_xpic: 011001 | a[25:14] | b[13] | c[12:0]
      {delay_xpic(112, 0, 0), 0x641C0000},
      {delay_xpic(15, 0, 1600), 0x6403C640},
      {delay_xpic(0xFFF, 1, 0x1FFF), 0x67FFFFFF},
      {delay_xpic(0x1000, 2, 0x2000), 0x64000000},
      {delay_xpic(ALL, ALL, ALL), 0x67FFFFFF},
      // send_off: 01110 | count[5:0] at 26:21 | 0 | count[11:6] at 19:14 | base[10:0] at 13:3 | dir
      {send_off(100, 3, 0), 0x74804003},
      {send_off(35, 1, 0), 0x74600001},
      {send_off(0, 0, 0), 0x70000000},
      {send_off(0xFFF, 7, 0x7FF), 0x77EFFFFF},
      {send_off(0x1000, 8, 0x800), 0x70000000},
      {send_off(ALL, ALL, ALL), 0x77EFFFFF},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].built, cases[i].expected) << "case " << i << std::hex << ": 0x" << cases[i].built;
  }
}

TEST(Words, EncodeSendChecksEveryOperand) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
    std::optional<std::uint32_t> expected;
  };
  // Unlike the builders, encode_send rejects operands instead of masking them. count_minus_one
  // must fit 6 bits, direction 3 bits and base_word 18 bits, and anything larger fails with a
  // schedule error. For (15, 1, 0): 15 << 21 = 0x01E00000, ORed with 0x78000000 and direction 1,
  // gives 0x79E00001.
  const Case cases[] = {
      {15, 1, 0, 0x79E00001},           {63, 3, 0x18800, 0x7FEC4003},     {0, 0, 0, 0x78000000},
      {63, 7, 0x3FFFF, 0x7FFFFFFF},     {64, 1, 0, std::nullopt},         {0, 8, 0, std::nullopt},
      {0, 1, 0x40000, std::nullopt},    {0xFFFFFFFF, 0, 0, std::nullopt}, {0, 0xFFFFFFFF, 0, std::nullopt},
      {0, 0, 0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    if (c.expected) {
      ASSERT_TRUE(word.has_value()) << c.count_minus_one << " " << c.direction << " " << c.base_word;
      EXPECT_EQ(*word, *c.expected);
    } else {
      EXPECT_TRUE(FailsWithSchedule(word, "send instruction operand"));
    }
  }
}

TEST(Words, RoutingAndTimingWorkedValues) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t time_to_mux;
  };
  // Displacement is signed, and direction is 1 for a positive displacement and 2 otherwise, as the
  // random test below states in general.
  const Case cases[] = {
      {0, 2, 2, 1, -28},    {0, 64, 1, 1, -31},  {0, 4, 7, 1, -28},      {4, 0, -5, 2, -20},
      {0, 32, 47, 1, -4},   {32, 0, -47, 2, 68}, {1440, 0, -47, 2, 112},  // the latest select on the board
      {1, 1412, 1, 1, -78},                                               // the earliest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement) << c.source << " -> " << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source << " -> " << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux) << c.source << " -> " << c.destination;
  }
}

// Only bits 0-10 of a physical number carry its place; anything above is
// ignored, whatever the 32-bit value.
TEST(Words, RoutingReadsOnlyThePlaceBits) {
  // A 64-bit linear congruential step with a fixed seed that keeps the high 32 bits, so every run
  // draws the same pairs.
  std::uint64_t state = 0x5EED;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 32);
  };
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t s = next();
    const std::uint32_t d = next();
    // Masking to 0x7FF keeps the 11 place bits 0 to 10.
    const std::int32_t t = time_to_mux(s & 0x7FF, d & 0x7FF);
    EXPECT_EQ(time_to_mux(s, d), t);
    EXPECT_EQ(route_displacement(s, d), route_displacement(s & 0x7FF, d & 0x7FF));
    // A displacement of zero also gives direction 2.
    EXPECT_EQ(direction(s, d), route_displacement(s, d) >= 1 ? 1U : 2U);
    // Over all sampled pairs the select time stays within 200 either side of zero.
    ASSERT_GE(t, -200);
    ASSERT_LE(t, 200);
  }
}

// Applies an address patch to a copy of `before`: with `expected`, word 3
// becomes it and nothing else changes; without, the patch fails with the
// Address error and leaves the row unchanged.
template <typename Patch>
void expect_patch_of_word_3(const Row& before, Patch patch, std::uint32_t address,
                            std::optional<std::uint32_t> expected) {
  // The patch works on a copy, so `before` stays available to build the expected row and to show
  // that a failure changed nothing.
  Row row = before;
  const auto result = patch(row, address);
  if (expected) {
    ASSERT_TRUE(result.has_value()) << std::hex << address;
    Row patched = before;
    patched[3] = *expected;
    EXPECT_EQ(row, patched) << std::hex << address;
  } else {
    EXPECT_TRUE(FailsWithExchange(result, ExchangeError::address(address),
                                  fmt::format("tile address 0x{:x} is not encodable", address)));
    EXPECT_EQ(row, before);
  }
}

TEST(Words, PatchReceiverAddress) {
  struct Case {
    std::uint32_t pic;
    std::uint32_t address;
    std::optional<std::uint32_t> expected;
  };
  // Valid landing addresses are word-aligned and lie in 0x50000 to 0x57FFC. The patch keeps the
  // word's bits under 0xFFFEA000, sets 0x14000 and writes the word offset into bits 0 to 12. For
  // 0x52000 the offset is 0x2000 / 4 = 0x800, so 0x61180000 becomes 0x61194000 | 0x800 =
  // 0x61194800.
  const Case cases[] = {
      {0x61180000, 0x52000, 0x61194800},   {0x61180000, 0x50000, 0x61194000},  // offset 0
      {0x61180000, 0x57FFC, 0x61195FFF},  // offset 0x1FFF, the last word of the window
      {0x6002A000, 0x50000, 0x6003E000},  // c bits 13, 15 and 17 are kept
      {0x60015FFF, 0x50004, 0x60014001},  // an earlier landing address is replaced
      {0x63FFFFFF, 0x50008, 0x63FFE002},  // a and b are kept
      {0x61180000, 0x4FFFC, std::nullopt}, {0x61180000, 0x52002, std::nullopt}, {0x61180000, 0x52001, std::nullopt},
      {0x61180000, 0x58000, std::nullopt}, {0x61180000, 0, std::nullopt},       {0x61180000, 0xFFFFFFFC, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first PIC delay is patched, a later one is not.
    const Row before{E, 0x6400C000, 0x6403C640, c.pic, 0x61180000, 0x40A00014, R, 0, 0};
    expect_patch_of_word_3(before, patch_receiver_address, c.address, c.expected);
  }
  Row without_pic{E, 0x6400C000, 0x6403C640, 0x40A00014, R, 0, 0, 0, 0};
  const Row unchanged = without_pic;
  // With no PIC delay there is nothing to patch, so even a valid address fails with the address
  // error.
  EXPECT_TRUE(FailsWithExchange(patch_receiver_address(without_pic, 0x52000), ExchangeError::address(0x52000),
                                "tile address 0x52000 is not encodable"));
  EXPECT_EQ(without_pic, unchanged);
}

TEST(Words, PatchSenderAddress) {
  struct Case {
    std::uint32_t send;
    std::uint32_t address;
    std::optional<std::uint32_t> expected;
  };
  // The byte address must be a multiple of 4 and its word address at most 0x3FFFF; that word
  // address replaces bits 3 to 20. For 0x62000 the word address 0x18800 shifted left by 3 is
  // 0xC4000, giving 0x79EC4001.
  const Case cases[] = {
      {0x79E00001, 0x62000, 0x79EC4001},
      {0x79E00001, 0, 0x79E00001},
      {0x79E00001, 0xFFFFC, 0x79FFFFF9},  // word address 0x3FFFF, the largest
      {0x7FEC4003, 0, 0x7FE00003},        // an earlier address is replaced
      {0x79E00001, 0x62001, std::nullopt},
      {0x79E00001, 0x62002, std::nullopt},
      {0x79E00001, 0x100000, std::nullopt},  // word address 0x40000
      {0x79E00001, 0xFFFFFFFC, std::nullopt},
      {0x79E00001, 0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    // A continuation is not a send; the first send word is patched, not a later one.
    const Row before{E, 0x40A0008B, 0x74600001, c.send, 0x79E00001, R, 0, 0, 0};
    expect_patch_of_word_3(before, patch_sender_address, c.address, c.expected);
  }
  Row without_send{E, 0x40A0008B, 0x74600001, R, 0, 0, 0, 0, 0};
  const Row unchanged = without_send;
  EXPECT_TRUE(FailsWithExchange(patch_sender_address(without_send, 0x62000), ExchangeError::address(0x62000),
                                "tile address 0x62000 is not encodable"));
  EXPECT_EQ(without_send, unchanged);
}

TEST(Words, OffsetPlan) {
  struct Case {
    Row row;
    std::uint32_t cycles;
    std::optional<Row> expected;  // nullopt: fails with `error`
    const char* error;
  };
  const Row sender{E, 0x79E00001, R, 0, 0, 0, 0, 0, 0};
  const Row point_receiver{1, E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R, 0, 0};
  const Row return_at_7{E, 1, 2, 3, 4, 5, 6, R, 0};
  const Row return_at_8{E, 1, 2, 3, 4, 5, 6, 7, R};
  const Row no_return{E, 1, 2, 3, 4, 5, 6, 7, 8};
  // offset_plan inserts a delay of cycles - 1 as word 1 and shifts words 1 through the return word
  // right by one. It needs the entry word at index 0, a return word that is not already at index
  // 8, and at most 0x80000 cycles. For sender with 10 cycles the new word is 0x40A00009.
  const Case cases[] = {
      {sender, 10, Row{E, 0x40A00009, 0x79E00001, R, 0, 0, 0, 0, 0}, nullptr},
      {sender, 1, Row{E, 0x40A00000, 0x79E00001, R, 0, 0, 0, 0, 0}, nullptr},
      {sender, 0x80000, Row{E, 0x40A7FFFF, 0x79E00001, R, 0, 0, 0, 0, 0}, nullptr},
      {sender, 0x80001, std::nullopt, "plan offset range"},
      {sender, 0xFFFFFFFF, std::nullopt, "plan offset range"},
      {return_at_7, 3, Row{E, 0x40A00002, 1, 2, 3, 4, 5, 6, R}, nullptr},
      {return_at_8, 3, std::nullopt, "plan offset range"},
      {no_return, 3, std::nullopt, "plan offset return"},
      {point_receiver, 3, std::nullopt, "plan offset entry"},
      {point_receiver, 0x80001, std::nullopt, "plan offset entry"},  // entry is checked first
      // No offset changes nothing, even on rows the other paths reject.
      {point_receiver, 0, point_receiver, nullptr},
      {no_return, 0, no_return, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Row row = cases[i].row;
    const auto result = offset_plan(row, cases[i].cycles);
    if (cases[i].expected) {
      ASSERT_TRUE(result.has_value()) << "case " << i;
      EXPECT_EQ(row, *cases[i].expected) << "case " << i;
    } else {
      EXPECT_TRUE(FailsWithSchedule(result, cases[i].error)) << "case " << i;
      EXPECT_EQ(row, cases[i].row) << "case " << i;
    }
  }
}

TEST(Words, OffsetPlanDelaysEveryEventByExactlyTheOffset) {
  const Row receiver{E, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, R, 0, 0, 0};
  for (const std::uint32_t cycles : {1U, 2U, 31U, 4096U, 0x80000U}) {
    Row row = receiver;
    ASSERT_TRUE(offset_plan(row, cycles).has_value());
    // The total that the support reader computes for the row must grow by exactly `cycles`.
    EXPECT_EQ(testing::reference_total(row), testing::reference_total(receiver) + cycles);
    // The row's own words follow the new delay unchanged.
    EXPECT_TRUE(std::equal(receiver.begin() + 1, receiver.begin() + 6, row.begin() + 2));
  }
}

TEST(Words, FinalizePointReceiver) {
  constexpr std::uint32_t W3 = 0x6403C640, W4 = 0x61180000, W5 = 0x40A00014;
  // A pending receiver row carries a patch index in word 0 ahead of its entry word. Finalizing
  // drops word 0, shifts the rest left by one and puts the source into the low 13 bits of the word
  // at that index. With index 1 and source 130 = 0x82, 0x641C0000 becomes 0x641C0082.
  const Row pending{1, E, 0x641C0000, W3, W4, W5, R, 0, 0};
  const auto finalized = finalize_point_receiver(pending, 130);
  ASSERT_TRUE(finalized.has_value());
  EXPECT_EQ(*finalized, (Row{E, 0x641C0082, W3, W4, W5, R, 0, 0, 0}));

  struct Case {
    std::uint32_t index;
    std::uint32_t source;
    std::optional<Row> expected;
  };
  // Indexes count in the shifted row, so index 7 lands on the input's word 8. An index of 8 or
  // more, or a source above 0x1FFF, fails.
  const Case cases[] = {
      {1, 0x1FFF, Row{E, 0x641C1FFF, W3, W4, W5, R, 0, 0, 0}},
      {1, 0, Row{E, 0x641C0000, W3, W4, W5, R, 0, 0, 0}},
      {2, 5, Row{E, 0x641C0000, 0x6403C005, W4, W5, R, 0, 0, 0}},  // the old c is replaced, not merged
      {7, 5, Row{E, 0x641C0000, W3, W4, W5, R, 0, 5, 0}},          // word 8 of the input, now word 7
      {1, 0x2000, std::nullopt},
      {1, 0xFFFFFFFF, std::nullopt},
      {8, 5, std::nullopt},
      {0xFFFFFFFF, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    Row row = pending;
    row[0] = c.index;
    const auto result = finalize_point_receiver(row, c.source);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.index << " " << c.source;
      EXPECT_EQ(*result, *c.expected) << c.index << " " << c.source;
    } else {
      EXPECT_TRUE(FailsWithSchedule(result, "point receiver patch index")) << c.index << " " << c.source;
    }
  }
}

// --- Random words and rows through the patchers and the advance functions ---

// splitmix64: a fixed, library-independent sequence.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint32_t word() { return static_cast<std::uint32_t>(next()); }
  // Plain modulo, so n must be nonzero; every call here passes a positive constant or the size of
  // a non-empty list.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

  // Mostly words of a known kind, with random fields; sometimes the fixed
  // words, zero or an arbitrary word.
  std::uint32_t instruction() {
    const std::uint32_t bits = word();
    // Cases 0 to 4 take, in order, the delay, PIC delay, XPIC delay, send_off and send prefixes
    // with random operand bits. Case 5 takes a fixed word, and the other four cases in ten take an
    // arbitrary word.
    switch (below(10)) {
      case 0:
        return 0x40A00000 | (bits & 0x7FFFF);
      case 1:
        return 0x60000000 | (bits & 0x3FFFFFF);
      case 2:
        return 0x64000000 | (bits & 0x3FFFFFF);
      case 3:
        // Bit 27 stays clear here, so this case never produces a send word.
        return 0x70000000 | (bits & 0x7FFFFFF);
      case 4:
        return 0x78000000 | (bits & 0x7FFFFFF);
      case 5: {
        constexpr std::uint32_t fixed[] = {0x41800003, 0x43A00000, 0x40C00000, 0x41800001, 0, 0xFFFFFFFF};
        return fixed[below(std::size(fixed))];
      }
      default:
        return bits;
    }
  }

  // A 32-bit operand near the interesting bounds or anywhere.
  std::uint32_t operand(std::initializer_list<std::uint32_t> bounds) {
    if (below(3) == 0) {
      return word();
    }
    // Two draws in three take a listed bound and add -4 to +4. The unsigned wrap makes bound 0
    // reach 0xFFFFFFFC and bound 0xFFFFFFFF reach 3.
    const std::uint32_t bound = *(bounds.begin() + below(static_cast<std::uint32_t>(bounds.size())));
    return bound + below(9) - 4;
  }

  void fill_row(Row& row) {
    for (auto& w : row) {
      w = instruction();
    }
    // A quarter of rows keep a random head, a quarter get the entry word, and half get a patch
    // index 0 to 9, which includes the rejected 8 and 9.
    const std::uint32_t head = below(4);
    if (head != 0) {
      row[0] = head == 1 ? 0x41800003 : below(10);  // an entry word or a patch index
    }
    if (below(4) != 0) {
      // Three rows in four get a return word at a random slot, which may overwrite word 0.
      row[below(9)] = 0x43A00000;
    }
  }

 private:
  std::uint64_t state_;
};

// The reference results, read straight off the word and row formats.
std::optional<std::uint32_t> reference_set_advance(std::uint32_t w, std::uint32_t advance, const char*& error) {
  // The field holds advance - 1, so zero cannot be stored and is rejected before the word kind is
  // read. Word kinds are then tried in the order delay, PIC, XPIC.
  if (advance == 0) {
    error = "zero event advance";
    return std::nullopt;
  }
  const std::uint32_t n = advance - 1;
  if ((w & 0xFFF80000U) == 0x40A00000U) {
    if (n > 0x7FFFF) {
      error = "delay advance overflow";
      return std::nullopt;
    }
    // The 19-bit delay field allows advances up to 0x80000.
    return (w & ~0x7FFFFU) | n;
  }
  if ((w & 0xFC000000U) == 0x60000000U) {
    if (n > 0x7F) {
      error = "PIC delay advance overflow";
      return std::nullopt;
    }
    // The 7-bit field at bits 19 to 25 allows advances up to 0x80.
    return (w & 0xFC07FFFFU) | (n << 19);
  }
  if ((w & 0xFC000000U) == 0x64000000U) {
    if (n > 0xFFF) {
      error = "XPIC delay advance overflow";
      return std::nullopt;
    }
    // The 12-bit field at bits 14 to 25 allows advances up to 0x1000.
    return (w & 0xFC003FFFU) | (n << 14);
  }
  error = "first scheduled event is not a delay";
  return std::nullopt;
}

std::optional<Row> reference_patch_sender(Row row, std::uint32_t address) {
  if (address % 4 != 0 || address / 4 > 0x3FFFF) {
    return std::nullopt;
  }
  for (auto& w : row) {
    // Only the first word with the 0x78 prefix is edited; its bits 3 to 20 are replaced and the
    // rest are kept.
    if ((w & 0xF8000000U) == 0x78000000U) {
      w = (w & 0xFFE00007U) | ((address / 4) << 3);
      return row;
    }
  }
  return std::nullopt;
}

std::optional<Row> reference_patch_receiver(Row row, std::uint32_t address) {
  // address < 0x50000 is tested first, so the subtraction after it cannot wrap.
  if (address < 0x50000 || address % 4 != 0 || (address - 0x50000) / 4 > 0x1FFF) {
    return std::nullopt;
  }
  for (auto& w : row) {
    if ((w & 0xFC000000U) == 0x60000000U) {
      w = (w & 0xFFFEA000U) | 0x14000U | ((address - 0x50000) / 4);
      return row;
    }
  }
  return std::nullopt;
}

std::optional<Row> reference_offset(Row row, std::uint32_t cycles, const char*& error) {
  if (cycles == 0) {
    return row;
  }
  if (row[0] != 0x41800003) {
    error = "plan offset entry";
    return std::nullopt;
  }
  std::size_t r = 0;
  while (r < 9 && row[r] != 0x43A00000) {
    ++r;
  }
  if (r == 9) {
    error = "plan offset return";
    return std::nullopt;
  }
  // r + 1 > 8 rejects a return word at index 8, which the shift would push past the row.
  if (r + 1 > 8 || cycles > 0x80000) {
    error = "plan offset range";
    return std::nullopt;
  }
  Row out = row;
  // Copying i into i + 1 in rising order is sound because it reads from row, not from out.
  for (std::size_t i = 1; i <= r; ++i) {
    out[i + 1] = row[i];
  }
  out[1] = 0x40A00000 | (cycles - 1);
  return out;
}

std::optional<Row> reference_finalize(const Row& row, std::uint32_t source) {
  // The index counts in the eight-word shifted view, so it must be below 8.
  if (row[0] >= 8 || source > 0x1FFF) {
    return std::nullopt;
  }
  Row out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = row[i + 1];
  }
  out[row[0]] = (out[row[0]] & 0xFFFFE000U) | source;
  return out;
}

// Millions of random words and rows: the results equal the reference
// readings, failures leave their input untouched, and nothing reads or writes
// past a row (each row is its own heap object, so the sanitizer build would
// catch a stray access).
TEST(Words, RandomWordsAndRowsObeyTheContracts) {
  Random random(0xE8C4A16E);
  for (int i = 0; i < 2'000'000; ++i) {
    const std::uint32_t w = random.instruction();
    ASSERT_EQ(instruction_advance(w), testing::reference_advance(w)) << std::hex << w;
    // Bounds sit at one past each field's largest storable advance, so both sides of every
    // overflow check get hit.
    const std::uint32_t advance = random.operand({0, 1, 0x80, 0x1000, 0x80000, 0xFFFFFFFF});
    const char* error = nullptr;
    const auto expected = reference_set_advance(w, advance, error);
    std::uint32_t edited = w;
    const auto result = set_instruction_advance(edited, advance);
    if (expected) {
      ASSERT_TRUE(result.has_value()) << std::hex << w << " " << advance;
      ASSERT_EQ(edited, *expected) << std::hex << w << " " << advance;
      // A successful write must read back as the same advance.
      ASSERT_EQ(instruction_advance(edited), advance);
    } else {
      // Messages are checked by the tables above; here the value is enough.
      ASSERT_EQ(result.error(), ExchangeError::schedule(error)) << std::hex << w << " " << advance;
      ASSERT_EQ(edited, w);
    }
  }

  const auto row = std::make_unique<Row>();
  const auto copy = std::make_unique<Row>();
  for (int i = 0; i < 1'000'000; ++i) {
    random.fill_row(*row);
    const Row before = *row;

    // 0xFFFFC is the largest valid sender address, and 0x100000 gives the first word address past
    // 0x3FFFF.
    const std::uint32_t source_address = random.operand({0, 0xFFFFC, 0x100000});
    *copy = before;
    const auto sender = reference_patch_sender(before, source_address);
    const auto sent = patch_sender_address(*copy, source_address);
    ASSERT_EQ(sent.has_value(), sender.has_value());
    if (!sent) {
      ASSERT_EQ(sent.error(), ExchangeError::address(source_address));
    }
    // value_or(before) makes a failure compare the copy against the untouched row.
    ASSERT_EQ(*copy, sender.value_or(before));

    // The window's first address, its last address and the first address past it.
    const std::uint32_t landing_address = random.operand({0x50000, 0x57FFC, 0x58000});
    *copy = before;
    const auto receiver = reference_patch_receiver(before, landing_address);
    const auto landed = patch_receiver_address(*copy, landing_address);
    ASSERT_EQ(landed.has_value(), receiver.has_value());
    if (!landed) {
      ASSERT_EQ(landed.error(), ExchangeError::address(landing_address));
    }
    ASSERT_EQ(*copy, receiver.value_or(before));

    const std::uint32_t cycles = random.operand({0, 1, 0x80000});
    *copy = before;
    const char* error = nullptr;
    const auto offset = reference_offset(before, cycles, error);
    const auto offset_result = offset_plan(*copy, cycles);
    if (offset) {
      ASSERT_TRUE(offset_result.has_value());
    } else {
      ASSERT_EQ(offset_result.error(), ExchangeError::schedule(error));
    }
    ASSERT_EQ(*copy, offset.value_or(before));

    const std::uint32_t source_tile = random.operand({0, 0x1FFF, 0x2000});
    // finalize_point_receiver reads the row and returns a new one; the last check of the loop
    // confirms the input was not changed.
    const auto finalized = reference_finalize(*row, source_tile);
    const auto finalize_result = finalize_point_receiver(*row, source_tile);
    ASSERT_EQ(finalize_result.has_value(), finalized.has_value());
    if (finalized) {
      ASSERT_EQ(*finalize_result, *finalized);
    } else {
      ASSERT_EQ(finalize_result.error(), ExchangeError::schedule("point receiver patch index"));
    }
    ASSERT_EQ(*row, before);
  }
}

}  // namespace
}  // namespace qel::exchange
