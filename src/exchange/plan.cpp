// Topology::point_to_point and Topology::multicast: the timed rows of one
// exchange.
//
// Both builders keep one identity for every receiver: its select cycle (the a
// field of the XPIC delay after its entry word) equals the sender's send start
// cycle plus time_to_mux(sender, receiver). Both reject any value that would
// not fit the field it is written to, rather than let a word builder cut it.
#include "qel/exchange/plan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "qel/exchange/topology.hpp"
#include "qel/exchange/words.hpp"
#include "qel/support/debug_format.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/log.hpp"

namespace qel::exchange {
namespace {

using namespace encoding;

// A point-to-point receiver selects the sender's stream at this fixed cycle.
constexpr std::int32_t POINT_TO_POINT_SELECT_CYCLE = 112;
// The patch index a point-to-point receiver row carries in word 0: the
// position, after finalisation, of the XPIC delay that names the sender.
constexpr std::uint32_t POINT_TO_POINT_PATCH_INDEX = 1;
// The c field of every XPIC delay of a receiver row after the first.
constexpr std::uint32_t CONTINUED_SELECT_TILE = 1600;
// The landing PIC delay's a field for a receiver on row 0; twice the
// receiver's row is added to it.
constexpr std::uint32_t LANDING_LATENCY = 51;
// The longest send word; longer exchanges add one send continuation.
constexpr std::uint32_t SEND_WORDS = SEND_COUNT.max() + 1;
// Beyond this count the receiver's XPIC delay comes after its PIC delay.
constexpr std::uint32_t SHORT_RECEIVE_WORDS = 51;
// The final delay of a receiver of more than SHORT_RECEIVE_WORDS words.
constexpr std::uint32_t LONG_RECEIVE_TAIL = 56;
// Senders pad to at least this many cycles in total.
constexpr std::int64_t MIN_SENDER_CYCLES = 6;
// Up to this many receivers are checked for repeats pairwise, without a table.
constexpr std::size_t PAIRWISE_RECEIVER_CHECK = 32;

// Fills a row front to back.
class RowWriter {
 public:
  void push(std::uint32_t word) {
    if (next_ == ROW_WORDS) {
      internal_error("exchange row overflow");
    }
    row_[next_++] = word;
  }
  [[nodiscard]] const Row& row() const { return row_; }

