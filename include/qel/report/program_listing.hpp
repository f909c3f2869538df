// Program listings: a tile's program as readable text, one line per step, and
// the totals of every phase over all tiles.
#pragma once

#include <cstdint>
#include <ostream>

#include "qel/error.hpp"
#include "qel/program/program_file.hpp"
#include "qel/report/exchange_timeline.hpp"

namespace qel {

// Writes tile `tile`'s program: a heading, then one line per step ("phase
// {p} compute op {o}: ...", "phase {p} idle op {o}", "phase {p} exchange epoch
// {e}: ..."), a kernel launch followed by its arguments and its output and
// inputs at their addresses with tensor labels, an exchange epoch by its
// instruction words with their cycles and the sends and receives they make.
// `timeline` is the timeline of `file`. Fails with a Graph error, having
// written nothing, when the program has no such tile: "tile {t} is not in the
// program, which has {n} tiles". The stream's state reports write errors.
[[nodiscard]] Status write_tile_listing(std::ostream& out, const ProgramFile& file, const ExchangeTimeline& timeline,
                                        std::uint16_t tile);

// Writes one line per phase with its totals over all tiles: a compute phase's
// launches, busy tiles and kernel operations; an exchange phase's transfers,
// bytes, sends and receives, cycles and payload words; for both the SRAM
// bytes in use (views inside other storage not counted again). A last line
// adds them up. `timeline` is the timeline of `file`.
void write_phase_summary(std::ostream& out, const ProgramFile& file, const ExchangeTimeline& timeline);

}  // namespace qel
