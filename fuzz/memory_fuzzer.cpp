// The memory searches and address-window partitioning against brute-force
// oracles over a 255-byte stretch of one tile's address space: a byte map
// says which bytes are taken, and the oracle tries every address. The
// stretch starts at 0, just below the interleaved region, or at the top of
// the 32-bit space (so arenas end at 0xffffffff and sums must not wrap).
//
// The input, little-endian, read with FieldReader: the operation (one byte),
// the stretch (one byte), then the operation's fields; positions are single
// bytes, clamped to the stretch.
//   0 merge_occupied_intervals         the intervals become the runs of their bytes
//   1 occupied_intervals_by_tile       the live bytes of each tile, clipped, as runs
//   2 find_free_region                 the lowest (Low) or highest (High) free aligned fit
//   3 allocate_from_occupied[_arenas]  the same over an occupied list, then the insertion
//   4 find_free_region_in_arenas       the first arena with room, around the live bytes
//   5 MemoryPolicy::occupied_all       the cache through appends and lifetime edits,
//                                      against a fresh cache and the byte map
//   6 partition_address_window         the first-fit passes, stacked by hand
//   7 the live-occupancy index         occupied_from_phase and the rest through appends,
//                                      truncations and lifetime edits, against fresh scans
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/policy.hpp"
#include "qel/memory/search.hpp"
#include "qel/placement/window.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace {

using qel::ALL_ONES;
using qel::Allocation;
using qel::CompileError;
using qel::MemoryArena;
using qel::MemoryConstraint;
using qel::MemoryPlacement;
using qel::OccupiedInterval;
using qel::OccupiedIntervals;
using qel::TileOccupancy;
using qel::fuzz::fault;
using qel::fuzz::FieldReader;

constexpr std::uint32_t SPAN = 255;
constexpr std::array<std::uint32_t, 3> STRETCH_STARTS = {0, 0x7ff80, std::numeric_limits<std::uint32_t>::max() - SPAN};

// Which of the stretch's bytes are taken.
using ByteMap = std::array<bool, SPAN>;

struct Stretch {
  std::uint32_t start;

  // A position of the stretch, 0..SPAN, as an address.
  [[nodiscard]] std::uint32_t at(std::uint8_t position) const {
    return start + std::min<std::uint32_t>(position, SPAN);
  }
  [[nodiscard]] std::uint32_t end() const { return start + SPAN; }

  // Marks [from, to) in `map`; addresses outside the stretch are ignored.
  void mark(ByteMap& map, std::uint64_t from, std::uint64_t to) const {
    from = std::max<std::uint64_t>(from, start);
    to = std::min<std::uint64_t>(to, end());
    for (std::uint64_t a = from; a < to; ++a) {
      map[a - start] = true;
    }
  }

  // The runs of taken bytes, as merged intervals.
  [[nodiscard]] OccupiedIntervals runs(const ByteMap& map) const {
    OccupiedIntervals out;
    for (std::uint32_t i = 0; i < SPAN; ++i) {
      if (!map[i]) {
        continue;
      }
      if (!out.empty() && out.back().end == start + i) {
        ++out.back().end;
      } else {
        out.push_back(OccupiedInterval{start + i, start + i + 1});
      }
    }
    return out;
  }

  // The lowest (Low) or highest (High) aligned address a in [base, limit)
  // with [a, a + size) free and inside [base, limit).
  [[nodiscard]] std::optional<std::uint32_t> best_fit(const ByteMap& map, std::uint32_t size,
                                                      const MemoryConstraint& constraint) const {
    std::optional<std::uint32_t> found;
    for (std::uint64_t a = constraint.base; a + size <= constraint.limit; ++a) {
      if (a % constraint.alignment != 0) {
        continue;
      }
      bool free = true;
      for (std::uint64_t b = a; b < a + size && free; ++b) {
        free = !map[b - start];
      }
      if (free) {
        found = static_cast<std::uint32_t>(a);
        if (constraint.placement == MemoryPlacement::Low) {
          break;
        }
      }
    }
    return found;
  }
};

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

void expect_error(const qel::Result<std::uint32_t>& result, const std::string& message) {
  if (result) {
    fault("a search succeeded where it must fail", message);
  }
  if (result.error().kind() != CompileError::Kind::Memory || result.error().message() != message) {
    fault("a search failed with the wrong error", result.error().to_string() + " instead of " + message);
  }
}

