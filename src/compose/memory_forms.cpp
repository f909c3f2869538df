/*
 * Builds the SRAM arena lists that make up a memory policy and checks them against the exchange
 * window. arenas_memory_policy keeps the given arenas as transient memory and adds high-placed
 * copies of them as resident memory. refuse_exchange_window_arenas returns a graph error for the
 * first arena that meets the window, checking resident arenas before transient ones.
 */
#include "qel/compose/memory_forms.hpp"

#include <fmt/format.h>

#include "qel/exchange/error.hpp"

namespace qel {

std::vector<MemoryArena> data_window_arenas(std::uint32_t base, std::uint32_t limit) {
  return {MemoryArena::low(base, limit)};
}

MemoryPolicy arenas_memory_policy(std::span<const MemoryArena> arenas) {
  MemoryPolicy memory;
  memory.resident.reserve(arenas.size());
  for (const MemoryArena& arena : arenas) {
    memory.resident.push_back(MemoryArena::with_placement(arena, MemoryPlacement::High));
  }
  memory.transient.assign(arenas.begin(), arenas.end());
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return memory;
}

Status refuse_exchange_window_arenas(std::span<const MemoryArena> arenas) {
  for (const MemoryArena& arena : arenas) {
    // The ranges are treated as half-open, and two of them overlap when each starts before the
    // other ends. An arena whose base is not below its limit is empty, so it is never refused.
    if (arena.base < arena.limit && arena.base < exchange::EXCHANGE_WINDOW_LIMIT &&
        exchange::EXCHANGE_WINDOW_BASE < arena.limit) {
      return graph_error(fmt::format("SRAM arena 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x}",
                                     arena.base, arena.limit, exchange::EXCHANGE_WINDOW_BASE,
                                     exchange::EXCHANGE_WINDOW_LIMIT));
    }
  }
  return {};
}

Status refuse_exchange_window_arenas(const MemoryPolicy& memory) {
  QEL_TRY(refuse_exchange_window_arenas(memory.resident));
  return refuse_exchange_window_arenas(memory.transient);
}

}  // namespace qel