 private:
  Row row_{};
  std::size_t next_ = 0;
};

// The sender's words from the send word on: the send, a continuation for more
// than SEND_WORDS words, the padding to MIN_SENDER_CYCLES and the return word.
ExchangeResult<void> push_send(RowWriter& row, std::int64_t start, std::uint32_t count, std::uint32_t send_direction,
                               std::uint32_t continuation_direction) {
  auto send = encode_send(std::min(count, SEND_WORDS) - 1, send_direction, 0);
  if (!send) {
    return std::unexpected(send.error());
  }
  row.push(*send);
  if (count > SEND_WORDS) {
    row.push(send_off(count - SEND_WORDS - 1, continuation_direction, 0));
  }
  const std::int64_t padding = MIN_SENDER_CYCLES - 1 - start - static_cast<std::int64_t>(count);
  if (padding >= 0) {
    row.push(delay(static_cast<std::uint32_t>(padding)));
  }
  row.push(RETURN_WORD);
  return {};
}

// A PIC delay of a + 1 cycles, or Schedule "receiver landing delay" when a
// does not fit its field (a receiver row beyond the board's rows).
ExchangeResult<std::uint32_t> landing_delay(std::uint32_t a, std::uint32_t flags) {
  if (!PIC_A.holds(a)) {
    return std::unexpected(ExchangeError::schedule("receiver landing delay"));
  }
  return delay_pic(a, 0, 0) | flags;
}

// The receiver's words after its select word. `row_term` is twice the
// receiver's row. A multicast receiver of one word omits the zero-length XPIC
// delay that a point-to-point receiver carries; both reach the same total.
ExchangeResult<void> push_receive(RowWriter& row, std::uint32_t count, std::uint32_t row_term, std::uint32_t pic_flags,
                                  bool omit_empty_select) {
  if (count <= SHORT_RECEIVE_WORDS) {
    // Without the one-cycle XPIC delay the landing delay takes its cycle.
    const bool omit_select = omit_empty_select && count == 1;
    auto landing = landing_delay(row_term + LANDING_LATENCY - (omit_select ? 0 : count), pic_flags);
    if (!landing) {
      return std::unexpected(landing.error());
    }
    if (!omit_select) {
      row.push(delay_xpic(count - 1, 0, CONTINUED_SELECT_TILE));
    }
    row.push(*landing);
    row.push(delay(count + 4));
  } else if (count == SHORT_RECEIVE_WORDS + 1) {
    auto landing = landing_delay(row_term + LANDING_LATENCY - 1, pic_flags);
    if (!landing) {
      return std::unexpected(landing.error());
    }
    row.push(*landing);
    row.push(delay_xpic(0, 0, CONTINUED_SELECT_TILE));
    row.push(delay(LONG_RECEIVE_TAIL));
  } else {
    auto landing = landing_delay(row_term + LANDING_LATENCY, pic_flags);
    if (!landing) {
      return std::unexpected(landing.error());
    }
    row.push(*landing);
    row.push(delay_xpic(count - (SHORT_RECEIVE_WORDS + 2), 0, CONTINUED_SELECT_TILE));
    row.push(delay(LONG_RECEIVE_TAIL));
  }
  row.push(RETURN_WORD);
  return {};
}

// Twice the receiver's row, as the receive timing counts it.
std::uint32_t row_term(std::uint16_t physical) { return 2U * (static_cast<std::uint32_t>(physical) >> 6); }

// Empty lists, repeats, the sender itself and tiles outside the topology make
// an unusable receiver set.
bool valid_receiver_set(std::uint16_t sender_logical, std::span<const std::uint16_t> receivers,
                        std::size_t tile_count) {
  if (receivers.empty()) {
    return false;
  }
  if (receivers.size() <= PAIRWISE_RECEIVER_CHECK) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t r = receivers[i];
      const auto earlier = receivers.first(i);
      if (r == sender_logical || r >= tile_count || std::ranges::find(earlier, r) != earlier.end()) {
        return false;
      }
    }
    return true;
  }
  const std::size_t addressable = std::min<std::size_t>(tile_count, std::size_t{1} << 16);
  std::vector<std::uint64_t> seen((addressable + 63) / 64, 0);
  const auto mark = [&seen](std::uint16_t tile) {
    std::uint64_t& bits = seen[tile / 64];
    const std::uint64_t bit = std::uint64_t{1} << (tile % 64);
    const bool fresh = (bits & bit) == 0;
    bits |= bit;
    return fresh;
  };
  mark(sender_logical);
  for (const std::uint16_t r : receivers) {
    if (r >= tile_count || !mark(r)) {
      return false;
    }
  }
  return true;
}

}  // namespace

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) {
    return std::unexpected(valid.error());
  }
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  const auto sender = physical(sender_logical);
  if (!sender) {
    return std::unexpected(sender.error());
  }
  const auto receiver = physical(receiver_logical);
  if (!receiver) {
    return std::unexpected(receiver.error());
  }
  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int32_t lead = time_to_mux(*sender, *receiver);
  // The sender's delay word holds delay_cycles; -1 means no delay word at all.
  const std::int32_t delay_cycles = POINT_TO_POINT_SELECT_CYCLE - 1 - lead;
  if (delay_cycles < -1 || delay_cycles > static_cast<std::int32_t>(DELAY_CYCLES.max())) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }

  RowWriter sender_row;
  sender_row.push(ENTRY_WORD);
  if (delay_cycles >= 0) {
    sender_row.push(delay(static_cast<std::uint32_t>(delay_cycles)));
  }
  if (auto sent = push_send(sender_row, delay_cycles + 1, count, send_direction, send_direction); !sent) {
    return std::unexpected(sent.error());
  }

  RowWriter receiver_row;
  receiver_row.push(POINT_TO_POINT_PATCH_INDEX);
  receiver_row.push(ENTRY_WORD);
  // Its c field receives the sender's tile at finalisation.
  receiver_row.push(delay_xpic(POINT_TO_POINT_SELECT_CYCLE, 0, 0));
  if (auto received = push_receive(receiver_row, count, row_term(*receiver), 0, false); !received) {
    return std::unexpected(received.error());
  }

  log::emit(log::Level::Debug, log::EXCHANGE_TARGET, "assembled point-to-point exchange",
            log::field("sender_logical", sender_logical), log::field("receiver_logical", receiver_logical),
            log::field("count", count));
  return Plan{sender_row.row(), receiver_row.row()};
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                                                  std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) {
    return std::unexpected(valid.error());
  }
  const auto sender = physical(sender_logical);
  if (!sender) {
    return std::unexpected(sender.error());
  }
  if (!valid_receiver_set(sender_logical, receiver_logical, tile_count())) {
    return std::unexpected(ExchangeError::receiver_set());
  }

  // The send starts as soon as the furthest-ahead receiver can select it.
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t r : receiver_logical) {
    earliest = std::min(earliest, time_to_mux(*sender, logical_to_physical[r]));
  }
  const auto lead = static_cast<std::uint32_t>(std::max(-earliest, 0));
  const auto start = checked_add(lead, schedule_offset);
  if (!start || !XPIC_A.holds(*start)) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const std::uint32_t send_direction = receiver_logical.size() == 1
                                           ? direction(*sender, logical_to_physical[receiver_logical.front()])
                                           : BOTH_DIRECTIONS;

  RowWriter sender_row;
  sender_row.push(ENTRY_WORD);
  if (*start >= 1) {
    sender_row.push(delay(*start - 1));
  }
  if (auto sent = push_send(sender_row, *start, count, send_direction, BOTH_DIRECTIONS); !sent) {
    return std::unexpected(sent.error());
  }
  // Every receiver row names the sender in a 13-bit field.
  if (!XPIC_C.holds(*sender)) {
    return std::unexpected(ExchangeError::schedule("multicast sender tile"));
  }

  MulticastPlan plan{sender_row.row(), {}};
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t r : receiver_logical) {
    const std::uint16_t receiver = logical_to_physical[r];
    const std::int64_t select = std::int64_t{*start} + time_to_mux(*sender, receiver);
    if (select < 0 || select > std::int64_t{XPIC_A.max()}) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    RowWriter receiver_row;
    receiver_row.push(ENTRY_WORD);
    receiver_row.push(delay_xpic(static_cast<std::uint32_t>(select), 0, *sender));
    if (auto received = push_receive(receiver_row, count, row_term(receiver), PIC_LANDING_FLAGS, true); !received) {
      return std::unexpected(received.error());
    }
    plan.receivers.push_back(receiver_row.row());
  }

  if (log::sink_for(log::Level::Debug, log::EXCHANGE_TARGET)) {
    const std::vector<std::uint16_t> receivers(receiver_logical.begin(), receiver_logical.end());
    log::emit(log::Level::Debug, log::EXCHANGE_TARGET, "assembled multicast exchange",
              log::field("sender_logical", sender_logical), log::field("receiver_logical", debug::shown(receivers)),
              log::field("count", count), log::field("schedule_offset", schedule_offset));
  }
  return plan;
}

}  // namespace qel::exchange
