// replay_epoch: decodes every stream of an epoch, reads its sends and
// receives off the words, and matches each receive with the send it selects.
// Checks run in a fixed order (streams in tile order, then receives, sends,
// landings in tile order), so the first violation is always the same one.
#include "qel/verify/fabric_replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "qel/exchange/decoder.hpp"
#include "qel/exchange/words.hpp"

namespace qel {
namespace {

using exchange::EventKind;
using exchange::StreamEvent;
using namespace exchange::encoding;

// Fills each slot of the inverse board table that has no logical tile, and marks a receive's
// sender until match_receives finds it. No tile index can equal it, because tile numbers are
// checked against tile_count().
constexpr std::uint16_t NO_TILE = std::numeric_limits<std::uint16_t>::max();
// The c field of the XPIC delays that keep a receive's selection after its
// select word; no physical tile has this number.
constexpr std::uint32_t CONTINUED_SELECT = 1600;
// A receive of w words on a tile in row r advances 2r + w + RECEIVE_OVERHEAD
// cycles after its select word.
constexpr std::int64_t RECEIVE_OVERHEAD = 57;
// Up to this many words the selection is kept before the landing delay, from
// then on after it.
constexpr std::uint32_t SHORT_RECEIVE_WORDS = 51;
// The landing delay of a tile in row 0 ends this many cycles after the select
// cycle; each row further adds two.
constexpr std::uint32_t LANDING_LATENCY = 52;
// The closing delay of a receive takes words + 5 cycles, at most
// LONG_RECEIVE_CLOSE.
constexpr std::uint32_t RECEIVE_CLOSE = 5;
// The closing delay of every receive longer than SHORT_RECEIVE_WORDS words, whatever its length.
constexpr std::uint32_t LONG_RECEIVE_CLOSE = 57;
// A send direction equal to this value reaches receivers on either side. Any other nonzero
// direction reaches only the side equal to it.
constexpr std::uint32_t BOTH_WAYS = exchange::BOTH_DIRECTIONS;
// One past the last byte of the receive window. A landing whose last byte lies at or beyond it is
// rejected in match_receives.
constexpr std::uint32_t WINDOW_END = exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES;

// The three shapes of a receive after its select word: the landing delay and
// the closing delay, with the selection kept (a continuing XPIC delay) before
// or after the landing, or not at all for a single word.
enum class ReceiveShape : std::uint8_t { LandingOnly, KeptBeforeLanding, KeptAfterLanding };

// The advances of a receive's words after its select word, in order.
struct ReceiveAdvances {
  // Only the first `count` slots carry advances. The rest stay zero on both the decoded and the
  // expected side.
  std::array<std::uint32_t, 3> cycles{};
  std::size_t count{0};

