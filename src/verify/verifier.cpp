// The verifier's walk through a program: phase by phase, every tile's step
// for the phase; exchange epochs replayed and matched with their transfers,
// kernel launches followed through the data flow.
#include "qel/verify/verifier.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "data_flow.hpp"
#include "program_view.hpp"
#include "qel/support/log.hpp"
#include "qel/validation.hpp"

namespace qel {

// Only the kind, the phase and the message reach the text; the tile, tensor and address stay in
// the violation's fields.
std::string Violation::to_string() const { return fmt::format("{} in phase {}: {}", kind, phase, message); }

namespace verify_detail {
namespace {

// Marks a transfer that has no delivery yet in match_deliveries; no index into the deliveries
// vector can reach this value.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// Shape violations never carry a tensor or an address, only the phase and, when known, the tile.
Violation shape_violation(std::size_t phase, std::optional<std::uint16_t> tile, std::string message) {
  return Violation{ViolationKind::ProgramShape, phase, tile, std::nullopt, std::nullopt, std::move(message)};
}

// The phase a step belongs to.
std::size_t step_phase(const LoweredTileStep& step) {
  // Tries the exchange and compute views in turn; a step that is neither is read as an idle
  // compute step.
  if (const auto* exchange = step.as_exchange()) {
    return exchange->phase;
  }
  if (const auto* compute = step.as_compute()) {
    return compute->phase;
  }
  return step.as_idle_compute()->phase;
}

// One receive of a phase, by where it lands.
struct Delivery {
  // The receiving tile; deliveries are sorted by this field first, so one tile's receives sit
  // together.
  std::uint16_t tile{0};
  // The address the replayed receive lands at; it is the second sort key, so a (tile, landing)
  // pair can be found by binary search.
  std::uint32_t landing{0};
  // Index into the phase's replays vector.
  std::size_t epoch{0};
  // Index into that epoch's receives, so receive_of can reach the full replayed receive.
  std::size_t receive{0};
};

class ProgramVerifier {
 public:
  // view_, index_ and flow_ are initialised in declaration order; index_ reads view_.allocations
  // and flow_ reads both, so moving a field ahead of these breaks them. cursor_ starts every tile
  // at its first step.
  ProgramVerifier(ProgramView view, const exchange::Topology& topology)
      : view_(std::move(view)),
        topology_(topology),
        index_(view_.allocations),
        flow_(view_, index_),
        cursor_(view_.tile_count, 0) {
    // A transfer without a landing address of its own lands in its phase's
    // landing buffer.
    for (IntendedTransfer& transfer : view_.transfers) {
      // An address the transfer already names is kept; the staging search below only fills gaps.
      if (transfer.landing_address) {
        continue;
      }
      // The first staging allocation of this tensor on the destination tile in the transfer's own
      // phase wins. A transfer with no such allocation keeps no landing address and is matched
      // later by sender and size alone.
      for (const Allocation& allocation : index_.at(transfer.tensor, transfer.destination_tile)) {
        if (allocation.kind.is_exchange_staging() && allocation.kind.phase == transfer.phase) {
          transfer.landing_address = allocation.address;
          break;
        }
      }
    }
  }

