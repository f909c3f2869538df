#include "qel/exchange/program_builder.hpp"

#include <algorithm>
#include <limits>

#include "qel/support/internal_error.hpp"

namespace qel::exchange {
namespace {

using namespace encoding;

// Replaces the advance field of a delay-type word with `advance` - 1, or fails
// with `overflow` when that does not fit.
ExchangeResult<void> rewrite_advance(std::uint32_t& word, BitField field, std::uint32_t advance,
                                     std::string_view overflow) {
  const std::uint32_t cycles = advance - 1;
  if (!field.holds(cycles)) {
    return std::unexpected(ExchangeError::schedule(overflow));
  }
  word = field.replace(word, cycles);
  return {};
}

}  // namespace

std::uint32_t instruction_advance(std::uint32_t instruction) {
  // Every field is at most 19 bits wide, so adding 1 never overflows.
  switch (instruction_kind(instruction)) {
    case InstructionKind::Delay:
      return DELAY_CYCLES.get(instruction) + 1;
    case InstructionKind::PicDelay:
      return PIC_A.get(instruction) + 1;
    case InstructionKind::XpicDelay:
      return XPIC_A.get(instruction) + 1;
    case InstructionKind::SendContinuation:
      return (SEND_CONTINUATION_COUNT_LOW.get(instruction) |
              (SEND_CONTINUATION_COUNT_HIGH.get(instruction) << SEND_CONTINUATION_COUNT_LOW.width)) +
             1;
    case InstructionKind::Send:
      return SEND_COUNT.get(instruction) + 1;
    case InstructionKind::Other:
      return 0;
  }
  return 0;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) {
    return std::unexpected(ExchangeError::schedule("zero event advance"));
  }
  switch (instruction_kind(instruction)) {
    case InstructionKind::Delay:
      return rewrite_advance(instruction, DELAY_CYCLES, advance, "delay advance overflow");
    case InstructionKind::PicDelay:
      return rewrite_advance(instruction, PIC_A, advance, "PIC delay advance overflow");
    case InstructionKind::XpicDelay:
      return rewrite_advance(instruction, XPIC_A, advance, "XPIC delay advance overflow");
    case InstructionKind::SendContinuation:
    case InstructionKind::Send:
    case InstructionKind::Other:
      break;
  }
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  // Each advance is below 2^20, so the 64-bit running total cannot wrap before
  // it is seen to exceed 32 bits.
  std::uint64_t total = 0;
  for (const std::uint32_t word : words) {
    total += instruction_advance(word);
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
  }
  return static_cast<std::uint32_t>(total);
}

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != ENTRY_WORD) {
    return std::unexpected(ExchangeError::schedule("exchange row entry"));
  }
  const auto ret = std::find(row.begin() + 1, row.end(), RETURN_WORD);
  if (ret == row.end()) {
    return std::unexpected(ExchangeError::schedule("exchange row return"));
  }
  // The body is at most seven words: copy it to a fixed buffer, edit it there,
  // and touch the builder only once everything has succeeded.
  Row body{};
  const auto body_size = static_cast<std::size_t>(ret - (row.begin() + 1));
  std::copy(row.begin() + 1, ret, body.begin());
  const std::span<std::uint32_t> body_words(body.data(), body_size);

  if (event_cycles != 0) {
    const auto timed = std::find_if(body_words.begin(), body_words.end(),
                                    [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (timed == body_words.end()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t ends_at = instruction_advance(*timed);
    if (ends_at <= event_cycles) {
      // The new role's first event would start before the earlier roles end.
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    // The shortened word starts where the stream ends and still ends at
    // `ends_at`, so every later word of the row keeps its cycle too.
    if (auto set = set_instruction_advance(*timed, ends_at - event_cycles); !set) {
      return std::unexpected(set.error());
    }
  }

  // The stream's total grows by exactly the body's advance (see the invariant).
  const auto added = plan_event_cycles(body_words);
  const auto total = added ? checked_add(event_cycles, *added) : std::nullopt;
  if (!total) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  // Keep room for the padding delay and the return word that finish adds, so
  // that a finished stream costs no further reallocation.
  const std::size_t needed = words.size() + body_size + 2;
  if (words.capacity() < needed) {
    words.reserve(std::max(needed, 2 * words.capacity()));
  }
  words.insert(words.end(), body_words.begin(), body_words.end());
  event_cycles = *total;
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles) {
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  }
  const std::uint32_t padding = horizon - event_cycles;
  if (padding > MAX_DELAY_ADVANCE) {
    // One delay word is all the padding a stream gets.
    return std::unexpected(ExchangeError::schedule("plan horizon padding overflow"));
  }
  if (padding > 0) {
    words.push_back(delay(padding - 1));
  }
  words.push_back(RETURN_WORD);
  return std::move(words);
}

}  // namespace qel::exchange
