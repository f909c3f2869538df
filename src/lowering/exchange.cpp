// Schedule::lower_exchanges turns every exchange phase into one epoch of timed,
// encoded per-tile streams:
//   - transfers of the same bytes of a tensor from one tile merge into one
//     multicast group;
//   - groups that share a tile are kept apart by a DSATUR colouring into slots
//     (groups of one slot touch disjoint tiles);
//   - slots run in an order in which every relay has received its data before
//     it sends it on;
//   - slots follow each other on one timeline, each group is encoded by the
//     exchange library with its real source and landing addresses, and each
//     tile's rows are spliced into one stream that ends at the phase horizon.
// The result depends only on the schedule and the topology: hash maps here
// serve lookups only, and every order comes from indices or explicit keys.
//
// Beyond the transfer rules of validate_transfers, a transfer naming a tile at
// or beyond the schedule's tile count is rejected with the exchange library's
// Tile error: the per-tile tables are sized by the schedule, and a tile
// without a program would silently lose its part in the exchange.
#include "qel/lowering/exchange.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <limits>
#include <queue>
#include <span>
#include <string>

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

// When a landing buffer of an earlier exchange can serve as a source: from
// the phase after the exchange that fills it (or its live_from, if later)
// until its live_until. The changes are bucketed by phase (allocation order
// within a phase) and applied as the phases go by.
class StagingAvailability {
 public:
  StagingAvailability(std::span<const Allocation> allocations, std::size_t phase_count)
      : addition_offsets_(phase_count + 2, 0), removal_offsets_(phase_count + 2, 0) {
    auto window = [phase_count](const Allocation& allocation) -> std::optional<std::pair<std::size_t, std::size_t>> {
      if (!allocation.kind.is_exchange_staging()) {
        return std::nullopt;
      }
      const std::size_t after_fill = allocation.kind.phase == ALL_ONES ? ALL_ONES : allocation.kind.phase + 1;
      const std::size_t available_from = std::max(allocation.live_from, after_fill);
      if (available_from >= allocation.live_until || available_from >= phase_count) {
        return std::nullopt;
      }
      return std::pair{available_from, allocation.live_until};
    };
    // Counting sort: count per phase, then place in allocation order.
    for (const Allocation& allocation : allocations) {
      if (const auto span = window(allocation)) {
        ++addition_offsets_[span->first + 1];
        if (span->second <= phase_count) {
          ++removal_offsets_[span->second + 1];
        }
      }
    }
    for (std::size_t p = 0; p + 1 < addition_offsets_.size(); ++p) {
      addition_offsets_[p + 1] += addition_offsets_[p];
      removal_offsets_[p + 1] += removal_offsets_[p];
    }
    additions_.resize(addition_offsets_.back());
    removals_.resize(removal_offsets_.back());
    std::vector<std::size_t> next_addition(addition_offsets_.begin(), addition_offsets_.end() - 1);
    std::vector<std::size_t> next_removal(removal_offsets_.begin(), removal_offsets_.end() - 1);
    for (const Allocation& allocation : allocations) {
      if (const auto span = window(allocation)) {
        const TensorTile location{allocation.tensor, allocation.tile};
        additions_[next_addition[span->first]++] = location;
        if (span->second <= phase_count) {
          removals_[next_removal[span->second]++] = location;
        }
      }
    }
    counts_.reserve(additions_.size());
  }

  // Applies the removals, then the additions, of `phase`; phases must come in
  // increasing order, one after another.
  [[nodiscard]] Status advance_to(std::size_t phase) {
    for (std::size_t i = removal_offsets_[phase]; i < removal_offsets_[phase + 1]; ++i) {
      const auto found = counts_.find(removals_[i]);
      if (found == counts_.end()) {
        return graph_error("staging lifetime removal underflow");
      }
      if (--found->second == 0) {
        counts_.erase(found);
      }
    }
    for (std::size_t i = addition_offsets_[phase]; i < addition_offsets_[phase + 1]; ++i) {
      ++counts_[additions_[i]];
    }
    return {};
  }

  [[nodiscard]] bool contains(const TensorTile& location) const { return counts_.contains(location); }

 private:
  // The changes of phase p are [offsets[p], offsets[p + 1]).
  std::vector<std::size_t> addition_offsets_;
  std::vector<std::size_t> removal_offsets_;
  std::vector<TensorTile> additions_;
  std::vector<TensorTile> removals_;
  // How many live landing buffers cover each available location.
  absl::flat_hash_map<TensorTile, std::size_t, TensorTileHash> counts_;
};

// The DSATUR priority of a group. The most constrained group ranks highest;
// among equals the one with more neighbours, then the lower source tile, then
// the lower tensor, then the higher group number. Keys are unique.
struct ColourKey {
  std::size_t saturation;
  std::size_t degree;
  std::uint16_t source;
  std::size_t tensor;
  std::size_t group;

