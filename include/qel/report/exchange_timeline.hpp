// The exchange timeline of a tile program file: every epoch replayed from the
// encoded streams alone, each tile's sends and receives with their cycles,
// the epochs laid end to end on one exchange clock, and the Chrome trace
// (Perfetto) JSON that shows them one track per tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "qel/error.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/graph.hpp"
#include "qel/program/program_file.hpp"
#include "qel/support/debug_format.hpp"
#include "qel/verify/fabric_replay.hpp"

namespace qel {

// One epoch of one exchange phase.
struct TimelineEpoch {
  // The cycle of the exchange clock at which the epoch starts: the horizons
  // of all earlier epochs added up. Compute phases take no time on it.
  std::uint64_t start_cycle{0};
  // Sends and receives by tile, then by cycle; cycles count from the epoch's
  // start.
  EpochReplay replay;
  // The tensor each receive delivers, by the transfer table (destination
  // tile and landing address); none when the table names none.
  std::vector<std::optional<TensorId>> receive_tensors;

  bool operator==(const TimelineEpoch&) const = default;
};

struct ExchangeTimeline {
  // The physical number of every tile of the program.
  std::vector<std::uint16_t> physical;
  // In phase order.
  std::vector<TimelineEpoch> epochs;
  // The horizons of all epochs added up.
  std::uint64_t total_cycles{0};

  bool operator==(const ExchangeTimeline&) const = default;
};

// Replays every exchange epoch of `file` on `topology`. Fails with a Graph
// error:
//   "the program spans {n} tiles but the board has {m}";
//   "tile {t} has an exchange step for phase {p} epoch {e}, which the phase table lacks";
//   "exchange phase {p} epoch {e} does not replay: {violation}".
[[nodiscard]] Result<ExchangeTimeline> exchange_timeline(const ProgramFile& file, const exchange::Topology& topology);

// Writes the timeline as Chrome trace JSON, which Perfetto and
// chrome://tracing load: process 0 holds one track per tile (its thread name
// "tile {t} (physical {p})"), with one complete slice per send ("send {words}
// words") and per receive ("receive {words} words from tile {s}") and their
// tensor labels from `file`; process 1 holds one slice per epoch. The
// timestamps are exchange cycles shown as nanoseconds (a cycle is written as
// 0.001 of the format's microsecond), as the file's "otherData" says. The
// stream's state reports write errors.
void write_chrome_trace(std::ostream& out, const ExchangeTimeline& timeline, const ProgramFile& file);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::TimelineEpoch, "TimelineEpoch", start_cycle, replay, receive_tensors);
QEL_DEBUG_FORMAT_NAMED(qel::ExchangeTimeline, "ExchangeTimeline", physical, epochs, total_cycles);
