#include "qel/gemm/append.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "qel/compose/schedule_fields.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

constexpr std::uint32_t APPENDED_GEMM_ALIGNMENT = 32;
// Bytes reserved per element of a left or output block: the appended path
// serves FP16-output GEMMs (C16 results), whose left blocks are A16 or the
// narrower A32.
constexpr std::uint32_t ACTIVATION_ELEMENT_BYTES = element_bytes(StorageLayout::C16);
static_assert(ACTIVATION_ELEMENT_BYTES == element_bytes(StorageLayout::A16));

// Sums of squared per-tile loads: up to 65535 squares of 64-bit loads.
__extension__ typedef unsigned __int128 SquareSum;  // NOLINT(modernize-use-using)
constexpr SquareSum SQUARE_SUM_MAX = ~SquareSum{0};
constexpr std::size_t NO_REGION = ALL_ONES;

// [base, limit) spanning every arena of the policy, resident and transient.
struct ArenaWindow {
  std::uint32_t base;
  std::uint32_t limit;
};
std::optional<ArenaWindow> policy_window(const MemoryPolicy& memory) {
  std::optional<ArenaWindow> window;
  for (const auto* arenas : {&memory.resident, &memory.transient}) {
    for (const MemoryArena& arena : *arenas) {
      if (!window) {
        window = ArenaWindow{arena.base, arena.limit};
      } else {
        window->base = std::min(window->base, arena.base);
        window->limit = std::max(window->limit, arena.limit);
      }
    }
  }
  return window;
}

// The allocation's bytes inside `window`, or nullopt when none.
std::optional<OccupiedInterval> clipped(const Allocation& allocation, const ArenaWindow& window) {
  const std::uint32_t start = std::max(allocation.address, window.base);
  const std::uint32_t end = std::min(allocation.end_saturated(), window.limit);
  if (start >= end) {
    return std::nullopt;
  }
  return OccupiedInterval{start, end};
}

// Inserts before the first interval whose start is not below the new one, so
// a list sorted by start stays sorted.
void insert_sorted(OccupiedIntervals& list, OccupiedInterval interval) {
  const auto position = std::ranges::lower_bound(list, interval.start, {}, &OccupiedInterval::start);
  list.insert(position, interval);
}

// The first interval of a merged, sorted list that shares a byte with
// `interval`, if any.
std::optional<OccupiedInterval> first_overlap(const OccupiedIntervals& merged, OccupiedInterval interval) {
  const auto candidate = std::ranges::upper_bound(merged, interval.start, {}, &OccupiedInterval::end);
  if (candidate == merged.end() || candidate->start >= interval.end) {
    return std::nullopt;
  }
  return *candidate;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Calls `visit` on the tensor or tile field (`field`) of every block of the
// plan: the GEMM's own records beside its schedule.
template <auto Field>
auto plan_blocks(BlockedGemmPlan& plan) {
  return [&plan](auto&& visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
      for (BlockPlacement& block : *blocks) {
        visit(block.*Field);
      }
    }
  };
}

// One movable block while a plan is fitted into its parent.
struct Region {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t old_address{0};
  std::uint32_t size{0};
  bool resident{false};
  std::uint32_t new_address{0};
};

std::uint32_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  // Validated plans keep every block inside one exchange transfer or the
  // interleaved window, far below 32 bits.
  const auto bytes = checked_narrow<std::uint32_t>(std::uint64_t{block.rows} * block.columns * element_bytes);
  if (!bytes) {
    internal_error("appended GEMM block size beyond 32 bits");
  }
  return *bytes;
}

// Fits a freshly planned (and rotated) GEMM into the parent's free SRAM.
class GemmRelocator {
 public:
  GemmRelocator(const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory,
                BlockedGemmPlan& plan)
      : parent_(parent), config_(config), memory_(memory), plan_(plan) {}

  Status run() {
    build_regions();
    const std::optional<ArenaWindow> window = policy_window(memory_);
    if (!window) {
      return memory_error("appended GEMM requires at least one SRAM arena");
    }
    QEL_TRY(build_occupancy(*window));
    QEL_TRY(place_regions());
    for (auto* blocks : {&plan_.left, &plan_.output, &plan_.right}) {
      for (BlockPlacement& block : *blocks) {
        block.address = regions_[region_of_[block.tensor.value]].new_address;
      }
    }
    return relocate_allocations();
  }

