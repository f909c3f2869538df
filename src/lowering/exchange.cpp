// Schedule::lower_exchanges turns every exchange phase into one epoch of timed,
// encoded per-tile streams:
//   - transfers of the same bytes of a tensor from one tile merge into one
//     multicast group;
//   - groups that share a tile are kept apart by a DSATUR colouring into slots
//     (groups of one slot touch disjoint tiles);
//   - slots run in an order in which every relay has received its data before
//     it sends it on; when no slot can run whole because relays of different
//     slots feed each other, the groups of a slot that can run go first and
//     the rest of it later, so only a true cycle is an error;
//   - slots follow each other on one timeline, each group is encoded by the
//     exchange library with its real source and landing addresses, and each
//     tile's rows are spliced into one stream that ends at the phase horizon.
// The result depends only on the schedule and the topology: hash maps here
// serve lookups only, and every order comes from indices or explicit keys.
//
// Beyond the transfer rules of validate_transfers, it rejects:
//   - a transfer naming a tile at or beyond the schedule's tile count, with
//     the exchange library's Tile error: the per-tile tables are sized by the
//     schedule, and a tile without a program would silently lose its part in
//     the exchange;
//   - a landing whose bytes run past the end of the receive window (the
//     exchange library refuses a landing that starts outside it), and a
//     transfer larger than its landing buffer;
//   - a transfer-owned landing on bytes of another tensor's landing buffer
//     live in its phase, or of another tensor's transfer-owned landing that
//     no kernel has read yet, and a landing buffer coming alive on the latter.
// Transfer-owned landings hold their bytes from their exchange phase through
// the next compute phase, so a relay in a later exchange phase before it sends
// from there. Landing buffers among themselves are left to
// Schedule::validate_allocations, which these checks assume has passed.
#include "qel/lowering/exchange.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lowering/direct_landings.hpp"
#include "qel/exchange/plan.hpp"
#include "qel/exchange/program_builder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/support/log.hpp"
#include "qel/validation.hpp"

namespace qel {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) {
    return found->second;
  }
  return {exchange::IDLE_ROW.begin(), exchange::IDLE_ROW.end()};
}

namespace {

using exchange::Row;

// A group is identified by what it sends: the same bytes of a tensor from the
// same tile.
struct GroupKey {
  std::uint16_t source{0};
  TensorId tensor;
  std::uint32_t bytes{0};

  bool operator==(const GroupKey&) const = default;
};

// Fixed and seedless, like TensorTileHash.
struct GroupKeyHash {
  [[nodiscard]] std::size_t operator()(const GroupKey& key) const noexcept {
    return TensorTileHash::mix(TensorTileHash::mix(key.tensor.value) +
                               ((std::size_t{key.source} << 32) | std::size_t{key.bytes}));
  }
};

using LocationSet = absl::flat_hash_set<TensorTile, TensorTileHash>;

// A list of lists in two flat arrays: list i is items[offsets[i] .. offsets[i + 1]).
template <typename Item>
struct FlatLists {
  std::vector<std::size_t> offsets;
  std::vector<Item> items;

  [[nodiscard]] std::span<const Item> operator[](std::size_t i) const {
    return std::span(items).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Allocation positions bucketed by phase (a counting sort): bucket p lists,
// in allocation order, every allocation that `phase_of` maps to p. Those it
// maps to no phase, or past the last one, are left out.
template <typename PhaseOf>
FlatLists<std::size_t> bucket_by_phase(std::span<const Allocation> allocations, std::size_t phase_count,
                                       PhaseOf phase_of) {
  FlatLists<std::size_t> buckets;
  buckets.offsets.assign(phase_count + 1, 0);
  for (const Allocation& allocation : allocations) {
    if (const std::optional<std::size_t> phase = phase_of(allocation); phase && *phase < phase_count) {
      ++buckets.offsets[*phase + 1];
    }
  }
  for (std::size_t p = 0; p < phase_count; ++p) {
    buckets.offsets[p + 1] += buckets.offsets[p];
  }
  buckets.items.resize(buckets.offsets.back());
  std::vector<std::size_t> fill(buckets.offsets.begin(), buckets.offsets.end() - 1);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (const std::optional<std::size_t> phase = phase_of(allocations[i]); phase && *phase < phase_count) {
      buckets.items[fill[*phase]++] = i;
    }
  }
  return buckets;
}

// When a landing buffer of an earlier exchange can serve as a source: from
// the phase after the exchange that fills it (or its live_from, if later)
// until its live_until. The changes are bucketed by phase (allocation order
// within a phase) and applied as the phases go by.
class StagingAvailability {
 public:
  StagingAvailability(std::span<const Allocation> allocations, std::size_t phase_count)
      : allocations_(allocations),
        additions_(bucket_by_phase(allocations, phase_count,
                                   [&](const Allocation& a) { return window(a, phase_count).first; })),
        removals_(bucket_by_phase(allocations, phase_count,
                                  [&](const Allocation& a) { return window(a, phase_count).second; })) {
    counts_.reserve(additions_.items.size());
  }

  // Applies the removals, then the additions, of `phase`; phases must come in
  // increasing order, one after another.
  [[nodiscard]] Status advance_to(std::size_t phase) {
    for (const std::size_t position : removals_[phase]) {
      const auto found = counts_.find(location_of(position));
      if (found == counts_.end()) {
        return graph_error("staging lifetime removal underflow");
      }
      if (--found->second == 0) {
        counts_.erase(found);
      }
    }
    for (const std::size_t position : additions_[phase]) {
      ++counts_[location_of(position)];
    }
    return {};
  }

  [[nodiscard]] bool contains(const TensorTile& location) const { return counts_.contains(location); }

