// Schedule::validate_allocations reports, in this order, the first of:
//   - an allocation on a tile at or beyond the schedule's tile count;
//   - an allocation whose address + size passes 32 bits;
//   - a HomeAlias block not contained, in bytes and in lifetime, by another
//     home-storage block of its source on the same tile;
//   - two blocks on one tile that are live in a common phase and share bytes
//     (per tile in increasing tile order, by a sweep over lifetime events).
// Zero-size blocks and empty lifetimes are checked for tile and overflow only.
// Known limit: aliases are trusted once backed, so two aliases that back each
// other take no part in the overlap sweep.
#include "qel/validation.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <utility>

namespace qel {

static_assert(std::input_iterator<AllocationCandidates>);
static_assert(std::ranges::input_range<AllocationCandidates>);

struct AllocationIndex::Locations {
  // Sorted tensor numbers when they are too sparse to index `runs` directly;
  // empty when a tensor's number is its run.
  std::vector<std::size_t> sparse_tensors;
  // Run r of `tiles` and `positions` is [runs[r], runs[r + 1]).
  std::vector<std::size_t> runs;
  // Per entry, ordered by (tensor, tile, position).
  std::vector<std::uint16_t> tiles;
  std::vector<std::size_t> positions;

  // The run of `tensor`, or ALL_ONES.
  [[nodiscard]] std::size_t run_of(TensorId tensor) const {
    if (sparse_tensors.empty()) {
      return tensor.value < runs.size() - 1 ? tensor.value : ALL_ONES;
    }
    const auto found = std::ranges::lower_bound(sparse_tensors, tensor.value);
    return found != sparse_tensors.end() && *found == tensor.value
               ? static_cast<std::size_t>(found - sparse_tensors.begin())
               : ALL_ONES;
  }
};

namespace {

// Counting sort of `order` by `key_of`, stable.
template <typename KeyOf>
void counting_sort(std::vector<std::size_t>& order, std::size_t key_count, KeyOf key_of,
                   std::vector<std::size_t>& counts, std::vector<std::size_t>& scratch) {
  counts.assign(key_count + 1, 0);
  for (const std::size_t position : order) {
    ++counts[key_of(position) + 1];
  }
  for (std::size_t k = 0; k < key_count; ++k) {
    counts[k + 1] += counts[k];
  }
  scratch.resize(order.size());
  for (const std::size_t position : order) {
    scratch[counts[key_of(position)]++] = position;
  }
  order.swap(scratch);
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  auto locations = std::make_shared<Locations>();
  std::size_t max_tensor = 0;
  std::uint16_t max_tile = 0;
  for (const Allocation& allocation : allocations) {
    max_tensor = std::max(max_tensor, allocation.tensor.value);
    max_tile = std::max(max_tile, allocation.tile);
  }
  // A direct table as long as a few entries per allocation is cheap; beyond
  // that, the tensor numbers are looked up in their sorted list.
  const bool dense = allocations.empty() || max_tensor < 4 * allocations.size() + 1024;
  if (!dense) {
    locations->sparse_tensors.reserve(allocations.size());
    for (const Allocation& allocation : allocations) {
      locations->sparse_tensors.push_back(allocation.tensor.value);
    }
    std::ranges::sort(locations->sparse_tensors);
    const auto repeats = std::ranges::unique(locations->sparse_tensors);
    locations->sparse_tensors.erase(repeats.begin(), repeats.end());
  }
  const std::size_t run_count = allocations.empty() ? 0 : dense ? max_tensor + 1 : locations->sparse_tensors.size();
  std::vector<std::size_t> run_of_position;
  if (!dense) {
    run_of_position.reserve(allocations.size());
    for (const Allocation& allocation : allocations) {
      run_of_position.push_back(locations->run_of(allocation.tensor));
    }
  }

  std::vector<std::size_t> order(allocations.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::vector<std::size_t> scratch;
  // By tile, then (stably) by tensor: ordered by (tensor, tile, position).
  counting_sort(
      order, std::size_t{max_tile} + 1, [&](std::size_t i) -> std::size_t { return allocations[i].tile; },
      locations->runs, scratch);
  counting_sort(
      order, run_count, [&](std::size_t i) { return dense ? allocations[i].tensor.value : run_of_position[i]; },
      locations->runs, scratch);
  // After the sort, runs[r] is where run r + 1 starts: shift it into place.
  locations->runs.insert(locations->runs.begin(), 0);
  locations->runs.pop_back();
  locations->tiles.reserve(order.size());
  for (const std::size_t position : order) {
    locations->tiles.push_back(allocations[position].tile);
  }
  locations->positions = std::move(order);
  by_location_ = std::move(locations);
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const Locations& locations = *by_location_;
  const std::size_t run = locations.run_of(tensor);
  if (run == ALL_ONES) {
    return AllocationCandidates(allocations_, {});
  }
  const std::size_t run_begin = locations.runs[run];
  const auto tiles = std::span(locations.tiles).subspan(run_begin, locations.runs[run + 1] - run_begin);
  const auto [first, last] = std::ranges::equal_range(tiles, tile);
  return AllocationCandidates(allocations_, std::span(locations.positions)
                                                .subspan(run_begin + static_cast<std::size_t>(first - tiles.begin()),
                                                         static_cast<std::size_t>(last - first)));
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) {
      return allocation.address;
    }
  }
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging() && allocation.live_from < phase && phase <= allocation.live_until) {
      return allocation.address;
    }
  }
  return home_address(tensor, tile);
}

