#include "qel/memory/search.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Sort keys: (start, end) packed into one integer, which orders like the pair
// (by start, then end) and compares in one instruction; the sort dominates
// the searches.
std::uint64_t sort_key(const OccupiedInterval& interval) {
  return (std::uint64_t{interval.start} << 32) | interval.end;
}
OccupiedInterval from_sort_key(std::uint64_t key) {
  return OccupiedInterval{static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)};
}

// Sorts non-empty intervals given as keys, merges overlapping or touching
// ones and writes the result to `out`.
void merge_keys(std::vector<std::uint64_t>& keys, OccupiedIntervals& out) {
  std::ranges::sort(keys);
  out.clear();
  for (const std::uint64_t key : keys) {
    const OccupiedInterval interval = from_sort_key(key);
    if (!out.empty() && out.back().end >= interval.start) {
      out.back().end = std::max(out.back().end, interval.end);
    } else {
      out.push_back(interval);
    }
  }
}

// The intervals on `tile` of the allocations live during [live_from,
// live_until), clipped to [base, limit), merged.
OccupiedIntervals live_intervals_on_tile(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                         std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                         std::uint32_t limit) {
  std::vector<std::uint64_t> keys;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile ||
        !lifetimes_overlap(allocation.live_from, allocation.live_until, live_from, live_until)) {
      continue;
    }
    if (auto interval = clip_allocation(allocation, base, limit)) {
      keys.push_back(sort_key(*interval));
    }
  }
  OccupiedIntervals intervals;
  merge_keys(keys, intervals);
  return intervals;
}

// Where a `size`-byte block goes inside the free gap [start, end): the lowest
// aligned address for Low, the highest for High. Sums are 64-bit, so a gap at
// the top of the address space cannot wrap.
std::optional<std::uint32_t> fit_in_gap(std::uint64_t start, std::uint64_t end, std::uint32_t size,
                                        std::uint32_t alignment, MemoryPlacement placement) {
  const std::uint64_t mask = std::uint64_t{alignment} - 1;
  switch (placement) {
    case MemoryPlacement::Low: {
      const std::uint64_t candidate = (start + mask) & ~mask;
      if (candidate + size <= end) {
        return static_cast<std::uint32_t>(candidate);
      }
      return std::nullopt;
    }
    case MemoryPlacement::High: {
      if (end < size) {
        return std::nullopt;
      }
      const std::uint64_t candidate = (end - size) & ~mask;
      if (candidate >= start) {
        return static_cast<std::uint32_t>(candidate);
      }
      return std::nullopt;
    }
  }
  internal_error("fit_in_gap: unknown memory placement");
}

// Searches the gaps that `intervals` (sorted by start; they may overlap, and
// empty ones are skipped) leave inside the constraint's range. Gaps are
// visited in ascending order, so Low stops at the first fit and High keeps the
// last one. Intervals reaching outside the range only shorten its gaps.
std::optional<std::uint32_t> search_gaps(std::span<const OccupiedInterval> intervals, std::uint32_t size,
                                         const MemoryConstraint& constraint) {
  std::uint64_t cursor = constraint.base;
  std::optional<std::uint32_t> found;
  // Looks at the gap [cursor, gap_end); true when the search is over.
  const auto consider = [&](std::uint64_t gap_end) {
    if (cursor >= gap_end) {
      return false;
    }
    if (auto address = fit_in_gap(cursor, gap_end, size, constraint.alignment, constraint.placement)) {
      found = address;
      return constraint.placement == MemoryPlacement::Low;
    }
    return false;
  };
  for (const OccupiedInterval& interval : intervals) {
    if (interval.start >= constraint.limit || cursor >= constraint.limit) {
      break;
    }
    if (interval.start >= interval.end) {
      continue;
    }
    if (consider(interval.start)) {
      return found;
    }
    cursor = std::max<std::uint64_t>(cursor, interval.end);
  }
  consider(constraint.limit);
  return found;
}

[[nodiscard]] Status check_sorted(const OccupiedIntervals& occupied) {
  if (!std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start)) {
    return memory_error("occupied intervals are not sorted by start");
  }
  return {};
}

// Inserts [address, address + size) before the first interval whose start is
// not below `address`, so the list stays sorted by start.
[[nodiscard]] Status insert_block(OccupiedIntervals& occupied, std::uint32_t address, std::uint32_t size) {
  const auto end = checked_add(address, size);
  if (!end) {
    return memory_error("SRAM arena allocation overflow");
  }
  const auto position = std::ranges::lower_bound(occupied, address, {}, &OccupiedInterval::start);
  occupied.insert(position, OccupiedInterval{address, *end});
  return {};
}

}  // namespace

void merge_occupied_intervals(OccupiedIntervals& intervals) {
  std::vector<std::uint64_t> keys;
  keys.reserve(intervals.size());
  for (const OccupiedInterval& interval : intervals) {
    if (interval.start < interval.end) {
      keys.push_back(sort_key(interval));
    }
  }
  merge_keys(keys, intervals);
}