 private:
  // The phases at which a landing buffer starts and stops serving as a
  // source, if it ever does.
  static std::pair<std::optional<std::size_t>, std::optional<std::size_t>> window(const Allocation& allocation,
                                                                                  std::size_t phase_count) {
    if (!allocation.kind.is_exchange_staging()) {
      return {};
    }
    const std::size_t after_fill = allocation.kind.phase == ALL_ONES ? ALL_ONES : allocation.kind.phase + 1;
    const std::size_t available_from = std::max(allocation.live_from, after_fill);
    if (available_from >= allocation.live_until || available_from >= phase_count) {
      return {};
    }
    return {available_from, allocation.live_until};
  }

  [[nodiscard]] TensorTile location_of(std::size_t position) const {
    return TensorTile{allocations_[position].tensor, allocations_[position].tile};
  }

  std::span<const Allocation> allocations_;
  FlatLists<std::size_t> additions_;
  FlatLists<std::size_t> removals_;
  // How many live landing buffers cover each available location.
  absl::flat_hash_map<TensorTile, std::size_t, TensorTileHash> counts_;
};

// Bytes [start, end) of one tile that a landing holds, ordered by start;
// `id` keeps ranges with equal starts apart.
struct LandingRange {
  std::uint16_t tile{0};
  std::uint32_t start{0};
  std::uint64_t end{0};
  TensorId tensor;
  std::size_t id{0};

  [[nodiscard]] bool before(const LandingRange& other) const {
    return std::tie(start, id) < std::tie(other.start, other.id);
  }
};

// The byte ranges that landings hold, per tile, each tile's sorted by start.
// A tile holds few landings at a time, so flat sorted lists beat a tree.
class LandingRanges {
 public:
  explicit LandingRanges(std::size_t tile_count) : by_tile_(tile_count) {}

  void insert(const LandingRange& range) {
    auto& ranges = by_tile_[range.tile];
    if (ranges.empty()) {
      touched_.push_back(range.tile);
    }
    ranges.insert(std::ranges::upper_bound(ranges, range, &LandingRange::before), range);
  }
  // Removes the range with `range`'s tile, start and id.
  void erase(const LandingRange& range) {
    auto& ranges = by_tile_[range.tile];
    const auto at = std::ranges::lower_bound(ranges, range, &LandingRange::before);
    if (at != ranges.end() && !range.before(*at)) {
      ranges.erase(at);
    }
  }
  void clear() {
    for (const std::uint16_t tile : touched_) {
      by_tile_[tile].clear();
    }
    touched_.clear();
  }

