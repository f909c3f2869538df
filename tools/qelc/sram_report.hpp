// How much SRAM a schedule uses, reported alike by every command: per arena,
// the highest address in use on any tile, as an absolute address.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "qel/report/sram_map.hpp"
#include "qel/schedule.hpp"

namespace qelc {

// An address range [base, limit) of every tile, named for the report.
using SramArena = qel::ReportArena;

// Prints one line per arena:
//   peak SRAM in the exchange window 0x50000..0x58000: 0x50c00 on tile 0, median 0x50400 over 64 tiles
//   peak SRAM in the data arena 0x88000..0xe0000: unused
// An allocation counts for the first arena that holds its first byte; those
// outside every arena get a line of their own. The peak is the end of the
// highest allocation (ties to the lowest tile), the median is over the tiles
// that use the arena.
void print_peak_sram(std::ostream& out, const qel::Schedule& schedule, std::span<const SramArena> arenas);

}  // namespace qelc