 private:
  // Left and output blocks are FP16 activations (the appended path serves
  // FP16-output GEMMs), right blocks weights of the data type's element size.
  void build_regions() {
    const std::uint32_t weight_bytes = config_.data_type.weight_element_bytes();
    std::size_t tensor_end = 0;
    for (const auto* blocks : {&plan_.left, &plan_.output, &plan_.right}) {
      for (const BlockPlacement& block : *blocks) {
        tensor_end = std::max(tensor_end, block.tensor.value + 1);
      }
    }
    region_of_.assign(tensor_end, NO_REGION);
    const auto add = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element_bytes, bool resident) {
      for (const BlockPlacement& block : blocks) {
        region_of_[block.tensor.value] = regions_.size();
        regions_.push_back(
            Region{block.tensor, block.tile, block.address, block_bytes(block, element_bytes), resident, 0});
      }
    };
    add(plan_.left, ACTIVATION_ELEMENT_BYTES, false);
    add(plan_.output, ACTIVATION_ELEMENT_BYTES, false);
    add(plan_.right, weight_bytes, true);

    placement_order_.resize(regions_.size());
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      placement_order_[i] = i;
    }
    std::ranges::stable_sort(placement_order_,
                             [&](std::size_t a, std::size_t b) { return regions_[a].size > regions_[b].size; });
  }

  [[nodiscard]] bool is_region_tensor(TensorId tensor) const {
    return tensor.value < region_of_.size() && region_of_[tensor.value] != NO_REGION;
  }

  // Current occupancy: what the parent holds from its end onward. Whole
  // history: everything it ever holds (through the policy's cache). Both also
  // hold the plan's storage that does not move: accumulators, widened
  // weights, evacuation sources, and the exchange landing buffers, which a
  // relocated block must not cover either when an arena reaches into the
  // exchange window.
  //
  // That fixed storage must itself be clear of what the parent keeps live:
  // when an arena covers the interleaved or the exchange window, an earlier
  // operator may have left live data exactly where this GEMM's accumulators
  // or landing buffers go, and nothing here can move them. Such a plan would
  // overwrite that data, so it fails instead.
  Status build_occupancy(const ArenaWindow& window) {
    const std::uint16_t tile_count = parent_.tile_count;
    current_ = occupied_from_phase(parent_, parent_.phases.size(), window.base, window.limit);
    std::vector<std::pair<std::uint16_t, OccupiedInterval>> fixed;
    for (const Allocation& allocation : plan_.schedule.allocations) {
      const bool is_fixed =
          (allocation.kind.is_home() && !is_region_tensor(allocation.tensor)) || allocation.kind.is_exchange_staging();
      if (!is_fixed || allocation.tile >= tile_count) {
        continue;
      }
      if (const auto interval = clipped(allocation, window)) {
        if (const auto live = first_overlap(current_[allocation.tile], *interval)) {
          return memory_error(
              fmt::format("fixed GEMM storage of tensor {} on tile {} overlaps live storage at 0x{:x}..0x{:x}",
                          allocation.tensor, allocation.tile, live->start, live->end));
        }
        fixed.emplace_back(allocation.tile, *interval);
      }
    }
    history_ = memory_.occupied_all(parent_, window.base, window.limit);
    history_.resize(tile_count);
    std::vector<bool> touched(tile_count, false);
    for (const auto& [tile, interval] : fixed) {
      current_[tile].push_back(interval);
      history_[tile].push_back(interval);
      touched[tile] = true;
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      if (touched[tile]) {
        merge_occupied_intervals(current_[tile]);
        merge_occupied_intervals(history_[tile]);
      }
    }
    return {};
  }

  Status place_regions() {
    for (const std::size_t index : placement_order_) {
      Region& region = regions_[index];
      OccupiedIntervals& own = region.resident ? history_[region.tile] : current_[region.tile];
      OccupiedIntervals& other = region.resident ? current_[region.tile] : history_[region.tile];
      const std::vector<MemoryArena>& arenas = region.resident ? memory_.resident : memory_.transient;
      const auto address = allocate_from_occupied_arenas(own, region.size, arenas, APPENDED_GEMM_ALIGNMENT);
      if (!address) {
        return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", region.size,
                                        region.resident ? "resident" : "transient", region.tensor, region.tile,
                                        address.error().message()));
      }
      const auto end = checked_add(*address, region.size);
      if (!end) {
        return memory_error("appended GEMM allocation address overflow");
      }
      insert_sorted(other, OccupiedInterval{*address, *end});
      region.new_address = *address;
    }
    return {};
  }

  // The region whose old range on `tile` wholly holds [address, address +
  // size), if any. Regions of one tile were packed without overlap.
  [[nodiscard]] const Region* region_holding(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const {
    const auto after = std::ranges::upper_bound(by_old_range_, std::pair{tile, address}, {}, [&](std::size_t index) {
      return std::pair{regions_[index].tile, regions_[index].old_address};
    });
    if (after == by_old_range_.begin()) {
      return nullptr;
    }
    const Region& region = regions_[*std::prev(after)];
    const std::uint64_t end = std::uint64_t{address} + size;
    if (region.tile != tile || end > std::uint64_t{region.old_address} + region.size) {
      return nullptr;
    }
    return &region;
  }

  Status relocate_allocations() {
    by_old_range_.resize(regions_.size());
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      by_old_range_[i] = i;
    }
    std::ranges::sort(by_old_range_, {}, [&](std::size_t index) {
      return std::pair{regions_[index].tile, regions_[index].old_address};
    });

    for (Allocation& allocation : plan_.schedule.allocations) {
      switch (allocation.kind.tag) {
        case AllocationKind::Tag::HomeAlias: {
          const TensorId source = allocation.kind.source;
          const Region* region = is_region_tensor(source) ? &regions_[region_of_[source.value]] : nullptr;
          if (region == nullptr || region->tile != allocation.tile) {
            return memory_error(fmt::format("GEMM alias tensor {} has no movable source tensor {} on tile {}",
                                            allocation.tensor, source, allocation.tile));
          }
          if (allocation.address < region->old_address) {
            return memory_error("GEMM alias precedes its source allocation");
          }
          const auto address = checked_add(region->new_address, allocation.address - region->old_address);
          if (!address) {
            return memory_error("GEMM alias relocation overflow");
          }
          allocation.address = *address;
          break;
        }
        case AllocationKind::Tag::Home: {
          if (allocation.address < config_.data_base) {
            break;
          }
          if (is_region_tensor(allocation.tensor) &&
              regions_[region_of_[allocation.tensor.value]].tile == allocation.tile) {
            allocation.address = regions_[region_of_[allocation.tensor.value]].new_address;
          } else if (const Region* region = region_holding(allocation.tile, allocation.address, allocation.size)) {
            // Inside the region's new range, so no overflow.
            allocation.address = region->new_address + (allocation.address - region->old_address);
          }
          break;
        }
        case AllocationKind::Tag::ExchangeStaging:
          break;
      }
    }
    return {};
  }

  const Schedule& parent_;
  const BlockedGemmConfig& config_;
  const MemoryPolicy& memory_;
  BlockedGemmPlan& plan_;

  std::vector<Region> regions_;
  std::vector<std::size_t> region_of_;        // by tensor number
  std::vector<std::size_t> placement_order_;  // largest first, stable
  std::vector<std::size_t> by_old_range_;     // by (tile, old address)
  TileOccupancy current_;
  TileOccupancy history_;
};