  // The first range that overlaps `range` on its tile and belongs to another
  // tensor. The ranges of a tile are pairwise disjoint, so of those that
  // start before `range` only the last one can reach into it.
  [[nodiscard]] const LandingRange* overlap_of_another_tensor(const LandingRange& range) const {
    const auto& ranges = by_tile_[range.tile];
    auto at = std::ranges::lower_bound(ranges, LandingRange{range.tile, range.start, 0, TensorId{}, 0},
                                       &LandingRange::before);
    if (at != ranges.begin()) {
      const LandingRange& previous = *std::prev(at);
      if (previous.end > range.start && previous.tensor != range.tensor) {
        return &previous;
      }
    }
    for (; at != ranges.end() && at->start < range.end; ++at) {
      if (at->tensor != range.tensor) {
        return &*at;
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::vector<LandingRange>> by_tile_;
  // Tiles whose list became non-empty since the last clear.
  std::vector<std::uint16_t> touched_;
};

constexpr std::string_view DIRECT_LANDING = "direct exchange staging";
constexpr std::string_view LANDING_BUFFER = "landing buffer";

Status landing_overlap(std::string_view what, const LandingRange& range, std::string_view other_what,
                       const LandingRange& other, std::size_t phase) {
  return memory_error(fmt::format(
      "{} 0x{:x}..0x{:x} of tensor {} on tile {} overlaps {} 0x{:x}..0x{:x} of tensor {} in phase {}", what,
      range.start, range.end, range.tensor, range.tile, other_what, other.start, other.end, other.tensor, phase));
}

// Keeps transfer-owned landings off bytes that other tensors' landings hold:
// the landing buffers live in the phase, and the transfer-owned landings that
// earlier exchange phases left for the next kernel. Landing buffers are swept
// in by live_from and out by live_until, on the tiles that ever receive a
// transfer-owned landing; a schedule without one skips all of it.
class LandingGuard {
 public:
  explicit LandingGuard(const Schedule& schedule)
      : allocations_(schedule.allocations), live_buffers_(schedule.tile_count), kept_ranges_(schedule.tile_count) {
    std::vector<bool> receives_direct(schedule.tile_count, false);
    for (const Phase& phase : schedule.phases) {
      if (const auto* exchange = phase.as_exchange()) {
        for (const Transfer& transfer : exchange->transfers) {
          if (transfer.staging_address && transfer.destination_tile < schedule.tile_count) {
            receives_direct[transfer.destination_tile] = true;
            enabled_ = true;
          }
        }
      }
    }
    if (!enabled_) {
      return;
    }
    auto guarded = [&](const Allocation& a) {
      return a.kind.is_exchange_staging() && a.size > 0 && a.live_from < a.live_until && a.tile < schedule.tile_count &&
             receives_direct[a.tile];
    };
    const std::size_t phase_count = schedule.phases.size();
    additions_ = bucket_by_phase(allocations_, phase_count, [&](const Allocation& a) {
      return guarded(a) ? std::optional(a.live_from) : std::nullopt;
    });
    removals_ = bucket_by_phase(allocations_, phase_count, [&](const Allocation& a) {
      return guarded(a) ? std::optional(a.live_until) : std::nullopt;
    });
  }

  // Applies the landing-buffer changes of `phase`; phases must come in
  // increasing order, one after another. A buffer coming alive must not land
  // on a kept transfer-owned landing of another tensor.
  [[nodiscard]] Status advance_to(std::size_t phase) {
    if (!enabled_) {
      return {};
    }
    for (const std::size_t position : removals_[phase]) {
      live_buffers_.erase(buffer_range(position));
    }
    for (const std::size_t position : additions_[phase]) {
      const LandingRange range = buffer_range(position);
      if (!kept_.empty()) {
        if (const LandingRange* kept = kept_ranges_.overlap_of_another_tensor(range)) {
          return landing_overlap(LANDING_BUFFER, range, DIRECT_LANDING, *kept, phase);
        }
      }
      live_buffers_.insert(range);
    }
    return {};
  }

  // Checks the transfer-owned landings of exchange phase `phase` against the
  // live landing buffers and the kept landings.
  [[nodiscard]] Status check(std::size_t phase, std::span<const Transfer> transfers) const {
    if (!enabled_) {
      return {};
    }
    for (const Transfer& transfer : transfers) {
      if (!transfer.staging_address) {
        continue;
      }
      const LandingRange range = direct_range(transfer);
      if (const LandingRange* buffer = live_buffers_.overlap_of_another_tensor(range)) {
        return landing_overlap(DIRECT_LANDING, range, LANDING_BUFFER, *buffer, phase);
      }
      if (const LandingRange* kept = kept_ranges_.overlap_of_another_tensor(range)) {
        return landing_overlap(DIRECT_LANDING, range, DIRECT_LANDING, *kept, phase);
      }
    }
    return {};
  }

  // Keeps the transfer-owned landings of a lowered exchange phase for a later
  // exchange phase before the next kernel (the caller knows there is one).
  void record(std::span<const Transfer> transfers) {
    if (!enabled_) {
      return;
    }
    kept_.record(transfers, [&](const TensorTile& location, const lowering_detail::DirectLanding& earlier) {
      kept_ranges_.erase(LandingRange{location.tile, earlier.address, 0, TensorId{}, 0});
    });
    for (const Transfer& transfer : transfers) {
      if (transfer.staging_address) {
        kept_ranges_.insert(direct_range(transfer));
      }
    }
  }

  // A compute phase is about to run: its kernels are the kept landings' last
  // readers, and a landing buffer coming alive with it is not written before
  // a later exchange phase.
  void kernels_run() {
    kept_.clear();
    kept_ranges_.clear();
  }

  [[nodiscard]] const lowering_detail::DirectLandings& kept() const { return kept_; }

 private:
  [[nodiscard]] LandingRange buffer_range(std::size_t position) const {
    const Allocation& a = allocations_[position];
    return LandingRange{a.tile, a.address, std::uint64_t{a.address} + a.size, a.tensor, position};
  }
  [[nodiscard]] static LandingRange direct_range(const Transfer& transfer) {
    const std::uint32_t address = *transfer.staging_address;
    return LandingRange{transfer.destination_tile, address, std::uint64_t{address} + transfer.bytes, transfer.tensor,
                        0};
  }

  std::span<const Allocation> allocations_;
  bool enabled_{false};
  FlatLists<std::size_t> additions_;
  FlatLists<std::size_t> removals_;
  LandingRanges live_buffers_;
  // Transfer-owned landings not yet read by a kernel: one per location, unique
  // by (tile, start).
  LandingRanges kept_ranges_;
  lowering_detail::DirectLandings kept_;
};

// The uncoloured groups of a phase by saturation, each level a two-tier
// bitset over the groups' ranks, so that the DSATUR choice (the highest rank
// of the highest non-empty level) and a move one level up cost a few word
// operations. Levels are kept between phases.
class SaturationLevels {
 public:
  // Every rank below `count` at level 0.
  void reset(std::size_t count) {
    words_ = (count + 63) / 64;
    for (Level& level : levels_) {
      level.clear(words_);
    }
    if (levels_.empty()) {
      levels_.emplace_back().clear(words_);
    }
    top_ = 0;
    for (std::size_t rank = 0; rank < count; ++rank) {
      levels_[0].insert(rank);
    }
  }

  // Moves `rank` from `level` one level up.
  void raise(std::size_t rank, std::size_t level) {
    levels_[level].erase(rank);
    if (level + 1 == levels_.size()) {
      levels_.emplace_back().clear(words_);
    }
    levels_[level + 1].insert(rank);
    top_ = std::max(top_, level + 1);
  }

  // Takes the highest rank of the highest non-empty level, if any.
  [[nodiscard]] std::optional<std::size_t> take(std::size_t& level) {
    while (top_ > 0 && levels_[top_].count == 0) {
      --top_;
    }
    if (levels_.empty() || levels_[top_].count == 0) {
      return std::nullopt;
    }
    level = top_;
    const std::size_t rank = levels_[top_].highest();
    levels_[top_].erase(rank);
    return rank;
  }

 private:
  struct Level {
    std::vector<std::uint64_t> words;
    // Bit w of summary[w / 64]: words[w] is not zero.
    std::vector<std::uint64_t> summary;
    std::size_t count{0};

    void clear(std::size_t word_count) {
      words.assign(word_count, 0);
      summary.assign((word_count + 63) / 64, 0);
      count = 0;
    }
    void insert(std::size_t rank) {
      words[rank / 64] |= std::uint64_t{1} << (rank % 64);
      summary[rank / 4096] |= std::uint64_t{1} << (rank / 64 % 64);
      ++count;
    }
    void erase(std::size_t rank) {
      std::uint64_t& word = words[rank / 64];
      word &= ~(std::uint64_t{1} << (rank % 64));
      if (word == 0) {
        summary[rank / 4096] &= ~(std::uint64_t{1} << (rank / 64 % 64));
      }
      --count;
    }
    // The highest rank present; the level must not be empty.
    [[nodiscard]] std::size_t highest() const {
      std::size_t s = summary.size();
      while (summary[--s] == 0) {
      }
      const std::size_t w = s * 64 + 63 - static_cast<std::size_t>(std::countl_zero(summary[s]));
      return w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(words[w]));
    }
  };

  std::vector<Level> levels_;
  std::size_t words_{0};
  // No level above it holds a rank.
  std::size_t top_{0};
};

constexpr std::uint32_t NO_COLOUR = std::numeric_limits<std::uint32_t>::max();

// Lowers the exchange phases of one schedule, one after another. Working
// buffers are kept between phases.
class ExchangeLowering {
 public:
  ExchangeLowering(const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
                   const StagingAvailability& staging, const LandingGuard& landings)
      : schedule_(schedule),
        topology_(topology),
        index_(index),
        staging_(staging),
        landings_(landings),
        builder_of_tile_(schedule.tile_count, NO_BUILDER) {}

  [[nodiscard]] Result<LoweredExchangePhase> lower_phase(std::size_t phase_index, std::span<const Transfer> transfers);

 private:
  static constexpr std::uint32_t NO_BUILDER = std::numeric_limits<std::uint32_t>::max();

  [[nodiscard]] Status check_tiles(std::span<const Transfer> transfers) const;
  void coalesce(std::span<const Transfer> transfers);
  void build_conflicts();
  [[nodiscard]] Status colour();
  [[nodiscard]] Status order_slots(std::size_t phase_index);
  [[nodiscard]] Result<std::uint32_t> lower_group(std::size_t phase_index, std::uint32_t g,
                                                  std::uint32_t schedule_offset);
  [[nodiscard]] Result<std::uint32_t> source_address(std::uint32_t g) const;
  [[nodiscard]] Result<std::uint32_t> landing_address(std::size_t phase_index, const PendingGroup& group,
                                                      std::uint16_t tile,
                                                      std::optional<std::uint32_t> staging_address) const;
  [[nodiscard]] Status append_row(std::uint16_t tile, const Row& row);

  // Gathers where each group's source could read its tensor, in one walk of
  // the source's allocations.
  void find_sources(std::size_t phase_index);
  // Whether group g's source holds its tensor once the slots ordered so far
  // have run.
  [[nodiscard]] bool source_available_now(std::uint32_t g) const {
    return sources_[g].held_before || received_.contains(TensorTile{groups_[g].tensor, groups_[g].source});
  }

  const Schedule& schedule_;
  const exchange::Topology& topology_;
  const AllocationIndex& index_;
  const StagingAvailability& staging_;
  const LandingGuard& landings_;

  // Per phase.
  absl::flat_hash_map<TensorTile, lowering_detail::DirectLanding, TensorTileHash> direct_staging_;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash> group_of_key_;
  std::vector<PendingGroup> groups_;
  std::vector<std::size_t> group_of_transfer_;
  std::vector<std::size_t> destination_counts_;
  // The storage each group's source could send from: where it starts and how
  // many bytes of the tensor it holds.
  using SourceStorage = lowering_detail::DirectLanding;
  struct SourceCandidates {
    std::optional<SourceStorage> same_phase_staging;  // landing buffer filled by this phase
    std::optional<SourceStorage> earlier_staging;     // landing buffer of an earlier phase, still live
    std::optional<SourceStorage> home;
    std::optional<SourceStorage> direct_same_phase;  // transfer-owned landing of this phase
    std::optional<SourceStorage> earlier_direct;     // transfer-owned landing no kernel has read yet
    bool held_before{false};                         // the source holds the tensor before the phase
  };
  std::vector<SourceCandidates> sources_;
  FlatLists<std::uint32_t> groups_of_tile_;
  FlatLists<std::uint32_t> neighbours_;
  std::vector<std::uint32_t> colours_;
  std::vector<std::vector<std::uint32_t>> saturation_;  // sorted colours per group
  std::vector<std::uint32_t> rank_;                     // colouring rank per group
  std::vector<std::uint32_t> group_of_rank_;
  SaturationLevels levels_;
  FlatLists<std::uint32_t> slots_;  // groups of each colour, in group order
  // The groups of each step of the timeline, in the order the steps run: the
  // slots, or parts of them where relays of different slots feed each other.
  FlatLists<std::uint32_t> steps_;
  // While steps are ordered: slot c's groups that have not run yet are
  // slots_.items[slots_.offsets[c] .. pending_end_[c]).
  std::vector<std::size_t> pending_end_;
  LocationSet received_;  // destinations of the steps ordered so far

  // Per-tile builders of the current phase: the tile's position in
  // `builders_`, or NO_BUILDER.
  std::vector<std::uint32_t> builder_of_tile_;
  std::vector<exchange::PlanProgramBuilder> builders_;
  std::vector<std::uint16_t> builder_tiles_;
  // While neighbours are listed: the last group that listed each group.
  std::vector<std::size_t> mark_;

  std::vector<LoweredExchangeGroup> lowered_;
  // The landing address of each destination of the group being lowered.
  std::vector<std::uint32_t> destination_addresses_;
  std::uint64_t payload_words_{0};
};

Status ExchangeLowering::check_tiles(std::span<const Transfer> transfers) const {
  for (const Transfer& transfer : transfers) {
    for (const std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= schedule_.tile_count) {
        return std::unexpected(CompileError(exchange::ExchangeError::tile(tile)));
      }
    }
  }
  return {};
}

void ExchangeLowering::coalesce(std::span<const Transfer> transfers) {
  groups_.clear();
  group_of_key_.clear();
  direct_staging_.clear();
  group_of_key_.reserve(transfers.size());
  // Each transfer's group, then each group's destinations at their exact count.
  group_of_transfer_.clear();
  group_of_transfer_.reserve(transfers.size());
  std::vector<std::size_t>& destination_counts = destination_counts_;
  destination_counts.clear();
  for (const Transfer& transfer : transfers) {
    if (transfer.staging_address) {
      direct_staging_.emplace(TensorTile{transfer.tensor, transfer.destination_tile},
                              lowering_detail::DirectLanding{*transfer.staging_address, transfer.bytes});
    }
    const auto [entry, inserted] =
        group_of_key_.try_emplace(GroupKey{transfer.source_tile, transfer.tensor, transfer.bytes}, groups_.size());
    if (inserted) {
      groups_.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
      destination_counts.push_back(0);
    }
    ++destination_counts[entry->second];
    group_of_transfer_.push_back(entry->second);
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    groups_[g].destinations.reserve(destination_counts[g]);
  }
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    groups_[group_of_transfer_[t]].destinations.emplace_back(transfers[t].destination_tile,
                                                             transfers[t].staging_address);
  }
  for (PendingGroup& group : groups_) {
    auto& destinations = group.destinations;
    std::ranges::stable_sort(destinations, {}, [](const auto& d) { return d.first; });
    const auto repeats = std::ranges::unique(destinations, {}, [](const auto& d) { return d.first; });
    destinations.erase(repeats.begin(), repeats.end());
  }
}

void ExchangeLowering::build_conflicts() {
  const std::size_t tile_count = schedule_.tile_count;
  const std::size_t group_count = groups_.size();

  // The groups each tile takes part in, in group order (a counting sort).
  auto& by_tile = groups_of_tile_;
  by_tile.offsets.assign(tile_count + 1, 0);
  for (const PendingGroup& group : groups_) {
    ++by_tile.offsets[group.source + 1];
    for (const auto& destination : group.destinations) {
      ++by_tile.offsets[destination.first + 1];
    }
  }
  for (std::size_t t = 0; t < tile_count; ++t) {
    by_tile.offsets[t + 1] += by_tile.offsets[t];
  }
  by_tile.items.resize(by_tile.offsets[tile_count]);
  {
    std::vector<std::size_t> fill(by_tile.offsets.begin(), by_tile.offsets.end() - 1);
    for (std::size_t g = 0; g < group_count; ++g) {
      by_tile.items[fill[groups_[g].source]++] = static_cast<std::uint32_t>(g);
      for (const auto& destination : groups_[g].destinations) {
        by_tile.items[fill[destination.first]++] = static_cast<std::uint32_t>(g);
      }
    }
  }

  // Neighbours: every other group on any of the group's tiles, sorted and
  // without repeats. `mark_` remembers the last group that listed a neighbour.
  auto& adjacency = neighbours_;
  adjacency.offsets.assign(group_count + 1, 0);
  adjacency.items.clear();
  mark_.assign(group_count, ALL_ONES);
  for (std::size_t g = 0; g < group_count; ++g) {
    const std::size_t first = adjacency.items.size();
    auto visit = [&](std::uint16_t tile) {
      for (const std::uint32_t other : by_tile[tile]) {
        if (other != g && mark_[other] != g) {
          mark_[other] = g;
          adjacency.items.push_back(other);
        }
      }
    };
    visit(groups_[g].source);
    for (const auto& destination : groups_[g].destinations) {
      visit(destination.first);
    }
    std::sort(adjacency.items.begin() + static_cast<std::ptrdiff_t>(first), adjacency.items.end());
    adjacency.offsets[g + 1] = adjacency.items.size();
  }
}

// DSATUR: the uncoloured group of highest saturation goes next; among equals
// the one with more neighbours, then the lower source tile, then the lower
// tensor, then the higher group number (its rank).
Status ExchangeLowering::colour() {
  const std::size_t group_count = groups_.size();
  colours_.assign(group_count, NO_COLOUR);
  if (saturation_.size() < group_count) {
    saturation_.resize(group_count);
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    saturation_[g].clear();
  }
  // Ranks: ascending priority among groups of equal saturation.
  rank_.resize(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    rank_[g] = static_cast<std::uint32_t>(g);
  }
  std::ranges::sort(rank_, [&](std::uint32_t a, std::uint32_t b) {
    const std::size_t a_degree = neighbours_[a].size();
    const std::size_t b_degree = neighbours_[b].size();
    if (a_degree != b_degree) {
      return a_degree < b_degree;
    }
    if (groups_[a].source != groups_[b].source) {
      return groups_[a].source > groups_[b].source;
    }
    if (groups_[a].tensor != groups_[b].tensor) {
      return groups_[a].tensor > groups_[b].tensor;
    }
    return a < b;
  });
  group_of_rank_.swap(rank_);
  rank_.resize(group_count);
  for (std::size_t r = 0; r < group_count; ++r) {
    rank_[group_of_rank_[r]] = static_cast<std::uint32_t>(r);
  }
  levels_.reset(group_count);

  std::uint32_t highest = 0;
  for (std::size_t step = 0; step < group_count; ++step) {
    std::size_t level = 0;
    const std::optional<std::size_t> rank = levels_.take(level);
    if (!rank) {
      return graph_error("exchange coloring failed");
    }
    const std::uint32_t chosen = group_of_rank_[*rank];
    // The smallest colour missing from the sorted saturation list.
    std::uint32_t colour = 0;
    for (const std::uint32_t taken : saturation_[chosen]) {
      if (taken != colour) {
        break;
      }
      if (colour == NO_COLOUR - 1) {
        return graph_error("exchange color overflow");
      }
      ++colour;
    }
    colours_[chosen] = colour;
    highest = std::max(highest, colour);
    for (const std::uint32_t neighbour : neighbours_[chosen]) {
      if (colours_[neighbour] != NO_COLOUR) {
        continue;
      }
      auto& saturation = saturation_[neighbour];
      const auto at = std::ranges::lower_bound(saturation, colour);
      if (at != saturation.end() && *at == colour) {
        continue;
      }
      saturation.insert(at, colour);
      levels_.raise(rank_[neighbour], saturation.size() - 1);
    }
  }

  // Slot c holds the groups of colour c, in group order.
  const std::size_t slot_count = group_count == 0 ? 0 : std::size_t{highest} + 1;
  slots_.offsets.assign(slot_count + 1, 0);
  for (std::size_t g = 0; g < group_count; ++g) {
    if (colours_[g] == NO_COLOUR) {
      return graph_error("uncolored exchange group");
    }
    ++slots_.offsets[colours_[g] + 1];
  }
  for (std::size_t c = 0; c < slot_count; ++c) {
    slots_.offsets[c + 1] += slots_.offsets[c];
  }
  slots_.items.resize(group_count);
  std::vector<std::size_t> fill(slots_.offsets.begin(), slots_.offsets.end() - 1);
  for (std::size_t g = 0; g < group_count; ++g) {
    slots_.items[fill[colours_[g]]++] = static_cast<std::uint32_t>(g);
  }
  return {};
}

void ExchangeLowering::find_sources(std::size_t phase_index) {
  sources_.assign(groups_.size(), SourceCandidates{});
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const PendingGroup& group = groups_[g];
    SourceCandidates& found = sources_[g];
    for (const Allocation& allocation : index_.at(group.tensor, group.source)) {
      if (allocation.kind.has_home_address()) {
        if (!found.home) {
          found.home = SourceStorage{allocation.address, allocation.size};
        }
        continue;
      }
      if (!found.same_phase_staging && allocation.kind.phase == phase_index) {
        found.same_phase_staging = SourceStorage{allocation.address, allocation.size};
      }
      if (!found.earlier_staging && allocation.kind.phase < phase_index && allocation.live_from <= phase_index &&
          allocation.live_until > phase_index) {
        found.earlier_staging = SourceStorage{allocation.address, allocation.size};
      }
    }
    const TensorTile location{group.tensor, group.source};
    if (const auto direct = direct_staging_.find(location); direct != direct_staging_.end()) {
      found.direct_same_phase = direct->second;
    }
    if (const auto* earlier = landings_.kept().find(location)) {
      found.earlier_direct = *earlier;
    }
    found.held_before = found.home.has_value() || found.earlier_direct.has_value() || staging_.contains(location);
  }
}

// Runs slots as soon as every group's source holds its tensor: always the
// lowest remaining colour that can start. A tile that relays data therefore
// sends only in a step after the one in which it receives. When no slot can
// run whole, relays of different slots feed each other (5 -> 1 -> 2 coloured
// beside 0 -> 6 -> 7 the other way round): the groups that can run of the
// lowest such slot run as a step of their own and the rest of the slot waits.
// Only when no group at all can run is there a true cycle or a missing source.
Status ExchangeLowering::order_slots(std::size_t phase_index) {
  received_.clear();
  if (std::ranges::all_of(sources_, &SourceCandidates::held_before)) {
    // Nothing is relayed: every slot runs whole, in colour order.
    std::swap(steps_, slots_);
    return {};
  }
  const std::size_t slot_count = slots_.offsets.size() - 1;
  pending_end_.assign(slots_.offsets.begin() + 1, slots_.offsets.end());
  auto pending = [&](std::uint32_t slot) {
    return std::span(slots_.items).subspan(slots_.offsets[slot], pending_end_[slot] - slots_.offsets[slot]);
  };
  auto ready = [&](std::uint32_t g) { return source_available_now(g); };
  std::vector<std::uint32_t> remaining(slot_count);
  for (std::size_t c = 0; c < slot_count; ++c) {
    remaining[c] = static_cast<std::uint32_t>(c);
  }
  steps_.offsets.assign(1, 0);
  steps_.items.clear();
  while (!remaining.empty()) {
    auto chosen =
        std::ranges::find_if(remaining, [&](std::uint32_t slot) { return std::ranges::all_of(pending(slot), ready); });
    if (chosen == remaining.end()) {
      chosen = std::ranges::find_if(remaining,
                                    [&](std::uint32_t slot) { return std::ranges::any_of(pending(slot), ready); });
    }
    if (chosen == remaining.end()) {
      std::vector<std::string> missing;
      for (const std::uint32_t slot : remaining) {
        for (const std::uint32_t g : pending(slot)) {
          missing.push_back(fmt::format("tensor {} on tile {}", groups_[g].tensor, groups_[g].source));
        }
      }
      return graph_error(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                     phase_index, fmt::join(missing, ", ")));
    }
    // The ready groups become the next step; the others keep their order at
    // the front of the slot.
    const std::uint32_t slot = *chosen;
    const std::size_t step_begin = steps_.items.size();
    std::size_t kept = slots_.offsets[slot];
    for (std::size_t i = slots_.offsets[slot]; i < pending_end_[slot]; ++i) {
      const std::uint32_t g = slots_.items[i];
      if (ready(g)) {
        steps_.items.push_back(g);
      } else {
        slots_.items[kept++] = g;
      }
    }
    pending_end_[slot] = kept;
    if (kept == slots_.offsets[slot]) {
      remaining.erase(chosen);
    }
    steps_.offsets.push_back(steps_.items.size());
    for (std::size_t i = step_begin; i < steps_.items.size(); ++i) {
      const PendingGroup& group = groups_[steps_.items[i]];
      for (const auto& destination : group.destinations) {
        received_.insert(TensorTile{group.tensor, destination.first});
      }
    }
  }
  return {};
}

