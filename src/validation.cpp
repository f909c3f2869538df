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
  for (const Allocation& allocation : allocations) {
    max_tensor = std::max(max_tensor, allocation.tensor.value);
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

  // By tensor (stable, so positions ascend within a run), then each run by
  // tile: ordered by (tensor, tile, position). Runs are mostly short and
  // often already in tile order.
  std::vector<std::size_t> order(allocations.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::vector<std::size_t> scratch;
  counting_sort(
      order, run_count, [&](std::size_t i) { return dense ? allocations[i].tensor.value : run_of_position[i]; },
      locations->runs, scratch);
  // After the sort, runs[r] is where run r + 1 starts: shift it into place.
  locations->runs.insert(locations->runs.begin(), 0);
  locations->runs.pop_back();
  locations->tiles.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    locations->tiles[k] = allocations[order[k]].tile;
  }
  for (std::size_t r = 0; r < run_count; ++r) {
    const std::size_t begin = locations->runs[r];
    const std::size_t end = locations->runs[r + 1];
    const auto tiles = std::span(locations->tiles).subspan(begin, end - begin);
    if (std::ranges::is_sorted(tiles)) {
      continue;
    }
    const auto positions = std::span(order).subspan(begin, end - begin);
    std::ranges::stable_sort(positions, {}, [&](std::size_t i) { return allocations[i].tile; });
    for (std::size_t k = 0; k < positions.size(); ++k) {
      tiles[k] = allocations[positions[k]].tile;
    }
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

// The home-storage blocks of the tensors that aliases name as their source,
// sorted by (tensor, tile, position): the only blocks that can back an alias.
class AliasSources {
 public:
  AliasSources(std::span<const Allocation> allocations, std::span<const std::size_t> aliases)
      : allocations_(allocations) {
    std::size_t max_source = 0;
    for (const std::size_t position : aliases) {
      max_source = std::max(max_source, allocations[position].kind.source.value);
    }
    // Sources are looked up per allocation: directly when their numbers are
    // dense enough, else in their sorted list.
    std::vector<bool> is_source;
    std::vector<std::size_t> sources;
    if (max_source < 4 * allocations.size() + 1024) {
      is_source.assign(max_source + 1, false);
      for (const std::size_t position : aliases) {
        is_source[allocations[position].kind.source.value] = true;
      }
    } else {
      for (const std::size_t position : aliases) {
        sources.push_back(allocations[position].kind.source.value);
      }
      std::ranges::sort(sources);
    }
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      const Allocation& allocation = allocations[i];
      const std::size_t tensor = allocation.tensor.value;
      if (!allocation.kind.has_home_address()) {
        continue;
      }
      const bool source = is_source.empty() ? std::ranges::binary_search(sources, tensor)
                                            : tensor < is_source.size() && is_source[tensor];
      if (source) {
        blocks_.push_back(Key{tensor, allocation.tile, i});
      }
    }
    std::ranges::sort(blocks_);
  }

  // The positions of the home-storage blocks of `tensor` on `tile`, in list
  // order.
  [[nodiscard]] auto on_tile(TensorId tensor, std::uint16_t tile) const {
    const auto first = std::ranges::lower_bound(blocks_, Key{tensor.value, tile, 0});
    const auto last = std::ranges::lower_bound(blocks_, Key{tensor.value, tile, ALL_ONES});
    return std::ranges::subrange(first, last) | std::views::transform(&Key::position);
  }

  // Whether another home-storage block of the alias's source on its tile
  // holds the alias's bytes for its whole lifetime. The alias itself does not
  // count: a tensor aliasing itself would otherwise back itself and skip the
  // sweep.
  [[nodiscard]] bool backs(std::size_t alias_position) const {
    const Allocation& alias = allocations_[alias_position];
    for (const std::size_t position : on_tile(alias.kind.source, alias.tile)) {
      const Allocation& home = allocations_[position];
      if (position != alias_position && home.address <= alias.address &&
          alias.end_saturated() <= home.end_saturated() && home.live_from <= alias.live_from &&
          home.live_until >= alias.live_until) {
        return true;
      }
    }
    return false;
  }

 private:
  struct Key {
    std::size_t tensor;
    std::uint16_t tile;
    std::size_t position;

    auto operator<=>(const Key&) const = default;
  };

  std::span<const Allocation> allocations_;
  std::vector<Key> blocks_;
};

CompileError unbacked_alias(const Schedule& schedule, const Allocation& alias, const AliasSources& sources) {
  const TensorId source = alias.kind.source;
  std::vector<std::string> local;
  for (const std::size_t position : sources.on_tile(source, alias.tile)) {
    local.push_back(block_text(schedule.allocations[position]));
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

CompileError live_overlap(const Schedule& schedule, std::uint16_t tile, const Allocation& later,
                          const Allocation& earlier) {
  return CompileError::memory(
      fmt::format("live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
                  "0x{:x}..0x{:x} at phases {}..{}",
                  later.tensor, later.kind, use_summary(schedule, later.tensor), earlier.tensor, earlier.kind,
                  use_summary(schedule, earlier.tensor), tile, later.address, later.end_saturated(), later.live_from,
                  later.live_until, earlier.address, earlier.end_saturated(), earlier.live_from, earlier.live_until));
}

// A swept block, copied out of the list so that each tile's sweep reads one
// contiguous run.
struct SweptBlock {
  std::uint32_t address;
  std::uint32_t end;  // saturated at 32 bits
  std::size_t live_from;
  std::size_t live_until;
  std::size_t position;
};

// A block starting or ending at `time`; `order` holds, from the top bit
// down, whether it starts (end events sort before start events at equal
// times), its start or end address and its index in the tile's run, so that
// events order by (time, starts, address, index).
struct SweepEvent {
  std::size_t time;
  std::uint64_t order;

  auto operator<=>(const SweepEvent&) const = default;
};

constexpr std::uint64_t sweep_order(bool starts, std::uint32_t address, std::uint32_t index) {
  return (std::uint64_t{starts} << 63) | (std::uint64_t{address} << 31) | index;
}

}  // namespace

Status Schedule::validate_allocations() const {
  // The first tile or address failure, if any; live aliases, in list order.
  std::optional<std::size_t> failed_at;
  std::vector<std::size_t> aliases;

  // Swept blocks per tile, as one flat array partitioned by tile.
  std::vector<std::size_t> tile_counts(std::size_t{tile_count} + 1, 0);
  std::vector<std::size_t> swept;
  swept.reserve(allocations.size());

  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.tile >= tile_count ||
        std::uint64_t{allocation.address} + allocation.size > std::numeric_limits<std::uint32_t>::max()) {
      failed_at = i;
      break;
    }
    if (allocation.size == 0 || allocation.live_from >= allocation.live_until) {
      continue;
    }
    if (allocation.kind.is_home_alias()) {
      aliases.push_back(i);
      continue;
    }
    ++tile_counts[allocation.tile + 1];
    swept.push_back(i);
  }

  // An unbacked alias before the first failure is reported first.
  if (!aliases.empty()) {
    const AliasSources sources(allocations, aliases);
    for (const std::size_t position : aliases) {
      if (!sources.backs(position)) {
        return std::unexpected(unbacked_alias(*this, allocations[position], sources));
      }
    }
  }
  if (failed_at) {
    const Allocation& allocation = allocations[*failed_at];
    if (allocation.tile >= tile_count) {
      return memory_error(fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                                      allocation.tensor, allocation.tile, tile_count));
    }
    return memory_error(
        fmt::format("tensor {} allocation address overflows on tile {}", allocation.tensor, allocation.tile));
  }

  // Counting sort of the swept blocks by tile; blocks stay in list order
  // within a tile.
  for (std::size_t t = 1; t < tile_counts.size(); ++t) {
    tile_counts[t] += tile_counts[t - 1];
  }
  std::vector<SweptBlock> by_tile(swept.size());
  {
    std::vector<std::size_t> fill(tile_counts.begin(), tile_counts.end() - 1);
    for (const std::size_t position : swept) {
      const Allocation& block = allocations[position];
      by_tile[fill[block.tile]++] =
          SweptBlock{block.address, block.end_saturated(), block.live_from, block.live_until, position};
    }
  }

  std::vector<SweepEvent> events;
  // The live blocks of the tile, disjoint, as (address << 32 | index). A
  // tile can hold hundreds of live blocks (resident weights), so a tree.
  absl::btree_set<std::uint64_t> active;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const SweptBlock> blocks =
        std::span(by_tile).subspan(tile_counts[tile], tile_counts[tile + 1] - tile_counts[tile]);
    if (blocks.size() < 2) {
      continue;
    }
    events.clear();
    for (std::uint32_t k = 0; k < blocks.size(); ++k) {
      const SweptBlock& block = blocks[k];
      events.push_back(SweepEvent{block.live_from, sweep_order(true, block.address, k)});
      if (block.live_until != ALL_ONES) {
        events.push_back(SweepEvent{block.live_until, sweep_order(false, block.end, k)});
      }
    }
    std::ranges::sort(events);

    active.clear();
    for (const SweepEvent& event : events) {
      const auto k = static_cast<std::uint32_t>(event.order & 0x7FFFFFFFU);
      const SweptBlock& block = blocks[k];
      const std::uint64_t key = (std::uint64_t{block.address} << 32) | k;
      if ((event.order >> 63) == 0) {
        active.erase(key);
        continue;
      }
      const auto above = active.lower_bound(key);
      // Active blocks are pairwise disjoint, so the nearest neighbour on each
      // side is the only one that can overlap the new block.
      if (above != active.begin()) {
        const SweptBlock& below = blocks[static_cast<std::uint32_t>(*std::prev(above))];
        if (below.end > block.address) {
          return std::unexpected(live_overlap(*this, static_cast<std::uint16_t>(tile), allocations[block.position],
                                              allocations[below.position]));
        }
      }
      if (above != active.end()) {
        const SweptBlock& neighbour = blocks[static_cast<std::uint32_t>(*above)];
        if (neighbour.address < block.end) {
          return std::unexpected(live_overlap(*this, static_cast<std::uint16_t>(tile), allocations[block.position],
                                              allocations[neighbour.position]));
        }
      }
      active.insert(above, key);
    }
  }
  return {};
}

}  // namespace qel