// Rotation r puts child tile u on (u + r) mod T, so tile t carries child
// bytes of tile (t - r) mod T.
std::size_t rotated_source(std::size_t t, std::size_t r, std::size_t tile_count) {
  return t >= r ? t - r : t + tile_count - r;
}

// The reference search: every rotation's loads, dropped chunk by chunk as
// soon as its key can no longer beat the best one (peaks and square sums only
// grow as tiles are added). Loads saturate, so it is exact for any bytes.
std::size_t best_rotation_by_scan(const std::vector<std::uint64_t>& load_base,
                                  const std::vector<std::uint64_t>& child) {
  const std::size_t tile_count = load_base.size();
  constexpr std::size_t CHUNK = 512;
  std::uint64_t best_peak = std::numeric_limits<std::uint64_t>::max();
  SquareSum best_squares = SQUARE_SUM_MAX;
  std::size_t best = 0;
  bool have_best = false;
  for (std::size_t r = 0; r < tile_count; ++r) {
    std::uint64_t peak = 0;
    SquareSum squares = 0;
    const auto lost = [&] { return have_best && (peak > best_peak || (peak == best_peak && squares >= best_squares)); };
    bool beaten = false;
    for (std::size_t chunk = 0; chunk < tile_count && !beaten; chunk += CHUNK) {
      const std::size_t chunk_end = std::min(tile_count, chunk + CHUNK);
      for (std::size_t t = chunk; t < chunk_end; ++t) {
        const std::uint64_t load = saturating_add(load_base[t], child[rotated_source(t, r, tile_count)]);
        peak = std::max(peak, load);
        if (__builtin_add_overflow(squares, SquareSum{load} * load, &squares)) {
          squares = SQUARE_SUM_MAX;
        }
      }
      beaten = lost();
    }
    if (beaten) {
      continue;
    }
    best_peak = peak;
    best_squares = squares;
    best = r;
    have_best = true;
  }
  return best;
}