  // The steps run in a fixed order: the placement check, the board, the data-flow tables, then
  // every phase in index order, then the leftover-step check and the data-flow finish. The first
  // violation stops the walk and is returned.
  VerificationResult run() {
    if (auto failed = check_board()) {
      return std::unexpected(std::move(*failed));
    }
    // The board is built only after check_board has passed, because it is sized for
    // view_.tile_count. It lives for the whole walk, so every epoch of every phase replays on the
    // same board.
    board_.emplace(topology_, view_.tile_count);
    if (view_.has_tables) {
      // Without tables (a version-1 file) the data flow is never loaded, and every later flow_
      // call is skipped with it.
      if (auto failed = flow_.load()) {
        return std::unexpected(std::move(*failed));
      }
    }
    report_.phases = view_.phases.size();
    for (std::size_t p = 0; p < view_.phases.size(); ++p) {
      const PhaseView& phase = view_.phases[p];
      // Each phase advances cursor_ past the steps it consumes, so the next phase starts where
      // this one stopped.
      auto failed = phase.exchange ? exchange_phase(p, phase) : compute_phase(p);
      if (failed) {
        return std::unexpected(std::move(*failed));
      }
    }
    // A tile whose cursor has not reached its end holds a step no phase consumed. For example, a
    // program [compute phase 2, compute phase 1]: phase 1 stops at once on the phase-2 step, phase
    // 2 consumes it, and the phase-1 step is left here and reported.
    for (std::uint16_t tile = 0; tile < view_.tile_count; ++tile) {
      if (cursor_[tile] < view_.programs[tile].size()) {
        return std::unexpected(shape_violation(step_phase(view_.programs[tile][cursor_[tile]]), tile,
                                               fmt::format("tile {} has a step for phase {} out of phase order", tile,
                                                           step_phase(view_.programs[tile][cursor_[tile]]))));
      }
    }
    if (view_.has_tables) {
      // Gets the phase count, presumably so it can judge what is still live after the last phase.
      if (auto failed = flow_.finish(view_.phases.size())) {
        return std::unexpected(std::move(*failed));
      }
    }
    // Taken from the data flow even without tables; then the flow was never loaded or run.
    report_.kernel_inputs = flow_.kernel_inputs();
    log::emit(log::Level::Info, log::COMPILER_TARGET, "verified tile programs", log::field("epochs", report_.epochs),
              log::field("deliveries", report_.deliveries), log::field("kernel_inputs", report_.kernel_inputs));
    return report_;
  }

 private:
  // The program may use fewer tiles than the board but not more. Every physical tile it claims
  // must equal the topology's mapping for that logical tile. An empty physical list, as built from
  // a schedule, skips the loop.
  std::optional<Violation> check_board() const {
    if (view_.tile_count > topology_.tile_count()) {
      return shape_violation(
          0, std::nullopt,
          fmt::format("the program spans {} tiles but the board has {}", view_.tile_count, topology_.tile_count()));
    }
    for (std::uint16_t tile = 0; tile < view_.physical.size(); ++tile) {
      if (view_.physical[tile] != topology_.logical_to_physical[tile]) {
        return shape_violation(0, tile,
                               fmt::format("tile {} is placed on physical tile {}, but the board numbers it {}", tile,
                                           view_.physical[tile], topology_.logical_to_physical[tile]));
      }
    }
    return std::nullopt;
  }

  // Phases are walked epoch by epoch, and within an epoch tile by tile. Every tile, even an idle
  // one, must have its next step be this phase's exchange step for exactly this epoch, with a
  // stream. A tile's exchange steps must therefore follow epoch order with nothing between them.
  std::optional<Violation> exchange_phase(std::size_t p, const PhaseView& phase) {
    // A phase with no epochs is allowed only when it moves nothing.
    if (phase.horizons.empty()) {
      if (phase.last_transfer > phase.first_transfer) {
        return shape_violation(p, std::nullopt,
                               fmt::format("exchange phase {} moves {} transfers but has no epoch", p,
                                           phase.last_transfer - phase.first_transfer));
      }
      return std::nullopt;
    }
    std::vector<EpochReplay> replays;
    replays.reserve(phase.horizons.size());
    for (std::size_t e = 0; e < phase.horizons.size(); ++e) {
      EpochStreams streams{p, e, phase.horizons[e], {}};
      for (std::uint16_t tile = 0; tile < view_.tile_count; ++tile) {
        const auto& program = view_.programs[tile];
        const auto* step = cursor_[tile] < program.size() ? program[cursor_[tile]].as_exchange() : nullptr;
        if (step == nullptr || step->phase != p || step->epoch != e) {
          return shape_violation(p, tile,
                                 fmt::format("tile {} has no exchange step for phase {} epoch {}", tile, p, e));
        }
        if (step->row == nullptr) {
          return shape_violation(p, tile, fmt::format("tile {} has no stream for phase {} epoch {}", tile, p, e));
        }
        // The step is consumed before the idle test, so an idle tile also moves on to its next
        // epoch.
        ++cursor_[tile];
        const std::vector<std::uint32_t>& row = *step->row;
        // Streams equal to the idle row are left out, so the replay sees only tiles that send or
        // receive.
        if (!std::ranges::equal(row, view_.idle_row)) {
          streams.streams.push_back(EpochStream{tile, row});
        }
      }
      // A replay failure is returned as it is; the epoch is then neither counted nor matched.
      auto replay = replay_epoch(streams, *board_);
      if (!replay) {
        return std::move(replay).error();
      }
      count(*replay);
      replays.push_back(std::move(*replay));
    }
    // Without tables there are no transfers to match, so a version-1 file stops after the replay.
    if (!view_.has_tables) {
      return std::nullopt;
    }
    auto tensors = match_deliveries(p, phase, replays);
    if (!tensors) {
      return std::move(tensors).error();
    }
    // The tensors come back indexed like the replays, so (*tensors)[e][r] names the tensor of
    // receive r in epoch e.
    for (std::size_t e = 0; e < replays.size(); ++e) {
      if (auto failed = flow_.exchange(replays[e], (*tensors)[e])) {
        return failed;
      }
    }
    return std::nullopt;
  }