  // The defaulted comparison also compares the unused slots and `count`. It depends on both sides
  // leaving those slots at zero.
  bool operator==(const ReceiveAdvances&) const = default;
};

// The advances the protocol gives a receive of `words` words on a tile whose
// row is half of `r2`; none when the shape does not carry that many words.
std::optional<ReceiveAdvances> protocol_advances(ReceiveShape shape, std::uint32_t words, std::uint32_t r2) {
  // The advances always add up to r2 + words + RECEIVE_OVERHEAD, which is how read_receive
  // recovers `words` from the total duration. For example, 10 words kept before landing with r2 =
  // 4 give {10, 46, 15}, which sums to 71 = 4 + 10 + 57.
  switch (shape) {
    case ReceiveShape::LandingOnly:
      if (words != 1) {
        return std::nullopt;
      }
      // Example with r2 = 4: {56, 6}, which sums to 62 = 4 + 1 + 57.
      return ReceiveAdvances{{r2 + LANDING_LATENCY, words + RECEIVE_CLOSE, 0}, 2};
    case ReceiveShape::KeptBeforeLanding:
      if (words > SHORT_RECEIVE_WORDS) {
        return std::nullopt;
      }
      // The kept selection lasts `words` cycles, and the landing delay covers the rest of r2 +
      // LANDING_LATENCY. Example with words = 51 and r2 = 0: {51, 1, 56}.
      return ReceiveAdvances{{words, r2 + LANDING_LATENCY - words, words + RECEIVE_CLOSE}, 3};
    case ReceiveShape::KeptAfterLanding:
      if (words <= SHORT_RECEIVE_WORDS) {
        return std::nullopt;
      }
      if (words == SHORT_RECEIVE_WORDS + 1) {
        // At 52 words the landing delay ends one cycle early. Example with r2 = 0: {51, 1, 57},
        // which sums to 109 = 0 + 52 + 57.
        return ReceiveAdvances{{r2 + LANDING_LATENCY - 1, 1, LONG_RECEIVE_CLOSE}, 3};
      }
      // Example with words = 100 and r2 = 2: {54, 48, 57}, which sums to 159 = 2 + 100 + 57.
      return ReceiveAdvances{{r2 + LANDING_LATENCY, words - SHORT_RECEIVE_WORDS - 1, LONG_RECEIVE_CLOSE}, 3};
  }
  // Reached only for a shape value outside the three enumerators.
  return std::nullopt;
}

// An XPIC delay that carries CONTINUED_SELECT in its c field keeps the current selection instead
// of selecting a sender.
bool is_continued_select(const StreamEvent& event) {
  return event.kind == EventKind::XpicDelay && XPIC_C.get(event.word) == CONTINUED_SELECT;
}

// `needed` is the single direction from sender to receiver. BOTH_WAYS satisfies any needed
// direction.
bool reaches(std::uint32_t direction, std::uint32_t needed) { return direction == BOTH_WAYS || direction == needed; }

// Formats the advances that were used, comma-separated, for error messages, e.g. "56, 6".
std::string join_advances(const ReceiveAdvances& advances) {
  std::string text;
  for (std::size_t k = 0; k < advances.count; ++k) {
    text += k == 0 ? fmt::format("{}", advances.cycles[k]) : fmt::format(", {}", advances.cycles[k]);
  }
  return text;
}

// A single-use object for one epoch. run() decodes every stream into replay_.sends and
// replay_.receives, then matches and checks them. sender_physical_ is kept index-aligned with
// replay_.receives until matching resolves the senders.
class EpochReplayer {
 public:
  EpochReplayer(const EpochStreams& epoch, const ReplayBoard& board) : epoch_(epoch), board_(board) {
    replay_.phase = epoch.phase;
    replay_.epoch = epoch.epoch;
    // The horizon is clamped to the largest 32-bit value. The end-of-stream check in run()
    // compares against the unclamped epoch_.horizon.
    replay_.horizon = static_cast<std::uint32_t>(std::min<std::uint64_t>(epoch.horizon, ~std::uint32_t{0}));
  }

  // Moves replay_ out on success, so run() must be called only once.
  std::expected<EpochReplay, Violation> run() {
    for (const EpochStream& stream : epoch_.streams) {
      if (auto failed = read_stream(stream)) {
        return std::unexpected(std::move(*failed));
      }
    }
    if (auto failed = match_receives()) {
      return std::unexpected(std::move(*failed));
    }
    if (auto failed = check_landings()) {
      return std::unexpected(std::move(*failed));
    }
    // Last: a stream that ends off the horizon is often a symptom of a fault
    // found above, which names it better.
    for (const auto& [tile, end] : stream_ends_) {
      if (end != epoch_.horizon) {
        return std::unexpected(
            violation(ViolationKind::Horizon, tile, std::nullopt,
                      fmt::format("tile {} ends its stream at cycle {}, not at the epoch's horizon {}", tile, end,
                                  epoch_.horizon)));
      }
    }
    return std::move(replay_);
  }

 private:
  // Every violation is stamped with this epoch's phase. The caller supplies the tile and the
  // optional address.
  [[nodiscard]] Violation violation(ViolationKind kind, std::uint16_t tile, std::optional<std::uint32_t> address,
                                    std::string message) const {
    return Violation{kind, epoch_.phase, tile, std::nullopt, address, std::move(message)};
  }