void expect_address(const qel::Result<std::uint32_t>& result, std::uint32_t address) {
  if (!result) {
    fault("a search failed where a block fits", result.error().to_string());
  }
  if (*result != address) {
    fault("a search missed the best address", std::to_string(*result) + " instead of " + std::to_string(address));
  }
}

// Reads the fields of every operation from the fuzz bytes.
class Fields {
 public:
  Fields(FieldReader& input, Stretch stretch) : input_(input), stretch_(stretch) {}

  std::uint8_t byte() { return input_.take<std::uint8_t>(); }
  std::uint32_t address() { return stretch_.at(byte()); }
  // Mostly small sizes (zero included), now and then one past the 32-bit space.
  std::uint32_t size() {
    const std::uint8_t value = byte();
    return value == 0xff ? std::numeric_limits<std::uint32_t>::max() - byte() : value % 64;
  }
  // A power of two up to 512, now and then any small number.
  std::uint32_t alignment() {
    const std::uint8_t value = byte();
    return value >= 0xf0 ? value % 16 : std::uint32_t{1} << (value % 10);
  }
  MemoryPlacement placement() { return (byte() & 1) != 0 ? MemoryPlacement::High : MemoryPlacement::Low; }
  // A phase 0..5, or ALL_ONES.
  std::size_t phase() {
    const std::uint8_t value = byte() % 8;
    return value >= 6 ? ALL_ONES : value;
  }
  MemoryConstraint constraint() { return MemoryConstraint{address(), address(), alignment(), placement()}; }
  OccupiedInterval interval() { return OccupiedInterval{address(), address()}; }
  MemoryArena arena() { return MemoryArena{address(), address(), placement()}; }
  std::vector<MemoryArena> arenas() {
    std::vector<MemoryArena> out(byte() % 4);
    for (MemoryArena& arena : out) {
      arena = this->arena();
    }
    return out;
  }
  OccupiedIntervals intervals() {
    OccupiedIntervals out(byte() % 12);
    for (OccupiedInterval& interval : out) {
      interval = this->interval();
    }
    return out;
  }
  Allocation allocation(std::uint16_t tiles) {
    Allocation allocation;
    allocation.tensor = qel::TensorId{byte()};
    allocation.tile = static_cast<std::uint16_t>(byte() % (tiles + 1));
    allocation.address = address();
    allocation.size = size();
    allocation.live_from = phase();
    allocation.live_until = phase();
    return allocation;
  }
  std::vector<Allocation> allocations(std::uint16_t tiles) {
    std::vector<Allocation> out(byte() % 10);
    for (Allocation& allocation : out) {
      allocation = this->allocation(tiles);
    }
    return out;
  }

 private:
  FieldReader& input_;
  Stretch stretch_;
};

// The bytes of `allocations` on `tile` live during [from, until), ends
// saturated at the 32-bit maximum.
ByteMap live_bytes(const Stretch& stretch, const std::vector<Allocation>& allocations, std::uint16_t tile,
                   std::size_t from, std::size_t until) {
  ByteMap map{};
  for (const Allocation& a : allocations) {
    if (a.tile == tile && qel::lifetimes_overlap(a.live_from, a.live_until, from, until)) {
      stretch.mark(map, a.address, a.end_saturated());
    }
  }
  return map;
}

ByteMap bytes_of(const Stretch& stretch, const OccupiedIntervals& intervals) {
  ByteMap map{};
  for (const OccupiedInterval& interval : intervals) {
    stretch.mark(map, interval.start, interval.end);
  }
  return map;
}

// Keeps only the bytes in [base, limit).
ByteMap clipped(const Stretch& stretch, ByteMap map, std::uint32_t base, std::uint32_t limit) {
  for (std::uint32_t i = 0; i < SPAN; ++i) {
    const std::uint64_t address = std::uint64_t{stretch.start} + i;
    map[i] = map[i] && address >= base && address < limit;
  }
  return map;
}

void check_merge(Fields& in, const Stretch& stretch) {
  OccupiedIntervals intervals = in.intervals();
  const OccupiedIntervals expected = stretch.runs(bytes_of(stretch, intervals));
  qel::merge_occupied_intervals(intervals);
  if (intervals != expected) {
    fault("merged intervals are not the runs of their bytes");
  }
}

