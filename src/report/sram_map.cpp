// The SRAM maps: per tile, a sweep over the phases at which allocations
// start (usage only grows there), merging the live ranges at each.
#include "qel/report/sram_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"

namespace qel {
namespace {

// A half-open byte span [begin, end).
struct Range {
  std::uint32_t begin{0};
  std::uint32_t end{0};
};

// Sorts `ranges` and merges overlapping and touching ones, in place.
void merge_ranges(std::vector<Range>& ranges) {
  // After sorting by begin, the loop folds each range into the last kept one when it starts at or
  // before that range's end. For example, [0,8), [8,16) and [20,24) become [0,16) and [20,24).
  // `merged` never passes the read position, so writes only replace entries already read.
  std::ranges::sort(ranges, {}, &Range::begin);
  std::size_t merged = 0;
  for (const Range range : ranges) {
    if (merged > 0 && range.begin <= ranges[merged - 1].end) {
      ranges[merged - 1].end = std::max(ranges[merged - 1].end, range.end);
    } else {
      ranges[merged++] = range;
    }
  }
  ranges.resize(merged);
}

// Bytes in use inside `arena` and the longest run of free bytes there.
struct ArenaUse {
  std::uint32_t used{0};
  std::uint32_t largest_free{0};
};

// Expects `merged` sorted and disjoint. upper_bound on end skips the ranges that end at or before
// the arena base. Each later range is clipped to the arena, and the gaps between ranges are free
// runs. For example, arena [100,200) with [90,120) and [150,160) gives 30 used bytes and a largest
// free run of 40.
ArenaUse arena_use(const std::vector<Range>& merged, const ReportArena& arena) {
  ArenaUse use;
  std::uint32_t cursor = arena.base;
  auto it = std::ranges::upper_bound(merged, arena.base, {}, &Range::end);
  for (; it != merged.end() && it->begin < arena.limit; ++it) {
    const std::uint32_t begin = std::max(it->begin, arena.base);
    const std::uint32_t end = std::min(it->end, arena.limit);
    use.largest_free = std::max(use.largest_free, begin - cursor);
    use.used += end - begin;
    cursor = end;
  }
  // The tail after the last clipped range, or the whole arena when nothing overlaps it, is also a
  // free run.
  use.largest_free = std::max(use.largest_free, arena.limit - cursor);
  return use;
}

std::uint32_t total_bytes(const std::vector<Range>& merged) {
  return std::accumulate(merged.begin(), merged.end(), std::uint32_t{0},
                         [](std::uint32_t sum, const Range& range) { return sum + (range.end - range.begin); });
}

// Usage only grows when a box starts, so the tile is measured once at each distinct live_from. At
// that phase, boxes whose live_until has passed are dropped, and the boxes starting there are
// added. Each arena starts with zero peak, no peak phase, and its whole size free.
void sweep_tile(TileSramMap& map, std::span<const ReportArena> arenas) {
  for (const ReportArena& arena : arenas) {
    map.arenas.push_back(ArenaFigures{0, std::nullopt, arena.limit - arena.base, arena.limit - arena.base});
  }
  std::vector<std::size_t> by_start(map.boxes.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  // The stable sort keeps boxes that start together in allocation order.
  std::ranges::stable_sort(by_start, {}, [&](std::size_t box) { return map.boxes[box].live_from; });
  std::vector<std::size_t> live;
  std::vector<Range> ranges;
  for (std::size_t next = 0; next < by_start.size();) {
    const std::size_t phase = map.boxes[by_start[next]].live_from;
    // live_until is exclusive: a box ending at this phase no longer counts.
    std::erase_if(live, [&](std::size_t box) { return map.boxes[box].live_until <= phase; });
    for (; next < by_start.size() && map.boxes[by_start[next]].live_from == phase; ++next) {
      live.push_back(by_start[next]);
    }
    ranges.clear();
    for (const std::size_t box : live) {
      ranges.push_back(Range{map.boxes[box].address, map.boxes[box].address + map.boxes[box].bytes});
    }
    merge_ranges(ranges);
    map.peak_bytes = std::max(map.peak_bytes, total_bytes(ranges));
    for (std::size_t a = 0; a < arenas.size(); ++a) {
      const ArenaUse use = arena_use(ranges, arenas[a]);
      ArenaFigures& figures = map.arenas[a];
      // Each arena's figures are replaced only on a strictly higher use. They therefore describe
      // the earliest phase of that arena's peak, with its free and largest-free bytes at that
      // phase.
      if (use.used > figures.peak_bytes) {
        figures = ArenaFigures{use.used, phase, arenas[a].limit - arenas[a].base - use.used, use.largest_free};
      }
    }
  }
}

// First every arena must have base below limit. Then, sorted by base, each arena must start at or
// after the previous one's limit. Touching arenas are accepted.
Status check_arenas(std::span<const ReportArena> arenas) {
  std::vector<std::size_t> order(arenas.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (const ReportArena& arena : arenas) {
    if (arena.base >= arena.limit) {
      return graph_error(fmt::format("report arena {} is empty", arena.name));
    }
  }
  std::ranges::sort(order, {}, [&](std::size_t a) { return arenas[a].base; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const ReportArena& below = arenas[order[i - 1]];
    const ReportArena& above = arenas[order[i]];
    if (above.base < below.limit) {
      // minmax names the pair in their input order, whatever their address order.
      const auto [first, second] = std::minmax(order[i - 1], order[i]);
      return graph_error(fmt::format("report arenas {} and {} overlap", arenas[first].name, arenas[second].name));
    }
  }
  return {};
}

}  // namespace

std::vector<ReportArena> qel21_report_arenas() {
  // The five arenas tile the data range back to back: each limit is the next arena's base.
  return {
      {"data below the exchange window", QEL21_DATA_BASE, exchange::EXCHANGE_WINDOW_BASE},
      {"exchange window", exchange::EXCHANGE_WINDOW_BASE, exchange::EXCHANGE_WINDOW_LIMIT},
      {"ordinary low region", exchange::EXCHANGE_WINDOW_LIMIT, QEL21_INTERLEAVED_BASE},
      {"interleaved region", QEL21_INTERLEAVED_BASE, QEL21_INTERLEAVED_LIMIT},
      {"ordinary high region", QEL21_INTERLEAVED_LIMIT, QEL21_DATA_LIMIT},
  };
}

// The table must be sorted by tensor id for the binary search. A missing entry or an empty label
// falls back to "tensor N".
std::string tensor_label(const TensorTable& tensors, TensorId tensor) {
  const auto it = std::ranges::lower_bound(tensors, tensor, {}, &TensorInfo::tensor);
  if (it != tensors.end() && it->tensor == tensor && !it->label.empty()) {
    return it->label;
  }
  return fmt::format("tensor {}", tensor.value);
}

Result<SramReport> sram_report(const ProgramFile& file, std::span<const ReportArena> arenas) {
  // Files before version 2 carry no allocation table to map.
  if (file.version < 2) {
    return graph_error("the program has no allocation table");
  }
  QEL_TRY(check_arenas(arenas));
  const std::size_t phase_count = file.phases.size();
  SramReport report{{arenas.begin(), arenas.end()}, phase_count, {}};
  report.tiles.resize(file.tiles.size());
  for (std::size_t tile = 0; tile < report.tiles.size(); ++tile) {
    report.tiles[tile].tile = static_cast<std::uint16_t>(tile);
  }
  for (std::size_t i = 0; i < file.allocations.size(); ++i) {
    const Allocation& allocation = file.allocations[i];
    // One allocation on a tile outside the program fails the whole report.
    if (allocation.tile >= report.tiles.size()) {
      return graph_error(fmt::format("allocation {} is on tile {}, but the program has {} tiles", i, allocation.tile,
                                     report.tiles.size()));
    }
    const std::size_t live_until = std::min(allocation.live_until, phase_count);
    // Zero-size allocations and lifetimes that are empty after clamping to the phase count get no
    // box.
    if (allocation.size == 0 || allocation.live_from >= live_until) {
      continue;
    }
    // Bytes past the 32-bit address space do not exist; the box stops there.
    report.tiles[allocation.tile].boxes.push_back(SramBox{i, allocation.tensor, allocation.address,
                                                          allocation.end_saturated() - allocation.address,
                                                          allocation.kind, allocation.live_from, live_until});
  }
  for (TileSramMap& map : report.tiles) {
    sweep_tile(map, arenas);
  }
  return report;
}

}  // namespace qel