  // Walks one tile's decoded events. Sends and receives consume several events each and return the
  // index after them, so the loop advances through those helpers rather than by one.
  std::optional<Violation> read_stream(const EpochStream& stream) {
    const std::uint16_t tile = stream.tile;
    // Checked before board_.physical(tile) is looked up, because that table holds only tile_count
    // entries.
    if (tile >= board_.tile_count()) {
      return violation(ViolationKind::ProgramShape, tile, std::nullopt,
                       fmt::format("tile {} runs a stream but the board has {} tiles", tile, board_.tile_count()));
    }
    auto decoded = exchange::decode_stream(stream.words);
    if (!decoded) {
      return violation(ViolationKind::MalformedStream, tile, std::nullopt,
                       fmt::format("the stream of tile {} does not decode: {}", tile, decoded.error().to_string()));
    }
    const std::vector<StreamEvent>& events = *decoded;
    // The word count is added as soon as the stream decodes, even if a later event of the stream
    // fails.
    replay_.stream_words += stream.words.size();
    // Twice the physical row, which is the r2 term of the receive timing.
    const std::uint32_t r2 = 2 * exchange::tile_position(board_.physical(tile)).row;
    // Events 1 .. size - 2 lie between the entry and the return word.
    const std::size_t last = events.size() - 1;
    for (std::size_t i = 1; i < last;) {
      const StreamEvent& event = events[i];
      switch (event.kind) {
        case EventKind::Delay:
          ++i;
          break;
        case EventKind::Send: {
          auto next = read_send(tile, events, i, last);
          if (!next) {
            return std::move(next).error();
          }
          i = *next;
          break;
        }
        case EventKind::XpicDelay: {
          // A continued select is legal only directly inside a receive, where read_receive
          // consumes it. Seeing one here means no select word came before it.
          if (is_continued_select(event)) {
            return violation(
                ViolationKind::MalformedStream, tile, std::nullopt,
                fmt::format("tile {} keeps a selection at cycle {} outside any receive", tile, event.start_cycle));
          }
          // Any other XPIC delay is a select word: its c field names the sender's physical tile,
          // and it opens a receive.
          auto next = read_receive(tile, r2, events, i, last);
          if (!next) {
            return std::move(next).error();
          }
          i = *next;
          break;
        }
        case EventKind::PicDelay:
          return violation(
              ViolationKind::MalformedStream, tile, std::nullopt,
              fmt::format("tile {} has a landing delay at cycle {} outside any receive", tile, event.start_cycle));
        case EventKind::SendContinuation:
          return violation(
              ViolationKind::MalformedStream, tile, std::nullopt,
              fmt::format("tile {} continues a send at cycle {} without a send before it", tile, event.start_cycle));
        case EventKind::Entry:
        case EventKind::Return:
          // The decoder puts these only at the two ends.
          return violation(ViolationKind::MalformedStream, tile, std::nullopt,
                           fmt::format("tile {} has a frame word at cycle {}", tile, event.start_cycle));
      }
    }
    // The return word's start cycle is where the stream ends. run() compares it to the horizon
    // after all other checks.
    stream_ends_.emplace_back(tile, events.back().start_cycle);
    return std::nullopt;
  }

  // Reads the send at events[i] and its continuation; returns the index of
  // the event after them.
  std::expected<std::size_t, Violation> read_send(std::uint16_t tile, const std::vector<StreamEvent>& events,
                                                  std::size_t i, std::size_t last) {
    // The count field holds words minus one, and the base is in words. For example, count 3 and
    // base 0x10 give 4 words from address 0x40.
    const StreamEvent& send = events[i];
    ReplayedSend replayed{tile,
                          send.start_cycle,
                          SEND_COUNT.get(send.word) + 1,
                          SEND_DIRECTION.get(send.word),
                          std::nullopt,
                          SEND_BASE.get(send.word) * 4};
    std::size_t next = i + 1;
    // An optional continuation extends the send by its own advance in words and may name a second
    // direction.
    if (next < last && events[next].kind == EventKind::SendContinuation) {
      const std::uint32_t word = events[next].word;
      // A continuation must leave its base and reserved fields zero, since only the first word
      // sets the source address.
      if (SEND_CONTINUATION_BASE.get(word) != 0 || SEND_CONTINUATION_RESERVED.get(word) != 0) {
        return std::unexpected(violation(
            ViolationKind::MalformedStream, tile, replayed.source_address,
            fmt::format("tile {} continues its send of cycle {} with a base address", tile, send.start_cycle)));
      }
      replayed.words += events[next].advance;
      replayed.continuation_direction = SEND_CONTINUATION_DIRECTION.get(word);
      ++next;
    }
    // The main direction is always checked. The continuation direction is checked only when a
    // continuation was present. Both must lie in 1..BOTH_WAYS.
    for (const std::optional<std::uint32_t> direction :
         {std::optional(replayed.direction), replayed.continuation_direction}) {
      if (direction && (*direction == 0 || *direction > BOTH_WAYS)) {
        return std::unexpected(violation(ViolationKind::MalformedStream, tile, replayed.source_address,
                                         fmt::format("tile {} sends at cycle {} in direction {}, which is none of "
                                                     "1, 2 and 3",
                                                     tile, send.start_cycle, *direction)));
      }
    }
    if (replayed.words > exchange::MAX_TRANSFER_WORDS) {
      return std::unexpected(
          violation(ViolationKind::MalformedStream, tile, replayed.source_address,
                    fmt::format("tile {} sends {} words at cycle {}, more than the longest exchange of {}", tile,
                                replayed.words, send.start_cycle, exchange::MAX_TRANSFER_WORDS)));
    }
    // Sends are appended in stream order. match_receives binary-searches them by tile, so this
    // relies on epoch_.streams arriving in ascending tile order.
    replay_.sends.push_back(replayed);
    return next;
  }