  // The report's word counts are sums over sends and receives; a word is 4 bytes, as the byte
  // checks in match_deliveries assume.
  void count(const EpochReplay& replay) {
    ++report_.epochs;
    report_.sends += replay.sends.size();
    report_.deliveries += replay.receives.size();
    report_.stream_words += replay.stream_words;
    for (const ReplayedSend& send : replay.sends) {
      report_.payload_words += send.words;
    }
    for (const ReplayedReceive& receive : replay.receives) {
      report_.delivered_words += receive.words;
    }
  }

  // Matches every receive of the phase with one transfer: first by where it
  // lands, then, for what is left, by sender and size. Returns the tensor of
  // every receive, by epoch.
  std::expected<std::vector<std::vector<TensorId>>, Violation> match_deliveries(
      std::size_t p, const PhaseView& phase, const std::vector<EpochReplay>& replays) const {
    // Flattens every epoch's receives into one list, keeping the epoch and receive indices so each
    // entry can be traced back.
    std::vector<Delivery> deliveries;
    for (std::size_t e = 0; e < replays.size(); ++e) {
      for (std::size_t r = 0; r < replays[e].receives.size(); ++r) {
        deliveries.push_back(Delivery{replays[e].receives[r].tile, replays[e].receives[r].landing_address, e, r});
      }
    }
    // The lexicographic sort keeps deliveries with the same (tile, landing) pair next to each
    // other, in epoch and then receive order. That lets the pair search below use lower_bound on
    // the prefix.
    std::ranges::sort(deliveries, {},
                      [](const Delivery& d) { return std::tuple(d.tile, d.landing, d.epoch, d.receive); });
    auto receive_of = [&](const Delivery& d) -> const ReplayedReceive& { return replays[d.epoch].receives[d.receive]; };
    // Only this phase's transfers; the constructors of the view keep each phase's transfers
    // contiguous.
    const std::span<const IntendedTransfer> transfers(view_.transfers.data() + phase.first_transfer,
                                                      phase.last_transfer - phase.first_transfer);
    std::vector<std::size_t> delivery_of(transfers.size(), NONE);
    std::vector<bool> taken(deliveries.size(), false);

    // First pass: a transfer with a landing address claims the first untaken delivery at that tile
    // and address. If that delivery has another sender or size, the whole check fails here rather
    // than trying later deliveries at the same address.
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const IntendedTransfer& transfer = transfers[i];
      if (!transfer.landing_address) {
        continue;
      }
      auto it = std::ranges::lower_bound(deliveries, std::pair(transfer.destination_tile, *transfer.landing_address),
                                         {}, [](const Delivery& d) { return std::pair(d.tile, d.landing); });
      for (;
           it != deliveries.end() && it->tile == transfer.destination_tile && it->landing == *transfer.landing_address;
           ++it) {
        const auto k = static_cast<std::size_t>(it - deliveries.begin());
        if (taken[k]) {
          continue;
        }
        const ReplayedReceive& receive = receive_of(*it);
        // The product is formed in 64 bits so a large word count cannot wrap before it is
        // compared. Example: 16 words make 64 bytes, which matches a 64-byte transfer.
        if (receive.sender != transfer.source_tile || std::uint64_t{receive.words} * 4 != transfer.bytes) {
          return std::unexpected(Violation{
              ViolationKind::DeliveryMismatch, p, transfer.destination_tile, transfer.tensor, it->landing,
              fmt::format("tile {} receives {} bytes from tile {} at 0x{:x}, where tensor {} from tile {} should "
                          "land {} bytes",
                          receive.tile, receive.words * 4, receive.sender, it->landing, transfer.tensor.value,
                          transfer.source_tile, transfer.bytes)});
        }
        taken[k] = true;
        delivery_of[i] = k;
        // One delivery per transfer: the search stops at the first claim.
        break;
      }
    }
    // Second pass: transfers still unmatched, either with no landing address or with none of the
    // deliveries at it still free. They take the first free delivery on the destination tile with
    // the right sender and size.
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (delivery_of[i] != NONE) {
        continue;
      }
      const IntendedTransfer& transfer = transfers[i];
      std::size_t found = NONE;
      for (auto it = std::ranges::lower_bound(deliveries, transfer.destination_tile, {}, &Delivery::tile);
           it != deliveries.end() && it->tile == transfer.destination_tile; ++it) {
        const auto k = static_cast<std::size_t>(it - deliveries.begin());
        const ReplayedReceive& receive = receive_of(*it);
        if (!taken[k] && receive.sender == transfer.source_tile && std::uint64_t{receive.words} * 4 == transfer.bytes) {
          found = k;
          break;
        }
      }
      if (found == NONE) {
        return std::unexpected(Violation{
            ViolationKind::MissingDelivery, p, transfer.destination_tile, transfer.tensor, transfer.landing_address,
            fmt::format("no delivery carries tensor {} from tile {} to tile {} ({} bytes)", transfer.tensor.value,
                        transfer.source_tile, transfer.destination_tile, transfer.bytes)});
      }
      // A transfer with a landing address that is matched only in this pass arrived at some other
      // address, so this is reported as a wrong landing rather than accepted.
      if (transfer.landing_address) {
        return std::unexpected(Violation{
            ViolationKind::LandingAddress, p, transfer.destination_tile, transfer.tensor, deliveries[found].landing,
            fmt::format("tile {} receives tensor {} from tile {} at 0x{:x}, but its landing buffer is at 0x{:x}",
                        transfer.destination_tile, transfer.tensor.value, transfer.source_tile,
                        deliveries[found].landing, *transfer.landing_address)});
      }
      taken[found] = true;
      delivery_of[i] = found;
    }
    // After both passes every transfer holds a delivery. An untaken delivery here means the
    // streams move more than the phase asks for, so a passing phase pairs transfers and deliveries
    // one to one.
    for (std::size_t k = 0; k < deliveries.size(); ++k) {
      if (!taken[k]) {
        const ReplayedReceive& receive = receive_of(deliveries[k]);
        return std::unexpected(Violation{
            ViolationKind::UnexpectedDelivery, p, receive.tile, std::nullopt, receive.landing_address,
            fmt::format("tile {} receives {} bytes from tile {} at 0x{:x}, which no transfer of the phase asks for",
                        receive.tile, receive.words * 4, receive.sender, receive.landing_address)});
      }
    }

