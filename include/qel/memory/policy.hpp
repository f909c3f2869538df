// Tile-memory policies: which SRAM arenas hold resident and transient data,
// the named QEL21 regions, and the cached per-tile occupancy of a growing
// schedule.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qel/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

struct Schedule;

// One arena plus an alignment: the request of the single-range searches.
struct MemoryConstraint {
  std::uint32_t base{0};
  std::uint32_t limit{0};
  std::uint32_t alignment{1};  // a power of two where a search needs one
  MemoryPlacement placement{MemoryPlacement::Low};

  bool operator==(const MemoryConstraint&) const = default;
};

// A half-open byte range [start, end) of one tile's SRAM that is in use.
struct OccupiedInterval {
  std::uint32_t start{0};
  std::uint32_t end{0};

  // Ascending by start, then by end.
  auto operator<=>(const OccupiedInterval&) const = default;
};

// One tile's occupied intervals, sorted by start. Merged lists (from
// merge_occupied_intervals, occupied_intervals_by_tile and
// MemoryPolicy::occupied_all) are also disjoint and non-touching.
using OccupiedIntervals = std::vector<OccupiedInterval>;

// Occupied lists indexed by tile number.
using TileOccupancy = std::vector<OccupiedIntervals>;

// The named data regions of the QEL21 tile memory.
enum class Qel21MemoryRegion : std::uint8_t {
  OrdinaryLow,   // [ordinary_low_base, 0x80000), always filled from the top
  Interleaved,   // [0x80000, 0x88000): GEMM accumulators and attention scores
  OrdinaryHigh,  // [0x88000, data_limit)
};

[[nodiscard]] constexpr std::string_view qel_enum_name(Qel21MemoryRegion value) {
  switch (value) {
    case Qel21MemoryRegion::OrdinaryLow:
      return "OrdinaryLow";
    case Qel21MemoryRegion::Interleaved:
      return "Interleaved";
    case Qel21MemoryRegion::OrdinaryHigh:
      return "OrdinaryHigh";
  }
  return "?";
}

// The arena of a Qel21MemoryRegion. The OrdinaryLow region is always a High
// arena, whatever `placement` asks for: it sits directly below the
// interleaved region, and filling it from the top keeps the two contiguous.
[[nodiscard]] MemoryArena qel21_region_arena(Qel21MemoryRegion region, std::uint32_t ordinary_low_base,
                                             std::uint32_t data_limit, MemoryPlacement placement);

// True when `regions` is not empty and names no region twice.
[[nodiscard]] bool unique_qel21_regions(const std::vector<Qel21MemoryRegion>& regions);

enum class ResidentTileAssignment : std::uint8_t {
  Balanced,  // appended resident data may be rotated across tiles to even out SRAM pressure
  Fixed,     // the planned tiles are kept
};

[[nodiscard]] constexpr std::string_view qel_enum_name(ResidentTileAssignment value) {
  switch (value) {
    case ResidentTileAssignment::Balanced:
      return "Balanced";
    case ResidentTileAssignment::Fixed:
      return "Fixed";
  }
  return "?";
}

// The content of an occupancy cache: the per-tile occupancy of the first
// `allocation_count` allocations of one schedule inside [base, limit).
struct CachedAllocationOccupancy {
  // The schedule's identity (Schedule::identity), never shared by two
  // schedule objects, so a copy or a schedule built where another one was
  // destroyed never picks up this content.
  std::size_t schedule{0};
  std::size_t allocation_count{0};
  std::uint16_t tile_count{0};
  std::uint32_t base{0};
  std::uint32_t limit{0};
  TileOccupancy occupied;  // one merged list per tile
  // Positions, below allocation_count, of the allocations with bytes in the
  // window whose lifetime missed every phase when they were folded ([0, 0)
  // or [ALL_ONES, ALL_ONES)). A lifetime edit may widen them later, so every
  // query looks at them again and folds in those that now occupy their bytes.
  std::vector<std::size_t> dormant;

  bool operator==(const CachedAllocationOccupancy&) const = default;
};

// A shared handle to one lock-guarded cache slot. A default-constructed
// handle owns a new, empty slot; copies (and moves, which copy) share it, so
// every copy of a MemoryPolicy sees and extends the same cache. Handles
// compare equal when they share a slot.
class AllocationOccupancyCache {
 public:
  AllocationOccupancyCache();
  AllocationOccupancyCache(const AllocationOccupancyCache&) = default;
  AllocationOccupancyCache& operator=(const AllocationOccupancyCache&) = default;
  // No move operations: a moved-from handle would have no slot, so moves copy.
  ~AllocationOccupancyCache() = default;

