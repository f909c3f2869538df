#include "qel/compose/lifetimes.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

#include "qel/memory/live_occupancy.hpp"
#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

// Allocations per scan chunk. Chunks are fixed by the list alone, and their
// results are concatenated in chunk order, so the collected lists are the
// same whatever the number of threads.
constexpr std::size_t SCAN_CHUNK = 8192;

// Runs `collect(first, last, out)` over [0, count) in fixed chunks, in
// parallel, and returns the chunks' outputs concatenated in order.
template <typename T, typename Collect>
std::vector<T> collect_in_order(std::size_t count, const Collect& collect) {
  const std::size_t chunks = (count + SCAN_CHUNK - 1) / SCAN_CHUNK;
  if (chunks <= 1) {
    std::vector<T> out;
    collect(std::size_t{0}, count, out);
    return out;
  }
  std::vector<std::vector<T>> parts(chunks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t chunk = range.begin(); chunk != range.end(); ++chunk) {
      collect(chunk * SCAN_CHUNK, std::min(count, (chunk + 1) * SCAN_CHUNK), parts[chunk]);
    }
  });
  std::size_t total = 0;
  for (const auto& part : parts) {
    total += part.size();
  }
  std::vector<T> out;
  out.reserve(total);
  for (auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Membership of the requested tensors, asked once per allocation. Requests
// are usually a run of consecutive numbers (the blocks of one operator), so a
// range check rejects most allocations at once and a bitmap over the range
// answers the rest; a sparse request falls back to a hash set.
class TensorFilter {
 public:
  explicit TensorFilter(std::span<const TensorId> tensors) {
    if (tensors.empty()) {
      return;
    }
    const auto [lowest, highest] = std::ranges::minmax(tensors, {}, &TensorId::value);
    first_ = lowest.value;
    last_ = highest.value;
    if (last_ - first_ < BITMAP_SLACK * tensors.size() + BITMAP_SLACK) {
      bitmap_.assign(last_ - first_ + 1, false);
      for (const TensorId tensor : tensors) {
        bitmap_[tensor.value - first_] = true;
      }
    } else {
      set_.insert(tensors.begin(), tensors.end());
    }
    empty_ = false;
  }

  [[nodiscard]] bool empty() const { return empty_; }
  [[nodiscard]] bool contains(TensorId tensor) const {
    if (empty_ || tensor.value < first_ || tensor.value > last_) {
      return false;
    }
    return bitmap_.empty() ? set_.contains(tensor) : static_cast<bool>(bitmap_[tensor.value - first_]);
  }

 private:
  static constexpr std::size_t BITMAP_SLACK = 64;

  bool empty_{true};
  std::size_t first_{0};
  std::size_t last_{0};
  std::vector<bool> bitmap_;
  absl::flat_hash_set<TensorId> set_;
};

// The storage of one allocation of a requested tensor.
struct HeldStorage {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t start{0};
  std::uint32_t end{0};  // saturated at 32 bits
  bool home{false};
};

// A merged range of requested Home storage on one tile.
struct TileRange {
  std::uint16_t tile{0};
  std::uint32_t start{0};
  std::uint32_t end{0};
};

// Per tile, the Home ranges of the requested tensors, sorted and merged
// (ranges that overlap or touch become one); the result is sorted by (tile,
// start) and disjoint within a tile.
std::vector<TileRange> merged_home_ranges(const std::vector<HeldStorage>& held) {
  std::vector<TileRange> ranges;
  for (const HeldStorage& storage : held) {
    if (storage.home) {
      ranges.push_back(TileRange{storage.tile, storage.start, storage.end});
    }
  }
  std::ranges::sort(ranges, {}, [](const TileRange& r) { return std::tuple{r.tile, r.start, r.end}; });
  std::size_t out = 0;
  for (const TileRange& range : ranges) {
    if (out > 0 && ranges[out - 1].tile == range.tile && range.start <= ranges[out - 1].end) {
      ranges[out - 1].end = std::max(ranges[out - 1].end, range.end);
    } else {
      ranges[out++] = range;
    }
  }
  ranges.resize(out);
  return ranges;
}

// Whether [start, end) on `tile` lies inside one merged range.
bool inside_merged(const std::vector<TileRange>& ranges, std::uint16_t tile, std::uint32_t start, std::uint32_t end) {
  const auto after = std::ranges::upper_bound(ranges, std::pair{tile, start}, {}, [](const TileRange& r) {
    return std::pair{r.tile, r.start};
  });
  if (after == ranges.begin()) {
    return false;
  }
  const TileRange& range = *std::prev(after);
  return range.tile == tile && end <= range.end;
}

}  // namespace

