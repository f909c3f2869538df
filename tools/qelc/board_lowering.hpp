// Lowering a schedule for the m731 board, and the lowering section that
// qelc's commands print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"

namespace qelc {

// The board the programs are lowered for.
inline constexpr std::string_view BOARD = "m731";

struct BoardLowering {
  qel::exchange::Topology topology;
  qel::LoweredSchedule lowered;
};

// Throws UsageError when a command asked to lower `tiles` tiles, more than
// the board has; commands check this before planning.
void check_board_tiles(std::size_t tiles, bool lowering);

// Lowers `schedule` for the m731 board. Throws CommandFailure with a one-line
// message when the schedule spans more tiles than the board or lowering fails.
BoardLowering lower_for_board(const qel::Schedule& schedule);

// What lowering made of a schedule.
struct LoweringSummary {
  std::size_t tiles{0};
  std::size_t exchange_phases{0};
  std::size_t epochs{0};
  std::size_t groups{0};
  std::size_t slots{0};
  std::uint64_t estimated_cycles{0};  // summed over the exchange phases
  std::uint64_t payload_words{0};
  std::size_t steps_min{0};
  std::size_t steps_max{0};
  std::size_t exchange_steps{0};  // over all tiles
  std::size_t compute_steps{0};
  std::size_t idle_compute_steps{0};
};

LoweringSummary summarise_lowering(const qel::LoweredSchedule& lowered);

// Prints "lowered for the m731 board" and the summary lines.
void print_lowering_summary(std::ostream& out, const LoweringSummary& summary);

// Writes the lowered programs to `path` when given, as a tile program file
// with the producer and the tensors it describes; safely as emit_output does,
// and "-" writes them to io.out.
void emit_if_requested(const std::optional<std::string>& path, Io& io, const qel::Schedule& schedule,
                       const BoardLowering& board, qel::ProgramProducer producer, const qel::TensorTable& tensors);

// Adds every block to `tensors` as "{matrix} block (r, c)" with `role`: how
// the commands name the blocks a loader fills and reads.
void describe_blocks(qel::TensorTable& tensors, std::span<const qel::BlockPlacement> blocks, std::string_view matrix,
                     qel::TensorRole role);

// The report's last line about the programs: where they went, if anywhere.
void print_emit_summary(std::ostream& out, const std::optional<std::string>& path);

// The report's closing section of every command that lowers: "allocations
// valid", then the lowering summary and the verifier's verdict when given (or
// "lowering: skipped"), then where the programs went.
void print_lowering_section(std::ostream& out, const std::optional<LoweringSummary>& lowering,
                            const std::optional<std::string>& verdict, const std::optional<std::string>& emit);

}  // namespace qelc
