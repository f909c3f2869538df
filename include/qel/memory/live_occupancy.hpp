// The live-occupancy index of a growing schedule: what its allocations hold
// from a phase on, answered without rescanning the whole allocation list on
// every operator.
//
// Each schedule object (by Schedule::identity) has one index, kept in a small
// process-wide set of the most recently used ones under one lock. It folds in
// the allocations appended since its previous use and keeps:
//   - the resident storage, [0, ALL_ONES) when folded, merged per tile;
//   - the positions of the other allocations that may still be live at or
//     after its floor phase, pruned as the floor rises with the queries;
//   - every allocation with a non-empty lifetime, merged per tile;
//   - per tile, the bytes of the allocations placed in a list of arenas;
//   - the largest tensor number.
// Answers are those of a fresh scan. The index notices appends, a shortened
// allocation list, and every lifetime edit made through end_tensor_lifetimes,
// make_tensors_resident and their `_since` forms; lifetimes of non-resident
// allocations shortened in place (never to empty) are noticed too. Anything
// else edited in place since the previous query (a lifetime widened, made
// empty, or a resident one shortened by hand; a tile, address, size or
// tensor number; an allocation list truncated and regrown) must be followed
// by forget_live_occupancy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel/memory/arena.hpp"
#include "qel/memory/policy.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Per tile of `schedule`, the merged intervals inside [base, limit) of the
// allocations whose lifetimes overlap [live_from, ALL_ONES): the answer of
// occupied_intervals_by_tile(schedule.allocations, schedule.tile_count,
// live_from, ALL_ONES, base, limit). Cost: the allocations appended since
// the previous query plus the resident intervals and the storage still live
// at the floor, not the whole schedule; a query below the floor (an earlier
// phase than the index has moved past, other than 0) scans the schedule.
[[nodiscard]] TileOccupancy occupied_from_phase(const Schedule& schedule, std::size_t live_from, std::uint32_t base,
                                                std::uint32_t limit);

// The same for one tile (below the tile count; an empty list otherwise).
[[nodiscard]] OccupiedIntervals occupied_on_tile_from_phase(const Schedule& schedule, std::uint16_t tile,
                                                            std::size_t live_from, std::uint32_t base,
                                                            std::uint32_t limit);

// The largest tensor number among the schedule's allocations (their `tensor`
// fields), or nullopt when it has none. Through the index when the schedule
// has one (an occupancy query made it), by a scan otherwise.
[[nodiscard]] std::optional<std::size_t> largest_allocated_tensor(const Schedule& schedule);

// Per tile of `schedule`, the summed sizes of the allocations whose lifetimes
// overlap [0, live_until) and whose address lies in one of `arenas` (base <=
// address < limit), the arenas reaching into each other or not. Allocations
// on tiles at or above the tile count are left out. Cost: the allocations
// appended since the previous call with the same arenas, unless live_until
// is smaller than then.
[[nodiscard]] std::vector<std::uint64_t> bytes_in_arenas_by_tile(const Schedule& schedule, std::size_t live_until,
                                                                 std::span<const MemoryArena> arenas);

// Tells the index that the allocations at `positions` had their lifetimes
// shortened in place (as end_tensor_lifetimes does).
void note_shortened_lifetimes(const Schedule& schedule, std::span<const std::size_t> positions);

// Drops the schedule's index; the next query rebuilds it from the whole
// allocation list.
void forget_live_occupancy(const Schedule& schedule);

}  // namespace qel