// Where the sender reads the tensor. A source that held it before the phase
// prefers the latest earlier delivery: a transfer-owned landing no kernel has
// read yet, then a landing buffer of an earlier exchange that is still live,
// then its home. A relay, which receives the tensor in this very phase,
// prefers where this phase delivers it. The storage must hold every byte
// sent, or the receivers would get whatever lies beyond it.
Result<std::uint32_t> ExchangeLowering::source_address(std::uint32_t g) const {
  const SourceCandidates& found = sources_[g];
  const PendingGroup& group = groups_[g];
  const auto preference = found.held_before ? std::array{found.earlier_direct, found.earlier_staging, found.home,
                                                         found.same_phase_staging, found.direct_same_phase}
                                            : std::array{found.direct_same_phase, found.same_phase_staging,
                                                         found.earlier_staging, found.home, found.earlier_direct};
  for (const auto& storage : preference) {
    if (!storage) {
      continue;
    }
    if (group.bytes > storage->bytes) {
      return memory_error(fmt::format("tensor {} exchange of {} bytes reads past its source 0x{:x}..0x{:x} on tile {}",
                                      group.tensor, group.bytes, storage->address,
                                      std::uint64_t{storage->address} + storage->bytes, group.source));
    }
    return storage->address;
  }
  return memory_error(fmt::format("missing source allocation for tensor {} on tile {}", group.tensor, group.source));
}