    // This phase's landings, which a relay may send from; gathered only when
    // a source keeps no storage of its own at its address.
    absl::flat_hash_map<TensorTile, std::uint32_t, TensorTileHash> landed;
    // Built on first use only, since most sources are found by keeps. Keys are (tensor,
    // destination tile); if one tensor lands twice on the same tile, emplace keeps the first
    // landing.
    auto relayed = [&](const IntendedTransfer& transfer, std::uint32_t address) {
      if (landed.empty()) {
        for (std::size_t i = 0; i < transfers.size(); ++i) {
          landed.emplace(TensorTile{transfers[i].tensor, transfers[i].destination_tile},
                         deliveries[delivery_of[i]].landing);
        }
      }
      // Looks up the sender as a receiver: a relay is allowed only if the same tensor landed on it
      // in this phase at exactly the address it now sends from.
      const auto found = landed.find(TensorTile{transfer.tensor, transfer.source_tile});
      return found != landed.end() && found->second == address;
    };
    // Every slot gets filled, because matching is one to one.
    std::vector<std::vector<TensorId>> tensors(replays.size());
    for (std::size_t e = 0; e < replays.size(); ++e) {
      tensors[e].resize(replays[e].receives.size());
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const IntendedTransfer& transfer = transfers[i];
      const Delivery& delivery = deliveries[delivery_of[i]];
      tensors[delivery.epoch][delivery.receive] = transfer.tensor;
      const EpochReplay& replay = replays[delivery.epoch];
      // Reaches back from the receive to the send it came from, to get the address the sender
      // really read.
      const std::uint32_t source = replay.sends[replay.receives[delivery.receive].send].source_address;
      // Only program files give a source address; schedule transfers skip this check.
      if (transfer.source_address && *transfer.source_address != source) {
        return std::unexpected(
            Violation{ViolationKind::SourceAddress, p, transfer.source_tile, transfer.tensor, source,
                      fmt::format("tile {} sends tensor {} to tile {} from 0x{:x}, but its transfer reads 0x{:x}",
                                  transfer.source_tile, transfer.tensor.value, transfer.destination_tile, source,
                                  *transfer.source_address)});
      }
      // The sent address must start storage the sender keeps for the tensor, or a landing of the
      // same tensor on it in this phase.
      if (!keeps(transfer.tensor, transfer.source_tile, source, p) && !relayed(transfer, source)) {
        return std::unexpected(Violation{
            ViolationKind::SourceAddress, p, transfer.source_tile, transfer.tensor, source,
            fmt::format("tile {} sends tensor {} to tile {} from 0x{:x}, where it neither keeps storage of the "
                        "tensor nor lands it in this phase",
                        transfer.source_tile, transfer.tensor.value, transfer.destination_tile, source)});
      }
    }
    return tensors;
  }