namespace {

// "0x{start}..0x{end}@{from}..{until} {kind}", the end saturated at 32 bits.
std::string block_text(const Allocation& allocation) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {}", allocation.address, allocation.end_saturated(), allocation.live_from,
                     allocation.live_until, allocation.kind);
}

// Up to three kernel commands that write or read `tensor`, in phase order then
// launch order, as "{phase}:{operation}:{role}".
std::string use_summary(const Schedule& schedule, TensorId tensor) {
  std::vector<std::string> uses;
  for (std::size_t p = 0; p < schedule.phases.size() && uses.size() < 3; ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const auto& command : compute->commands) {
      if (uses.size() == 3) {
        break;
      }
      if (!command) {
        continue;
      }
      if (command->output == tensor || std::ranges::find(command->inputs, tensor) != command->inputs.end()) {
        uses.push_back(fmt::format("{}:{}:{}", p, command->specialization.operation, command->specialization.role));
      }
    }
  }
  return fmt::format("{}", fmt::join(uses, ", "));
}

CompileError unbacked_alias(const Schedule& schedule, const Allocation& alias, const AllocationIndex& index) {
  const TensorId source = alias.kind.source;
  std::vector<std::string> local;
  for (const Allocation& candidate : index.at(source, alias.tile)) {
    if (candidate.kind.has_home_address()) {
      local.push_back(block_text(candidate));
    }
  }
  std::vector<std::string> global;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == source) {
      global.push_back(fmt::format("tile{}:{}", allocation.tile, block_text(allocation)));
    }
  }
  return CompileError::memory(fmt::format(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} (local: {}; global: {})",
      alias.tensor, alias.address, alias.end_saturated(), alias.live_from, alias.live_until, alias.tile, source,
      fmt::join(local, ", "), fmt::join(global, ", ")));
}

// Whether another home-storage block of the alias's source on its tile holds
// the alias's bytes for its whole lifetime. The alias itself does not count:
// a tensor aliasing itself would otherwise back itself and skip the sweep.
bool alias_backed(const Allocation& alias, std::size_t alias_position, const AllocationIndex& index) {
  for (auto candidates = index.at(alias.kind.source, alias.tile); !candidates.exhausted(); ++candidates) {
    const Allocation& home = *candidates;
    if (candidates.position() == alias_position || !home.kind.has_home_address()) {
      continue;
    }
    if (home.address <= alias.address && alias.end_saturated() <= home.end_saturated() &&
        home.live_from <= alias.live_from && home.live_until >= alias.live_until) {
      return true;
    }
  }
  return false;
}