// Where the group lands on `tile`: the transfer's own staging address, else
// its landing buffer for this phase, which must hold every byte sent. Every
// landed byte must lie in the receive window.
Result<std::uint32_t> ExchangeLowering::landing_address(std::size_t phase_index, const PendingGroup& group,
                                                        std::uint16_t tile,
                                                        std::optional<std::uint32_t> staging_address) const {
  std::optional<std::uint32_t> address = staging_address;
  if (!address) {
    for (const Allocation& allocation : index_.at(group.tensor, tile)) {
      if (allocation.kind.is_exchange_staging() && allocation.kind.phase == phase_index) {
        if (group.bytes > allocation.size) {
          return memory_error(fmt::format(
              "tensor {} exchange of {} bytes does not fit its landing buffer 0x{:x}..0x{:x} on tile {}", group.tensor,
              group.bytes, allocation.address, std::uint64_t{allocation.address} + allocation.size, tile));
        }
        address = allocation.address;
        break;
      }
    }
  }
  if (!address) {
    return memory_error(fmt::format("missing staging address for tensor {} on tile {}", group.tensor, tile));
  }
  // patch_receiver_address refuses a landing that starts outside the window.
  constexpr std::uint64_t WINDOW_END = std::uint64_t{exchange::EXCHANGE_WINDOW_BASE} + exchange::EXCHANGE_WINDOW_BYTES;
  const std::uint64_t end = std::uint64_t{*address} + group.bytes;
  if (end > WINDOW_END) {
    return memory_error(
        fmt::format("tensor {} lands at 0x{:x}..0x{:x} on tile {}, outside the receive window 0x{:x}..0x{:x}",
                    group.tensor, *address, end, tile, exchange::EXCHANGE_WINDOW_BASE, WINDOW_END));
  }
  return *address;
}

