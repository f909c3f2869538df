// Exchange rows and their instruction words: the field table, the word
// builders, the routing and timing functions and the row patch operations.
//
// A row is nine 32-bit words: the entry word, up to seven instruction words in
// execution order, the return word, then zeros. Every field of every
// instruction word is described once, in `encoding` below, as (offset, width);
// the builders here, the patchers and the advance readers of the program
// builder all go through that table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "qel/exchange/error.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {

inline constexpr std::size_t ROW_WORDS = 9;
// One tile's part in one exchange, held by value.
using Row = std::array<std::uint32_t, ROW_WORDS>;

// First word of every row and of every finished stream.
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
// Ends a row's instructions; only zeros follow it in a row.
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000;
// What a tile without exchange work in an epoch runs. Its first two words occur
// nowhere else.
inline constexpr Row IDLE_ROW = {0x40C00000, 0x41800001, RETURN_WORD, 0, 0, 0, 0, 0, 0};

// `width` bits of a word starting at bit `offset` (bit 0 is the least
// significant bit).
struct BitField {
  std::uint32_t offset;
  std::uint32_t width;

  // The largest value the field holds.
  [[nodiscard]] constexpr std::uint32_t max() const { return width >= 32 ? ~0U : (1U << width) - 1; }
  // The field's bits, in place.
  [[nodiscard]] constexpr std::uint32_t mask() const { return max() << offset; }
  [[nodiscard]] constexpr bool holds(std::uint32_t value) const { return value <= max(); }
  [[nodiscard]] constexpr std::uint32_t get(std::uint32_t word) const { return (word >> offset) & max(); }
  // `value` cut to the field's width and moved into place.
  [[nodiscard]] constexpr std::uint32_t place(std::uint32_t value) const { return (value & max()) << offset; }
  // `word` with the field replaced by `value` (cut to the field's width).
  [[nodiscard]] constexpr std::uint32_t replace(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | place(value);
  }
};

// A word is of a kind when its opcode bits (`mask`) equal `pattern`.
struct Opcode {
  std::uint32_t mask;
  std::uint32_t pattern;

  [[nodiscard]] constexpr bool matches(std::uint32_t word) const { return (word & mask) == pattern; }
};