// The most frequent value of `values` (the smallest among equally frequent
// ones) and the positions holding any other value.
struct SparseForm {
  std::uint64_t common{0};
  std::vector<std::size_t> others;
};
SparseForm sparse_form(const std::vector<std::uint64_t>& values) {
  std::vector<std::uint64_t> sorted = values;
  std::ranges::sort(sorted);
  SparseForm form;
  std::size_t best_run = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) {
      ++j;
    }
    if (j - i > best_run) {
      best_run = j - i;
      form.common = sorted[i];
    }
    i = j;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != form.common) {
      form.others.push_back(i);
    }
  }
  return form;
}

// The rotation with the smallest (peak, square sum, rotation) key.
//
// When every load stays below 2^32 nothing saturates, and the square sum of
// rotation r is sum(base^2) + sum(child^2) + 2 x cross(r) with cross(r) =
// sum over t of base[t] x child[(t - r) mod T], so the key orders like
// (peak, cross, r). Peaks come first, from the tiles in falling base order:
// a rotation's walk stops once no later tile can raise its peak, or once the
// peak passes the best one. Only the rotations that share the smallest peak
// need cross(r), which is summed over the tiles off the most common value of
// whichever side, child or base, has fewer of them. A uniform side makes
// every rotation carry the same loads, so rotation 0 wins.
std::size_t best_resident_rotation(const std::vector<std::uint64_t>& load_base,
                                   const std::vector<std::uint64_t>& child) {
  const std::size_t tile_count = load_base.size();
  constexpr std::uint64_t NARROW = std::uint64_t{1} << 31;
  const std::uint64_t base_max = std::ranges::max(load_base);
  const std::uint64_t child_max = std::ranges::max(child);
  if (base_max >= NARROW || child_max >= NARROW) {
    return best_rotation_by_scan(load_base, child);
  }
  const SparseForm child_form = sparse_form(child);
  const SparseForm base_form = sparse_form(load_base);
  if (child_form.others.empty() || base_form.others.empty()) {
    return 0;
  }

  std::vector<std::size_t> by_base(tile_count);
  for (std::size_t t = 0; t < tile_count; ++t) {
    by_base[t] = t;
  }
  std::ranges::stable_sort(by_base, [&](std::size_t a, std::size_t b) { return load_base[a] > load_base[b]; });
  std::uint64_t best_peak = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::size_t> tied;
  for (std::size_t r = 0; r < tile_count; ++r) {
    std::uint64_t peak = 0;
    for (const std::size_t t : by_base) {
      if (load_base[t] + child_max <= peak || peak > best_peak) {
        break;
      }
      peak = std::max(peak, load_base[t] + child[rotated_source(t, r, tile_count)]);
    }
    if (peak > best_peak) {
      continue;
    }
    if (peak < best_peak) {
      best_peak = peak;
      tied.clear();
    }
    tied.push_back(r);
  }

  const bool sparse_child = child_form.others.size() <= base_form.others.size();
  const SparseForm& form = sparse_child ? child_form : base_form;
  const std::vector<std::uint64_t>& sparse = sparse_child ? child : load_base;
  const std::vector<std::uint64_t>& dense = sparse_child ? load_base : child;
  // cross(r) = common x (dense total - dense under the others) + sum of
  // sparse x dense under the others, where the child side is read at t - r
  // and the base side at u + r: the partner of position i is (i + shift) mod
  // T. The others come in runs of consecutive positions with one value (a
  // GEMM's blocks sit on consecutive tiles), so each run reads the dense side
  // through a prefix sum over two turns of the ring.
  struct Run {
    std::size_t first;
    std::size_t end;
    std::uint64_t value;
  };
  std::vector<Run> runs;
  for (const std::size_t i : form.others) {
    if (!runs.empty() && runs.back().end == i && runs.back().value == sparse[i]) {
      ++runs.back().end;
    } else {
      runs.push_back(Run{i, i + 1, sparse[i]});
    }
  }
  std::vector<std::uint64_t> prefix(2 * tile_count + 1, 0);
  for (std::size_t i = 0; i < 2 * tile_count; ++i) {
    prefix[i + 1] = prefix[i] + dense[i < tile_count ? i : i - tile_count];
  }
  const std::uint64_t dense_total = prefix[tile_count];
  SquareSum best_cross = SQUARE_SUM_MAX;
  std::size_t best = 0;
  for (const std::size_t r : tied) {
    const std::size_t shift = sparse_child || r == 0 ? r : tile_count - r;
    std::uint64_t under = 0;
    SquareSum products = 0;
    for (const Run& run : runs) {
      const std::uint64_t covered = prefix[run.end + shift] - prefix[run.first + shift];
      under += covered;
      products += SquareSum{run.value} * covered;
    }
    const SquareSum cross = SquareSum{form.common} * (dense_total - under) + products;
    if (cross < best_cross) {
      best_cross = cross;
      best = r;
    }
  }
  return best;
}

}  // namespace