Status ExchangeLowering::append_row(std::uint16_t tile, const Row& row) {
  std::uint32_t& slot = builder_of_tile_[tile];
  if (slot == NO_BUILDER) {
    slot = static_cast<std::uint32_t>(builders_.size());
    // Room for the entry word, the bodies of all the tile's rows (every row
    // of the tile's groups, each body at most the row less its entry and
    // return words), the padding and the return word: one allocation.
    exchange::PlanProgramBuilder& builder = builders_.emplace_back(exchange::PlanProgramBuilder{{}, 0});
    builder.words.reserve(1 + (exchange::ROW_WORDS - 2) * groups_of_tile_[tile].size() + 2);
    builder.words.push_back(exchange::ENTRY_WORD);
    builder_tiles_.push_back(tile);
  }
  if (auto appended = builders_[slot].append_scheduled_row(row); !appended) {
    return std::unexpected(CompileError(appended.error()));
  }
  return {};
}

Result<std::uint32_t> ExchangeLowering::lower_group(std::size_t phase_index, std::uint32_t g,
                                                    std::uint32_t schedule_offset) {
  const PendingGroup& group = groups_[g];
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor));
  }
  const std::uint32_t words = group.bytes / 4;
  QEL_ASSIGN_OR_RETURN(const std::uint32_t source_address_value, source_address(g));

  LoweredExchangeGroup lowered;
  lowered.source_tile = group.source;
  lowered.tensor = group.tensor;
  lowered.bytes = group.bytes;
  lowered.addressing = ExchangeAddressing::Absolute;
  lowered.destination_tiles.reserve(group.destinations.size());
  std::vector<std::uint32_t>& destination_addresses = destination_addresses_;
  destination_addresses.clear();
  for (const auto& [tile, staging_address] : group.destinations) {
    lowered.destination_tiles.push_back(tile);
    QEL_ASSIGN_OR_RETURN(const std::uint32_t address, landing_address(phase_index, group, tile, staging_address));
    destination_addresses.push_back(address);
  }

  // A point-to-point row has no room for an offset before it is finalised, so
  // only groups of the first slot may use one.
  if (lowered.destination_tiles.size() == 1 && schedule_offset == 0) {
    const std::uint16_t destination = lowered.destination_tiles.front();
    QEL_ASSIGN_OR_RETURN(const exchange::Plan plan, topology_.point_to_point(group.source, destination, words));
    QEL_ASSIGN_OR_RETURN(const std::uint16_t source_physical, topology_.physical(group.source));
    QEL_ASSIGN_OR_RETURN(Row receiver, exchange::finalize_point_receiver(plan.receiver, source_physical));
    lowered.sender = plan.sender;
    lowered.receivers.push_back(receiver);
  } else {
    QEL_ASSIGN_OR_RETURN(exchange::MulticastPlan plan,
                         topology_.multicast(group.source, lowered.destination_tiles, words, 0));
    QEL_TRY(exchange::offset_plan(plan.sender, schedule_offset));
    for (Row& receiver : plan.receivers) {
      QEL_TRY(exchange::offset_plan(receiver, schedule_offset));
    }
    lowered.sender = plan.sender;
    lowered.receivers = std::move(plan.receivers);
  }
  QEL_TRY(exchange::patch_sender_address(lowered.sender, source_address_value));
  for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
    QEL_TRY(exchange::patch_receiver_address(lowered.receivers[i], destination_addresses[i]));
  }

  log::emit(log::Level::Debug, log::COMPILER_TARGET, "lowered multicast rows", log::field("source", group.source),
            log::field("destinations", debug::shown(lowered.destination_tiles)),
            log::field("destination_addresses", debug::shown(destination_addresses)),
            log::field("sender", debug::shown(lowered.sender)),
            log::field("receivers", debug::shown(lowered.receivers)));

  QEL_TRY(append_row(group.source, lowered.sender));
  for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
    QEL_TRY(append_row(lowered.destination_tiles[i], lowered.receivers[i]));
  }

  QEL_ASSIGN_OR_RETURN(std::uint32_t cycles, exchange::plan_event_cycles(lowered.sender));
  for (const Row& receiver : lowered.receivers) {
    QEL_ASSIGN_OR_RETURN(const std::uint32_t receiver_cycles, exchange::plan_event_cycles(receiver));
    cycles = std::max(cycles, receiver_cycles);
  }
  payload_words_ += words;
  lowered_.push_back(std::move(lowered));
  return cycles;
}