// The instruction word layouts. Kinds are recognised in the order listed.
namespace encoding {

// Delay: idles for cycles + 1 cycles.
inline constexpr Opcode DELAY{0xFFF80000, 0x40A00000};
inline constexpr BitField DELAY_CYCLES{0, 19};

// PIC delay: idles for a + 1 cycles; in a receiver row, c holds the landing
// address.
inline constexpr Opcode PIC_DELAY{0xFC000000, 0x60000000};
inline constexpr BitField PIC_A{19, 7};
inline constexpr BitField PIC_B{18, 1};
inline constexpr BitField PIC_C{0, 18};
// Inside c: the landing word offset into the receive window, and the two flag
// bits (c bits 14 and 16) that mark the landing address as set.
inline constexpr BitField PIC_LANDING_OFFSET{0, 13};
inline constexpr std::uint32_t PIC_LANDING_FLAGS = 0x14000;

// XPIC delay: idles for a + 1 cycles; in a receiver's first XPIC delay, a is
// the select cycle and c the sender's physical tile.
inline constexpr Opcode XPIC_DELAY{0xFC000000, 0x64000000};
inline constexpr BitField XPIC_A{14, 12};
inline constexpr BitField XPIC_B{13, 1};
inline constexpr BitField XPIC_C{0, 13};

// Send continuation: pushes a further count + 1 words after a send; the count
// is split over two fields around a reserved zero bit.
inline constexpr Opcode SEND_CONTINUATION{0xF8000000, 0x70000000};
inline constexpr BitField SEND_CONTINUATION_COUNT_LOW{21, 6};
inline constexpr BitField SEND_CONTINUATION_RESERVED{20, 1};
inline constexpr BitField SEND_CONTINUATION_COUNT_HIGH{14, 6};
inline constexpr BitField SEND_CONTINUATION_BASE{3, 11};
inline constexpr BitField SEND_CONTINUATION_DIRECTION{0, 3};
// The width of the whole continuation count (low and high fields together).
inline constexpr std::uint32_t SEND_CONTINUATION_COUNT_BITS = 12;

// Send: pushes count + 1 consecutive words from word address base.
inline constexpr Opcode SEND{0xF8000000, 0x78000000};
inline constexpr BitField SEND_COUNT{21, 6};
inline constexpr BitField SEND_BASE{3, 18};
inline constexpr BitField SEND_DIRECTION{0, 3};

// Compile-time checks of the table: every field fits the word, no two fields
// of a kind share a bit, no field touches the opcode bits, and the opcode bits
// and fields together describe every bit of the word.
constexpr bool describes_word(Opcode opcode, std::initializer_list<BitField> fields) {
  if ((opcode.pattern & ~opcode.mask) != 0) {
    return false;
  }
  std::uint32_t used = opcode.mask;
  for (const BitField& field : fields) {
    if (field.width == 0 || field.width > 32 || field.offset >= 32 || field.width > 32 - field.offset) {
      return false;
    }
    if ((used & field.mask()) != 0) {
      return false;
    }
    used |= field.mask();
  }
  return used == ~0U;
}

// Two kinds can never both match one word.
constexpr bool distinct(Opcode a, Opcode b) { return ((a.pattern ^ b.pattern) & a.mask & b.mask) != 0; }

static_assert(describes_word(DELAY, {DELAY_CYCLES}));
static_assert(describes_word(PIC_DELAY, {PIC_A, PIC_B, PIC_C}));
static_assert(describes_word(XPIC_DELAY, {XPIC_A, XPIC_B, XPIC_C}));
static_assert(describes_word(SEND_CONTINUATION,
                             {SEND_CONTINUATION_COUNT_LOW, SEND_CONTINUATION_RESERVED, SEND_CONTINUATION_COUNT_HIGH,
                              SEND_CONTINUATION_BASE, SEND_CONTINUATION_DIRECTION}));
static_assert(describes_word(SEND, {SEND_COUNT, SEND_BASE, SEND_DIRECTION}));
static_assert(distinct(DELAY, PIC_DELAY) && distinct(DELAY, XPIC_DELAY) && distinct(DELAY, SEND_CONTINUATION) &&
              distinct(DELAY, SEND) && distinct(PIC_DELAY, XPIC_DELAY) && distinct(PIC_DELAY, SEND_CONTINUATION) &&
              distinct(PIC_DELAY, SEND) && distinct(XPIC_DELAY, SEND_CONTINUATION) && distinct(XPIC_DELAY, SEND) &&
              distinct(SEND_CONTINUATION, SEND));
// The landing sub-fields lie inside c and apart from each other.
static_assert((PIC_LANDING_OFFSET.mask() & ~PIC_C.mask()) == 0 && (PIC_LANDING_FLAGS & ~PIC_C.mask()) == 0);
static_assert((PIC_LANDING_OFFSET.mask() & PIC_LANDING_FLAGS) == 0);
static_assert(SEND_CONTINUATION_COUNT_LOW.width + SEND_CONTINUATION_COUNT_HIGH.width == SEND_CONTINUATION_COUNT_BITS);

}  // namespace encoding

// The longest time one delay word can cover (0x80000 cycles).
inline constexpr std::uint32_t MAX_DELAY_ADVANCE = encoding::DELAY_CYCLES.max() + 1;

enum class InstructionKind : std::uint8_t { Delay, PicDelay, XpicDelay, SendContinuation, Send, Other };

