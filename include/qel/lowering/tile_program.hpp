// Tile programs: every tile's sequence of steps through a schedule's phases,
// its exchange streams and its kernel launches with resolved SRAM addresses,
// all tiles stepping through the same phases in lock-step.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "qel/graph.hpp"
#include "qel/lowering/exchange.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// An exchange stream shared between tile steps: all idle tiles of all
// exchange steps share one idle row that lives as long as the program (their
// pointers own nothing), and the streams of the tiles that take part in an
// epoch share one block.
using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// One kernel launch with the addresses it reads and writes on its tile.
struct LoweredComputeCommand {
  OpId op;
  // Index of the compute phase in Schedule::phases.
  std::size_t phase{0};
  // The schedule's own command object, shared rather than copied.
  KernelCommandHandle command;
  // Byte address of the command's output tensor on the tile.
  std::uint32_t output_address{0};
  // One byte address per input, in the command's input order.
  std::vector<std::uint32_t> input_addresses;

  // The command compares by value.
  bool operator==(const LoweredComputeCommand& other) const;
};

// What a tile does in one phase.
struct LoweredTileStep {
  // Runs the tile's stream for one epoch of an exchange phase.
  struct Exchange {
    std::size_t phase{0};
    // Index into that phase's lowered epochs.
    std::size_t epoch{0};
    // The tile's finished stream, or the idle row.
    SharedRow row;

    // The row compares by value.
    bool operator==(const Exchange& other) const;
  };
  // The tile has no command in this compute phase.
  struct IdleCompute {
    OpId op;
    std::size_t phase{0};

    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, LoweredComputeCommand, IdleCompute> value;

  bool operator==(const LoweredTileStep&) const = default;

  static LoweredTileStep exchange(std::size_t phase, std::size_t epoch, SharedRow row) {
    return LoweredTileStep{Exchange{phase, epoch, std::move(row)}};
  }
  static LoweredTileStep compute(LoweredComputeCommand command) { return LoweredTileStep{std::move(command)}; }
  static LoweredTileStep idle_compute(OpId op, std::size_t phase) { return LoweredTileStep{IdleCompute{op, phase}}; }

  [[nodiscard]] const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const LoweredComputeCommand* as_compute() const { return std::get_if<LoweredComputeCommand>(&value); }
  [[nodiscard]] const IdleCompute* as_idle_compute() const { return std::get_if<IdleCompute>(&value); }
};

// One tile's program: its steps in phase order.
struct LoweredTileProgram {
  std::uint16_t tile{0};
  std::vector<LoweredTileStep> steps;

  bool operator==(const LoweredTileProgram&) const = default;
};

// Both lowerings of one schedule: its exchange phases and its tile programs,
// as Schedule::lower_exchanges and Schedule::lower_tile_programs give them.
struct LoweredSchedule {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;

  bool operator==(const LoweredSchedule&) const = default;
};

// Lowers the exchanges once and builds the tile programs from them, for
// callers that need both (the programs hold copies of the streams).
[[nodiscard]] Result<LoweredSchedule> lower_schedule(const Schedule& schedule, const exchange::Topology& topology);

// Debug form of a step: Exchange { ... }, Compute(LoweredComputeCommand { ... })
// or IdleCompute { ... }.
void qel_debug_write(fmt::appender& out, const LoweredTileStep& step);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::LoweredComputeCommand, "LoweredComputeCommand", op, phase, command, output_address,
                       input_addresses);
QEL_DEBUG_FORMAT_NAMED(qel::LoweredTileStep::Exchange, "Exchange", phase, epoch, row);
QEL_DEBUG_FORMAT_NAMED(qel::LoweredTileStep::IdleCompute, "IdleCompute", op, phase);
template <>
struct fmt::formatter<qel::LoweredTileStep> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qel::LoweredTileStep& step, fmt::format_context& ctx) const {
    auto out = ctx.out();
    qel::qel_debug_write(out, step);
    return out;
  }
};
QEL_DEBUG_FORMAT_NAMED(qel::LoweredTileProgram, "LoweredTileProgram", tile, steps);
QEL_DEBUG_FORMAT_NAMED(qel::LoweredSchedule, "LoweredSchedule", exchanges, programs);