void check_by_tile(Fields& in, const Stretch& stretch) {
  const auto tiles = static_cast<std::uint16_t>(in.byte() % 4);
  const std::vector<Allocation> allocations = in.allocations(tiles);
  const std::size_t from = in.phase();
  const std::size_t until = in.phase();
  const std::uint32_t base = in.address();
  const std::uint32_t limit = in.address();
  const TileOccupancy occupancy = qel::occupied_intervals_by_tile(allocations, tiles, from, until, base, limit);
  if (occupancy.size() != tiles) {
    fault("occupied_intervals_by_tile gives a list per tile");
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    const ByteMap live = clipped(stretch, live_bytes(stretch, allocations, tile, from, until), base, limit);
    if (occupancy[tile] != stretch.runs(live)) {
      fault("a tile's occupied intervals are not the runs of its live bytes", std::to_string(tile));
    }
  }
}

// What the schedule-level searches take besides the range: allocations on
// tiles 0 to 2, a tile, a size and a lifetime.
struct SearchRequest {
  std::vector<Allocation> allocations;
  std::uint16_t tile;
  std::uint32_t size;
  std::size_t from;
  std::size_t until;
};

SearchRequest search_request(Fields& in) {
  SearchRequest request;
  request.allocations = in.allocations(2);
  request.tile = static_cast<std::uint16_t>(in.byte() % 3);
  request.size = in.size();
  request.from = in.phase();
  request.until = in.phase();
  return request;
}

void check_find_free_region(Fields& in, const Stretch& stretch) {
  const auto [allocations, tile, size, from, until] = search_request(in);
  const MemoryConstraint constraint = in.constraint();
  const auto result = qel::find_free_region(allocations, tile, size, from, until, constraint);
  if (size == 0 || from >= until || !is_power_of_two(constraint.alignment) || constraint.base >= constraint.limit ||
      constraint.limit - constraint.base < size) {
    expect_error(result, "invalid allocation constraint");
    return;
  }
  const ByteMap live =
      clipped(stretch, live_bytes(stretch, allocations, tile, from, until), constraint.base, constraint.limit);
  if (const auto address = stretch.best_fit(live, size, constraint)) {
    expect_address(result, *address);
    return;
  }
  std::uint32_t live_count = 0;
  std::uint32_t largest_gap = 0;
  std::uint32_t gap = 0;
  for (std::uint32_t a = constraint.base; a < constraint.limit; ++a) {
    const bool taken = live[a - stretch.start];
    live_count += taken ? 1 : 0;
    gap = taken ? 0 : gap + 1;
    largest_gap = std::max(largest_gap, gap);
  }
  expect_error(result,
               fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap", size,
                           tile, constraint.base, constraint.limit, live_count, largest_gap));
}

// The first arena, in order, with a fit around `taken`.
std::optional<std::uint32_t> first_arena_fit(const Stretch& stretch, const ByteMap& taken, std::uint32_t size,
                                             const std::vector<MemoryArena>& arenas, std::uint32_t alignment) {
  for (const MemoryArena& arena : arenas) {
    if (const auto address =
            stretch.best_fit(taken, size, MemoryConstraint{arena.base, arena.limit, alignment, arena.placement})) {
      return address;
    }
  }
  return std::nullopt;
}

bool any_inverted(const std::vector<MemoryArena>& arenas) {
  return std::ranges::any_of(arenas, [](const MemoryArena& arena) { return arena.base >= arena.limit; });
}

// After a successful placement, the list is the old one with the block
// inserted before the first interval whose start is not below it; after a
// failure, the old one.
void check_insertion(const OccupiedIntervals& before, const OccupiedIntervals& after,
                     const qel::Result<std::uint32_t>& result, std::uint32_t size) {
  OccupiedIntervals expected = before;
  if (result) {
    const auto position = std::ranges::lower_bound(expected, *result, {}, &OccupiedInterval::start);
    expected.insert(position, OccupiedInterval{*result, *result + size});
  }
  if (after != expected) {
    fault(result ? "a placed block is not inserted at its sorted position" : "a failed placement changed the list");
  }
}