Status end_tensor_lifetimes_since(Schedule& schedule, std::size_t allocation_start, std::span<const TensorId> tensors) {
  if (allocation_start > schedule.allocations.size()) {
    return graph_error("lifetime scan start is out of range");
  }
  const TensorFilter requested(tensors);
  if (requested.empty()) {
    return {};
  }
  const std::vector<Allocation>& allocations = schedule.allocations;
  const std::size_t scanned = allocations.size() - allocation_start;
  const std::vector<HeldStorage> held =
      collect_in_order<HeldStorage>(scanned, [&](std::size_t first, std::size_t last, std::vector<HeldStorage>& out) {
        for (std::size_t i = allocation_start + first; i < allocation_start + last; ++i) {
          const Allocation& a = allocations[i];
          if (requested.contains(a.tensor)) {
            out.push_back(HeldStorage{a.tensor, a.tile, a.address, a.end_saturated(), a.kind.is_home()});
          }
        }
      });

  absl::flat_hash_set<TensorId> known;
  known.reserve(tensors.size());
  for (const HeldStorage& storage : held) {
    known.insert(storage.tensor);
  }
  for (const TensorId tensor : tensors) {
    if (!known.contains(tensor)) {
      return graph_error(fmt::format("cannot end unknown tensor {}", tensor));
    }
  }

  const std::vector<TileRange> ranges = merged_home_ranges(held);
  if (ranges.empty()) {
    return {};
  }
  const std::vector<std::size_t> selected =
      collect_in_order<std::size_t>(scanned, [&](std::size_t first, std::size_t last, std::vector<std::size_t>& out) {
        for (std::size_t i = allocation_start + first; i < allocation_start + last; ++i) {
          const Allocation& a = allocations[i];
          if (a.kind.is_home() && a.live_until == ALL_ONES &&
              inside_merged(ranges, a.tile, a.address, a.end_saturated())) {
            out.push_back(i);
          }
        }
      });

  const std::size_t end = schedule.phases.size();
  for (const std::size_t index : selected) {
    if (allocations[index].live_from >= end) {
      return graph_error("tensor cannot end before an alias becomes live");
    }
  }
  for (const std::size_t index : selected) {
    schedule.allocations[index].live_until = end;
  }
  note_shortened_lifetimes(schedule, selected);
  return {};
}

Status end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  return end_tensor_lifetimes_since(schedule, 0, tensors);
}

Status end_tensor_lifetimes(Schedule& schedule, TensorId tensor) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(&tensor, 1));
}

Status end_tensor_lifetimes(Schedule& schedule, std::span<const BlockPlacement> blocks) {
  std::vector<TensorId> tensors;
  tensors.reserve(blocks.size());
  for (const BlockPlacement& block : blocks) {
    tensors.push_back(block.tensor);
  }
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(tensors));
}

