// build_program_file gathers a lowered schedule into the file's value: the
// phase summaries and tile programs of version 1, and the tables of version
// 2. Transfer addresses come from the lowered rows (the exchange decoder reads
// back what lowering patched in), so the file states where the streams really
// send from and deliver to, without a second copy of lowering's address rules.
#include "qel/program/program_file.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "qel/exchange/decoder.hpp"
#include "qel/validation.hpp"

namespace qel {
namespace {

ProgramPhase summarise_phase(const Phase& phase, std::size_t index, const LoweredExchangePhase* lowered) {
  if (const auto* compute = phase.as_compute()) {
    return ProgramPhase{index, ProgramPhase::Compute{compute->op, compute->commands.size()}};
  }
  ProgramPhase::Exchange exchange{phase.as_exchange()->transfers.size(), {}};
  if (lowered != nullptr) {
    for (const LoweredExchangeEpoch& epoch : lowered->epochs) {
      exchange.epochs.push_back(ProgramEpoch{epoch.groups.size(), epoch.cost.launches, epoch.cost.estimated_cycles,
                                             epoch.cost.payload_words});
    }
  }
  return ProgramPhase{index, std::move(exchange)};
}

// One delivery of a lowered group, as its rows encode it.
struct Delivery {
  std::uint16_t source_tile{0};
  std::uint32_t bytes{0};
  std::optional<std::uint32_t> source_address;
  std::optional<std::uint32_t> landing_address;
};

// The transfers of one exchange phase with the addresses of their lowered
// rows. A phase delivers a tensor to a tile at most once (validate_transfers),
// so (tensor, destination) finds a transfer's delivery.
Status resolve_transfers(std::size_t phase, std::span<const Transfer> transfers, const LoweredExchangePhase& lowered,
                         std::vector<ProgramTransfer>& out) {
  absl::flat_hash_map<TensorTile, Delivery, TensorTileHash> deliveries;
  deliveries.reserve(transfers.size());
  for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
    for (const LoweredExchangeGroup& group : epoch.groups) {
      const auto source = exchange::sender_address(group.sender);
      for (std::size_t i = 0; i < group.destination_tiles.size() && i < group.receivers.size(); ++i) {
        deliveries.emplace(
            TensorTile{group.tensor, group.destination_tiles[i]},
            Delivery{group.source_tile, group.bytes, source, exchange::receiver_address(group.receivers[i])});
      }
    }
  }
  for (const Transfer& transfer : transfers) {
    const auto found = deliveries.find(TensorTile{transfer.tensor, transfer.destination_tile});
    if (found == deliveries.end() || found->second.source_tile != transfer.source_tile ||
        found->second.bytes != transfer.bytes || !found->second.source_address || !found->second.landing_address) {
      return graph_error(
          fmt::format("the lowering of exchange phase {} has no rows for tensor {} from tile {} to tile {}", phase,
                      transfer.tensor, transfer.source_tile, transfer.destination_tile));
    }
    out.push_back(ProgramTransfer{phase, transfer.source_tile, transfer.destination_tile, transfer.tensor,
                                  transfer.bytes, *found->second.source_address, *found->second.landing_address});
  }
  return {};
}

// Every tensor number the schedule names, ascending.
std::vector<std::size_t> schedule_tensors(const Schedule& schedule) {
  std::vector<std::size_t> numbers;
  numbers.reserve(schedule.allocations.size() + schedule.layouts.size());
  for (const Layout& layout : schedule.layouts) {
    numbers.push_back(layout.tensor.value);
  }
  for (const Allocation& allocation : schedule.allocations) {
    numbers.push_back(allocation.tensor.value);
    if (allocation.kind.is_home_alias()) {
      numbers.push_back(allocation.kind.source.value);
    }
  }
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        numbers.push_back(transfer.tensor.value);
      }
      continue;
    }
    for (const KernelCommandHandle& command : phase.as_compute()->commands) {
      if (command == nullptr) {
        continue;
      }
      numbers.push_back(command->output.value);
      for (const TensorId input : command->inputs) {
        numbers.push_back(input.value);
      }
    }
  }
  std::ranges::sort(numbers);
  const auto repeats = std::ranges::unique(numbers);
  numbers.erase(repeats.begin(), repeats.end());
  return numbers;
}