void coalesce_sorted_intervals(OccupiedIntervals& intervals) {
  std::size_t out = 0;
  for (const OccupiedInterval& interval : intervals) {
    if (out > 0 && intervals[out - 1].end >= interval.start) {
      intervals[out - 1].end = std::max(intervals[out - 1].end, interval.end);
    } else {
      intervals[out++] = interval;
    }
  }
  intervals.resize(out);
}

void merge_occupied_intervals(TileOccupancy& occupancy) {
  for (OccupiedIntervals& intervals : occupancy) {
    merge_occupied_intervals(intervals);
  }
}

std::optional<OccupiedInterval> clip_allocation(const Allocation& allocation, std::uint32_t base, std::uint32_t limit) {
  const std::uint32_t start = std::max(allocation.address, base);
  const std::uint32_t end = std::min(allocation.end_saturated(), limit);
  if (start >= end) {
    return std::nullopt;
  }
  return OccupiedInterval{start, end};
}

TileOccupancy occupied_intervals_by_tile(const std::vector<Allocation>& allocations, std::uint16_t tile_count,
                                         std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                         std::uint32_t limit) {
  TileOccupancy occupancy(tile_count);
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= tile_count ||
        !lifetimes_overlap(allocation.live_from, allocation.live_until, live_from, live_until)) {
      continue;
    }
    if (auto interval = clip_allocation(allocation, base, limit)) {
      occupancy[allocation.tile].push_back(*interval);
    }
  }
  merge_occupied_intervals(occupancy);
  return occupancy;
}

Result<std::uint32_t> find_free_region(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                       const MemoryConstraint& constraint) {
  const std::uint32_t base = constraint.base;
  const std::uint32_t limit = constraint.limit;
  if (size == 0 || live_from >= live_until || !is_power_of_two(constraint.alignment) || base >= limit ||
      limit - base < size) {
    return memory_error("invalid allocation constraint");
  }
  const OccupiedIntervals live = live_intervals_on_tile(allocations, tile, live_from, live_until, base, limit);
  if (auto address = search_gaps(live, size, constraint)) {
    return *address;
  }

  // Nothing fits: describe the window. The intervals are clipped, merged and
  // disjoint, so the live bytes are their total length.
  std::uint32_t live_bytes = 0;
  std::uint32_t largest_gap = 0;
  std::uint32_t cursor = base;
  for (const OccupiedInterval& interval : live) {
    largest_gap = std::max(largest_gap, interval.start - cursor);
    live_bytes += interval.end - interval.start;
    cursor = interval.end;
  }
  largest_gap = std::max(largest_gap, limit - cursor);
  return memory_error(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
                                  size, tile, base, limit, live_bytes, largest_gap));
}

Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  if (size == 0 || !is_power_of_two(constraint.alignment) || constraint.base >= constraint.limit) {
    return memory_error("invalid allocation constraint");
  }
  QEL_TRY(check_sorted(occupied));
  const auto address = search_gaps(occupied, size, constraint);
  if (!address) {
    return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
  }
  QEL_TRY(insert_block(occupied, *address, size));
  return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                    const std::vector<MemoryArena>& arenas, std::uint32_t alignment) {
  const bool inverted_arena =
      std::ranges::any_of(arenas, [](const MemoryArena& arena) { return arena.base >= arena.limit; });
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || inverted_arena) {
    return memory_error("invalid SRAM arena allocation");
  }
  QEL_TRY(check_sorted(occupied));
  for (const MemoryArena& arena : arenas) {
    // Each arena is searched on its own range, so a block never spans two
    // arenas, even adjacent ones.
    const MemoryConstraint constraint{arena.base, arena.limit, alignment, arena.placement};
    if (const auto address = search_gaps(occupied, size, constraint)) {
      QEL_TRY(insert_block(occupied, *address, size));
      return *address;
    }
  }
  return memory_error(fmt::format("no arena can hold a {}-byte SRAM allocation", size));
}

Result<std::uint32_t> find_free_region_in_arenas(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                                 const std::vector<MemoryArena>& arenas, std::uint32_t alignment) {
  if (arenas.empty()) {
    return memory_error("allocation requires an SRAM arena");
  }
  // One scan window over all arenas; each arena is then searched on its own.
  const std::uint32_t window_base = std::ranges::min_element(arenas, {}, &MemoryArena::base)->base;
  const std::uint32_t window_limit = std::ranges::max_element(arenas, {}, &MemoryArena::limit)->limit;
  OccupiedIntervals live = live_intervals_on_tile(allocations, tile, live_from, live_until, window_base, window_limit);
  return allocate_from_occupied_arenas(live, size, arenas, alignment);
}

}  // namespace qel
