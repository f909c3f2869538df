/*
 * Decodes exchange instruction streams into timed events and reads the addresses a row sends from
 * or lands at. decode_row requires only zeros after the return word. It then hands the span from
 * entry to return to decode_stream, which gives each word between them a kind, a start cycle and
 * an advance.
 */
#include "qel/exchange/decoder.hpp"

#include <algorithm>
#include <limits>

#include "qel/exchange/program_builder.hpp"

namespace qel::exchange {
namespace {

using namespace encoding;

// The event kind of a word between entry and return, or none for a word of no
// instruction kind (zero, the idle row's words, a second entry word).
std::optional<EventKind> instruction_event(std::uint32_t word) {
  switch (instruction_kind(word)) {
    case InstructionKind::Delay:
      return EventKind::Delay;
    case InstructionKind::PicDelay:
      return EventKind::PicDelay;
    case InstructionKind::XpicDelay:
      return EventKind::XpicDelay;
    case InstructionKind::SendContinuation:
      return EventKind::SendContinuation;
    case InstructionKind::Send:
      return EventKind::Send;
    case InstructionKind::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace

ExchangeResult<std::vector<StreamEvent>> decode_stream(std::span<const std::uint32_t> stream) {
  // A stream must open with the entry word. The search for the return word starts after it, so an
  // entry word is never taken as the return.
  if (stream.empty() || stream.front() != ENTRY_WORD) {
    return std::unexpected(ExchangeError::schedule("exchange stream entry"));
  }
  const auto ret = std::find(stream.begin() + 1, stream.end(), RETURN_WORD);
  if (ret == stream.end()) {
    return std::unexpected(ExchangeError::schedule("exchange stream return"));
  }
  // The first return word must also be the last word; anything after it is refused.
  if (ret + 1 != stream.end()) {
    return std::unexpected(ExchangeError::schedule("exchange stream continues after return"));
  }
  std::vector<StreamEvent> events;
  events.reserve(stream.size());
  // The entry event sits at cycle 0 and takes no time.
  events.push_back(StreamEvent{EventKind::Entry, ENTRY_WORD, 0, 0});
  // Each advance is below 2^20, so the 64-bit total cannot wrap before it is
  // seen to pass 32 bits.
  std::uint64_t cycle = 0;
  for (auto word = stream.begin() + 1; word != ret; ++word) {
    const auto kind = instruction_event(*word);
    if (!kind) {
      return std::unexpected(ExchangeError::schedule("unknown exchange stream word"));
    }
    const std::uint32_t advance = instruction_advance(*word);
    // This is checked before adding, so each recorded cycle fits the 32-bit cast. For example,
    // cycle 0xFFFFFFF0 with an advance of 0x20 is refused.
    if (cycle + advance > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
    events.push_back(StreamEvent{*kind, *word, static_cast<std::uint32_t>(cycle), advance});
    cycle += advance;
  }
  // The return event's cycle is the stream's total length in cycles.
  events.push_back(StreamEvent{EventKind::Return, RETURN_WORD, static_cast<std::uint32_t>(cycle), 0});
  return events;
}

ExchangeResult<std::vector<StreamEvent>> decode_row(const Row& row) {
  if (row[0] != ENTRY_WORD) {
    return std::unexpected(ExchangeError::schedule("exchange stream entry"));
  }
  const auto ret = std::find(row.begin() + 1, row.end(), RETURN_WORD);
  if (ret == row.end()) {
    return std::unexpected(ExchangeError::schedule("exchange stream return"));
  }
  // Zeros after the return word are treated as row padding; any other word there is refused.
  if (std::any_of(ret + 1, row.end(), [](std::uint32_t word) { return word != 0; })) {
    return std::unexpected(ExchangeError::schedule("exchange stream continues after return"));
  }
  // Only the span from entry to return, inclusive, is decoded.
  return decode_stream(std::span<const std::uint32_t>(row.begin(), ret + 1));
}

std::optional<std::uint32_t> sender_address(const Row& row) {
  // Only the first send word in the row is read.
  const auto send = std::find_if(row.begin(), row.end(), [](std::uint32_t word) { return SEND.matches(word); });
  if (send == row.end()) {
    return std::nullopt;
  }
  // An 18-bit word address: times 4 it still fits 32 bits.
  return SEND_BASE.get(*send) * 4;
}

std::optional<std::uint32_t> receiver_address(const Row& row) {
  const auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t word) { return PIC_DELAY.matches(word); });
  // Only the first PIC delay is examined, and it must carry every landing flag bit. Point-to-point
  // receiver rows build their landing with flags 0, so they yield nullopt here.
  if (pic == row.end() || (*pic & PIC_LANDING_FLAGS) != PIC_LANDING_FLAGS) {
    return std::nullopt;
  }
  // The landing offset counts words from the window base, so it is multiplied by 4 to give a byte
  // address.
  return EXCHANGE_WINDOW_BASE + PIC_LANDING_OFFSET.get(*pic) * 4;
}

}  // namespace qel::exchange
