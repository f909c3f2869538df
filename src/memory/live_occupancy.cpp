#include "qel/memory/live_occupancy.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/memory/search.hpp"

namespace qel {
namespace {

// Indexes kept at once; the least recently used one goes first.
constexpr std::size_t KEPT_INDEXES = 8;

bool is_resident(const Allocation& allocation) {
  return allocation.live_from == 0 && allocation.live_until == ALL_ONES;
}

// The allocation's fields that the index never looks at again once folded.
bool same_placement(const Allocation& a, const Allocation& b) {
  return a.tensor == b.tensor && a.tile == b.tile && a.address == b.address && a.size == b.size && a.kind == b.kind;
}

// Appends the parts of merged, sorted `intervals` inside [base, limit).
void append_clipped(OccupiedIntervals& out, const OccupiedIntervals& intervals, std::uint32_t base,
                    std::uint32_t limit) {
  const auto first = std::ranges::upper_bound(intervals, base, {}, &OccupiedInterval::end);
  for (auto it = first; it != intervals.end() && it->start < limit; ++it) {
    out.push_back(OccupiedInterval{std::max(it->start, base), std::min(it->end, limit)});
  }
}

void push_clipped(OccupiedIntervals& out, const Allocation& allocation, std::uint32_t base, std::uint32_t limit) {
  if (const auto interval = clip_allocation(allocation, base, limit)) {
    out.push_back(*interval);
  }
}

// Sorts a list by (start, end) and merges intervals that overlap or touch,
// in place.
void sort_and_merge(OccupiedIntervals& list) {
  std::ranges::sort(list);
  coalesce_sorted_intervals(list);
}

// Per-tile interval lists, merged when read: intervals added to a tile wait
// until the next settle(), which sorts and merges only the tiles that
// received some.
class MergedLists {
 public:
  explicit MergedLists(std::uint16_t tiles) : lists_(tiles), dirty_mark_(tiles, false) {}

  // Adds [address, end) of the allocation unclipped; empty blocks hold
  // nothing.
  void add(const Allocation& allocation) {
    const std::uint32_t end = allocation.end_saturated();
    if (allocation.address >= end) {
      return;
    }
    lists_[allocation.tile].push_back(OccupiedInterval{allocation.address, end});
    if (!dirty_mark_[allocation.tile]) {
      dirty_mark_[allocation.tile] = true;
      dirty_.push_back(allocation.tile);
    }
  }
  void settle() {
    for (const std::uint16_t tile : dirty_) {
      sort_and_merge(lists_[tile]);
      dirty_mark_[tile] = false;
    }
    dirty_.clear();
  }
  void clear() {
    for (OccupiedIntervals& list : lists_) {
      list.clear();
    }
    dirty_mark_.assign(dirty_mark_.size(), false);
    dirty_.clear();
  }
  // A settled tile's merged list.
  [[nodiscard]] const OccupiedIntervals& operator[](std::uint16_t tile) const { return lists_[tile]; }

 private:
  TileOccupancy lists_;
  std::vector<bool> dirty_mark_;
  std::vector<std::uint16_t> dirty_;
};

struct Index {
  std::size_t schedule{0};
  std::uint16_t tile_count{0};
  std::size_t folded{0};
  std::optional<Allocation> last_folded;
  std::optional<std::size_t> largest_tensor;

  // Resident storage per tile, unclipped, and the positions of the
  // allocations in it.
  MergedLists resident;
  std::vector<std::size_t> resident_members;
  std::vector<bool> is_resident_member;  // by position
  bool resident_stale{false};

  // Every other allocation on a tile with live_until > floor, in position
  // order (ascending, with no repeats).
  std::size_t floor{0};
  std::vector<std::size_t> watch;

  // Non-empty lifetimes, unclipped.
  MergedLists history;

  // Per tile, the summed sizes of the non-empty lifetimes starting before
  // `sums_until` with an address in one of `sum_arenas`, over the first
  // `sums_folded` allocations, and the positions of those that start later.
  std::vector<MemoryArena> sum_arenas;
  std::vector<std::uint64_t> sums;
  std::size_t sums_folded{0};
  std::size_t sums_until{0};
  std::vector<std::size_t> sums_pending;

  std::vector<std::uint16_t> touched;  // scratch

  Index(std::size_t identity, std::uint16_t tiles)
      : schedule(identity), tile_count(tiles), resident(tiles), history(tiles) {}

  void fold(const std::vector<Allocation>& allocations) {
    if (folded == allocations.size()) {
      return;
    }
    is_resident_member.resize(allocations.size(), false);
    for (std::size_t i = folded; i < allocations.size(); ++i) {
      const Allocation& allocation = allocations[i];
      largest_tensor = largest_tensor ? std::max(*largest_tensor, allocation.tensor.value) : allocation.tensor.value;
      if (allocation.tile >= tile_count) {
        continue;
      }
      if (is_resident(allocation)) {
        resident.add(allocation);
        resident_members.push_back(i);
        is_resident_member[i] = true;
      } else if (allocation.live_until > floor) {
        watch.push_back(i);
      }
      if (allocation.live_from < allocation.live_until) {
        history.add(allocation);
      }
    }
    folded = allocations.size();
    last_folded = allocations.back();
  }

