/*
 * Encodes send words, derives routing and timing figures from pairs of physical tile numbers, and
 * edits the fixed-size exchange rows. Each physical number is split once into a `Place` of signed
 * fields, so the timing formulas can subtract freely. The two address patchers rewrite only the
 * first matching word of a row, and fail with an address error when the address is out of range or
 * no word matches. `offset_plan` and `finalize_point_receiver` both shift the words of a row: the
 * first inserts a delay after the entry word, the second drops a leading patch index.
 */
#include "qel/exchange/words.hpp"

#include <cstdlib>

#include "qel/exchange/topology.hpp"

namespace qel::exchange {
namespace {

using namespace encoding;

// Landing addresses are word offsets into the receive window; the offset field
// covers the window exactly.
static_assert((PIC_LANDING_OFFSET.max() + 1) * 4 == EXCHANGE_WINDOW_BYTES);

// The fields of a physical number as small signed values, so that the timing
// formulas below subtract without wrapping.
struct Place {
  std::int32_t row;
  std::int32_t column;
  std::int32_t fold;
  std::int32_t side;
  std::int32_t half;
  std::int32_t lane;
};

Place place_of(std::uint32_t physical) {
  using namespace physical_layout;
  const std::uint32_t column = COLUMN.get(physical);
  return Place{static_cast<std::int32_t>(ROW.get(physical)),   static_cast<std::int32_t>(column),
               static_cast<std::int32_t>(column_fold(column)), static_cast<std::int32_t>(SIDE.get(physical)),
               static_cast<std::int32_t>(HALF.get(physical)),  static_cast<std::int32_t>(LANE.get(physical))};
}

// The result is signed: six steps for each fold between the destination and the source's entry
// fold, plus 1 to 5 set by the destination. Example: s.fold 2 with side 1 and half 0 gives entry
// 3; d.fold 1, lane 0, aligned gives 6 × (1 − 3) + 1 = −11.
std::int32_t route_displacement_between(const Place& s, const Place& d) {
  const std::int32_t entry = s.fold + (s.side ^ s.half);
  std::int32_t steps = 6 * (d.fold - entry);
  // The destination's own lane and half decide how far into its column the
  // route ends.
  const bool aligned = d.side == d.half;
  if (d.lane == 0) {
    steps += aligned ? 1 : 5;
  } else {
    steps += aligned ? 2 : 4;
  }
  return steps;
}

}  // namespace

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  if (!SEND_COUNT.holds(count_minus_one) || !SEND_DIRECTION.holds(direction) || !SEND_BASE.holds(base_word)) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return SEND.pattern | SEND_COUNT.place(count_minus_one) | SEND_BASE.place(base_word) |
         SEND_DIRECTION.place(direction);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  return route_displacement_between(place_of(source), place_of(destination));
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  // A displacement of zero or less selects direction 2; only a positive one selects 1.
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const Place s = place_of(source);
  const Place d = place_of(destination);
  // Only the low three bits of the source column count, so k is in 0..7.
  const std::int32_t k = s.column & 7;
  // The raw column of the destination, not its fold, sets the local offset.
  const std::int32_t t1 = 8 * s.side + 3 - d.column;
  const std::int32_t t2 = 4 * s.fold - 4 * d.fold;
  const std::int32_t t3 = s.side == d.side ? k + 1 : 16 - k;
  const std::int32_t t4 = 2 * (s.row - d.row);
  // Only the size of the displacement counts here, not its sign. The constant 34 can push the
  // total below zero.
  const std::int32_t steps = std::abs(route_displacement_between(s, d));
  return t1 + t2 + t3 + t4 + steps - 34;
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  // The address must be word-aligned, and its word index must fit the send base field.
  if (byte_address % 4 != 0 || !SEND_BASE.holds(word_address)) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  for (std::uint32_t& word : row) {
    if (SEND.matches(word)) {
      word = SEND_BASE.replace(word, word_address);
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t offset = (byte_address - EXCHANGE_WINDOW_BASE) / 4;
  if (!PIC_LANDING_OFFSET.holds(offset)) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  for (std::uint32_t& word : row) {
    if (PIC_DELAY.matches(word)) {
      // Clears the old offset and flag bits first, so the flags are always set and nothing is left
      // from an earlier offset.
      word = (word & ~(PIC_LANDING_OFFSET.mask() | PIC_LANDING_FLAGS)) | PIC_LANDING_FLAGS |
             PIC_LANDING_OFFSET.place(offset);
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) {
    return {};
  }
  if (row[0] != ENTRY_WORD) {
    return std::unexpected(ExchangeError::schedule("plan offset entry"));
  }
  std::size_t ret = 1;
  // The scan starts after the entry word, at index 1.
  while (ret < ROW_WORDS && row[ret] != RETURN_WORD) {
    ++ret;
  }
  if (ret == ROW_WORDS) {
    return std::unexpected(ExchangeError::schedule("plan offset return"));
  }
  // The delay takes one more word, and must cover `cycles` on its own.
  if (ret + 1 >= ROW_WORDS || cycles > MAX_DELAY_ADVANCE) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  // Copies from the back, so each word moves before the one below it is written over.
  for (std::size_t i = ret; i >= 1; --i) {
    row[i + 1] = row[i];
  }
  // The delay field holds advance − 1, so it takes `cycles` − 1; `cycles` is at least 1 here.
  row[1] = delay(cycles - 1);
  return {};
}

ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint32_t source_physical) {
  // `row[0]` is a patch index, not an instruction. The copy drops it, so each word moves down one
  // slot and the last slot of the result stays zero.
  const std::uint32_t index = row[0];
  if (index >= ROW_WORDS - 1 || !XPIC_C.holds(source_physical)) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row result{};
  for (std::size_t i = 0; i + 1 < ROW_WORDS; ++i) {
    result[i] = row[i + 1];
  }
  result[index] = XPIC_C.replace(result[index], source_physical);
  return result;
}

}  // namespace qel::exchange
