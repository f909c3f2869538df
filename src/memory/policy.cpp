#include "qel/memory/policy.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "qel/memory/search.hpp"
#include "qel/schedule.hpp"
#include "qel/support/internal_error.hpp"

namespace qel {

struct AllocationOccupancyCache::Slot {
  std::mutex mutex;
  std::optional<CachedAllocationOccupancy> content;
};

namespace {

// Whether an allocation ever holds its bytes: only a lifetime that ends at
// phase 0 or starts at ALL_ONES misses every phase of [0, ALL_ONES). This is
// deliberately not lifetimes_overlap: an empty lifetime such as [5, 5) still
// counts, since it reserves the bytes as far as later planners are concerned.
bool ever_occupies(const Allocation& allocation) {
  return allocation.live_until != 0 && allocation.live_from != ALL_ONES;
}

// The allocation's bytes inside the cache's window, or nullopt when none.
std::optional<OccupiedInterval> clipped(const CachedAllocationOccupancy& cache, const Allocation& allocation) {
  return clip_allocation(allocation, cache.base, cache.limit);
}

// Folds allocations [cache.allocation_count, end) into the cache, and the
// dormant ones that a lifetime edit has since made occupy their bytes. Only
// the tiles that receive intervals are re-merged, and each of them only sorts
// its new intervals and merges them into its already sorted list, so a call
// costs the new and dormant allocations plus the touched lists, not the whole
// schedule.
void fold_new_allocations(CachedAllocationOccupancy& cache, const std::vector<Allocation>& allocations) {
  if (cache.allocation_count == allocations.size() && cache.dormant.empty()) {
    return;
  }
  constexpr std::size_t UNTOUCHED = ALL_ONES;
  // Per tile, the length of its merged prefix before this call; sized on the
  // first interval, so a call that adds none costs nothing per tile.
  std::vector<std::size_t> merged_length;
  std::vector<std::uint16_t> touched;
  const auto add = [&](std::uint16_t tile, OccupiedInterval interval) {
    if (merged_length.empty()) {
      merged_length.assign(cache.tile_count, UNTOUCHED);
    }
    OccupiedIntervals& list = cache.occupied[tile];
    if (merged_length[tile] == UNTOUCHED) {
      merged_length[tile] = list.size();
      touched.push_back(tile);
    }
    list.push_back(interval);
  };
  // A dormant allocation wakes when an edit has widened its lifetime (as
  // make_tensors_resident widens [0, 0) to [0, ALL_ONES)).
  std::erase_if(cache.dormant, [&](std::size_t position) {
    const Allocation& allocation = allocations[position];
    if (!ever_occupies(allocation)) {
      return false;
    }
    if (const auto interval = clipped(cache, allocation)) {
      add(allocation.tile, *interval);
    }
    return true;
  });
  for (std::size_t i = cache.allocation_count; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.tile >= cache.tile_count) {
      continue;
    }
    const auto interval = clipped(cache, allocation);
    if (!interval) {
      continue;
    }
    if (!ever_occupies(allocation)) {
      cache.dormant.push_back(i);
      continue;
    }
    add(allocation.tile, *interval);
  }
  for (const std::uint16_t tile : touched) {
    OccupiedIntervals& list = cache.occupied[tile];
    const auto middle = list.begin() + static_cast<std::ptrdiff_t>(merged_length[tile]);
    std::sort(middle, list.end());
    std::inplace_merge(list.begin(), middle, list.end());
    coalesce_sorted_intervals(list);
  }
  cache.allocation_count = allocations.size();
}

}  // namespace

AllocationOccupancyCache::AllocationOccupancyCache() : slot_(std::make_shared<Slot>()) {}

std::optional<CachedAllocationOccupancy> AllocationOccupancyCache::snapshot() const {
  const std::lock_guard lock(slot_->mutex);
  return slot_->content;
}

void AllocationOccupancyCache::clear() const {
  const std::lock_guard lock(slot_->mutex);
  slot_->content.reset();
}