  // A resident allocation was shortened: the resident lists are rebuilt from
  // the members that are still resident, and the others are watched.
  void rebuild_resident(const std::vector<Allocation>& allocations) {
    resident.clear();
    std::vector<std::size_t> still;
    std::vector<std::size_t> moved;
    for (const std::size_t position : resident_members) {
      const Allocation& allocation = allocations[position];
      if (is_resident(allocation)) {
        resident.add(allocation);
        still.push_back(position);
      } else {
        is_resident_member[position] = false;
        moved.push_back(position);
      }
    }
    resident_members = std::move(still);
    std::vector<std::size_t> merged;
    merged.reserve(watch.size() + moved.size());
    std::ranges::merge(watch, moved, std::back_inserter(merged));
    watch = std::move(merged);
    resident_stale = false;
  }

  void sum_arena_bytes(const std::vector<Allocation>& allocations, std::size_t live_until,
                       std::span<const MemoryArena> arenas) {
    if (sums.empty() || live_until < sums_until || !std::ranges::equal(arenas, sum_arenas)) {
      sum_arenas.assign(arenas.begin(), arenas.end());
      sums.assign(tile_count, 0);
      sums_folded = 0;
      sums_pending.clear();
    }
    sums_until = live_until;
    const auto counts = [&](const Allocation& allocation) {
      return lifetimes_overlap(allocation.live_from, allocation.live_until, 0, live_until);
    };
    std::erase_if(sums_pending, [&](std::size_t position) {
      const Allocation& allocation = allocations[position];
      if (!counts(allocation)) {
        return false;
      }
      sums[allocation.tile] += allocation.size;
      return true;
    });
    for (std::size_t i = sums_folded; i < allocations.size(); ++i) {
      const Allocation& allocation = allocations[i];
      const bool in_arena = std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
        return arena.base <= allocation.address && allocation.address < arena.limit;
      });
      if (allocation.tile >= tile_count || !in_arena || allocation.live_from >= allocation.live_until) {
        continue;
      }
      if (counts(allocation)) {
        sums[allocation.tile] += allocation.size;
      } else {
        sums_pending.push_back(i);
      }
    }
    sums_folded = allocations.size();
  }

  // Fills `out` (one list per tile, empty) for live_from >= floor, after
  // raising the floor to `new_floor` (<= live_from) and dropping what ended
  // by then. Only tiles in `wanted` (all when nullopt) are filled.
  void answer(const std::vector<Allocation>& allocations, std::size_t live_from, std::size_t new_floor,
              std::uint32_t base, std::uint32_t limit, std::optional<std::uint16_t> wanted, TileOccupancy& out) {
    floor = std::max(floor, new_floor);
    resident.settle();
    touched.clear();
    const auto emit_resident = [&](std::uint16_t tile) { append_clipped(out[tile], resident[tile], base, limit); };
    if (wanted) {
      emit_resident(*wanted);
    } else {
      for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        emit_resident(tile);
      }
    }
    std::erase_if(watch, [&](std::size_t position) {
      const Allocation& allocation = allocations[position];
      if (allocation.live_until <= floor) {
        return true;
      }
      if ((!wanted || allocation.tile == *wanted) &&
          lifetimes_overlap(allocation.live_from, allocation.live_until, live_from, ALL_ONES)) {
        const std::size_t before = out[allocation.tile].size();
        push_clipped(out[allocation.tile], allocation, base, limit);
        if (out[allocation.tile].size() != before) {
          touched.push_back(allocation.tile);
        }
      }
      return false;
    });
    std::ranges::sort(touched);
    const auto repeats = std::ranges::unique(touched);
    touched.erase(repeats.begin(), repeats.end());
    for (const std::uint16_t tile : touched) {
      sort_and_merge(out[tile]);
    }
  }

  // The answer from phase 0: every non-empty lifetime.
  void answer_from_start(std::uint32_t base, std::uint32_t limit, std::optional<std::uint16_t> wanted,
                         TileOccupancy& out) {
    history.settle();
    if (wanted) {
      append_clipped(out[*wanted], history[*wanted], base, limit);
      return;
    }
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      append_clipped(out[tile], history[tile], base, limit);
    }
  }
};

struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Index>> indexes;  // least recently used first

  // The schedule's index, brought up to date with its allocation list, or
  // nullptr when it has none and `create` is false.
  Index* find(const Schedule& schedule, bool create) {
    const std::size_t identity = schedule.identity.value();
    const auto found = std::ranges::find_if(indexes, [&](const auto& index) { return index->schedule == identity; });
    std::unique_ptr<Index> index;
    if (found != indexes.end()) {
      index = std::move(*found);
      indexes.erase(found);
    } else if (!create) {
      return nullptr;
    }
    const std::vector<Allocation>& allocations = schedule.allocations;
    if (!index || index->tile_count != schedule.tile_count || allocations.size() < index->folded ||
        (index->last_folded && !same_placement(*index->last_folded, allocations[index->folded - 1]))) {
      index = std::make_unique<Index>(identity, schedule.tile_count);
    }
    if (indexes.size() >= KEPT_INDEXES) {
      indexes.erase(indexes.begin());
    }
    indexes.push_back(std::move(index));
    return indexes.back().get();
  }

  void forget(const Schedule& schedule) {
    const std::size_t identity = schedule.identity.value();
    std::erase_if(indexes, [&](const auto& index) { return index->schedule == identity; });
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Fills `out` (tile_count empty lists) through the schedule's index.
void occupied_through_index(const Schedule& schedule, std::size_t live_from, std::uint32_t base, std::uint32_t limit,
                            std::optional<std::uint16_t> wanted, TileOccupancy& out) {
  Registry& shared = registry();
  const std::lock_guard lock(shared.mutex);
  Index* index = nullptr;
  try {
    index = shared.find(schedule, true);
    const std::vector<Allocation>& allocations = schedule.allocations;
    index->fold(allocations);
    if (index->resident_stale) {
      index->rebuild_resident(allocations);
    }
    if (live_from == 0) {
      index->answer_from_start(base, limit, wanted, out);
      return;
    }
    if (live_from < index->floor) {
      // Below the floor: what the index has let go of may count again.
      out = occupied_intervals_by_tile(allocations, schedule.tile_count, live_from, ALL_ONES, base, limit);
      return;
    }
    index->answer(allocations, live_from, std::min(live_from, schedule.phases.size()), base, limit, wanted, out);
  } catch (...) {
    // Out of memory part-way: drop the index rather than keep it half-built.
    shared.forget(schedule);
    throw;
  }
}

}  // namespace

TileOccupancy occupied_from_phase(const Schedule& schedule, std::size_t live_from, std::uint32_t base,
                                  std::uint32_t limit) {
  TileOccupancy out(schedule.tile_count);
  // From ALL_ONES on there is no phase, so nothing is live (as in a scan).
  if (base >= limit || schedule.tile_count == 0 || live_from == ALL_ONES) {
    return out;
  }
  occupied_through_index(schedule, live_from, base, limit, std::nullopt, out);
  return out;
}

OccupiedIntervals occupied_on_tile_from_phase(const Schedule& schedule, std::uint16_t tile, std::size_t live_from,
                                              std::uint32_t base, std::uint32_t limit) {
  if (tile >= schedule.tile_count || base >= limit || live_from == ALL_ONES) {
    return {};
  }
  TileOccupancy out(schedule.tile_count);
  occupied_through_index(schedule, live_from, base, limit, tile, out);
  return std::move(out[tile]);
}

std::optional<std::size_t> largest_allocated_tensor(const Schedule& schedule) {
  Registry& shared = registry();
  const std::lock_guard lock(shared.mutex);
  try {
    // A schedule without an index (a freshly planned child, say) is scanned
    // once rather than given an index that no occupancy query will use.
    Index* index = shared.find(schedule, false);
    if (index == nullptr) {
      std::optional<std::size_t> largest;
      for (const Allocation& allocation : schedule.allocations) {
        largest = std::max(largest.value_or(0), allocation.tensor.value);
      }
      return largest;
    }
    index->fold(schedule.allocations);
    return index->largest_tensor;
  } catch (...) {
    shared.forget(schedule);
    throw;
  }
}

std::vector<std::uint64_t> bytes_in_arenas_by_tile(const Schedule& schedule, std::size_t live_until,
                                                   std::span<const MemoryArena> arenas) {
  if (schedule.tile_count == 0) {
    return {};
  }
  Registry& shared = registry();
  const std::lock_guard lock(shared.mutex);
  try {
    Index* index = shared.find(schedule, true);
    index->sum_arena_bytes(schedule.allocations, live_until, arenas);
    return index->sums;
  } catch (...) {
    shared.forget(schedule);
    throw;
  }
}

void note_shortened_lifetimes(const Schedule& schedule, std::span<const std::size_t> positions) {
  Registry& shared = registry();
  const std::lock_guard lock(shared.mutex);
  Index* index = shared.find(schedule, false);
  if (index == nullptr) {
    return;
  }
  for (const std::size_t position : positions) {
    if (position < index->is_resident_member.size() && index->is_resident_member[position]) {
      index->resident_stale = true;
      return;
    }
  }
}

void forget_live_occupancy(const Schedule& schedule) {
  Registry& shared = registry();
  const std::lock_guard lock(shared.mutex);
  shared.forget(schedule);
}

}  // namespace qel
