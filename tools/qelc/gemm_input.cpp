/*
 * Builds and reports a blocked GEMM whose left operand A is first placed by a prelude in the
 * tiles' data range, either as balanced row shards or as row-by-inner blocks. parse_gemm_input
 * turns the --input text into a kind and a count. append_gemm_with_input then starts an empty
 * schedule and places each piece through ResidentRowShards. It appends the matching f16 GEMM and
 * collects a tensor table in the order A pieces, B blocks, C blocks. write_input_summary reads
 * that schedule afterwards and splits it into the leading placement passes and the appended GEMM.
 */
#include "gemm_input.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "phase_tally.hpp"
#include "qel/gemm/input_placement.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/rowwise/resident_row_shards.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/support/rounding.hpp"

namespace qelc {
namespace {

// A command counts as placement when its metadata has a "label" entry beginning with "place "; a
// command without a label never counts.
bool is_placement(const qel::KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() && label->second.starts_with("place ");
}

}  // namespace

GemmInput parse_gemm_input(std::string_view text) {
  // Bare "blocks" stores count 0, which append_gemm_with_input reads as "use the row block".
  if (text == "blocks") {
    return GemmInput{GemmInput::Kind::Blocks, 0};
  }
  constexpr NumberRange COUNT{1, std::numeric_limits<std::uint16_t>::max()};
  for (const auto& [prefix, kind] : {std::pair{std::string_view("rows:"), GemmInput::Kind::RowShards},
                                     std::pair{std::string_view("blocks:"), GemmInput::Kind::Blocks}}) {
    // "rows:5" gives five row shards and "blocks:32" blocks of at most 32 rows; the number after
    // the colon must lie in 1 to the uint16 maximum, so "rows:0" is refused.
    if (text.starts_with(prefix)) {
      const auto count = parse_number(text.substr(prefix.size()), "--input", COUNT);
      return GemmInput{kind, static_cast<std::uint16_t>(count)};
    }
  }
  throw UsageError(fmt::format("--input: expected rows:N, blocks or blocks:R, got \"{}\"", text));
}

GemmInputRun append_gemm_with_input(const GemmInput& input, const qel::BlockedGemmConfig& config) {
  GemmInputRun run;
  run.input = input;
  run.schedule.tile_count = config.tile_count;
  // The input an earlier operator left in the data range the GEMM is fitted
  // around, from its base up on each tile.
  qel::ResidentRowShards store(run.schedule, config.data_base, config.data_limit);
  // Starts as an empty success and is overwritten by whichever branch runs; refusals are only
  // raised after the branch.
  qel::Result<qel::AppendedBlockedGemm> appended = qel::AppendedBlockedGemm{};
  if (input.kind == GemmInput::Kind::RowShards) {
    std::vector<std::uint16_t> heights;
    for (const std::size_t rows : qel::balanced_partition(config.rows, input.count)) {
      // Zero-row parts are dropped, so every placed shard has rows and pieces can be fewer than
      // the N given.
      if (rows != 0) {
        heights.push_back(static_cast<std::uint16_t>(rows));
      }
    }
    const auto shards = or_refuse(store.place(heights, config.inner_dimension));
    for (std::size_t i = 0; i < shards.size(); ++i) {
      run.tensors.push_back({shards[i].tensor, fmt::format("A row shard {}", i), qel::TensorRole::Input});
    }
    run.pieces = shards.size();
    appended = qel::append_blocked_gemm_f16_with_a16_input(run.schedule, shards, config);
  } else {
    // Balanced row blocks of at most `row_block` rows by inner blocks, as a
    // GEMM-shaped producer leaves them.
    const std::uint16_t row_block = input.count != 0 ? input.count : config.row_block_dimension;
    // Rounds up: 100 rows with blocks of at most 64 rows make 2 row blocks, whose heights
    // balanced_partition then sets.
    const std::size_t row_blocks = qel::ceil_div(config.rows, row_block);
    const std::size_t inner_blocks = config.inner_dimension / config.inner_block_dimension;
    std::vector<qel::BlockPlacement> blocks;
    for (std::size_t r = 0; r < row_blocks; ++r) {
      const auto [start, rows] = qel::balanced_partition(config.rows, row_blocks, r);
      for (std::size_t k = 0; k < inner_blocks; ++k) {
        // Blocks are dealt round-robin starting at tile 1: the first block goes to tile 1 and the
        // next to tile 2, wrapping to tile 0 after the last tile; with one tile every block lands
        // on tile 0.
        const auto tile = static_cast<std::uint16_t>((blocks.size() + 1) % config.tile_count);
        const std::uint16_t height[] = {static_cast<std::uint16_t>(rows)};
        // One height is placed on the chosen tile, so exactly one placement comes back.
        const qel::RowShardPlacement stored = or_refuse(store.place(height, config.inner_block_dimension, tile)).at(0);
        // Records row block r and inner block k, the block's first row and height, and its column
        // start k * inner_block with a width of one inner block, all in A16 layout.
        blocks.push_back(qel::BlockPlacement{stored.tensor, stored.tile, stored.address, static_cast<std::uint16_t>(r),
                                             static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(start),
                                             stored.rows, static_cast<std::uint16_t>(k * config.inner_block_dimension),
                                             config.inner_block_dimension, qel::StorageLayout::A16});
        run.tensors.push_back({stored.tensor, fmt::format("A block ({}, {})", r, k), qel::TensorRole::Input});
      }
    }
    run.pieces = blocks.size();
    appended = qel::append_blocked_gemm_f16_with_a16_blocks(run.schedule, blocks, config);
  }
  run.appended = or_refuse(std::move(appended));
  // B and C labels follow the A pieces, matching the order block_tensors uses without --input.
  describe_blocks(run.tensors, run.appended.right, "B", qel::TensorRole::Weight);
  describe_blocks(run.tensors, run.appended.output, "C", qel::TensorRole::Output);
  return run;
}

void write_input_summary(std::ostream& out, const GemmInputRun& run) {
  const qel::Schedule& schedule = run.schedule;
  if (run.input.kind == GemmInput::Kind::RowShards) {
    fmt::print(out, "input: {} A16 row shards\n", run.pieces);
  } else {
    fmt::print(out, "input: {} A16 blocks\n", run.pieces);
  }
  // The parent held no phases: the prelude's passes come first, each an
  // exchange and a compute phase.
  std::size_t passes = 0;
  // Visits compute phases 1, 3, 5 and so on, and stops at the first one whose leading command is
  // not a placement; each pass before it is one exchange and one compute phase.
  for (std::size_t p = 1; p < schedule.phases.size(); p += 2) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr || compute->commands.empty() || !is_placement(*compute->commands.front())) {
      break;
    }
    ++passes;
  }
  // The tally covers phases [0, 2 * passes), which is the prelude only.
  const PhaseTally prelude = tally_phases(schedule, 0, 2 * passes);
  fmt::print(out, "prelude: {} {}, phases 0..{}\n", passes, passes == 1 ? "pass" : "passes", 2 * passes - 1);
  std::vector<std::string> kinds;
  for (const auto& [operation, count] : prelude.kernels) {
    kinds.push_back(fmt::format("{} {}", operation, count));
  }
  fmt::print(out, "fragments: {} ({})\n", prelude.kernel_launches, fmt::join(kinds, ", "));
  fmt::print(out, "bytes staged: {} in {} transfers, largest {} bytes\n", prelude.bytes, prelude.transfers,
             prelude.largest_transfer);
  // The appended GEMM takes every phase after the prelude, up to the last.
  fmt::print(out, "appended GEMM: phases {}..{}, {} output blocks\n", 2 * passes, schedule.phases.size() - 1,
             run.appended.output.size());
}

}  // namespace qelc