  // Reads the receive whose select word is events[i]; returns the index of
  // the event after it.
  std::expected<std::size_t, Violation> read_receive(std::uint16_t tile, std::uint32_t r2,
                                                     const std::vector<StreamEvent>& events, std::size_t i,
                                                     std::size_t last) {
    const StreamEvent& select = events[i];
    // The select word selects in its last cycle.
    const std::uint32_t select_cycle = select.end_cycle() - 1;
    // Indexes at or beyond `last` read as Return, so a receive can never claim the frame's return
    // word as its closing delay.
    auto kind_at = [&](std::size_t k) { return k < last ? events[k].kind : EventKind::Return; };
    ReceiveShape shape{};
    std::size_t landing = 0;
    std::size_t count = 0;
    // The three accepted layouts after the select word are: PIC, continued XPIC, Delay (kept after
    // landing); PIC, Delay (landing only); and continued XPIC, PIC, Delay (kept before landing).
    // Each explicit index access is bounded by `last`.
    if (kind_at(i + 1) == EventKind::PicDelay && i + 2 < last && is_continued_select(events[i + 2]) &&
        kind_at(i + 3) == EventKind::Delay) {
      shape = ReceiveShape::KeptAfterLanding;
      landing = i + 1;
      count = 3;
    } else if (kind_at(i + 1) == EventKind::PicDelay && kind_at(i + 2) == EventKind::Delay) {
      shape = ReceiveShape::LandingOnly;
      landing = i + 1;
      count = 2;
    } else if (i + 1 < last && is_continued_select(events[i + 1]) && kind_at(i + 2) == EventKind::PicDelay &&
               kind_at(i + 3) == EventKind::Delay) {
      shape = ReceiveShape::KeptBeforeLanding;
      landing = i + 2;
      count = 3;
    } else {
      return std::unexpected(
          violation(ViolationKind::MalformedStream, tile, std::nullopt,
                    fmt::format("the receive of tile {} selected at cycle {} lacks its landing or closing delay", tile,
                                select_cycle)));
    }
    // The landing delay word carries the landing address in its c field.
    const std::uint32_t pic = events[landing].word;
    const std::uint32_t c = PIC_C.get(pic);
    // Both landing flags must be set. Otherwise the delay carries no landing address.
    if ((c & PIC_LANDING_FLAGS) != PIC_LANDING_FLAGS) {
      return std::unexpected(violation(
          ViolationKind::MalformedStream, tile, std::nullopt,
          fmt::format("the receive of tile {} selected at cycle {} has no landing address", tile, select_cycle)));
    }
    // The offset is in words from the window base. For example, offset 3 lands at
    // EXCHANGE_WINDOW_BASE + 12.
    const std::uint32_t landing_address = exchange::EXCHANGE_WINDOW_BASE + PIC_LANDING_OFFSET.get(c) * 4;
    // Rejects any set bit beyond the landing offset and flags: the PIC's b field, the select
    // word's b field, and the b field of any continued select among the receive's events.
    const bool stray_bits =
        (c & ~(PIC_LANDING_OFFSET.mask() | PIC_LANDING_FLAGS)) != 0 || PIC_B.get(pic) != 0 ||
        XPIC_B.get(select.word) != 0 ||
        std::any_of(events.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    events.begin() + static_cast<std::ptrdiff_t>(i + 1 + count),
                    [](const StreamEvent& e) { return e.kind == EventKind::XpicDelay && XPIC_B.get(e.word) != 0; });
    if (stray_bits) {
      return std::unexpected(
          violation(ViolationKind::MalformedStream, tile, landing_address,
                    fmt::format("the receive of tile {} selected at cycle {} sets bits that no receive sets", tile,
                                select_cycle)));
    }

    // The `count` events after the select word supply both the advances compared below and the
    // total duration.
    ReceiveAdvances advances{{}, count};
    std::int64_t duration = 0;
    for (std::size_t k = 0; k < count; ++k) {
      advances.cycles[k] = events[i + 1 + k].advance;
      duration += advances.cycles[k];
    }
    // Inverts the timing rule. For example, a row-2 tile (r2 = 4) with advances {56, 6} lasts 62
    // cycles, which gives 62 - 4 - 57 = 1 word.
    const std::int64_t words = duration - r2 - RECEIVE_OVERHEAD;
    if (words < 1 || words > exchange::MAX_TRANSFER_WORDS) {
      return std::unexpected(violation(
          ViolationKind::ReceiveProtocol, tile, landing_address,
          fmt::format("the receive of tile {} selected at cycle {} lasts {} cycles, which no receive on row {} does",
                      tile, select_cycle, duration, r2 / 2)));
    }
    // A plausible word count is not enough. The shape must give exactly these advances for that
    // count, so a wrong split of the same total is still rejected.
    const auto expected = protocol_advances(shape, static_cast<std::uint32_t>(words), r2);
    if (!expected || *expected != advances) {
      return std::unexpected(violation(
          ViolationKind::ReceiveProtocol, tile, landing_address,
          fmt::format("the receive of tile {} selected at cycle {} advances {} cycles, which is no receive of {} "
                      "words on row {}",
                      tile, select_cycle, join_advances(advances), words, r2 / 2)));
    }
    // The sender stays NO_TILE and the send index stays 0 until match_receives fills them in. The
    // landing completes when the closing delay ends.
    replay_.receives.push_back(ReplayedReceive{tile, select_cycle, NO_TILE, landing_address,
                                               static_cast<std::uint32_t>(words), events[i + count].end_cycle(), 0});
    // Pushed at the same point as the receive, so index r here belongs to receive r.
    sender_physical_.push_back(XPIC_C.get(select.word));
    return i + 1 + count;
  }

