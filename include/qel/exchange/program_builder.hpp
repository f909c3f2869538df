// The exchange program builder: splices a tile's rows for one epoch into one
// instruction stream that keeps every event at its row's cycle, padded so that
// all tiles of the epoch end in the same cycle.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/exchange/words.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {

// Cycles a word occupies on its tile's timeline: the delay or send length it
// encodes, 0 for the fixed words and any word of no instruction kind.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction);

// Rewrites the advance of a delay, PIC delay or XPIC delay word, keeping every
// other bit. Fails with a Schedule error and leaves the word unchanged when the
// advance is 0, does not fit the word's field, or the word is no delay.
[[nodiscard]] ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

// The total advance of `words`; fails with Schedule "plan event horizon
// overflow" when it does not fit 32 bits.
[[nodiscard]] ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// One tile's stream under construction.
//
// Invariant: `event_cycles` equals plan_event_cycles(`words`). Every append
// keeps it, and appends rely on it: a builder whose fields are edited by hand
// must keep it too.
struct PlanProgramBuilder {
  // The stream so far: the entry word, then the bodies of the appended rows;
  // never a return word.
  std::vector<std::uint32_t> words{ENTRY_WORD};
  // The cycle at which the stream's last event ends.
  std::uint32_t event_cycles = 0;

  // Appends the body of `row` (a role timed from cycle 0 of the epoch),
  // shortening its first timed word so that all its events keep their cycles.
  // Roles must come in timeline order: a row whose first event ends no later
  // than the stream so far fails with "overlapping tile exchange roles". On
  // failure the builder is unchanged.
  [[nodiscard]] ExchangeResult<void> append_scheduled_row(const Row& row);

  // The finished stream: padded with one delay so that its total advance is
  // exactly `horizon`, then the return word. Fails when the horizon lies before
  // the stream's last event, or when the padding exceeds one delay word
  // (0x80000 cycles).
  [[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

  bool operator==(const PlanProgramBuilder&) const = default;
};

}  // namespace qel::exchange

QEL_DEBUG_FORMAT_NAMED(qel::exchange::PlanProgramBuilder, "PlanProgramBuilder", words, event_cycles);
