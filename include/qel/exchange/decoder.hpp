// The instruction-stream decoder: a tile's exchange stream or row read back as
// timed events, each word with the cycle it starts at and the cycles it takes,
// and the source and landing addresses that a row's patches wrote.
//
// It reads words only through the field table of words.hpp and
// instruction_advance, so that it agrees with the encoders by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/exchange/words.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {

// What a word of a stream is: the entry and return words that frame it, or
// one of the instruction kinds between them.
enum class EventKind : std::uint8_t { Entry, Delay, PicDelay, XpicDelay, SendContinuation, Send, Return };

[[nodiscard]] constexpr std::string_view qel_enum_name(EventKind value) {
  switch (value) {
    case EventKind::Entry:
      return "Entry";
    case EventKind::Delay:
      return "Delay";
    case EventKind::PicDelay:
      return "PicDelay";
    case EventKind::XpicDelay:
      return "XpicDelay";
    case EventKind::SendContinuation:
      return "SendContinuation";
    case EventKind::Send:
      return "Send";
    case EventKind::Return:
      return "Return";
  }
  return "?";
}

// One word of a stream on the tile's timeline: it runs over the cycles
// [start_cycle, start_cycle + advance), counted from the start of the epoch.
// Entry and return words take no time.
struct StreamEvent {
  EventKind kind{EventKind::Entry};
  std::uint32_t word{0};
  std::uint32_t start_cycle{0};
  std::uint32_t advance{0};

  bool operator==(const StreamEvent&) const = default;

  // The first cycle after the event; never wraps, since decoding checks that
  // every stream ends within 32 bits of cycles.
  [[nodiscard]] constexpr std::uint32_t end_cycle() const { return start_cycle + advance; }
};

// Decodes a finished stream (as PlanProgramBuilder::finish returns it): the
// entry word, instruction words, and the return word as its last word. Fails
// with a Schedule error and never reads past the span:
//   "exchange stream entry"                 the first word is not the entry word (or there is none);
//   "exchange stream return"                no return word;
//   "exchange stream continues after return" words follow the return word;
//   "unknown exchange stream word"          a word between entry and return is of no instruction kind;
//   "plan event horizon overflow"           the stream runs past 32 bits of cycles.
[[nodiscard]] ExchangeResult<std::vector<StreamEvent>> decode_stream(std::span<const std::uint32_t> stream);

// Decodes a row: a stream followed by zeros up to the row's nine words. A
// point-to-point receiver row before finalisation (patch index in word 0) is
// not a stream and fails with "exchange stream entry"; a non-zero word after
// the return word fails with "exchange stream continues after return".
[[nodiscard]] ExchangeResult<std::vector<StreamEvent>> decode_row(const Row& row);

// The source byte address that patch_sender_address wrote into the row's first
// send word; none for a row without a send word.
[[nodiscard]] std::optional<std::uint32_t> sender_address(const Row& row);

// The landing byte address that patch_receiver_address wrote into the row's
// first PIC delay; none for a row without a PIC delay or whose PIC delay has
// no landing address set.
[[nodiscard]] std::optional<std::uint32_t> receiver_address(const Row& row);

}  // namespace qel::exchange

QEL_DEBUG_FORMAT_NAMED(qel::exchange::StreamEvent, "StreamEvent", kind, word, start_cycle, advance);