  // For each receive, finds the one send that the selected tile must have started for the select
  // to see it. It then checks that send's direction, length and landing, and finally rejects any
  // send that no receive matched.
  std::optional<Violation> match_receives() {
    std::vector<bool> received(replay_.sends.size(), false);
    for (std::size_t r = 0; r < replay_.receives.size(); ++r) {
      ReplayedReceive& receive = replay_.receives[r];
      const std::uint32_t physical = sender_physical_[r];
      const auto sender = board_.logical(physical);
      if (!sender) {
        return violation(ViolationKind::UnknownSender, receive.tile, receive.landing_address,
                         fmt::format("tile {} selects physical tile {} at cycle {}, which runs no program",
                                     receive.tile, physical, receive.select_cycle));
      }
      receive.sender = *sender;
      const std::uint32_t receiver_physical = board_.physical(receive.tile);
      // The send must start exactly the mux travel time before the select cycle. The subtraction
      // is signed, so a select earlier than the travel time gives a negative start that no send
      // matches.
      const std::int64_t start =
          std::int64_t{receive.select_cycle} - exchange::time_to_mux(physical, receiver_physical);
      // Narrows the search to the sender's sends, which sit contiguously because sends are grouped
      // by tile.
      const auto first =
          std::lower_bound(replay_.sends.begin(), replay_.sends.end(), *sender,
                           [](const ReplayedSend& send, std::uint16_t tile) { return send.tile < tile; });
      auto last = first;
      while (last != replay_.sends.end() && last->tile == *sender) {
        ++last;
      }
      // If two sends of the sender start in the same cycle, the first one in stream order is
      // taken.
      const auto found = std::find_if(first, last, [&](const ReplayedSend& send) { return send.start_cycle == start; });
      if (found == last) {
        return violation(ViolationKind::SelectTiming, receive.tile, receive.landing_address,
                         select_timing_message(receive, start, first, last));
      }
      const ReplayedSend& send = *found;
      const std::uint32_t needed = exchange::direction(physical, receiver_physical);
      if (!reaches(send.direction, needed) ||
          (send.continuation_direction && !reaches(*send.continuation_direction, needed))) {
        // Reports whichever direction failed: the continuation if the main direction reaches, else
        // the main direction.
        const std::uint32_t sent = reaches(send.direction, needed) ? *send.continuation_direction : send.direction;
        return violation(ViolationKind::Direction, receive.tile, receive.landing_address,
                         fmt::format("tile {} sends at cycle {} in direction {}, which does not reach tile {} in "
                                     "direction {}",
                                     send.tile, send.start_cycle, sent, receive.tile, needed));
      }
      if (send.words != receive.words) {
        return violation(ViolationKind::WordCount, receive.tile, receive.landing_address,
                         fmt::format("tile {} receives {} words from tile {}, whose send at cycle {} pushes {}",
                                     receive.tile, receive.words, send.tile, send.start_cycle, send.words));
      }
      // Computed in 64 bits so that a large word count cannot wrap past the window check.
      const std::uint64_t landing_end = std::uint64_t{receive.landing_address} + std::uint64_t{receive.words} * 4;
      if (landing_end > WINDOW_END) {
        return violation(
            ViolationKind::LandingOutsideWindow, receive.tile, receive.landing_address,
            fmt::format("tile {} lands {} bytes at 0x{:x}..0x{:x}, past the end of the receive window "
                        "at 0x{:x}",
                        receive.tile, receive.words * 4, receive.landing_address, landing_end, WINDOW_END));
      }
      // A send may be matched by several receives. Only sends that no receive matched are rejected
      // below.
      receive.send = static_cast<std::size_t>(found - replay_.sends.begin());
      received[receive.send] = true;
    }
    // Scans in send order, so the reported unreceived send is the first such send, i.e. from the
    // lowest tile.
    for (std::size_t s = 0; s < replay_.sends.size(); ++s) {
      if (!received[s]) {
        const ReplayedSend& send = replay_.sends[s];
        return violation(ViolationKind::UnreceivedSend, send.tile, send.source_address,
                         fmt::format("tile {} sends {} words at cycle {} that no tile receives", send.tile, send.words,
                                     send.start_cycle));
      }
    }
    return std::nullopt;
  }