void check_allocate_from_occupied(Fields& in, const Stretch& stretch) {
  OccupiedIntervals occupied = in.intervals();
  const bool sort = (in.byte() & 1) != 0;
  if (sort) {
    std::ranges::sort(occupied);
  }
  const bool sorted = std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start);
  const std::uint32_t size = in.size();
  const OccupiedIntervals before = occupied;
  const ByteMap taken = bytes_of(stretch, occupied);
  if ((in.byte() & 1) != 0) {
    const MemoryConstraint constraint = in.constraint();
    const auto result = qel::allocate_from_occupied(occupied, size, constraint);
    check_insertion(before, occupied, result, size);
    if (size == 0 || !is_power_of_two(constraint.alignment) || constraint.base >= constraint.limit) {
      expect_error(result, "invalid allocation constraint");
    } else if (!sorted) {
      expect_error(result, "occupied intervals are not sorted by start");
    } else if (const auto address = stretch.best_fit(taken, size, constraint)) {
      expect_address(result, *address);
    } else {
      expect_error(result, fmt::format("no {}-byte region in SRAM arena", size));
    }
    return;
  }
  const std::vector<MemoryArena> arenas = in.arenas();
  const std::uint32_t alignment = in.alignment();
  const auto result = qel::allocate_from_occupied_arenas(occupied, size, arenas, alignment);
  check_insertion(before, occupied, result, size);
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || any_inverted(arenas)) {
    expect_error(result, "invalid SRAM arena allocation");
  } else if (!sorted) {
    expect_error(result, "occupied intervals are not sorted by start");
  } else if (const auto address = first_arena_fit(stretch, taken, size, arenas, alignment)) {
    expect_address(result, *address);
  } else {
    expect_error(result, fmt::format("no arena can hold a {}-byte SRAM allocation", size));
  }
}

void check_find_free_region_in_arenas(Fields& in, const Stretch& stretch) {
  const auto [allocations, tile, size, from, until] = search_request(in);
  const std::vector<MemoryArena> arenas = in.arenas();
  const std::uint32_t alignment = in.alignment();
  const auto result = qel::find_free_region_in_arenas(allocations, tile, size, from, until, arenas, alignment);
  if (arenas.empty()) {
    expect_error(result, "allocation requires an SRAM arena");
  } else if (size == 0 || !is_power_of_two(alignment) || any_inverted(arenas)) {
    expect_error(result, "invalid SRAM arena allocation");
  } else if (const auto address = first_arena_fit(stretch, live_bytes(stretch, allocations, tile, from, until), size,
                                                  arenas, alignment)) {
    expect_address(result, *address);
  } else {
    expect_error(result, fmt::format("no arena can hold a {}-byte SRAM allocation", size));
  }
}

// Whether the allocation ever holds its bytes, as occupied_all counts.
bool ever_occupies(const Allocation& allocation) {
  return allocation.live_until != 0 && allocation.live_from != ALL_ONES;
}

void check_occupied_all(Fields& in, const Stretch& stretch) {
  qel::Schedule schedule;
  schedule.tile_count = static_cast<std::uint16_t>(1 + in.byte() % 3);
  const qel::MemoryPolicy cached = qel::MemoryPolicy::contiguous(stretch.start, stretch.end());
  std::uint32_t base = stretch.start;
  std::uint32_t limit = stretch.end();
  for (int step = in.byte() % 16; step > 0; --step) {
    switch (in.byte() % 6) {
      case 0:
      case 1:
        schedule.allocations.push_back(in.allocation(schedule.tile_count));
        break;
      case 2:  // a lifetime edit as make_tensors_resident and end_tensor_lifetimes make them
        if (!schedule.allocations.empty()) {
          Allocation& a = schedule.allocations[in.byte() % schedule.allocations.size()];
          if ((in.byte() & 1) != 0) {
            a.live_from = 0;
            a.live_until = ALL_ONES;
          } else if (a.live_until == ALL_ONES && a.live_from < 5) {
            a.live_until = std::max<std::size_t>(a.live_from + 1, in.phase() % 6);
          }
        }
        break;
      case 3:
        if (!schedule.allocations.empty()) {
          schedule.allocations.pop_back();
        }
        break;
      case 4:
        base = in.address();
        limit = in.address();
        break;
      default: {
        const qel::Schedule copy = schedule;  // another identity: the cache must start over
        const TileOccupancy fresh = qel::MemoryPolicy::contiguous(0, 1).occupied_all(schedule, base, limit);
        const TileOccupancy of_copy = cached.occupied_all(copy, base, limit);
        const TileOccupancy incremental = cached.occupied_all(schedule, base, limit);
        if (incremental != fresh || of_copy != fresh) {
          fault("the occupancy cache disagrees with a fresh cache");
        }
        break;
      }
    }
    const TileOccupancy occupancy = cached.occupied_all(schedule, base, limit);
    if (occupancy.size() != schedule.tile_count) {
      fault("occupied_all gives a list per tile");
    }
    for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
      ByteMap taken{};
      for (const Allocation& a : schedule.allocations) {
        if (a.tile == tile && ever_occupies(a)) {
          stretch.mark(taken, a.address, a.end_saturated());
        }
      }
      if (occupancy[tile] != stretch.runs(clipped(stretch, taken, base, limit))) {
        fault("the cached occupancy is not the runs of the bytes ever taken", std::to_string(tile));
      }
    }
  }
}

