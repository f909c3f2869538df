// Free-region searches: where on a tile a new block of SRAM fits, either
// around a schedule's live allocations or inside a caller-held occupied list.
//
// Low placement takes the lowest fitting aligned address, High the highest;
// a block never spans two arenas, even adjacent ones. Alignment is absolute
// (addresses are multiples of it), and every address sum is done in 64 bits,
// so arenas reaching the top of the 32-bit space never wrap.
//
// The occupied-list forms take a list sorted by start (the intervals may
// overlap or touch, and empty ones are ignored) and insert the new block at
// its sorted position on success only, so a planner placing many blocks keeps
// one list per tile and pays one insertion per block. A list that is not
// sorted by start is rejected with "occupied intervals are not sorted by
// start".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/memory/policy.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Sorts the list (by start, then end) and merges intervals that overlap or
// touch; empty and inverted intervals are dropped.
void merge_occupied_intervals(OccupiedIntervals& intervals);
// The same for every tile's list.
void merge_occupied_intervals(TileOccupancy& occupancy);
// Merges, in place and without allocating, the intervals of a list already
// sorted by (start, end) that overlap or touch; the list must hold no empty
// interval.
void coalesce_sorted_intervals(OccupiedIntervals& intervals);

// The allocation's bytes inside [base, limit); its end saturates at the
// 32-bit maximum. Nullopt when nothing is left.
[[nodiscard]] std::optional<OccupiedInterval> clip_allocation(const Allocation& allocation, std::uint32_t base,
                                                              std::uint32_t limit);

// Per tile, the merged intervals of the allocations whose lifetimes overlap
// [live_from, live_until), clipped to [base, limit). Allocations on tiles at
// or above tile_count lie outside the schedule and are ignored.
[[nodiscard]] TileOccupancy occupied_intervals_by_tile(const std::vector<Allocation>& allocations,
                                                       std::uint16_t tile_count, std::size_t live_from,
                                                       std::size_t live_until, std::uint32_t base, std::uint32_t limit);

// The address of a `size`-byte block on `tile` inside the constraint's range
// that no allocation live during [live_from, live_until) overlaps.
// Fails with "invalid allocation constraint" for size 0, an empty lifetime, an
// alignment that is not a power of two, or a range that is inverted or
// smaller than `size`; with "no {}-byte region for tile {} in 0x{}..0x{}: {}
// live bytes, {}-byte largest gap" when nothing fits.
[[nodiscard]] Result<std::uint32_t> find_free_region(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                                     std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                                     const MemoryConstraint& constraint);

// The same over a list of arenas in preference order: the first arena with
// room wins. An empty or inverted lifetime overlaps nothing, so it sees every
// arena empty. Fails with "allocation requires an SRAM arena" for an empty
// arena list, otherwise as allocate_from_occupied_arenas.
[[nodiscard]] Result<std::uint32_t> find_free_region_in_arenas(const std::vector<Allocation>& allocations,
                                                               std::uint16_t tile, std::uint32_t size,
                                                               std::size_t live_from, std::size_t live_until,
                                                               const std::vector<MemoryArena>& arenas,
                                                               std::uint32_t alignment);

// Places a `size`-byte block inside the constraint's range, clear of every
// interval of `occupied`, and inserts it there. Fails with "invalid allocation
// constraint" for size 0, an alignment that is not a power of two or an
// inverted range; with "no {}-byte region in SRAM arena" when nothing fits.
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                                           const MemoryConstraint& constraint);

// The same over a list of arenas in preference order. Fails with "invalid
// SRAM arena allocation" for size 0, no arena, an alignment that is not a
// power of two or an arena with base >= limit; with "no arena can hold a
// {}-byte SRAM allocation" when no arena has room.
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                                  const std::vector<MemoryArena>& arenas,
                                                                  std::uint32_t alignment);

}  // namespace qel