  bool operator<(const ColourKey& other) const {
    if (saturation != other.saturation) {
      return saturation < other.saturation;
    }
    if (degree != other.degree) {
      return degree < other.degree;
    }
    if (source != other.source) {
      return source > other.source;
    }
    if (tensor != other.tensor) {
      return tensor > other.tensor;
    }
    return group < other.group;
  }
};

constexpr std::uint32_t NO_COLOUR = std::numeric_limits<std::uint32_t>::max();

// A list of lists in two flat arrays: list i is items[offsets[i] .. offsets[i + 1]).
struct FlatLists {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> items;

  [[nodiscard]] std::span<const std::uint32_t> operator[](std::size_t i) const {
    return std::span(items).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Lowers the exchange phases of one schedule, one after another. Working
// buffers are kept between phases.
class ExchangeLowering {
 public:
  ExchangeLowering(const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
                   const StagingAvailability& staging)
      : schedule_(schedule),
        topology_(topology),
        index_(index),
        staging_(staging),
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

  // Per phase.
  absl::flat_hash_map<TensorTile, std::uint32_t, TensorTileHash> direct_staging_;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash> group_of_key_;
  std::vector<PendingGroup> groups_;
  // The storage each group's source could send from.
  struct SourceCandidates {
    std::optional<std::uint32_t> same_phase_staging;  // landing buffer filled by this phase
    std::optional<std::uint32_t> earlier_staging;     // landing buffer of an earlier phase, still live
    std::optional<std::uint32_t> home;
    std::optional<std::uint32_t> direct_same_phase;  // transfer-owned landing address of this phase
    bool held_before{false};                         // the source holds the tensor before the phase
  };
  std::vector<SourceCandidates> sources_;
  FlatLists groups_of_tile_;
  FlatLists neighbours_;
  std::vector<std::uint32_t> colours_;
  std::vector<std::vector<std::uint32_t>> saturation_;  // sorted colours per group
  FlatLists slots_;                                     // groups of each colour, in group order
  std::vector<std::uint32_t> slot_order_;
  LocationSet received_;  // destinations of the slots ordered so far

  // Per-tile builders of the current phase: the tile's position in
  // `builders_`, or NO_BUILDER.
  std::vector<std::uint32_t> builder_of_tile_;
  std::vector<exchange::PlanProgramBuilder> builders_;
  std::vector<std::uint16_t> builder_tiles_;
  // While neighbours are listed: the last group that listed each group.
  std::vector<std::size_t> mark_;

  std::vector<LoweredExchangeGroup> lowered_;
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
  for (const Transfer& transfer : transfers) {
    if (transfer.staging_address) {
      direct_staging_.emplace(TensorTile{transfer.tensor, transfer.destination_tile}, *transfer.staging_address);
    }
    const auto [entry, inserted] =
        group_of_key_.try_emplace(GroupKey{transfer.source_tile, transfer.tensor, transfer.bytes}, groups_.size());
    if (inserted) {
      groups_.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
    }
    groups_[entry->second].destinations.emplace_back(transfer.destination_tile, transfer.staging_address);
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

// DSATUR with lazy re-keying: a group's key changes only when its saturation
// grows; the new key is pushed and the old one is recognised as stale when it
// surfaces.
Status ExchangeLowering::colour() {
  const std::size_t group_count = groups_.size();
  colours_.assign(group_count, NO_COLOUR);
  if (saturation_.size() < group_count) {
    saturation_.resize(group_count);
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    saturation_[g].clear();
  }
  auto key_of = [&](std::size_t g) {
    return ColourKey{saturation_[g].size(), neighbours_[g].size(), groups_[g].source, groups_[g].tensor.value, g};
  };
  std::vector<ColourKey> initial;
  initial.reserve(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    initial.push_back(key_of(g));
  }
  std::priority_queue<ColourKey> queue(std::less<ColourKey>{}, std::move(initial));

  std::uint32_t highest = 0;
  for (std::size_t step = 0; step < group_count; ++step) {
    std::size_t chosen = ALL_ONES;
    while (chosen == ALL_ONES) {
      if (queue.empty()) {
        return graph_error("exchange coloring failed");
      }
      const ColourKey key = queue.top();
      queue.pop();
      if (colours_[key.group] == NO_COLOUR && key.saturation == saturation_[key.group].size()) {
        chosen = key.group;
      }
    }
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
      queue.push(key_of(neighbour));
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
          found.home = allocation.address;
        }
        continue;
      }
      if (!found.same_phase_staging && allocation.kind.phase == phase_index) {
        found.same_phase_staging = allocation.address;
      }
      if (!found.earlier_staging && allocation.kind.phase < phase_index && allocation.live_from <= phase_index &&
          allocation.live_until > phase_index) {
        found.earlier_staging = allocation.address;
      }
    }
    const TensorTile location{group.tensor, group.source};
    if (const auto direct = direct_staging_.find(location); direct != direct_staging_.end()) {
      found.direct_same_phase = direct->second;
    }
    found.held_before = found.home.has_value() || staging_.contains(location);
  }
}

// Runs slots as soon as every group's source holds its tensor: always the
// lowest remaining colour that can start. A tile that relays data therefore
// sends only in a slot after the one in which it receives.
Status ExchangeLowering::order_slots(std::size_t phase_index) {
  const std::size_t slot_count = slots_.offsets.size() - 1;
  slot_order_.clear();
  received_.clear();
  if (std::ranges::all_of(sources_, &SourceCandidates::held_before)) {
    // Nothing is relayed: every slot can start, so they run in colour order.
    for (std::size_t c = 0; c < slot_count; ++c) {
      slot_order_.push_back(static_cast<std::uint32_t>(c));
    }
    return {};
  }
  std::vector<std::uint32_t> remaining(slot_count);
  for (std::size_t c = 0; c < slot_count; ++c) {
    remaining[c] = static_cast<std::uint32_t>(c);
  }
  while (!remaining.empty()) {
    const auto ready = std::ranges::find_if(remaining, [&](std::uint32_t slot) {
      return std::ranges::all_of(slots_[slot], [&](std::uint32_t g) { return source_available_now(g); });
    });
    if (ready == remaining.end()) {
      std::vector<std::string> missing;
      for (const std::uint32_t slot : remaining) {
        for (const std::uint32_t g : slots_[slot]) {
          if (!source_available_now(g)) {
            missing.push_back(fmt::format("tensor {} on tile {}", groups_[g].tensor, groups_[g].source));
          }
        }
      }
      return graph_error(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                     phase_index, fmt::join(missing, ", ")));
    }
    const std::uint32_t slot = *ready;
    remaining.erase(ready);
    slot_order_.push_back(slot);
    for (const std::uint32_t g : slots_[slot]) {
      for (const auto& destination : groups_[g].destinations) {
        received_.insert(TensorTile{groups_[g].tensor, destination.first});
      }
    }
  }
  return {};
}

