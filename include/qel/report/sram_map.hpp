// SRAM maps: where each tile's memory goes over the phases of a program, and
// how much of each arena is in use and how fragmented the rest is at the
// tile's busiest phase. Read from a tile program file's allocation table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/error.hpp"
#include "qel/graph.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// A named address range [base, limit) of every tile, reported on its own.
struct ReportArena {
  std::string name;
  std::uint32_t base{0};
  std::uint32_t limit{0};

  bool operator==(const ReportArena&) const = default;
};

// The QEL21 tile data memory cut at its named boundaries: the data below the
// receive window, the receive window, the ordinary region below the
// interleaved region, the interleaved region and the ordinary region above it.
[[nodiscard]] std::vector<ReportArena> qel21_report_arenas();

// One allocation on a tile's map: a box over [address, address + bytes) and
// the phases [live_from, live_until), cut to the program's phases.
struct SramBox {
  // Index into the program's allocation table.
  std::size_t allocation{0};
  TensorId tensor;
  std::uint32_t address{0};
  std::uint32_t bytes{0};
  AllocationKind kind;
  std::size_t live_from{0};
  std::size_t live_until{0};

  bool operator==(const SramBox&) const = default;
};

// One arena of one tile at the tile's busiest phase in it.
struct ArenaFigures {
  // The most bytes in use at once; bytes shared by a view and the storage it
  // views count once.
  std::uint32_t peak_bytes{0};
  // The first phase at which peak_bytes are in use; none when the arena is
  // never used.
  std::optional<std::size_t> peak_phase;
  // At that phase (or, unused, over the whole arena): the bytes not in use
  // and the longest run of them.
  std::uint32_t free_bytes{0};
  std::uint32_t largest_free_block{0};

  bool operator==(const ArenaFigures&) const = default;

  // 1 - largest free block / free bytes: 0 when the free bytes are one
  // block (or there are none), close to 1 when they are scattered.
  [[nodiscard]] double fragmentation() const {
    return free_bytes == 0 ? 0.0 : 1.0 - static_cast<double>(largest_free_block) / free_bytes;
  }
};

struct TileSramMap {
  std::uint16_t tile{0};
  // The tile's live allocations, in the order of the allocation table.
  std::vector<SramBox> boxes;
  // The most bytes in use at once over the whole tile, arenas or not.
  std::uint32_t peak_bytes{0};
  // One per arena of the report, in its order.
  std::vector<ArenaFigures> arenas;

  bool operator==(const TileSramMap&) const = default;
};

struct SramReport {
  std::vector<ReportArena> arenas;
  std::size_t phase_count{0};
  // One per tile of the program, in tile order.
  std::vector<TileSramMap> tiles;

  bool operator==(const SramReport&) const = default;
};

// The SRAM maps of `file`'s tiles over `arenas`. An allocation that lives in
// no phase of the program (empty, or starting at or after the last phase) has
// no box. Fails with a Graph error:
//   "the program has no allocation table"                     a version-1 file;
//   "report arena {name} is empty"                            base >= limit;
//   "report arenas {a} and {b} overlap";
//   "allocation {i} is on tile {t}, but the program has {n} tiles".
[[nodiscard]] Result<SramReport> sram_report(const ProgramFile& file, std::span<const ReportArena> arenas);

// The label of `tensor` in `tensors` (ascending tensor numbers), or "tensor
// {n}" when it has none.
[[nodiscard]] std::string tensor_label(const TensorTable& tensors, TensorId tensor);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::ReportArena, "ReportArena", name, base, limit);
QEL_DEBUG_FORMAT_NAMED(qel::SramBox, "SramBox", allocation, tensor, address, bytes, kind, live_from, live_until);
QEL_DEBUG_FORMAT_NAMED(qel::ArenaFigures, "ArenaFigures", peak_bytes, peak_phase, free_bytes, largest_free_block);
QEL_DEBUG_FORMAT_NAMED(qel::TileSramMap, "TileSramMap", tile, boxes, peak_bytes, arenas);
QEL_DEBUG_FORMAT_NAMED(qel::SramReport, "SramReport", arenas, phase_count, tiles);