  // Whether `address` starts storage of `tensor` on `tile` from which
  // exchange phase `phase` may send: its home (the first storage with a home
  // address), other home storage live in the phase, or a landing buffer of an
  // earlier phase still live, or of this phase.
  [[nodiscard]] bool keeps(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase) const {
    bool first_home = true;
    for (const Allocation& allocation : index_.at(tensor, tile)) {
      const bool live = allocation.live_from <= phase && phase < allocation.live_until;
      bool source = false;
      if (allocation.kind.has_home_address()) {
        source = first_home || live;
        first_home = false;
      } else {
        source = allocation.kind.phase == phase || (allocation.kind.phase < phase && live);
      }
      if (source && allocation.address == address) {
        return true;
      }
    }
    return false;
  }

  // For each tile it consumes the run of steps belonging to phase p: idle steps are passed over
  // and launches are checked. The first step of another phase or kind, such as an exchange step,
  // ends the run and is left for a later phase.
  std::optional<Violation> compute_phase(std::size_t p) {
    for (std::uint16_t tile = 0; tile < view_.tile_count; ++tile) {
      const auto& program = view_.programs[tile];
      for (; cursor_[tile] < program.size(); ++cursor_[tile]) {
        const LoweredTileStep& step = program[cursor_[tile]];
        if (const auto* idle = step.as_idle_compute(); idle != nullptr && idle->phase == p) {
          continue;
        }
        const auto* launch = step.as_compute();
        if (launch == nullptr || launch->phase != p) {
          break;
        }
        // A launch must carry its command, be issued on the tile the command names, and give one
        // input address per command input.
        if (launch->command == nullptr) {
          return shape_violation(p, tile,
                                 fmt::format("tile {} has a kernel launch without a command in phase {}", tile, p));
        }
        if (launch->command->tile != tile) {
          return shape_violation(
              p, tile, fmt::format("tile {} launches a kernel of tile {} in phase {}", tile, launch->command->tile, p));
        }
        if (launch->input_addresses.size() != launch->command->inputs.size()) {
          return shape_violation(p, tile,
                                 fmt::format("tile {} launches a kernel with {} input addresses for {} inputs in "
                                             "phase {}",
                                             tile, launch->input_addresses.size(), launch->command->inputs.size(), p));
        }
        // Launches are counted even without tables; only the data-flow check needs them.
        ++report_.kernel_launches;
        if (view_.has_tables) {
          if (auto failed = flow_.compute(p, tile, *launch)) {
            return failed;
          }
        }
      }
    }
    return std::nullopt;
  }