  // Builds the SelectTiming message. [first, last) holds the sender's sends in this epoch.
  [[nodiscard]] static std::string select_timing_message(const ReplayedReceive& receive, std::int64_t start,
                                                         std::vector<ReplayedSend>::const_iterator first,
                                                         std::vector<ReplayedSend>::const_iterator last) {
    std::string text = fmt::format(
        "tile {} selects tile {} at cycle {}, which a send starting at cycle {} would reach, but tile {} starts none "
        "then",
        receive.tile, receive.sender, receive.select_cycle, start, receive.sender);
    if (first == last) {
      return text + "; it sends nothing in this epoch";
    }
    // Picks the send start closest to the expected cycle, ties going to the earlier send in order.
    // For example, starts 90 and 110 against 100 report 90.
    const auto nearest = std::min_element(first, last, [&](const ReplayedSend& a, const ReplayedSend& b) {
      return std::llabs(a.start_cycle - start) < std::llabs(b.start_cycle - start);
    });
    return text + fmt::format("; its nearest send starts at cycle {}", nearest->start_cycle);
  }

  // Landings per tile: no two on the same bytes, and none that a send of the
  // tile reads before the landing is complete.
  std::optional<Violation> check_landings() {
    // Sorts receive indexes instead of the receives themselves, so that each receive's `send`
    // index and the alignment with other vectors stay intact.
    std::vector<std::size_t> order(replay_.receives.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
      order[r] = r;
    }
    const auto& receives = replay_.receives;
    // After sorting by (tile, landing address), any overlap on a tile must show up between
    // neighbours.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      return std::pair(receives[a].tile, receives[a].landing_address) <
             std::pair(receives[b].tile, receives[b].landing_address);
    });
    auto end_of = [&](std::size_t r) {
      return std::uint64_t{receives[r].landing_address} + std::uint64_t{receives[r].words} * 4;
    };
    // Example: one landing at 0x100 of 4 words ends at 0x110. A next landing at 0x108 on the same
    // tile overlaps, and the reported range is 0x108 up to the smaller end.
    for (std::size_t k = 1; k < order.size(); ++k) {
      const ReplayedReceive& before = receives[order[k - 1]];
      const ReplayedReceive& after = receives[order[k]];
      if (before.tile == after.tile && end_of(order[k - 1]) > after.landing_address) {
        const std::uint64_t end = std::min(end_of(order[k - 1]), end_of(order[k]));
        return violation(
            ViolationKind::LandingOverlap, after.tile, after.landing_address,
            fmt::format("tile {} lands on 0x{:x}..0x{:x} twice in one epoch, from tile {} and from tile {}", after.tile,
                        after.landing_address, end, before.sender, after.sender));
      }
    }
    // Landings of a tile are disjoint now and sorted by address: each send
    // looks only at those its bytes overlap.
    for (const ReplayedSend& send : replay_.sends) {
      // One past the last source byte of the send.
      const std::uint64_t send_end = std::uint64_t{send.source_address} + std::uint64_t{send.words} * 4;
      // Because each tile's landings are disjoint and address-sorted, their ends are sorted too.
      // This finds the first landing on the send's tile that ends after the source address.
      auto it = std::lower_bound(order.begin(), order.end(), send, [&](std::size_t r, const ReplayedSend& s) {
        return std::pair(receives[r].tile, end_of(r)) <= std::pair(s.tile, std::uint64_t{s.source_address});
      });
      // Stops at the first landing that starts at or after the send's end, or at another tile.
      for (; it != order.end() && receives[*it].tile == send.tile && receives[*it].landing_address < send_end; ++it) {
        const ReplayedReceive& landing = receives[*it];
        // A landing that completes in the very cycle the send starts is allowed. Only a strictly
        // later completion is rejected.
        if (landing.end_cycle > send.start_cycle) {
          // Reports the overlap, starting at the later of the two start addresses.
          const std::uint32_t from = std::max(send.source_address, landing.landing_address);
          return violation(ViolationKind::RelayBeforeLanded, send.tile, from,
                           fmt::format("tile {} sends 0x{:x}..0x{:x} at cycle {}, before its landing from tile {} "
                                       "completes at cycle {}",
                                       send.tile, from, std::min(send_end, end_of(*it)), send.start_cycle,
                                       landing.sender, landing.end_cycle));
        }
      }
    }
    return std::nullopt;
  }