[[nodiscard]] constexpr std::string_view qel_enum_name(InstructionKind value) {
  switch (value) {
    case InstructionKind::Delay:
      return "Delay";
    case InstructionKind::PicDelay:
      return "PicDelay";
    case InstructionKind::XpicDelay:
      return "XpicDelay";
    case InstructionKind::SendContinuation:
      return "SendContinuation";
    case InstructionKind::Send:
      return "Send";
    case InstructionKind::Other:
      return "Other";
  }
  return "?";
}

// The kind of an instruction word; the fixed words and zero are `Other`.
[[nodiscard]] constexpr InstructionKind instruction_kind(std::uint32_t word) {
  using namespace encoding;
  if (DELAY.matches(word)) {
    return InstructionKind::Delay;
  }
  if (PIC_DELAY.matches(word)) {
    return InstructionKind::PicDelay;
  }
  if (XPIC_DELAY.matches(word)) {
    return InstructionKind::XpicDelay;
  }
  if (SEND_CONTINUATION.matches(word)) {
    return InstructionKind::SendContinuation;
  }
  if (SEND.matches(word)) {
    return InstructionKind::Send;
  }
  return InstructionKind::Other;
}

// The fixed words are of no instruction kind.
static_assert(instruction_kind(ENTRY_WORD) == InstructionKind::Other &&
              instruction_kind(RETURN_WORD) == InstructionKind::Other &&
              instruction_kind(IDLE_ROW[0]) == InstructionKind::Other &&
              instruction_kind(IDLE_ROW[1]) == InstructionKind::Other);

// --- Word builders ----------------------------------------------------------
// All but encode_send cut every argument to its field's width without checking;
// their callers keep operands in range.

[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) {
  return encoding::DELAY.pattern | encoding::DELAY_CYCLES.place(cycles);
}

[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  using namespace encoding;
  return PIC_DELAY.pattern | PIC_A.place(a) | PIC_B.place(b) | PIC_C.place(c);
}

[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  using namespace encoding;
  return XPIC_DELAY.pattern | XPIC_A.place(a) | XPIC_B.place(b) | XPIC_C.place(c);
}

[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                               std::uint32_t base_word) {
  using namespace encoding;
  return SEND_CONTINUATION.pattern | SEND_CONTINUATION_COUNT_LOW.place(count_minus_one) |
         SEND_CONTINUATION_COUNT_HIGH.place(count_minus_one >> SEND_CONTINUATION_COUNT_LOW.width) |
         SEND_CONTINUATION_BASE.place(base_word) | SEND_CONTINUATION_DIRECTION.place(direction);
}

// A send of count_minus_one + 1 words from word address base_word; fails with
// Schedule "send instruction operand" when an operand does not fit its field.
[[nodiscard]] ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word);

// --- Routing and timing ------------------------------------------------------
// Arguments are physical tile numbers; only their row, column, side and lane
// bits are read.

// Route steps from source to destination along the row, positive in direction 1.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 1 when the destination lies at least one step away in direction 1, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles from the issue of a send word on the source to the destination's
// select cycle; negative when the receiver selects before the sender issues.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// Direction code that sends both ways at once (a multicast to several tiles).
inline constexpr std::uint32_t BOTH_DIRECTIONS = 3;

// --- Patch operations ---------------------------------------------------------
// Each either changes the row as stated or fails and leaves it unchanged.

// Writes the word address of the source buffer into the row's first send word.
// Fails with Address unless the byte address is word-aligned and its word
// address fits the send's 18-bit base, or when the row has no send word.
[[nodiscard]] ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes the landing address into the row's first PIC delay. Fails with
// Address unless the address is word-aligned inside the receive window, or
// when the row has no PIC delay.
[[nodiscard]] ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Delays every event of the row by `cycles` by inserting a delay after the
// entry word. Fails with Schedule "plan offset entry", "plan offset return" or
// "plan offset range".
[[nodiscard]] ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles);

// Turns a point-to-point receiver row (patch index in word 0) into an ordinary
// row whose indexed XPIC delay names the sending tile. Fails with Schedule
// "point receiver patch index".
[[nodiscard]] ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint32_t source_physical);

}  // namespace qel::exchange
