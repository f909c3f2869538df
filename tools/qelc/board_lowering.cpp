/*
 * Lowers a schedule for the m731 board and reduces the result to the counts the qelc commands
 * report. check_board_tiles refuses an oversized --tiles before any schedule is built.
 * lower_for_board returns the lowered schedule together with the topology it used, so
 * emit_if_requested can build a program file from the same pair. summarise_lowering walks the
 * exchange phases and per-tile programs once, and print_lowering_section prints that summary, an
 * optional verification verdict and where the programs went. Bad options raise UsageError, while
 * lowering and decoding failures raise CommandFailure.
 */
#include "board_lowering.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "cli.hpp"
#include "program_format.hpp"
#include "qel/exchange/decoder.hpp"

namespace qelc {
namespace {

// The schedule offset of a lowered group's slot: a group placed after the
// first slot has its rows shifted by a delay right after the entry word, so
// its receivers' first event is a delay rather than their select.
std::uint32_t slot_offset(const qel::LoweredExchangeGroup& group) {
  namespace ex = qel::exchange;
  // A group with no receivers has no row to decode and counts as offset 0.
  if (group.receivers.empty()) {
    return 0;
  }
  const auto events = ex::decode_row(group.receivers.front());
  if (!events) {
    throw CommandFailure(events.error().to_string());
  }
  // Event 0 is the entry word, so event 1 comes directly after it. A delay there is the slot's
  // offset, and any other event means the first slot, at offset 0.
  const ex::StreamEvent& first = (*events)[1];
  return first.kind == ex::EventKind::Delay ? first.advance : 0;
}

}  // namespace

void check_board_tiles(std::size_t tiles, bool lowering) {
  const std::size_t board_tiles = qel::exchange::Topology::m731().tile_count();
  // This is only enforced when lowering will run, since only lowering needs the schedule to fit on
  // the board.
  if (lowering && tiles > board_tiles) {
    throw UsageError(
        fmt::format("--tiles {} exceeds the {} tiles of the {} board; use --tiles {} or fewer, or "
                    "--no-lower",
                    tiles, board_tiles, BOARD, board_tiles));
  }
}

BoardLowering lower_for_board(const qel::Schedule& schedule) {
  // A fresh topology is moved into the result, so the lowered programs and the board they were
  // lowered for stay together.
  auto topology = qel::exchange::Topology::m731();
  // This is checked again here because a caller may reach lowering without having called
  // check_board_tiles.
  if (schedule.tile_count > topology.tile_count()) {
    throw CommandFailure(fmt::format("the {} board has {} tiles, fewer than the {} the schedule spans", BOARD,
                                     topology.tile_count(), schedule.tile_count));
  }
  auto lowered = qel::lower_schedule(schedule, topology);
  if (!lowered) {
    throw CommandFailure(lowered.error().to_string());
  }
  return BoardLowering{std::move(topology), std::move(*lowered)};
}

LoweringSummary summarise_lowering(const qel::LoweredSchedule& lowered) {
  LoweringSummary summary;
  const auto& programs = lowered.programs;
  summary.tiles = programs.size();
  summary.exchange_phases = lowered.exchanges.size();
  for (const auto& phase : lowered.exchanges) {
    summary.estimated_cycles += phase.cost.estimated_cycles;
    summary.payload_words += phase.cost.payload_words;
    summary.epochs += phase.epochs.size();
    for (const auto& epoch : phase.epochs) {
      summary.groups += epoch.groups.size();
      // Slots start at strictly increasing offsets, so each new offset is a
      // new slot.
      std::optional<std::uint32_t> previous;
      for (const auto& group : epoch.groups) {
        const std::uint32_t offset = slot_offset(group);
        if (offset != previous) {
          ++summary.slots;
          previous = offset;
        }
      }
    }
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::size_t steps = programs[i].steps.size();
    // The minimum is seeded from the first tile's count rather than compared against the default.
    summary.steps_min = i == 0 ? steps : std::min(summary.steps_min, steps);
    summary.steps_max = std::max(summary.steps_max, steps);
    for (const auto& step : programs[i].steps) {
      // A step that is neither an exchange nor a compute step is counted as idle compute.
      if (step.as_exchange() != nullptr) {
        ++summary.exchange_steps;
      } else if (step.as_compute() != nullptr) {
        ++summary.compute_steps;
      } else {
        ++summary.idle_compute_steps;
      }
    }
  }
  return summary;
}

void print_lowering_summary(std::ostream& out, const LoweringSummary& s) {
  fmt::print(out, "lowered for the {} board\n", BOARD);
  fmt::print(out, "exchange phases lowered: {}, epochs: {}\n", s.exchange_phases, s.epochs);
  fmt::print(out, "exchange groups: {}, slots: {}\n", s.groups, s.slots);
  fmt::print(out, "exchange cycles: {} estimated over all phases\n", s.estimated_cycles);
  fmt::print(out, "exchange payload: {} words\n", s.payload_words);
  const std::string_view tiles = s.tiles == 1 ? "tile" : "tiles";
  // When every tile has the same number of steps, a single count is printed.
  if (s.steps_min == s.steps_max) {
    fmt::print(out, "tile programs: {} {}, {} steps per tile\n", s.tiles, tiles, s.steps_max);
  } else {
    fmt::print(out, "tile programs: {} {}, {} to {} steps per tile\n", s.tiles, tiles, s.steps_min, s.steps_max);
  }
  fmt::print(out, "tile steps: {} exchange, {} compute, {} idle compute\n", s.exchange_steps, s.compute_steps,
             s.idle_compute_steps);
}

void emit_if_requested(const std::optional<std::string>& path, Io& io, const qel::Schedule& schedule,
                       const BoardLowering& board, qel::ProgramProducer producer, const qel::TensorTable& tensors) {
  // Without --emit, no program file is built at all.
  if (!path) {
    return;
  }
  const auto file =
      or_refuse(qel::build_program_file(schedule, board.lowered, board.topology, BOARD, std::move(producer), tensors));
  emit_program_file(*path, io, file);
}

void print_emit_summary(std::ostream& out, const std::optional<std::string>& path) {
  if (emits_to_stdout(path)) {
    fmt::print(out, "programs written to standard output\n");
  } else if (path) {
    // The debug format prints the path quoted, with any special characters escaped.
    fmt::print(out, "programs written to {:?}\n", *path);
  }
}

// Appends one entry per block, labelled like "A block (2, 3)" with the given matrix name and role.
void describe_blocks(qel::TensorTable& tensors, std::span<const qel::BlockPlacement> blocks, std::string_view matrix,
                     qel::TensorRole role) {
  for (const auto& block : blocks) {
    tensors.push_back(
        {block.tensor, fmt::format("{} block ({}, {})", matrix, block.block_row, block.block_column), role});
  }
}

void print_lowering_section(std::ostream& out, const std::optional<LoweringSummary>& lowering,
                            const std::optional<std::string>& verdict, const std::optional<std::string>& emit) {
  // This is printed unconditionally, so callers must have already passed validate_allocations
  // before they get here.
  fmt::print(out, "allocations valid: no live blocks share bytes\n");
  if (lowering) {
    print_lowering_summary(out, *lowering);
    if (verdict) {
      fmt::print(out, "{}\n", *verdict);
    }
  } else {
    fmt::print(out, "lowering: skipped\n");
  }
  print_emit_summary(out, emit);
}

}  // namespace qelc