  const EpochStreams& epoch_;
  const ReplayBoard& board_;
  EpochReplay replay_;
  // Beside replay_.receives: the physical tile each select word names.
  std::vector<std::uint32_t> sender_physical_;
  // The cycle each stream ends at, by tile.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> stream_ends_;
};

}  // namespace

// Takes the first tile_count entries of the topology's logical-to-physical map, so that map must
// hold at least that many. If two logical tiles share a physical number, the later one wins in the
// inverse table.
ReplayBoard::ReplayBoard(const exchange::Topology& topology, std::uint16_t tile_count)
    : physical_(topology.logical_to_physical.begin(), topology.logical_to_physical.begin() + tile_count) {
  std::uint32_t largest = 0;
  for (const std::uint16_t physical : physical_) {
    largest = std::max<std::uint32_t>(largest, physical);
  }
  // The inverse table spans 0..largest physical number. Gaps keep NO_TILE, and an empty board gets
  // an empty table.
  logical_.assign(physical_.empty() ? 0 : largest + 1, NO_TILE);
  for (std::size_t logical = 0; logical < physical_.size(); ++logical) {
    logical_[physical_[logical]] = static_cast<std::uint16_t>(logical);
  }
}

// Physical numbers beyond the table, or ones that no logical tile maps to, have no logical tile.
std::optional<std::uint16_t> ReplayBoard::logical(std::uint32_t physical) const {
  if (physical >= logical_.size() || logical_[physical] == NO_TILE) {
    return std::nullopt;
  }
  return logical_[physical];
}

// Each call builds a fresh replayer, so no state carries over between epochs.
std::expected<EpochReplay, Violation> replay_epoch(const EpochStreams& epoch, const ReplayBoard& board) {
  return EpochReplayer(epoch, board).run();
}

}  // namespace qel
