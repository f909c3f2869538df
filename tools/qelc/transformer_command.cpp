// qelc transformer: composes a post-LN encoder (BERT) operator by operator,
// validates and lowers it for the m731 board, and prints a per-stage table
// (phases, transfers, bytes moved, estimated exchange cycles, peak SRAM per
// tile), the totals and the SRAM left per tile; --emit writes the programs.
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "phase_tally.hpp"
#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/model/transformer.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// Command-line settings with their defaults. The shape fields are optional so that config_of can
// tell an explicit flag from the preset's value.
struct TransformerOptions {
  std::string preset{"bert-base"};
  std::optional<std::uint16_t> hidden;
  std::optional<std::uint16_t> heads;
  std::optional<std::uint16_t> feed_forward;
  std::optional<std::uint16_t> layers;
  // This is not optional: config_of always overwrites the preset's sequence with it, 128 unless
  // --sequence is given.
  std::uint16_t sequence{128};
  std::string type{"f16"};
  // Becomes config.tile_count and is also passed to check_board_tiles.
  std::uint16_t tiles{1472};
  bool no_lower{false};
  // The parser rejects --verify together with --no-lower, so this is only read when lowering runs.
  bool verify{false};
  // Passed to report_stream and print_emit_summary as well as to emit_if_requested.
  std::optional<std::string> emit;
};

// Starts from the preset and overlays each flag that was given. Any preset name other than
// bert-large yields bert-base. Sequence, tile count and weight type always come from options. For
// example, --preset bert-large --layers 2 keeps the large preset's hidden, heads and feed-forward
// and composes 2 layers.
qel::TransformerConfig config_of(const TransformerOptions& options) {
  qel::TransformerConfig config =
      options.preset == "bert-large" ? qel::TransformerConfig::bert_large() : qel::TransformerConfig::bert_base();
  config.hidden = options.hidden.value_or(config.hidden);
  config.heads = options.heads.value_or(config.heads);
  config.feed_forward = options.feed_forward.value_or(config.feed_forward);
  config.layers = options.layers.value_or(config.layers);
  config.sequence = options.sequence;
  config.tile_count = options.tiles;
  // Only f16-f8w selects FP8 weights; every other type maps to F16.
  config.weights = options.type == "f16-f8w" ? qel::TransformerWeights::F8 : qel::TransformerWeights::F16;
  return config;
}

// The SRAM a composed schedule may fill on every tile: from the end of the
// exchange window to the end of data memory (the interleaved region
// included, since accumulators and scores live there).
constexpr std::uint64_t TILE_SRAM_BYTES = qel::QEL21_DATA_LIMIT - qel::exchange::EXCHANGE_WINDOW_LIMIT;

// One row of the table: a stage kind summed over the layers.
struct StageFigures {
  // The sum of end_phase - first_phase over every stage of this kind in every layer.
  std::size_t phases{0};
  std::size_t transfers{0};
  std::uint64_t bytes{0};
  // Stays 0 when nothing was lowered, because figures_of fills cycles only from a board lowering.
  std::uint64_t cycles{0};
  std::uint64_t peak_sram{0};  // the most bytes live on one tile during the stage
};

// The table rows, indexed by TransformerStageKind, their total, and the least SRAM left on any
// tile together with that tile.
struct Figures {
  std::array<StageFigures, qel::TRANSFORMER_STAGES_PER_LAYER> stages{};
  StageFigures total;
  // Starts at the full per-tile budget so that any smaller remainder replaces it. With no tiles,
  // the report shows the whole budget on tile 0.
  std::uint64_t least_left{TILE_SRAM_BYTES};
  std::uint16_t least_left_tile{0};
};