MemoryArena qel21_region_arena(Qel21MemoryRegion region, std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                               MemoryPlacement placement) {
  switch (region) {
    case Qel21MemoryRegion::OrdinaryLow:
      return MemoryArena::high(ordinary_low_base, QEL21_INTERLEAVED_BASE);
    case Qel21MemoryRegion::Interleaved:
      return MemoryArena{QEL21_INTERLEAVED_BASE, QEL21_INTERLEAVED_LIMIT, placement};
    case Qel21MemoryRegion::OrdinaryHigh:
      return MemoryArena{QEL21_INTERLEAVED_LIMIT, data_limit, placement};
  }
  internal_error("qel21_region_arena: unknown QEL21 memory region");
}

bool unique_qel21_regions(const std::vector<Qel21MemoryRegion>& regions) {
  if (regions.empty()) {
    return false;
  }
  std::array<bool, 3> seen{};
  for (const Qel21MemoryRegion region : regions) {
    const auto index = static_cast<std::size_t>(region);
    if (index >= seen.size() || seen[index]) {
      return false;
    }
    seen[index] = true;
  }
  return true;
}

bool MemoryPolicy::operator==(const MemoryPolicy& other) const {
  return resident == other.resident && transient == other.transient &&
         resident_tile_assignment == other.resident_tile_assignment;
}

MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  return MemoryPolicy{
      .resident = {MemoryArena::high(base, limit)},
      .transient = {MemoryArena::low(base, limit)},
      .resident_tile_assignment = ResidentTileAssignment::Balanced,
      .allocation_occupancy = AllocationOccupancyCache{},
  };
}

Result<MemoryPolicy> MemoryPolicy::qel21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                         const std::vector<Qel21MemoryRegion>& resident_order,
                                         const std::vector<Qel21MemoryRegion>& transient_order) {
  if (ordinary_low_base >= QEL21_INTERLEAVED_BASE || data_limit <= QEL21_INTERLEAVED_LIMIT ||
      data_limit > QEL21_DATA_LIMIT || !unique_qel21_regions(resident_order) ||
      !unique_qel21_regions(transient_order)) {
    return memory_error("invalid allocatable QEL21 SRAM bounds");
  }
  MemoryPolicy policy;
  for (const Qel21MemoryRegion region : resident_order) {
    policy.resident.push_back(qel21_region_arena(region, ordinary_low_base, data_limit, MemoryPlacement::High));
  }
  for (const Qel21MemoryRegion region : transient_order) {
    policy.transient.push_back(qel21_region_arena(region, ordinary_low_base, data_limit, MemoryPlacement::Low));
  }
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  QEL_TRY(policy.validate());
  return policy;
}

Status MemoryPolicy::validate() const {
  const auto usable = [](const MemoryArena& arena) { return arena.base < arena.limit; };
  if (resident.empty() || transient.empty() || !std::ranges::all_of(resident, usable) ||
      !std::ranges::all_of(transient, usable)) {
    return memory_error("invalid tile-memory policy");
  }
  return {};
}

TileOccupancy MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) const {
  return view_occupied_all(schedule, base, limit).occupied();
}

MemoryPolicy::OccupiedView MemoryPolicy::view_occupied_all(const Schedule& schedule, std::uint32_t base,
                                                           std::uint32_t limit) const {
  AllocationOccupancyCache::Slot& slot = *allocation_occupancy.slot_;
  std::unique_lock lock(slot.mutex);
  try {
    std::optional<CachedAllocationOccupancy>& cache = slot.content;
    const std::size_t identity = schedule.identity.value();
    if (!cache || cache->schedule != identity || cache->tile_count != schedule.tile_count || cache->base != base ||
        cache->limit != limit || schedule.allocations.size() < cache->allocation_count) {
      cache = CachedAllocationOccupancy{
          .schedule = identity,
          .allocation_count = 0,
          .tile_count = schedule.tile_count,
          .base = base,
          .limit = limit,
          .occupied = TileOccupancy(schedule.tile_count),
          .dormant = {},
      };
    }
    fold_new_allocations(*cache, schedule.allocations);
  } catch (...) {
    // Out of memory part-way: leave an empty slot rather than half-folded
    // lists, so the next call starts over.
    slot.content.reset();
    throw;
  }
  return OccupiedView(std::move(lock), slot.content->occupied);
}

}  // namespace qel
