/*
 * Bins a schedule's allocations by tile into named address arenas, plus one catch-all for
 * addresses outside every arena, and keeps the highest allocation end on each tile. It then prints
 * one line per arena with the peak end, the tile that holds it and the median over the tiles that
 * use the arena. print_blocked_peak_sram only supplies a fixed layout, placing the caller's data
 * range between the exchange window and the interleaved region.
 */
#include "sram_report.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"

namespace qelc {

void print_peak_sram(std::ostream& out, const qel::Schedule& schedule, std::span<const SramArena> arenas) {
  // Per arena (and one more for "outside every arena"), the end of the
  // highest allocation on each tile; 0 where the tile does not use it.
  const std::size_t outside = arenas.size();
  std::vector<std::vector<std::uint32_t>> ends(arenas.size() + 1, std::vector<std::uint32_t>(schedule.tile_count, 0));
  for (const auto& allocation : schedule.allocations) {
    if (allocation.tile >= schedule.tile_count) {
      continue;
    }
    std::size_t arena = 0;
    // If no arena holds the address, arena stops at arenas.size(), which is the catch-all row.
    // Where arenas overlap, the earlier one gets the allocation.
    while (arena < arenas.size() &&
           (allocation.address < arenas[arena].base || allocation.address >= arenas[arena].limit)) {
      ++arena;
    }
    auto& end = ends[arena][allocation.tile];
    end = std::max(end, allocation.end_saturated());
  }
  for (std::size_t arena = 0; arena <= arenas.size(); ++arena) {
    const std::string where = arena == outside ? std::string("outside these arenas")
                                               : fmt::format("in the {} 0x{:x}..0x{:x}", arenas[arena].name,
                                                             arenas[arena].base, arenas[arena].limit);
    const auto& tile_ends = ends[arena];
    const auto peak = std::ranges::max_element(tile_ends);  // the first of equal maxima
    // If there are no tiles or every end is 0, a named arena prints "unused". The catch-all row
    // prints nothing.
    if (peak == tile_ends.end() || *peak == 0) {
      if (arena != outside) {
        fmt::print(out, "peak SRAM {}: unused\n", where);
      }
      continue;
    }
    std::vector<std::uint32_t> used;
    std::ranges::copy_if(tile_ends, std::back_inserter(used), [](std::uint32_t end) { return end != 0; });
    std::ranges::sort(used);
    // The index (size - 1) / 2 takes the lower middle of an even count. For example, ends 0x10,
    // 0x20, 0x30, 0x40 give index 1, which is 0x20.
    fmt::print(out, "peak SRAM {}: 0x{:x} on tile {}, median 0x{:x} over {} {}\n", where, *peak,
               peak - tile_ends.begin(), used[(used.size() - 1) / 2], used.size(), used.size() == 1 ? "tile" : "tiles");
  }
}

void print_blocked_peak_sram(std::ostream& out, const qel::Schedule& schedule, std::uint32_t data_base,
                             std::uint32_t data_limit) {
  const SramArena arenas[] = {
      {"exchange window", qel::exchange::EXCHANGE_WINDOW_BASE, qel::exchange::EXCHANGE_WINDOW_LIMIT},
      {"resident data range", data_base, data_limit},
      {"interleaved region", qel::QEL21_INTERLEAVED_BASE, qel::QEL21_INTERLEAVED_LIMIT},
  };
  print_peak_sram(out, schedule, arenas);
}

}  // namespace qelc