// The schedule's tensors merged with the producer's descriptions.
Result<TensorTable> merge_tensor_table(const Schedule& schedule, const TensorTable& described) {
  std::vector<const TensorInfo*> known;
  known.reserve(described.size());
  for (const TensorInfo& info : described) {
    known.push_back(&info);
  }
  std::ranges::stable_sort(known, {}, [](const TensorInfo* info) { return info->tensor; });
  for (std::size_t i = 1; i < known.size(); ++i) {
    if (known[i]->tensor == known[i - 1]->tensor) {
      return graph_error(fmt::format("tensor {} is described twice", known[i]->tensor));
    }
  }
  const std::vector<std::size_t> named = schedule_tensors(schedule);
  TensorTable table;
  table.reserve(named.size() + known.size());
  // A merge of two ascending lists.
  auto next_known = known.begin();
  for (const std::size_t number : named) {
    for (; next_known != known.end() && (*next_known)->tensor.value < number; ++next_known) {
      table.push_back(**next_known);
    }
    if (next_known != known.end() && (*next_known)->tensor.value == number) {
      table.push_back(**next_known++);
    } else {
      table.push_back(TensorInfo{TensorId{number}, {}, std::nullopt});
    }
  }
  for (; next_known != known.end(); ++next_known) {
    table.push_back(**next_known);
  }
  return table;
}

}  // namespace

TensorTable graph_tensor_table(const Graph& graph) {
  // Roles follow what writes a tensor, not only its kind: the loader places a
  // tensor without producer (an input marked as output included) and never
  // one that an op writes (whatever kind a hand-built graph gave it), since
  // that tensor's storage may be shared with tensors that die before it.
  std::vector<bool> listed(graph.tensors.size(), false);
  for (const TensorId output : graph.outputs) {
    if (output.value < listed.size()) {
      listed[output.value] = true;
    }
  }
  TensorTable table;
  table.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    std::optional<TensorRole> role;
    if (tensor.producer) {
      if (tensor.kind == TensorKind::Output || listed[tensor.id.value]) {
        role = TensorRole::Output;
      }
    } else if (tensor.kind == TensorKind::Weight) {
      role = TensorRole::Weight;
    } else if (tensor.kind != TensorKind::Intermediate) {
      role = TensorRole::Input;
    }
    table.push_back(TensorInfo{tensor.id, tensor.name, role});
  }
  return table;
}

Result<ProgramFile> build_program_file(const Schedule& schedule, const LoweredSchedule& lowered,
                                       const exchange::Topology& topology, std::string_view board,
                                       ProgramProducer producer, const TensorTable& tensors) {
  if (lowered.programs.size() != schedule.tile_count) {
    return graph_error(fmt::format("the lowering holds {} tile programs for a schedule of {} tiles",
                                   lowered.programs.size(), schedule.tile_count));
  }
  const std::size_t phase_count = schedule.phases.size();
  std::vector<const LoweredExchangePhase*> lowered_at(phase_count, nullptr);
  for (const LoweredExchangePhase& phase : lowered.exchanges) {
    if (phase.phase >= phase_count || schedule.phases[phase.phase].as_exchange() == nullptr) {
      return graph_error(
          fmt::format("lowered exchange phase {} is not an exchange phase of the schedule", phase.phase));
    }
    if (lowered_at[phase.phase] != nullptr) {
      return graph_error(fmt::format("exchange phase {} is lowered twice", phase.phase));
    }
    lowered_at[phase.phase] = &phase;
  }

  ProgramFile file;
  file.version = PROGRAM_FILE_VERSION;
  file.board = std::string(board);
  file.producer = std::move(producer);
  QEL_ASSIGN_OR_RETURN(file.tensors, merge_tensor_table(schedule, tensors));
  file.allocations = schedule.allocations;

  file.phases.reserve(phase_count);
  for (std::size_t p = 0; p < phase_count; ++p) {
    const Phase& phase = schedule.phases[p];
    file.phases.push_back(summarise_phase(phase, p, lowered_at[p]));
    const auto* exchange = phase.as_exchange();
    if (exchange == nullptr || exchange->transfers.empty()) {
      continue;
    }
    if (lowered_at[p] == nullptr) {
      return graph_error(fmt::format("exchange phase {} has no lowering", p));
    }
    QEL_TRY(resolve_transfers(p, exchange->transfers, *lowered_at[p], file.transfers));
  }

  file.tiles.reserve(lowered.programs.size());
  for (std::size_t t = 0; t < lowered.programs.size(); ++t) {
    const LoweredTileProgram& program = lowered.programs[t];
    if (program.tile != t) {
      return graph_error(fmt::format("tile program {} is listed at position {}", program.tile, t));
    }
    QEL_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(program.tile));
    file.tiles.push_back(ProgramTile{program.tile, physical, program.steps});
  }
  return file;
}

}  // namespace qel