Status remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  return renumber_tensors(plan.schedule, base, "GEMM tensor ID overflow", plan_blocks<&BlockPlacement::tensor>(plan));
}

Status rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  return rotate_tiles(plan.schedule, rotation, "GEMM tile rotation produced duplicate peak SRAM entries",
                      plan_blocks<&BlockPlacement::tile>(plan));
}

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory) {
  const std::size_t tile_count = parent.tile_count;
  if (tile_count == 0) {
    return 0;
  }

  std::vector<std::uint64_t> child(tile_count, 0);
  bool any_child = false;
  for (const BlockPlacement& block : child_resident) {
    if (block.tile >= tile_count) {
      continue;
    }
    const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * element_bytes;
    child[block.tile] = saturating_add(child[block.tile], bytes);
    any_child = any_child || bytes != 0;
  }
  if (!any_child) {
    return 0;  // every rotation gives the same loads
  }

  // The parent's resident bytes. Clipping to the window of all arenas rather
  // than the resident ones alone gives the same per-arena overlaps (the
  // merged intervals are disjoint either way) and shares the policy's cache
  // entry with the relocation, which asks for that window.
  std::vector<std::uint64_t> load_base(tile_count, 0);
  if (!memory.resident.empty()) {
    const ArenaWindow window = *policy_window(memory);
    const MemoryPolicy::OccupiedView view = memory.view_occupied_all(parent, window.base, window.limit);
    const TileOccupancy& occupied = view.occupied();
    for (std::size_t tile = 0; tile < tile_count && tile < occupied.size(); ++tile) {
      std::uint64_t bytes = 0;
      for (const OccupiedInterval& interval : occupied[tile]) {
        for (const MemoryArena& arena : memory.resident) {
          const std::uint32_t start = std::max(interval.start, arena.base);
          const std::uint32_t end = std::min(interval.end, arena.limit);
          if (start < end) {
            bytes += end - start;
          }
        }
      }
      load_base[tile] = bytes;
    }
  }

  return static_cast<std::uint16_t>(best_resident_rotation(load_base, child));
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  absl::flat_hash_set<TensorId> left;
  absl::flat_hash_set<TensorId> output;
  left.reserve(plan.left.size());
  output.reserve(plan.output.size());
  for (const BlockPlacement& block : plan.left) {
    left.insert(block.tensor);
  }
  for (const BlockPlacement& block : plan.output) {
    output.insert(block.tensor);
  }
  const std::size_t phase_count = plan.schedule.phases.size();
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) {
      continue;
    }
    if (left.contains(allocation.tensor)) {
      allocation.live_until = phase_count;
    }
    if (output.contains(allocation.tensor) && allocation.live_from == 0) {
      allocation.live_from = 1;
    }
  }
}

void set_appended_gemm_left_start(std::span<Allocation> allocations, const std::unordered_set<TensorId>& left_tensors,
                                  std::size_t live_from) {
  for (Allocation& allocation : allocations) {
    if (allocation.kind.is_home() && left_tensors.contains(allocation.tensor)) {
      allocation.live_from = live_from;
    }
  }
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory) {
  // Activation regions are sized at 2 bytes an element (FP16 results, and
  // FP16 or FP8 left blocks): wider elements would overflow their regions.
  if (config.data_type.output_element_bytes() != ACTIVATION_ELEMENT_BYTES) {
    return graph_error(fmt::format("the appended GEMM path serves FP16-output GEMMs only, not {}",
                                   qel_enum_name(config.data_type.kind())));
  }
  QEL_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(config));
  // Occupancy is kept per parent tile; a plan of another tile count could
  // not be appended anyway.
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  std::uint16_t rotation = 0;
  switch (memory.resident_tile_assignment) {
    case ResidentTileAssignment::Balanced:
      rotation =
          choose_resident_tile_rotation_in_arenas(parent, plan.right, config.data_type.weight_element_bytes(), memory);
      break;
    case ResidentTileAssignment::Fixed:
      break;
  }
  QEL_TRY(rotate_gemm_plan_tiles(plan, rotation));
  QEL_TRY(GemmRelocator(parent, config, memory, plan).run());
  return plan;
}

}  // namespace qel