// Per tile, the Home bytes live in each phase (a difference array swept
// once per tile), folded into the peak of the phase's stage.
void add_peak_sram(const qel::TransformerEncoder& encoder, Figures& figures) {
  const auto& schedule = encoder.schedule;
  const std::size_t phases = schedule.phases.size();
  // Phases that no stage covers default to index 0 and count toward that stage's peak. Where stage
  // ranges overlap, the later stage wins.
  std::vector<std::size_t> stage_of_phase(phases, 0);
  for (const auto& stage : encoder.stages) {
    for (std::size_t p = stage.first_phase; p < stage.end_phase; ++p) {
      stage_of_phase[p] = static_cast<std::size_t>(stage.kind);
    }
  }
  // Allocations are grouped by tile, so each tile is swept once over the phases instead of every
  // phase scanning all allocations.
  std::vector<std::vector<const qel::Allocation*>> by_tile(schedule.tile_count);
  for (const auto& a : schedule.allocations) {
    // Only counts Home allocations with a non-empty lifetime that starts inside the schedule, on a
    // tile in range. Other allocations are skipped silently.
    if (a.kind.is_home() && a.live_from < a.live_until && a.live_from < phases && a.tile < schedule.tile_count) {
      by_tile[a.tile].push_back(&a);
    }
  }
  // The extra slot past the last phase absorbs the decrements of allocations that live to the end
  // or beyond it.
  std::vector<std::int64_t> live(phases + 1);
  for (std::size_t tile = 0; tile < by_tile.size(); ++tile) {
    std::ranges::fill(live, 0);
    for (const auto* a : by_tile[tile]) {
      // An allocation live over [live_from, live_until) adds its size at the start and removes it
      // at the end, clamped to phases. For example, with 4 phases, 100 bytes over [1, 3) and 50
      // bytes over [2, 5) give live {0, 100, 50, -100, -50}, so the running sums are 0, 100, 150,
      // 50.
      live[a->live_from] += a->size;
      live[std::min(a->live_until, phases)] -= a->size;
    }
    std::int64_t bytes = 0;
    std::uint64_t peak = 0;
    for (std::size_t p = 0; p < phases; ++p) {
      bytes += live[p];
      // Each decrement sits at a higher index than its increment, so the running sum never goes
      // negative and this cast is exact.
      const auto used = static_cast<std::uint64_t>(bytes);
      auto& stage = figures.stages[stage_of_phase[p]];
      // A stage's peak is the maximum over all tiles and all of its phases, so different rows can
      // come from different tiles.
      stage.peak_sram = std::max(stage.peak_sram, used);
      peak = std::max(peak, used);
    }
    // Clamped to 0 when a tile holds more than the budget, so the unsigned subtraction cannot
    // wrap.
    const std::uint64_t left = peak > TILE_SRAM_BYTES ? 0 : TILE_SRAM_BYTES - peak;
    // The strict comparison keeps the lowest-numbered tile among ties.
    if (left < figures.least_left) {
      figures.least_left = left;
      figures.least_left_tile = static_cast<std::uint16_t>(tile);
    }
  }
}

// Fills each stage row from its phase range, adds the SRAM peaks, then sums the rows into the
// total. total.peak_sram is the largest stage peak, not a sum.
Figures figures_of(const qel::TransformerEncoder& encoder, const std::optional<BoardLowering>& board) {
  Figures figures;
  const auto& schedule = encoder.schedule;
  // One estimate per phase. It stays 0 for phases without a lowered exchange and for every phase
  // when there is no board.
  std::vector<std::uint64_t> cycles(schedule.phases.size(), 0);
  if (board) {
    for (const auto& phase : board->lowered.exchanges) {
      cycles[phase.phase] = phase.cost.estimated_cycles;
    }
  }
  for (const auto& stage : encoder.stages) {
    // Stages of the same kind from every layer add into one row, which is how the table sums over
    // the layers.
    StageFigures& row = figures.stages[static_cast<std::size_t>(stage.kind)];
    row.phases += stage.end_phase - stage.first_phase;
    for (std::size_t p = stage.first_phase; p < stage.end_phase; ++p) {
      row.cycles += cycles[p];
    }
    const PhaseTally tally = tally_phases(schedule, stage.first_phase, stage.end_phase);
    row.transfers += tally.transfers;
    row.bytes += tally.bytes;
  }
  // This must come before the totals loop so that total.peak_sram sees the stage peaks.
  add_peak_sram(encoder, figures);
  for (const StageFigures& row : figures.stages) {
    figures.total.phases += row.phases;
    figures.total.transfers += row.transfers;
    figures.total.bytes += row.bytes;
    figures.total.cycles += row.cycles;
    figures.total.peak_sram = std::max(figures.total.peak_sram, row.peak_sram);
  }
  return figures;
}

