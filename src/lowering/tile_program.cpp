// Schedule::lower_tile_programs gives every tile one step per epoch of every
// exchange phase (its stream, or the shared idle row) and, per compute phase,
// one step per kernel command on it (with the command's output and input
// addresses resolved) or an idle step. An input delivered to a transfer-owned
// staging address is read there by the first compute phase after its exchange
// only: that is, after every exchange phase since the previous compute phase,
// the latest delivery of a tensor to a tile winning. Other inputs come from
// the allocation index.
//
// Besides the errors of exchange lowering and of the allocation index, it
// reports a command on a tile beyond the schedule's tile count and a compute
// phase holding a null command handle, rather than indexing past the programs
// or dereferencing nothing.
#include "qel/lowering/tile_program.hpp"

#include <utility>

#include "lowering/direct_landings.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/exchange/words.hpp"
#include "qel/lowering/exchange.hpp"
#include "qel/support/log.hpp"
#include "qel/validation.hpp"

namespace qel {

bool LoweredComputeCommand::operator==(const LoweredComputeCommand& other) const {
  const bool same_command =
      command == other.command || (command != nullptr && other.command != nullptr && *command == *other.command);
  return op == other.op && phase == other.phase && same_command && output_address == other.output_address &&
         input_addresses == other.input_addresses;
}

bool LoweredTileStep::Exchange::operator==(const Exchange& other) const {
  const bool same_row = row == other.row || (row != nullptr && other.row != nullptr && *row == *other.row);
  return phase == other.phase && epoch == other.epoch && same_row;
}

void qel_debug_write(fmt::appender& out, const LoweredTileStep& step) {
  if (const auto* compute = step.as_compute()) {
    fmt::format_to(out, "Compute({})", *compute);
    return;
  }
  debug::write(out, step.value);
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const exchange::Topology& topology) const {
  return lower_tile_programs_impl(topology, true);
}

namespace {

// The idle row of every lowering. It lives as long as the program, so the
// rows that point to it own nothing, and copying them (once per idle tile of
// every exchange step) touches no reference count.
const SharedRow& shared_idle_row() {
  static const auto* const words = new std::vector<std::uint32_t>(exchange::IDLE_ROW.begin(), exchange::IDLE_ROW.end());
  static const SharedRow row(std::shared_ptr<const void>(), words);
  return row;
}

// Interleaves each tile's exchange streams from `lowered` with its compute
// launches. Streams are moved out of `lowered` unless `keep_streams` asks to
// leave the lowered phases whole for the caller.
Result<std::vector<LoweredTileProgram>> assemble_tile_programs(const Schedule& schedule, const AllocationIndex& index,
                                                               std::vector<LoweredExchangePhase>& lowered,
                                                               bool include_idle_compute, bool keep_streams) {
  const auto& phases = schedule.phases;
  const std::uint16_t tile_count = schedule.tile_count;
  // Position of each phase's lowering in `lowered`, by phase index.
  std::vector<std::size_t> lowered_at(phases.size(), ALL_ONES);
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lowered[i].phase < phases.size()) {
      lowered_at[lowered[i].phase] = i;
    }
  }