// Where the sender reads the tensor. A source that held it before the phase
// prefers a landing buffer of an earlier exchange that is still live, then its
// home; a relay, which receives the tensor in this very phase, prefers where
// this phase delivers it.
Result<std::uint32_t> ExchangeLowering::source_address(std::uint32_t g) const {
  const SourceCandidates& found = sources_[g];
  const auto preference =
      found.held_before
          ? std::array{found.earlier_staging, found.home, found.same_phase_staging, found.direct_same_phase}
          : std::array{found.direct_same_phase, found.same_phase_staging, found.earlier_staging, found.home};
  for (const auto& address : preference) {
    if (address) {
      return *address;
    }
  }
  return memory_error(
      fmt::format("missing source allocation for tensor {} on tile {}", groups_[g].tensor, groups_[g].source));
}

Status ExchangeLowering::append_row(std::uint16_t tile, const Row& row) {
  std::uint32_t& slot = builder_of_tile_[tile];
  if (slot == NO_BUILDER) {
    slot = static_cast<std::uint32_t>(builders_.size());
    builders_.emplace_back();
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
  std::vector<std::uint32_t> destination_addresses;
  destination_addresses.reserve(group.destinations.size());
  for (const auto& [tile, staging_address] : group.destinations) {
    lowered.destination_tiles.push_back(tile);
    std::optional<std::uint32_t> address = staging_address;
    if (!address) {
      for (const Allocation& allocation : index_.at(group.tensor, tile)) {
        if (allocation.kind.is_exchange_staging() && allocation.kind.phase == phase_index) {
          address = allocation.address;
          break;
        }
      }
    }
    if (!address) {
      return memory_error(fmt::format("missing staging address for tensor {} on tile {}", group.tensor, tile));
    }
    destination_addresses.push_back(*address);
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

  // Every slot starts one cycle after the last event of everything before it.
  std::uint32_t horizon = 0;
  for (const std::uint32_t slot : slot_order_) {
    // An offset beyond one delay word fails in offset_plan ("plan offset range").
    const std::uint32_t schedule_offset =
        horizon == 0 ? 0 : (horizon == std::numeric_limits<std::uint32_t>::max() ? horizon : horizon + 1);
    std::uint32_t slot_horizon = horizon;
    for (const std::uint32_t g : slots_[slot]) {
      QEL_ASSIGN_OR_RETURN(const std::uint32_t cycles, lower_group(phase_index, g, schedule_offset));
      slot_horizon = std::max(slot_horizon, cycles);
    }
    horizon = slot_horizon;
  }

  LoweredExchangeEpoch epoch;
  epoch.cost = ExchangeCost{slot_order_.empty() ? 0U : 1U, horizon, payload_words_};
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
  ExchangeLowering lowering(*this, topology, index, staging);
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    QEL_TRY(staging.advance_to(phase_index));
    const auto* exchange = phases[phase_index].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    QEL_ASSIGN_OR_RETURN(auto phase, lowering.lower_phase(phase_index, exchange->transfers));
    launches += phase.cost.launches;
    lowered.push_back(std::move(phase));
  }
  log::emit(log::Level::Info, log::COMPILER_TARGET, "lowered exchange schedule", log::field("phases", lowered.size()),
            log::field("launches", launches));
  return lowered;
}

}  // namespace qel