// The index's answers against scans of the allocation list.
void compare_live_occupancy(Fields& in, const qel::Schedule& schedule) {
  const std::size_t from = in.phase();
  const std::uint32_t base = in.address();
  const std::uint32_t limit = in.address();
  const TileOccupancy scanned =
      qel::occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, from, ALL_ONES, base, limit);
  if (const TileOccupancy indexed = qel::occupied_from_phase(schedule, from, base, limit); indexed != scanned) {
    fault("the live-occupancy index differs from a scan",
          fmt::format("from phase {} in 0x{:x}..0x{:x} over {}: {} instead of {}", from, base, limit,
                      qel::debug::to_string(schedule.allocations), qel::debug::to_string(indexed),
                      qel::debug::to_string(scanned)));
  }
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    if (qel::occupied_on_tile_from_phase(schedule, tile, from, base, limit) != scanned[tile]) {
      fault("the live-occupancy index differs from a scan on one tile", std::to_string(tile));
    }
  }
  std::optional<std::size_t> largest;
  for (const Allocation& a : schedule.allocations) {
    largest = std::max(largest.value_or(0), a.tensor.value);
  }
  if (qel::largest_allocated_tensor(schedule) != largest) {
    fault("the live-occupancy index names another largest tensor");
  }
  const std::vector<MemoryArena> arenas = in.arenas();
  const std::size_t until = in.phase();
  std::vector<std::uint64_t> bytes(schedule.tile_count, 0);
  for (const Allocation& a : schedule.allocations) {
    const bool in_arena = std::ranges::any_of(
        arenas, [&](const MemoryArena& arena) { return arena.base <= a.address && a.address < arena.limit; });
    if (a.tile < schedule.tile_count && in_arena && qel::lifetimes_overlap(a.live_from, a.live_until, 0, until)) {
      bytes[a.tile] += a.size;
    }
  }
  if (qel::bytes_in_arenas_by_tile(schedule, until, arenas) != bytes) {
    fault("the live-occupancy index counts other bytes in the arenas");
  }
}

// One schedule object grows through the edits the index notices by itself
// (appends, a shortened list, lifetimes of non-resident allocations shortened
// in place) and those it must be told of; every query must match a scan.
void check_live_occupancy(Fields& in, const Stretch& /*stretch*/) {
  qel::Schedule schedule;
  schedule.tile_count = static_cast<std::uint16_t>(1 + in.byte() % 3);
  for (int step = in.byte() % 16; step > 0; --step) {
    switch (in.byte() % 6) {
      case 0:
      case 1:
        schedule.allocations.push_back(in.allocation(schedule.tile_count));
        break;
      case 2:  // shortened in place, never to empty, as end_tensor_lifetimes does
        if (!schedule.allocations.empty()) {
          const std::size_t position = in.byte() % schedule.allocations.size();
          Allocation& a = schedule.allocations[position];
          const bool resident = a.live_from == 0 && a.live_until == ALL_ONES;
          if (!resident && a.live_from < a.live_until && a.live_until - a.live_from > 1) {
            a.live_until = a.live_from + 1 + in.byte() % std::min<std::size_t>(a.live_until - a.live_from - 1, 8);
            if ((in.byte() & 1) != 0) {
              qel::note_shortened_lifetimes(schedule, std::span(&position, 1));
            }
          }
        }
        break;
      case 3:  // the index notices a shorter list at its next query
        if (!schedule.allocations.empty()) {
          schedule.allocations.pop_back();
          compare_live_occupancy(in, schedule);
        }
        break;
      case 4:  // any other edit, then the index is told to start over
        if (!schedule.allocations.empty()) {
          schedule.allocations[in.byte() % schedule.allocations.size()] = in.allocation(schedule.tile_count);
          qel::forget_live_occupancy(schedule);
        }
        break;
      default:
        compare_live_occupancy(in, schedule);
        break;
    }
  }
  compare_live_occupancy(in, schedule);
}