Result<LoweredExchangePhase> ExchangeLowering::lower_phase(std::size_t phase_index,
                                                           std::span<const Transfer> transfers) {
  QEL_TRY(validate_transfers(transfers));
  QEL_TRY(check_tiles(transfers));
  coalesce(transfers);
  QEL_TRY(landings_.check(phase_index, transfers));
  build_conflicts();
  QEL_TRY(colour());
  find_sources(phase_index);
  QEL_TRY(order_slots(phase_index));

  lowered_.clear();
  lowered_.reserve(groups_.size());
  payload_words_ = 0;
  for (const std::uint16_t tile : builder_tiles_) {
    builder_of_tile_[tile] = NO_BUILDER;
  }
  builders_.clear();
  builder_tiles_.clear();

  // Every step starts one cycle after the last event of everything before it.
  const std::size_t step_count = steps_.offsets.size() - 1;
  std::uint32_t horizon = 0;
  for (std::size_t step = 0; step < step_count; ++step) {
    // An offset beyond one delay word fails in offset_plan ("plan offset range").
    const std::uint32_t schedule_offset =
        horizon == 0 ? 0 : (horizon == std::numeric_limits<std::uint32_t>::max() ? horizon : horizon + 1);
    std::uint32_t slot_horizon = horizon;
    for (const std::uint32_t g : steps_[step]) {
      QEL_ASSIGN_OR_RETURN(const std::uint32_t cycles, lower_group(phase_index, g, schedule_offset));
      slot_horizon = std::max(slot_horizon, cycles);
    }
    horizon = slot_horizon;
  }

  LoweredExchangeEpoch epoch;
  epoch.cost = ExchangeCost{step_count == 0 ? 0U : 1U, horizon, payload_words_};
  std::vector<std::uint32_t> by_tile(builders_.size());
  for (std::uint32_t i = 0; i < by_tile.size(); ++i) {
    by_tile[i] = i;
  }
  std::ranges::sort(by_tile, {}, [&](std::uint32_t i) { return builder_tiles_[i]; });
  for (const std::uint32_t i : by_tile) {
    QEL_ASSIGN_OR_RETURN(auto stream, std::move(builders_[i]).finish(horizon));
    epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), builder_tiles_[i], std::move(stream));
  }
  log::emit(log::Level::Debug, log::COMPILER_TARGET, "composed exchange programs", log::field("horizon", horizon),
            log::field("tile_rows", debug::shown(epoch.tile_rows)));

  LoweredExchangePhase lowered{phase_index, {}, epoch.cost};
  if (!lowered_.empty()) {
    epoch.groups = std::move(lowered_);
    lowered_ = {};
    lowered.epochs.push_back(std::move(epoch));
  }
  return lowered;
}

}  // namespace

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  return lower_exchanges_with_index(topology, index);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(const exchange::Topology& topology,
                                                                               const AllocationIndex& index) const {
  if (topology.tile_count() < tile_count) {
    return graph_error("exchange topology has too few tiles");
  }
  StagingAvailability staging(allocations, phases.size());
  LandingGuard landings(*this);
  ExchangeLowering lowering(*this, topology, index, staging, landings);
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  // Whether an exchange phase with transfers follows phase p before the next
  // compute phase, scanned backwards once.
  std::vector<bool> exchange_follows(phases.size(), false);
  for (std::size_t p = phases.size(); p-- > 1;) {
    const auto* next = phases[p].as_exchange();
    exchange_follows[p - 1] = next != nullptr && (!next->transfers.empty() || exchange_follows[p]);
  }
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    QEL_TRY(staging.advance_to(phase_index));
    const auto* exchange = phases[phase_index].as_exchange();
    if (exchange == nullptr) {
      landings.kernels_run();
    }
    QEL_TRY(landings.advance_to(phase_index));
    if (exchange == nullptr) {
      continue;
    }
    QEL_ASSIGN_OR_RETURN(auto phase, lowering.lower_phase(phase_index, exchange->transfers));
    if (exchange_follows[phase_index]) {
      landings.record(exchange->transfers);
    }
    launches += phase.cost.launches;
    lowered.push_back(std::move(phase));
  }
  log::emit(log::Level::Info, log::COMPILER_TARGET, "lowered exchange schedule", log::field("phases", lowered.size()),
            log::field("launches", launches));
  return lowered;
}

}  // namespace qel
