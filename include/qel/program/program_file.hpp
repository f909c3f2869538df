// The tile program file: a lowered schedule as the versioned
// "qel-tile-programs" JSON document that a device loader reads. It holds every
// tile's steps (exchange streams and kernel launches at resolved addresses)
// and, from version 2 on, the tensor table, the allocation table and every
// transfer with its source and landing address, so that a loader can place
// inputs and weights and find outputs, and a checker can match each delivery
// to the transfer that asked for it. docs/tile-program-format.md describes
// the format.
//
// The library reads and writes no files: the writer takes a stream, the
// reader the file's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/error.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/exchange/words.hpp"
#include "qel/graph.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

inline constexpr std::string_view PROGRAM_FILE_FORMAT = "qel-tile-programs";
// The version this library writes, and the highest it reads. Raised whenever
// a reader of an older version could misread a file.
inline constexpr std::uint32_t PROGRAM_FILE_VERSION = 2;
// The oldest version the reader still accepts: version 1 lacks the tensor,
// allocation and transfer tables.
inline constexpr std::uint32_t OLDEST_PROGRAM_FILE_VERSION = 1;

// The part a tensor plays for whoever runs the programs: the loader writes
// inputs and weights before the first phase and reads outputs after the last.
enum class TensorRole : std::uint8_t { Input, Weight, Output };

[[nodiscard]] constexpr std::string_view qel_enum_name(TensorRole value) {
  switch (value) {
    case TensorRole::Input:
      return "Input";
    case TensorRole::Weight:
      return "Weight";
    case TensorRole::Output:
      return "Output";
  }
  return "?";
}

// What the producer of a schedule knows about one of its tensors.
struct TensorInfo {
  TensorId tensor;
  // A readable name, empty when unknown.
  std::string label;
  // None for tensors that live only between phases (intermediates, landing
  // copies, views), or when the producer does not say.
  std::optional<TensorRole> role;

  bool operator==(const TensorInfo&) const = default;
};

// Tensor descriptions, one per tensor number.
using TensorTable = std::vector<TensorInfo>;

// The table of a compiled graph: every tensor with its name, inputs, weights
// and outputs with their role.
[[nodiscard]] TensorTable graph_tensor_table(const Graph& graph);

// What produced a file: a tool name and its parameters, in the order given,
// named apart from each other and from "tool". Informative only.
struct ProgramProducer {
  std::string tool;
  std::vector<std::pair<std::string, std::uint64_t>> parameters;

  bool operator==(const ProgramProducer&) const = default;
};

// The cost summary of one epoch of an exchange phase.
struct ProgramEpoch {
  std::size_t groups{0};
  std::uint32_t launches{0};
  std::uint64_t estimated_cycles{0};
  std::uint64_t payload_words{0};

  bool operator==(const ProgramEpoch&) const = default;
};

// One phase of the schedule as the file summarises it.
struct ProgramPhase {
  struct Compute {
    OpId op;
    // Kernel launches over all tiles.
    std::size_t commands{0};

    bool operator==(const Compute&) const = default;
  };
  struct Exchange {
    // Tile-to-tile transfers of the phase.
    std::size_t transfers{0};
    // One for a phase that moves anything, none otherwise.
    std::vector<ProgramEpoch> epochs;

    bool operator==(const Exchange&) const = default;
  };

  // The phase index, equal to the entry's position.
  std::size_t phase{0};
  std::variant<Compute, Exchange> value;

  bool operator==(const ProgramPhase&) const = default;

  [[nodiscard]] const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
};

// One transfer of an exchange phase with the addresses its encoded rows use:
// the sender reads `bytes` at `source_address` on the source tile and they
// land at `landing_address` on the destination tile.
struct ProgramTransfer {
  std::size_t phase{0};
  std::uint16_t source_tile{0};
  std::uint16_t destination_tile{0};
  TensorId tensor;
  std::uint32_t bytes{0};
  std::uint32_t source_address{0};
  std::uint32_t landing_address{0};

  bool operator==(const ProgramTransfer&) const = default;
};

// One tile's program, with the physical tile it must be loaded on.
struct ProgramTile {
  // The logical tile, equal to the entry's position.
  std::uint16_t tile{0};
  std::uint16_t physical{0};
  // As Schedule::lower_tile_programs gives them; idle exchange steps hold the
  // file's idle row.
  std::vector<LoweredTileStep> steps;

  bool operator==(const ProgramTile&) const = default;
};

// Everything one file holds. Reading a written file gives an equal value.
struct ProgramFile {
  std::uint32_t version{PROGRAM_FILE_VERSION};
  // The board the streams are encoded for, for example "m731".
  std::string board;
  ProgramProducer producer;
  // What a tile without a role in an exchange epoch runs.
  exchange::Row idle_row{exchange::IDLE_ROW};
  // Version 2 on; empty in a version-1 file. Tensors in ascending number,
  // allocations in schedule order, transfers in phase order and, within a
  // phase, in the schedule's order.
  TensorTable tensors;
  std::vector<Allocation> allocations;
  std::vector<ProgramTransfer> transfers;
  // One per phase of the schedule, one per logical tile.
  std::vector<ProgramPhase> phases;
  std::vector<ProgramTile> tiles;

  bool operator==(const ProgramFile&) const = default;
};

// Builds the file of `schedule`, lowered (both passes) on `topology`, the
// board of that name. `tensors` describes the tensors the producer knows; the
// file's table lists every tensor of the schedule and every tensor described.
// Transfer addresses are read back from the lowered rows, so they are where
// the encoded streams send from and deliver to.
//
// Fails with a Graph error when the lowering does not belong to the schedule
// or a tensor is described twice, and with the topology's error when a tile
// has no physical number.
[[nodiscard]] Result<ProgramFile> build_program_file(const Schedule& schedule, const LoweredSchedule& lowered,
                                                     const exchange::Topology& topology, std::string_view board,
                                                     ProgramProducer producer, const TensorTable& tensors = {});

// Writes `file` as JSON text. Equal values always give the same bytes; a
// version-1 value gives exactly the layout of version 1. Fails with a Graph
// error, having written nothing, for a version this library cannot write, a
// version-1 value with tables, producer parameters named "tool" or named
// twice, or steps that are not whole (a missing command or row, an input
// without address). The stream's state reports write errors.
[[nodiscard]] Status write_program_file(std::ostream& out, const ProgramFile& file);

// Reads a file of version 1 or 2. Fails with a Graph error carrying a
// one-line message: text that is not JSON, an unknown format, an unsupported
// version, or a member that is missing, of the wrong type or out of range
// (named by its path, for example "tiles[3].steps[0].phase"), or an exchange
// step whose words are not a stream.
[[nodiscard]] Result<ProgramFile> read_program_file(std::string_view text);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::TensorInfo, "TensorInfo", tensor, label, role);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramProducer, "ProgramProducer", tool, parameters);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramEpoch, "ProgramEpoch", groups, launches, estimated_cycles, payload_words);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramPhase::Compute, "Compute", op, commands);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramPhase::Exchange, "Exchange", transfers, epochs);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramPhase, "ProgramPhase", phase, value);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramTransfer, "ProgramTransfer", phase, source_tile, destination_tile, tensor, bytes,
                       source_address, landing_address);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramTile, "ProgramTile", tile, physical, steps);
QEL_DEBUG_FORMAT_NAMED(qel::ProgramFile, "ProgramFile", version, board, producer, idle_row, tensors, allocations,
                       transfers, phases, tiles);