// The passes of the first-fit walk, stacked by hand in 64 bits; nullopt with
// the error message otherwise.
struct Partition {
  std::vector<qel::WindowPass> passes;
  std::string error;
};

Partition partition_by_hand(const std::vector<qel::WindowRequirement>& requirements, std::uint16_t tiles,
                            std::uint32_t base, std::uint32_t limit, std::uint32_t alignment) {
  const auto stacked = [&](const qel::WindowRequirement& requirement, std::uint64_t from) {
    std::uint64_t end = from;
    for (const std::uint32_t size : requirement.regions) {
      end = (end + size + alignment - 1) / alignment * alignment;
    }
    return end;
  };
  if (tiles == 0 || base >= limit || !is_power_of_two(alignment) ||
      std::ranges::any_of(requirements, [&](const auto& r) { return r.tile >= tiles; })) {
    return {{}, "invalid per-tile address-window requirements"};
  }
  for (const auto& requirement : requirements) {
    if (stacked(requirement, base) > std::numeric_limits<std::uint32_t>::max()) {
      return {{}, "address-window allocation overflow"};
    }
  }
  std::vector<bool> placed(requirements.size(), false);
  std::size_t left = requirements.size();
  Partition out;
  while (left > 0) {
    std::vector<std::uint64_t> cursor(tiles, base);
    qel::WindowPass pass;
    std::optional<std::uint16_t> first_deferred;
    for (std::size_t i = 0; i < requirements.size(); ++i) {
      if (placed[i]) {
        continue;
      }
      const std::uint64_t end = stacked(requirements[i], cursor[requirements[i].tile]);
      if (end > limit) {
        first_deferred = first_deferred.value_or(requirements[i].tile);
        continue;
      }
      cursor[requirements[i].tile] = end;
      placed[i] = true;
      pass.push_back(i);
    }
    if (pass.empty()) {
      return {{},
              fmt::format("one operation requires more than {} bytes in tile {} address window", limit - base,
                          *first_deferred)};
    }
    left -= pass.size();
    out.passes.push_back(std::move(pass));
  }
  return out;
}

void check_partition(Fields& in, const Stretch& /*stretch*/) {
  const auto tiles = static_cast<std::uint16_t>(in.byte() % 4);
  std::vector<qel::WindowRequirement> requirements(in.byte() % 10);
  for (auto& requirement : requirements) {
    requirement.tile = static_cast<std::uint16_t>(in.byte() % (tiles + 1));
    requirement.regions.resize(in.byte() % 4);
    for (std::uint32_t& region : requirement.regions) {
      region = in.size();
    }
  }
  const std::uint32_t base = in.address();
  const std::uint32_t limit = in.address();
  const std::uint32_t alignment = in.alignment();
  const auto result = qel::partition_address_window(requirements, tiles, base, limit, alignment);
  const Partition expected = partition_by_hand(requirements, tiles, base, limit, alignment);
  if (!expected.error.empty()) {
    if (result || result.error().kind() != CompileError::Kind::Memory || result.error().message() != expected.error) {
      fault("window partitioning does not fail as it must", expected.error);
    }
  } else if (!result) {
    fault("window partitioning failed where the walk succeeds", result.error().to_string());
  } else if (*result != expected.passes) {
    fault("window partitioning differs from the first-fit walk");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FieldReader input(std::span(data, size));
  const std::uint8_t operation = input.take<std::uint8_t>();
  const Stretch stretch{STRETCH_STARTS[input.take<std::uint8_t>() % STRETCH_STARTS.size()]};
  Fields fields(input, stretch);
  // In the order of the operation numbers above.
  constexpr std::array CHECKS = {check_merge,
                                 check_by_tile,
                                 check_find_free_region,
                                 check_allocate_from_occupied,
                                 check_find_free_region_in_arenas,
                                 check_occupied_all,
                                 check_partition,
                                 check_live_occupancy};
  CHECKS[operation % CHECKS.size()](fields, stretch);
  return 0;
}