  ProgramView view_;
  const exchange::Topology& topology_;
  AllocationIndex index_;
  DataFlow flow_;
  // The index of each tile's next unconsumed step, carried across all phases.
  std::vector<std::size_t> cursor_;
  // Empty until run has checked the board.
  std::optional<ReplayBoard> board_;
  VerificationReport report_;
};

VerificationResult verify_view(ProgramView view, const exchange::Topology& topology) {
  // A verifier is used for one run only; its cursors and report are not reset.
  return ProgramVerifier(std::move(view), topology).run();
}

// Tensors without a role are skipped; the rest are sorted by id, as ProgramView::roles requires.
std::vector<std::pair<TensorId, TensorRole>> roles_of(const TensorTable& tensors) {
  std::vector<std::pair<TensorId, TensorRole>> roles;
  for (const TensorInfo& info : tensors) {
    if (info.role) {
      roles.emplace_back(info.tensor, *info.role);
    }
  }
  std::ranges::sort(roles, {}, [](const auto& entry) { return entry.first; });
  return roles;
}

}  // namespace
}  // namespace verify_detail

VerificationResult verify_program_file(const ProgramFile& file, const exchange::Topology& topology) {
  using namespace verify_detail;
  ProgramView view;
  // Tile numbers are 16-bit, so a larger file is rejected before the count is narrowed.
  if (file.tiles.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(shape_violation(0, std::nullopt, fmt::format("the file holds {} tiles", file.tiles.size())));
  }
  view.tile_count = static_cast<std::uint16_t>(file.tiles.size());
  // Files before version 2 carry no tables, so only their streams are replayed.
  view.has_tables = file.version >= 2;
  view.allocations = file.allocations;
  view.roles = roles_of(file.tensors);
  view.idle_row = file.idle_row;
  for (std::size_t t = 0; t < file.tiles.size(); ++t) {
    const ProgramTile& tile = file.tiles[t];
    // Program t must describe tile t, since the verifier indexes programs and cursors by tile.
    if (tile.tile != t) {
      return std::unexpected(
          shape_violation(0, static_cast<std::uint16_t>(t),
                          fmt::format("the program of tile {} is listed at position {}", tile.tile, t)));
    }
    // The view borrows the file's steps, so the file must stay alive until verification returns.
    view.programs.emplace_back(tile.steps);
    view.physical.push_back(tile.physical);
  }
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    PhaseView phase;
    if (const auto* exchange = file.phases[p].as_exchange()) {
      phase.exchange = true;
      for (const ProgramEpoch& epoch : exchange->epochs) {
        // One horizon per epoch, so the epoch count of the phase comes from the file's phase list.
        phase.horizons.push_back(epoch.estimated_cycles);
      }
    }
    view.phases.push_back(std::move(phase));
  }
  for (const ProgramTransfer& transfer : file.transfers) {
    // Transfers must name an existing exchange phase, in non-decreasing phase order, so each
    // phase's transfers form one run.
    if (transfer.phase >= view.phases.size() || !view.phases[transfer.phase].exchange ||
        (!view.transfers.empty() && transfer.phase < view.transfers.back().phase)) {
      return std::unexpected(
          shape_violation(transfer.phase, std::nullopt,
                          fmt::format("a transfer of tensor {} names phase {}, which is not the next exchange phase",
                                      transfer.tensor.value, transfer.phase)));
    }
    view.transfers.push_back(IntendedTransfer{transfer.phase, transfer.source_tile, transfer.destination_tile,
                                              transfer.tensor, transfer.bytes, transfer.source_address,
                                              transfer.landing_address});
  }
  // One pass assigns the runs. Example: transfer phases [1, 1, 3] over phases 0 to 3 give phase 0
  // [0,0), phase 1 [0,2), phase 2 [2,2) and phase 3 [2,3).
  std::size_t next = 0;
  for (std::size_t p = 0; p < view.phases.size(); ++p) {
    view.phases[p].first_transfer = next;
    while (next < view.transfers.size() && view.transfers[next].phase == p) {
      ++next;
    }
    view.phases[p].last_transfer = next;
  }
  return verify_view(std::move(view), topology);
}

