// The SRAM report page: one self-contained HTML file (inline SVG and script,
// no external assets) with a heat map of every tile's peak SRAM at its place
// on the board, each arena's fragmentation over the tiles, and the SRAM map
// of the chosen tile over the phases, each allocation a box coloured by kind
// and titled with its label.
//
// The page holds the report as compact JSON and draws a tile's map only when
// the tile is chosen (a click, or "#tile=N" in the address), so that a whole
// board of hundreds of phases stays a page that opens quickly. A tile's map
// draws each box as an SVG rect of class "alloc" and of its kind ("home",
// "home_alias", "exchange_staging").
#pragma once

#include <ostream>

#include "qel/program/program_file.hpp"
#include "qel/report/sram_map.hpp"

namespace qel {

// Writes the page of `report`, the SRAM report of `file`. The stream's state
// reports write errors.
void write_sram_html(std::ostream& out, const SramReport& report, const ProgramFile& file);

}  // namespace qel