  const SharedRow& idle_row = shared_idle_row();
  // Every tile's step count, so that each program is allocated once: one step
  // per epoch of every exchange phase with transfers, and per compute phase
  // one step per command on the tile, or one idle step.
  std::vector<std::size_t> step_counts(tile_count, 0);
  {
    std::size_t shared_steps = 0;
    std::vector<std::size_t> last_busy(tile_count, ALL_ONES);
    for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
      if (const auto* exchange = phases[phase_index].as_exchange()) {
        if (!exchange->transfers.empty() && lowered_at[phase_index] != ALL_ONES) {
          shared_steps += lowered[lowered_at[phase_index]].epochs.size();
        }
        continue;
      }
      if (include_idle_compute) {
        ++shared_steps;
      }
      for (const KernelCommandHandle& command : phases[phase_index].as_compute()->commands) {
        if (command == nullptr || command->tile >= tile_count) {
          continue;
        }
        // The first command on a tile takes the place of its idle step.
        const bool first = last_busy[command->tile] != phase_index;
        last_busy[command->tile] = phase_index;
        if (!first || !include_idle_compute) {
          ++step_counts[command->tile];
        }
      }
    }
    for (std::size_t& count : step_counts) {
      count += shared_steps;
    }
  }
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    programs[tile].tile = static_cast<std::uint16_t>(tile);
    programs[tile].steps.reserve(step_counts[tile]);
  }

  // Transfer-owned landings not yet read by a kernel.
  lowering_detail::DirectLandings direct_landings;
  std::vector<bool> active(tile_count, false);
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    const Phase& phase = phases[phase_index];
    if (const auto* exchange = phase.as_exchange()) {
      if (exchange->transfers.empty()) {
        continue;
      }
      direct_landings.record(exchange->transfers);
      if (lowered_at[phase_index] == ALL_ONES) {
        return graph_error(fmt::format("missing lowered exchange phase {}", phase_index));
      }
      auto& epochs = lowered[lowered_at[phase_index]].epochs;
      for (std::size_t e = 0; e < epochs.size(); ++e) {
        // The streams of the epoch's tiles become one shared block, copied or
        // moved out of the lowered phases as the caller asks; each tile's row
        // points into it.
        auto& tile_rows = epochs[e].tile_rows;
        auto streams = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
        streams->reserve(tile_rows.size());
        for (auto& [tile, stream] : tile_rows) {
          streams->push_back(keep_streams ? stream : std::move(stream));
        }
        auto tile_of_stream = tile_rows.begin();
        auto stream = streams->cbegin();
        for (LoweredTileProgram& program : programs) {
          if (tile_of_stream != tile_rows.end() && tile_of_stream->first == program.tile) {
            program.steps.push_back(LoweredTileStep::exchange(phase_index, e, SharedRow(streams, &*stream)));
            ++tile_of_stream;
            ++stream;
          } else {
            program.steps.push_back(LoweredTileStep::exchange(phase_index, e, idle_row));
          }
        }
      }
      continue;
    }

    const auto& compute = *phase.as_compute();
    std::fill(active.begin(), active.end(), false);
    for (const KernelCommandHandle& command : compute.commands) {
      if (command == nullptr) {
        return graph_error(fmt::format("compute phase {} holds a null kernel command", phase_index));
      }
      const std::uint16_t tile = command->tile;
      if (tile >= tile_count) {
        return graph_error(fmt::format("compute command tile {} exceeds tile count {}", tile, tile_count));
      }
      active[tile] = true;
      QEL_ASSIGN_OR_RETURN(const std::uint32_t output_address, index.home_address(command->output, tile));
      std::vector<std::uint32_t> input_addresses;
      input_addresses.reserve(command->inputs.size());
      for (const TensorId input : command->inputs) {
        if (const auto* landing = direct_landings.find(TensorTile{input, tile})) {
          input_addresses.push_back(landing->address);
          continue;
        }
        QEL_ASSIGN_OR_RETURN(const std::uint32_t address, index.compute_input_address(input, tile, phase_index));
        input_addresses.push_back(address);
      }
      programs[tile].steps.push_back(LoweredTileStep::compute(
          LoweredComputeCommand{compute.op, phase_index, command, output_address, std::move(input_addresses)}));
    }
    if (include_idle_compute) {
      for (std::size_t tile = 0; tile < programs.size(); ++tile) {
        if (!active[tile]) {
          programs[tile].steps.push_back(LoweredTileStep::idle_compute(compute.op, phase_index));
        }
      }
    }
    direct_landings.clear();
  }

  log::emit(log::Level::Info, log::COMPILER_TARGET, "lowered per-tile programs", log::field("tiles", programs.size()));
  return programs;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs_impl(const exchange::Topology& topology,
                                                                           bool include_idle_compute) const {
  const AllocationIndex index(allocations);
  QEL_ASSIGN_OR_RETURN(std::vector<LoweredExchangePhase> lowered, lower_exchanges_with_index(topology, index));
  return assemble_tile_programs(*this, index, lowered, include_idle_compute, /*keep_streams=*/false);
}

Result<LoweredSchedule> lower_schedule(const Schedule& schedule, const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  LoweredSchedule lowered;
  QEL_ASSIGN_OR_RETURN(lowered.exchanges, schedule.lower_exchanges_with_index(topology, index));
  QEL_ASSIGN_OR_RETURN(lowered.programs, assemble_tile_programs(schedule, index, lowered.exchanges,
                                                                /*include_idle_compute=*/true, /*keep_streams=*/true));
  return lowered;
}

}  // namespace qel