CompileError live_overlap(const Schedule& schedule, std::uint16_t tile, const Allocation& later,
                          const Allocation& earlier) {
  return CompileError::memory(
      fmt::format("live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
                  "0x{:x}..0x{:x} at phases {}..{}",
                  later.tensor, later.kind, use_summary(schedule, later.tensor), earlier.tensor, earlier.kind,
                  use_summary(schedule, earlier.tensor), tile, later.address, later.end_saturated(), later.live_from,
                  later.live_until, earlier.address, earlier.end_saturated(), earlier.live_from, earlier.live_until));
}

struct SweepEvent {
  std::size_t time;
  bool starts;  // end events (false) sort before start events at equal times
  std::uint32_t address;
  std::size_t position;

  auto operator<=>(const SweepEvent&) const = default;
};

}  // namespace

Status Schedule::validate_allocations() const {
  // Built on the first alias only: most schedules have none.
  std::optional<AllocationIndex> home_index;

  // Swept blocks per tile, as one flat array partitioned by tile.
  std::vector<std::size_t> tile_counts(std::size_t{tile_count} + 1, 0);
  std::vector<std::size_t> swept;
  swept.reserve(allocations.size());

  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.tile >= tile_count) {
      return memory_error(fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                                      allocation.tensor, allocation.tile, tile_count));
    }
    if (std::uint64_t{allocation.address} + allocation.size > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error(
          fmt::format("tensor {} allocation address overflows on tile {}", allocation.tensor, allocation.tile));
    }
    if (allocation.size == 0 || allocation.live_from >= allocation.live_until) {
      continue;
    }
    if (allocation.kind.is_home_alias()) {
      if (!home_index) {
        home_index.emplace(allocations);
      }
      if (alias_backed(allocation, i, *home_index)) {
        continue;
      }
      return std::unexpected(unbacked_alias(*this, allocation, *home_index));
    }
    ++tile_counts[allocation.tile + 1];
    swept.push_back(i);
  }

  // Counting sort of the swept positions by tile; positions stay in list order
  // within a tile.
  for (std::size_t t = 1; t < tile_counts.size(); ++t) {
    tile_counts[t] += tile_counts[t - 1];
  }
  std::vector<std::size_t> by_tile(swept.size());
  {
    std::vector<std::size_t> fill(tile_counts.begin(), tile_counts.end() - 1);
    for (std::size_t position : swept) {
      by_tile[fill[allocations[position].tile]++] = position;
    }
  }

  std::vector<SweepEvent> events;
  absl::btree_set<std::pair<std::uint32_t, std::size_t>> active;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::size_t first = tile_counts[tile];
    const std::size_t last = tile_counts[tile + 1];
    if (last - first < 2) {
      continue;
    }
    events.clear();
    for (std::size_t k = first; k < last; ++k) {
      const Allocation& block = allocations[by_tile[k]];
      events.push_back(SweepEvent{block.live_from, true, block.address, by_tile[k]});
      if (block.live_until != ALL_ONES) {
        events.push_back(SweepEvent{block.live_until, false, block.end_saturated(), by_tile[k]});
      }
    }
    std::ranges::sort(events);

    active.clear();
    for (const auto& event : events) {
      const Allocation& block = allocations[event.position];
      const std::pair key{block.address, event.position};
      if (!event.starts) {
        active.erase(key);
        continue;
      }
      // Active blocks are pairwise disjoint, so the nearest neighbour on each
      // side is the only one that can overlap the new block.
      auto above = active.lower_bound(key);
      if (above != active.begin()) {
        const Allocation& below = allocations[std::prev(above)->second];
        if (below.end_saturated() > block.address) {
          return std::unexpected(live_overlap(*this, static_cast<std::uint16_t>(tile), block, below));
        }
      }
      if (above != active.end()) {
        const Allocation& neighbour = allocations[above->second];
        if (neighbour.address < block.end_saturated()) {
          return std::unexpected(live_overlap(*this, static_cast<std::uint16_t>(tile), block, neighbour));
        }
      }
      active.insert(above, key);
    }
  }
  return {};
}

}  // namespace qel
