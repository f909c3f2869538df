// The tile program file: a schedule's lowered per-tile programs as JSON, in
// the versioned "qel-tile-programs" format that a device loader reads.
// docs/tile-program-format.md describes the format.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/exchange/topology.hpp"
#include "qel/lowering/exchange.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/schedule.hpp"

namespace qelc {

inline constexpr std::string_view TILE_PROGRAM_FORMAT = "qel-tile-programs";
// Raised whenever a reader of an older version could misread a file.
inline constexpr std::uint32_t TILE_PROGRAM_FORMAT_VERSION = 1;

// What produced the programs: written as the file's "producer" object, the
// tool's name first, then each parameter in the order given.
struct ProgramProducer {
  std::string tool;
  std::vector<std::pair<std::string, std::uint64_t>> parameters;
};

// Everything one file describes. All borrowed; `exchanges` and `programs` are
// the lowering of `schedule` on `topology`.
struct TileProgramFile {
  const qel::Schedule& schedule;
  const qel::exchange::Topology& topology;
  std::string_view board;
  std::span<const qel::LoweredExchangePhase> exchanges;
  std::span<const qel::LoweredTileProgram> programs;
  const ProgramProducer& producer;
};

// Writes the file's text to `out`. The same input always gives the same bytes.
// Throws CommandFailure when a tile has no physical number on the topology.
void write_tile_programs(std::ostream& out, const TileProgramFile& file);

}  // namespace qelc