// Prints one fixed-width row per stage kind in enum order, then the total. The cycles column shows
// "-" when nothing was lowered, since those figures are then all 0.
void print_table(std::ostream& out, const Figures& figures, bool lowered, std::uint16_t layers) {
  const auto cycles = [lowered](const StageFigures& row) {
    return lowered ? fmt::format("{}", row.cycles) : std::string("-");
  };
  fmt::print(out, "stages, summed over {} {}:\n", layers, layers == 1 ? "layer" : "layers");
  fmt::print(out, "  {:<17} {:>8} {:>10} {:>14} {:>16} {:>15}\n", "stage", "phases", "transfers", "bytes moved",
             "exchange cycles", "peak SRAM/tile");
  for (std::size_t i = 0; i < figures.stages.size(); ++i) {
    const StageFigures& row = figures.stages[i];
    fmt::print(out, "  {:<17} {:>8} {:>10} {:>14} {:>16} {:>15}\n",
               qel::transformer_stage_name(static_cast<qel::TransformerStageKind>(i)), row.phases, row.transfers,
               row.bytes, cycles(row), row.peak_sram);
  }
  const StageFigures& t = figures.total;
  fmt::print(out, "  {:<17} {:>8} {:>10} {:>14} {:>16} {:>15}\n", "total", t.phases, t.transfers, t.bytes, cycles(t),
             t.peak_sram);
}

// Progress on a terminal only: one line, rewritten after every layer.
qel::TransformerProgress terminal_progress(Io& io, std::uint16_t layers) {
  // Returns an empty callback unless the error stream is std::cerr itself and stderr is a
  // terminal. Captured or redirected output therefore gets no carriage-return lines.
  if (&io.err != &std::cerr || isatty(STDERR_FILENO) == 0) {
    return {};
  }
  // io is captured by reference, so it must outlive the composition that invokes this callback.
  return [&io, layers](const qel::TransformerStage& stage) {
    // A layer counts as done when its FfnNorm stage is reported. The newline is printed only after
    // the last layer, so the rewritten line stays on one row until then.
    if (stage.kind == qel::TransformerStageKind::FfnNorm) {
      const int done = stage.layer + 1;
      fmt::print(io.err, "\rcomposed layer {}/{}{}", done, layers, done == layers ? "\n" : "");
      io.err.flush();
    }
  };
}

// Composes, validates, optionally lowers, verifies and emits, then prints the report. Verification
// runs before emitting, and verify_lowering throws CommandFailure on a violation, so a failed
// check stops the command before anything is emitted or printed.
void run_transformer(const TransformerOptions& options, Io& io) {
  const qel::TransformerConfig config = config_of(options);
  check_board_tiles(options.tiles, !options.no_lower);
  const qel::TransformerEncoder encoder = or_refuse(qel::compose_transformer_encoder_with_memory_policy(
      config, qel::transformer_memory_policy(), terminal_progress(io, config.layers)));
  // The "allocations valid" line printed below is unconditional, so it relies on this check, which
  // also runs under --no-lower.
  or_refuse(encoder.schedule.validate_allocations());

  std::optional<BoardLowering> board;
  std::optional<std::string> verdict;
  if (!options.no_lower) {
    board = lower_for_board(encoder.schedule);
    // The shape figures handed to emit_if_requested; fp8_weights is written as 1 or 0.
    qel::ProgramProducer producer{"qelc transformer",
                                  {{"sequence", config.sequence},
                                   {"hidden", config.hidden},
                                   {"heads", config.heads},
                                   {"feed_forward", config.feed_forward},
                                   {"layers", config.layers},
                                   {"fp8_weights", config.weights == qel::TransformerWeights::F8 ? 1U : 0U},
                                   {"tiles", config.tile_count}}};
    if (options.verify) {
      verdict = verify_lowering(encoder.schedule, *board, encoder.tensors);
    }
    emit_if_requested(options.emit, io, encoder.schedule, *board, std::move(producer), encoder.tensors);
  }

  auto& out = report_stream(options.emit, io);
  fmt::print(out,
             "transformer encoder: {} {}, sequence {}, hidden {}, {} heads, feed-forward {}, {} weights on {} {}\n",
             config.layers, config.layers == 1 ? "layer" : "layers", config.sequence, config.hidden, config.heads,
             config.feed_forward, options.type == "f16-f8w" ? "FP8" : "FP16", config.tile_count,
             config.tile_count == 1 ? "tile" : "tiles");
  const auto& c = encoder.choices;
  // The number of row shards is the number of entries in encoder.input.
  fmt::print(out, "row shards: {} of at most {} rows; GEMM blocks {} wide, {} deep; row blocks {} / {} / {}\n",
             encoder.input.size(), c.row_shard_rows, c.block_dimension, c.inner_block_dimension, c.projection_row_block,
             c.ffn_up_row_block, c.ffn_down_row_block);
  // board is empty under --no-lower, which leaves every cycles figure at 0.
  const Figures figures = figures_of(encoder, board);
  print_table(out, figures, board.has_value(), config.layers);
  fmt::print(out, "tensors: {} labelled, allocations: {}\n", encoder.tensors.size(),
             encoder.schedule.allocations.size());
  // Reports the tile that add_peak_sram found with the least SRAM left.
  fmt::print(out, "SRAM left per tile: {} bytes of {} on the fullest tile (tile {})\n", figures.least_left,
             TILE_SRAM_BYTES, figures.least_left_tile);
  fmt::print(out, "allocations valid: no live blocks share bytes\n");
  if (board) {
    print_lowering_summary(out, summarise_lowering(board->lowered));
    if (verdict) {
      fmt::print(out, "{}\n", *verdict);
    }
  } else {
    fmt::print(out, "lowering: skipped\n");
  }
  print_emit_summary(out, options.emit);
}

}  // namespace