// The view keeps the default tables flag and idle row and claims no physical tiles, so the
// placement check passes trivially.
VerificationResult verify_lowered_schedule(const Schedule& schedule, const LoweredSchedule& lowered,
                                           const exchange::Topology& topology, const TensorTable& tensors) {
  using namespace verify_detail;
  ProgramView view;
  view.tile_count = schedule.tile_count;
  view.allocations = schedule.allocations;
  view.roles = roles_of(tensors);
  // One program per schedule tile, each at its own tile's position, just as for a file.
  if (lowered.programs.size() != schedule.tile_count) {
    return std::unexpected(shape_violation(0, std::nullopt,
                                           fmt::format("the lowering holds {} tile programs for a schedule of {} tiles",
                                                       lowered.programs.size(), schedule.tile_count)));
  }
  for (std::size_t t = 0; t < lowered.programs.size(); ++t) {
    if (lowered.programs[t].tile != t) {
      return std::unexpected(
          shape_violation(0, static_cast<std::uint16_t>(t),
                          fmt::format("the program of tile {} is listed at position {}", lowered.programs[t].tile, t)));
    }
    view.programs.emplace_back(lowered.programs[t].steps);
  }
  std::vector<const LoweredExchangePhase*> lowered_at(schedule.phases.size(), nullptr);
  for (const LoweredExchangePhase& phase : lowered.exchanges) {
    // Each lowered exchange must map to a distinct exchange phase of the schedule.
    if (phase.phase >= schedule.phases.size() || schedule.phases[phase.phase].as_exchange() == nullptr ||
        lowered_at[phase.phase] != nullptr) {
      return std::unexpected(shape_violation(
          phase.phase, std::nullopt,
          fmt::format("lowered exchange phase {} is not an exchange phase of the schedule, or is lowered twice",
                      phase.phase)));
    }
    lowered_at[phase.phase] = &phase;
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    PhaseView phase;
    // The range starts before any transfers are appended, so a compute phase gets an empty range.
    phase.first_transfer = view.transfers.size();
    if (const auto* exchange = schedule.phases[p].as_exchange()) {
      phase.exchange = true;
      // An exchange phase with no lowering gets no horizons; exchange_phase accepts that only if
      // the phase moves nothing.
      if (lowered_at[p] != nullptr) {
        for (const LoweredExchangeEpoch& epoch : lowered_at[p]->epochs) {
          phase.horizons.push_back(epoch.cost.estimated_cycles);
        }
      }
      for (const Transfer& transfer : exchange->transfers) {
        // Schedule transfers give no source address; their landing is the staging address, and
        // where there is none the verifier's constructor fills it from the staging allocations.
        view.transfers.push_back(IntendedTransfer{p, transfer.source_tile, transfer.destination_tile, transfer.tensor,
                                                  transfer.bytes, std::nullopt, transfer.staging_address});
      }
    }
    phase.last_transfer = view.transfers.size();
    view.phases.push_back(std::move(phase));
  }
  return verify_view(std::move(view), topology);
}

}  // namespace qel