  // A copy of the slot's content, taken under the lock.
  [[nodiscard]] std::optional<CachedAllocationOccupancy> snapshot() const;
  // Empties the slot for every holder.
  void clear() const;

  bool operator==(const AllocationOccupancyCache& other) const { return slot_ == other.slot_; }

 private:
  friend struct MemoryPolicy;
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// Which arenas hold resident data (long-lived, typically weights) and which
// hold transient data (activations and scratch), in preference order.
struct MemoryPolicy {
  std::vector<MemoryArena> resident;
  std::vector<MemoryArena> transient;
  ResidentTileAssignment resident_tile_assignment{ResidentTileAssignment::Balanced};
  AllocationOccupancyCache allocation_occupancy{};

  // Policies compare by their arenas and tile assignment. The cache is a
  // memo of occupied_all and never changes an answer, so it is ignored.
  bool operator==(const MemoryPolicy& other) const;

  // One window: resident data grows down from `limit`, transient data up
  // from `base`. The range is not checked.
  [[nodiscard]] static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  // Arenas from named QEL21 regions: resident regions as High arenas,
  // transient ones as Low arenas (OrdinaryLow is High in both). Fails with
  // "invalid allocatable QEL21 SRAM bounds" unless ordinary_low_base <
  // 0x80000 < 0x88000 < data_limit <= 0xe8000 and each order is non-empty
  // without repeats.
  [[nodiscard]] static Result<MemoryPolicy> qel21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                                  const std::vector<Qel21MemoryRegion>& resident_order,
                                                  const std::vector<Qel21MemoryRegion>& transient_order);

  // Fails with "invalid tile-memory policy" when an arena list is empty or an
  // arena has base >= limit.
  [[nodiscard]] Status validate() const;

  // Per tile of `schedule`, the merged intervals inside [base, limit) that
  // any allocation ever occupies: every allocation counts unless its
  // live_until is 0 or its live_from is ALL_ONES (so [5, 5) counts).
  // Allocations on tiles at or above the schedule's tile_count are ignored.
  //
  // Incremental: the shared cache folds in only the allocations appended
  // since the previous call for the same schedule object and window, and
  // starts over when the schedule, its tile count or the window changes or
  // its allocation list has shrunk. Lifetime edits need no care: an
  // allocation skipped for its lifetime is looked at again on every call, so
  // one made resident later (make_tensors_resident) is counted from then on.
  // An allocation's tile, address or size edited in place is not noticed.
  // The cache lock is held for the whole call; if folding throws (out of
  // memory), the slot is emptied, never left half-updated.
  [[nodiscard]] TileOccupancy occupied_all(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) const;

  // occupied_all's answer in place, without a copy. The view holds the
  // cache lock until it is destroyed: nothing may use this policy's cache
  // meanwhile.
  class OccupiedView {
   public:
    [[nodiscard]] const TileOccupancy& occupied() const { return *occupied_; }

   private:
    friend struct MemoryPolicy;
    OccupiedView(std::unique_lock<std::mutex> lock, const TileOccupancy& occupied)
        : lock_(std::move(lock)), occupied_(&occupied) {}
    std::unique_lock<std::mutex> lock_;
    const TileOccupancy* occupied_;
  };
  [[nodiscard]] OccupiedView view_occupied_all(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) const;
};

}  // namespace qel

// The cache's debug form does not take the lock; it only names the handle.
QEL_DEBUG_FORMAT_UNIT(qel::AllocationOccupancyCache, "AllocationOccupancyCache");
QEL_DEBUG_FORMAT_NAMED(qel::MemoryConstraint, "MemoryConstraint", base, limit, alignment, placement);
QEL_DEBUG_FORMAT_NAMED(qel::OccupiedInterval, "OccupiedInterval", start, end);
QEL_DEBUG_FORMAT_NAMED(qel::CachedAllocationOccupancy, "CachedAllocationOccupancy", schedule, allocation_count,
                       tile_count, base, limit, occupied, dormant);
QEL_DEBUG_FORMAT_NAMED(qel::MemoryPolicy, "MemoryPolicy", resident, transient, resident_tile_assignment,
                       allocation_occupancy);