namespace {

// One Home allocation that make_tensors_resident_since widens.
struct WidenedStorage {
  std::uint16_t tile{0};
  std::uint32_t start{0};
  std::uint32_t end{0};  // saturated at 32 bits
  std::size_t position{0};
  std::size_t live_from{0};
  std::uint32_t reach{0};  // the largest end among the tile's entries up to this one
  bool earlier_owner{false};
};

// Marks every entry whose bytes another allocation held before the entry's
// own live_from: a live, non-empty, non-alias block on its tile that shares a
// byte with it and starts earlier. Such storage was reused, so widening it
// back to phase 0 would overlap that earlier owner. Aliases take no part:
// they are backed by their source, which is checked itself.
void mark_earlier_owners(std::span<const Allocation> allocations, std::vector<WidenedStorage>& widened) {
  std::size_t latest_start = 0;
  for (const WidenedStorage& entry : widened) {
    latest_start = std::max(latest_start, entry.live_from);
  }
  if (latest_start == 0) {
    return;  // nothing starts after phase 0, so nothing can have an earlier owner
  }
  std::ranges::sort(widened, {}, [](const WidenedStorage& w) { return std::tuple{w.tile, w.start, w.end}; });
  for (std::size_t i = 0; i < widened.size(); ++i) {
    const bool first_of_tile = i == 0 || widened[i - 1].tile != widened[i].tile;
    widened[i].reach = first_of_tile ? widened[i].end : std::max(widened[i - 1].reach, widened[i].end);
  }
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& a = allocations[position];
    if (a.live_from >= latest_start || a.live_from >= a.live_until || a.size == 0 || a.kind.is_home_alias()) {
      continue;
    }
    const std::uint32_t end = a.end_saturated();
    // Entries of a's tile that start below its end, walked down while one of
    // them may still reach past its start.
    const auto tile_begin = std::ranges::lower_bound(widened, a.tile, {}, &WidenedStorage::tile);
    const auto after = std::ranges::upper_bound(tile_begin, widened.end(), std::pair{a.tile, end - 1}, {},
                                                [](const WidenedStorage& w) {
                                                  return std::pair{w.tile, w.start};
                                                });
    for (auto entry = after; entry != tile_begin;) {
      --entry;
      if (entry->reach <= a.address) {
        break;
      }
      if (entry->start < entry->end && entry->end > a.address && entry->position != position &&
          a.live_from < entry->live_from) {
        entry->earlier_owner = true;
      }
    }
  }
}

}  // namespace

Status make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                   std::span<const TensorId> tensors) {
  const TensorFilter requested(tensors);
  std::vector<Allocation>& allocations = schedule.allocations;
  if (allocation_start > allocations.size()) {
    return graph_error("resident allocation start is out of range");
  }
  if (requested.empty()) {
    return {};
  }
  for (std::size_t i = 0; i < allocation_start; ++i) {
    if (requested.contains(allocations[i].tensor)) {
      internal_error("newly appended tensors must not have allocations before allocation_start");
    }
  }
  absl::flat_hash_set<TensorId> retained;
  retained.reserve(tensors.size());
  std::vector<WidenedStorage> widened;
  for (std::size_t i = allocation_start; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.kind.is_home() && requested.contains(allocation.tensor)) {
      widened.push_back(WidenedStorage{allocation.tile, allocation.address, allocation.end_saturated(), i,
                                       allocation.live_from, 0, false});
      retained.insert(allocation.tensor);
    }
  }
  // Storage that nothing held before becomes resident from phase 0; storage
  // that reused bytes an earlier tensor held stays live from its own start,
  // still to the end.
  mark_earlier_owners(allocations, widened);
  for (const WidenedStorage& entry : widened) {
    Allocation& allocation = allocations[entry.position];
    if (!entry.earlier_owner) {
      allocation.live_from = 0;
    }
    allocation.live_until = ALL_ONES;
  }
  // Widened storage may have ended before the occupancy index's floor.
  forget_live_occupancy(schedule);
  for (const TensorId tensor : tensors) {
    if (!retained.contains(tensor)) {
      return graph_error(fmt::format("cannot retain unknown tensor {}", tensor));
    }
  }
  return {};
}

Status make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  return make_tensors_resident_since(schedule, 0, tensors);
}

}  // namespace qel