// The options live in a shared_ptr because the callback runs after parsing, when this function has
// already returned.
void add_transformer_command(CLI::App& app, Io& io) {
  auto options = std::make_shared<TransformerOptions>();
  auto* command = app.add_subcommand(
      "transformer", "Compose a BERT-style encoder from fused operators, validate and lower it, and summarise it");
  command->footer(
      "Composes a post-LN encoder operator by operator on one schedule: per layer the Q, K and V projections\n"
      "with bias, attention over all heads, the output projection, the fused residual add and layer norm, the\n"
      "feed-forward block with GeLU and a second residual add and layer norm. Weights, biases, gamma and beta\n"
      "stay resident; activations end once read so their SRAM is reused. --preset sets hidden, heads,\n"
      "feed-forward and layers (bert-base: 768, 12, 3072, 12; bert-large: 1024, 16, 4096, 24); the other\n"
      "flags override them. --type f16-f8w keeps the weights in FP8 (F143), widened to FP16 on use.\n"
      "\n"
      "Prints, per stage summed over the layers: phases, transfers, bytes moved, estimated exchange cycles\n"
      "and the most bytes live on one tile during the stage; then the totals and the SRAM left on the fullest\n"
      "tile. A model that does not fit fails naming the layer, the stage, the tile and the bytes it lacked.\n"
      "Unless --no-lower is given, lowers for the m731 board; --emit FILE writes the tile programs\n"
      "(qel-tile-programs JSON) with a label for every tensor.\n");
  command->add_option("--preset", options->preset, "Model shape")
      ->capture_default_str()
      ->check(CLI::IsMember({"bert-base", "bert-large"}));
  // The range 1..65535 matches the uint16_t fields these flags fill.
  const NumberRange dimension{1, std::numeric_limits<std::uint16_t>::max()};
  add_number(*command, "--hidden", options->hidden, "Width of the model (a multiple of 64)", dimension);
  add_number(*command, "--heads", options->heads, "Attention heads", dimension);
  add_number(*command, "--feed-forward", options->feed_forward, "Width of the feed-forward block", dimension);
  add_number(*command, "--layers", options->layers, "Encoder layers", dimension);
  // The sequence range, 128..512, is narrower than the range of the other dimensions.
  add_number(*command, "--sequence", options->sequence, "Tokens", NumberRange{128, 512});
  command->add_option("--type", options->type, "f16, or f16-f8w for FP8 weights")
      ->capture_default_str()
      ->check(CLI::IsMember({"f16", "f16-f8w"}));
  add_number(*command, "--tiles", options->tiles, "Tiles the schedule may use (the board has 1472)", dimension);
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  add_emit_option(*command, options->emit, no_lower);
  // io is captured by reference, so it must outlive parsing and the callbacks that parsing
  // triggers.
  command->callback([options, &io] { run_transformer(*options, io); });
}

}  // namespace qelc
