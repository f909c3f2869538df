// qelc gemm: plans a blocked GEMM, validates its allocations, lowers it for
// the m731 board and summarises the plan (row shards, waves, batches, phases,
// transfers, resident memory per tile, kernel operations) and the lowering
// (groups, slots, estimated exchange cycles, steps per tile).
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "gemm_input.hpp"
#include "phase_tally.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/memory/arena.hpp"
#include "sram_report.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// One past the last byte of the exchange window; used only in the help footer.
constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT =
    qel::exchange::EXCHANGE_WINDOW_BASE + qel::exchange::EXCHANGE_WINDOW_BYTES;

// Defaults cover the whole 1472-tile board and a data range starting at the interleaved limit.
// Whether a scale was given is decided from the option's count, not its value, so an explicit 0
// still counts as given.
struct GemmOptions {
  std::uint16_t rows{0};
  std::uint16_t inner{0};
  std::uint16_t columns{0};
  std::uint16_t block{64};
  std::uint16_t inner_block{64};
  std::optional<std::uint16_t> row_block;  // chosen for the shape when absent
  std::string type = "f16";
  std::int8_t weight_scale{0};
  std::int8_t input_scale{0};
  std::uint16_t tiles{1472};
  std::uint32_t data_base{qel::QEL21_INTERLEAVED_LIMIT};
  std::uint32_t data_limit{qel::QEL21_DATA_LIMIT};
  bool no_lower{false};
  bool verify{false};
  std::optional<std::string> emit;   // where to write the programs, if anywhere
  std::optional<std::string> input;  // the left operand as row shards or blocks of a parent
};

struct GemmRun {
  std::string type_name;
  bool row_block_chosen{false};
  qel::BlockedGemmConfig config;
  qel::BlockedGemmPlan plan;
  std::optional<LoweringSummary> lowering;  // absent with --no-lower
};

// Maps the checked --type name to a data type: f16-f8w takes only the weight scale, f8 takes both,
// and f16 and f32 take none, so any given scale there is a usage error.
qel::GemmDataType data_type(const GemmOptions& options, bool weight_scale_given, bool input_scale_given) {
  if (options.type == "f16-f8w") {
    if (input_scale_given) {
      throw UsageError("--input-scale applies only to the f8 data type");
    }
    return qel::GemmDataType::f16_f8_weights(options.weight_scale);
  }
  if (options.type == "f8") {
    return qel::GemmDataType::f8_f143(options.input_scale, options.weight_scale);
  }
  if (weight_scale_given || input_scale_given) {
    throw UsageError(fmt::format("scales apply only to the f16-f8w and f8 data types, not {}", options.type));
  }
  // Only "f16" can reach here besides "f32", because the option accepts just four names.
  return options.type == "f32" ? qel::GemmDataType::f32() : qel::GemmDataType::f16();
}

GemmRun plan_gemm(const GemmOptions& options, bool weight_scale_given, bool input_scale_given) {
  // Each bound is range-checked on its own by the CLI; only here is the pair checked, so a base at
  // or above the limit is refused before planning.
  if (options.data_base >= options.data_limit) {
    throw UsageError(
        fmt::format("--data-base 0x{:x} must lie below --data-limit 0x{:x}", options.data_base, options.data_limit));
  }
  // The check depends on whether the plan will be lowered.
  check_board_tiles(options.tiles, !options.no_lower);
  GemmRun run;
  run.type_name = options.type;
  auto& config = run.config;
  config.rows = options.rows;
  config.inner_dimension = options.inner;
  config.columns = options.columns;
  config.block_dimension = options.block;
  config.inner_block_dimension = options.inner_block;
  config.tile_count = options.tiles;
  config.data_base = options.data_base;
  config.data_limit = options.data_limit;
  config.data_type = data_type(options, weight_scale_given, input_scale_given);
  if (!options.row_block) {
    const auto chosen = qel::choose_gemm_row_block_for_shape(
        config.rows, config.inner_dimension, config.inner_block_dimension, config.columns, config.block_dimension,
        config.tile_count, config.data_type);
    // If the planner unexpectedly accepts the single-shard plan, the CommandFailure below still
    // reports that no row block was found.
    if (!chosen) {
      // Nothing fits. A single shard of every row shows why: the planner's
      // own message names the shape error, the 12-row minimum or the block
      // that outgrows a transfer.
      config.row_block_dimension = config.rows;
      // The result is discarded; the call is only made so that a refusal carries the planner's own
      // error.
      or_refuse(qel::plan_blocked_gemm(config));
      throw CommandFailure("no feasible row block for this shape and data type; give one with --row-block");
    }
    config.row_block_dimension = *chosen;
    run.row_block_chosen = true;
  } else {
    config.row_block_dimension = *options.row_block;
  }
  run.plan = or_refuse(qel::plan_blocked_gemm(config));
  return run;
}

// Zero takes the plural: 0 tiles, 1 tile, 3 tiles.
std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

void write_plan_summary(std::ostream& out, const GemmRun& run) {
  const auto& config = run.config;
  const auto& plan = run.plan;
  const auto& schedule = plan.schedule;
  out << fmt::format("blocked GEMM {} x {} x {} ({}) on {}\n", config.rows, config.inner_dimension, config.columns,
                     run.type_name, count_of(config.tile_count, "tile", "tiles"));
  out << fmt::format("row block: {} ({})\n", config.row_block_dimension,
                     run.row_block_chosen ? "chosen for the shape" : "given");

  // Shard heights, tallest first, from the first column of left blocks.
  std::map<std::uint16_t, std::size_t, std::greater<>> heights;
  std::size_t shards = 0;
  // Each shard has one left block per inner block column, so counting only column 0 counts each
  // shard once; the map then groups equal heights, e.g. "3 x 64 rows, 1 x 40 rows".
  for (const auto& block : plan.left) {
    if (block.block_column == 0) {
      ++heights[block.rows];
      ++shards;
    }
  }
  std::vector<std::string> height_text;
  for (const auto& [rows, count] : heights) {
    height_text.push_back(fmt::format("{} x {} rows", count, rows));
  }
  out << fmt::format("row shards: {} ({})\n", shards, fmt::join(height_text, ", "));
  // Truncating divisions of the configured sizes, not counts taken from the plan.
  const std::size_t column_blocks = config.columns / config.block_dimension;
  const std::size_t inner_blocks = config.inner_dimension / config.inner_block_dimension;
  out << fmt::format("column blocks: {} of {} columns\n", column_blocks, config.block_dimension);

  // The first product phase holds the first inner batch; tile 0 computes in
  // every wave.
  std::size_t batch = 0;
  // Phase 1 is taken as the first compute phase; counting tile 0's commands whose operation starts
  // with "gemm_" gives the inner blocks in one batch.
  if (schedule.phases.size() > 1) {
    for (const auto& command : schedule.phases[1].as_compute()->commands) {
      batch += command->tile == 0 && command->specialization.operation.starts_with("gemm_") ? 1 : 0;
    }
  }
  // Rounds up: 10 inner blocks at 4 per batch give 3 batches; a batch of 0 gives 0 batches instead
  // of dividing by zero.
  const std::size_t batches = batch == 0 ? 0 : (inner_blocks + batch - 1) / batch;
  // Each wave is taken to span 2 * batches + 2 phases: with 3 batches a wave is 8 phases, so 24
  // phases make 3 waves.
  const std::size_t waves = schedule.phases.size() / (2 * batches + 2);
  out << fmt::format("inner blocks: {} of {}, {} per batch, {} per wave\n", inner_blocks, config.inner_block_dimension,
                     batch, count_of(batches, "batch", "batches"));
  out << fmt::format("output blocks: {} in {}\n", plan.output.size(), count_of(waves, "wave", "waves"));
  // Both counts are half the phase total, as phases are taken to alternate between exchange and
  // compute.
  out << fmt::format("phases: {} ({} exchange, {} compute)\n", schedule.phases.size(), schedule.phases.size() / 2,
                     schedule.phases.size() / 2);

  const PhaseTally tally = tally_phases(schedule);
  out << fmt::format("transfers: {}, {} bytes moved, largest {} bytes\n", tally.transfers, tally.bytes,
                     tally.largest_transfer);

  std::vector<std::uint64_t> resident(config.tile_count, 0);
  for (const auto& allocation : schedule.allocations) {
    // Only allocations live across the whole schedule, from phase 0 to ALL_ONES, count as
    // resident; they are summed per tile.
    if (allocation.live_from == 0 && allocation.live_until == qel::ALL_ONES) {
      resident[allocation.tile] += allocation.size;
    }
  }
  // minmax_element gives the first smallest and the last largest element, so with ties the
  // reported tile is the highest-numbered one holding the maximum. resident is never empty because
  // --tiles is at least 1.
  const auto [low, high] = std::ranges::minmax_element(resident);
  out << fmt::format("resident bytes per tile: largest {} (tile {}), smallest {}, spread {}\n", *high,
                     high - resident.begin(), *low, *high - *low);
  print_blocked_peak_sram(out, schedule, config.data_base, config.data_limit);
  print_kernel_operations(out, tally);
}

// The blocks a loader fills and reads: A's blocks are the input, B's the
// weights, C's the output, each labelled with its matrix and block position.
qel::TensorTable block_tensors(const qel::BlockedGemmPlan& plan) {
  qel::TensorTable table;
  // Entries go in the order A blocks, B blocks, C blocks.
  table.reserve(plan.left.size() + plan.right.size() + plan.output.size());
  describe_blocks(table, plan.left, "A", qel::TensorRole::Input);
  describe_blocks(table, plan.right, "B", qel::TensorRole::Weight);
  describe_blocks(table, plan.output, "C", qel::TensorRole::Output);
  return table;
}

}  // namespace

void add_gemm_command(CLI::App& app, Io& io) {
  auto* command = app.add_subcommand("gemm", "Plan a blocked GEMM, validate and lower it, and summarise the plan");
  command->footer(fmt::format(
      "Plans C = A x B in blocks over the tiles, validates the schedule's SRAM allocations and prints the row\n"
      "shards, waves, inner batches, phases, transfers, resident bytes per tile, the highest SRAM address in\n"
      "use per arena (absolute) and the kernel operations. Every tile keeps its resident blocks in\n"
      "[--data-base, --data-limit), which must lie in the tile's data memory 0x{:x}..0x{:x} and stay clear\n"
      "of the exchange window 0x{:x}..0x{:x} and of the accumulators at 0x{:x}. Unless --no-lower is given,\n"
      "the plan is lowered for the m731 board and --emit FILE writes the tile programs (qel-tile-programs JSON).\n"
      "With --input, A first lies in a parent schedule as A16 row shards or A16 blocks; the GEMM is appended\n"
      "behind a prelude that fills its left blocks, and the prelude's passes, fragments by kernel and staged\n"
      "bytes are reported.",
      qel::QEL21_DATA_BASE, qel::QEL21_DATA_LIMIT, qel::exchange::EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT,
      qel::QEL21_INTERLEAVED_BASE));
  auto options = std::make_shared<GemmOptions>();
  // Shared by every size and count option: 1 to the uint16 maximum.
  const NumberRange dimension{1, std::numeric_limits<std::uint16_t>::max()};
  add_number(*command, "--rows", options->rows, "Rows of A and C", dimension)->required();
  add_number(*command, "--inner", options->inner, "Inner dimension: columns of A, rows of B", dimension)->required();
  add_number(*command, "--columns", options->columns, "Columns of B and C", dimension)->required();
  add_number(*command, "--block", options->block, "Width of a column block (32, 64 or 128; 64 for f32)", dimension);
  add_number(*command, "--inner-block", options->inner_block, "Depth of an inner block", dimension);
  add_number(*command, "--row-block", options->row_block, "Largest row-shard height (default: chosen for the shape)",
             dimension);
  command->add_option("--type", options->type, "Data type")
      ->capture_default_str()
      ->check(CLI::IsMember({"f16", "f16-f8w", "f8", "f32"}));
  // The option handles are kept so the callback can tell, through count(), a given scale from its
  // default.
  auto* weight_scale =
      add_signed_number(*command, "--weight-scale", options->weight_scale, "FP8 weight scale (f16-f8w, f8)");
  auto* input_scale = add_signed_number(*command, "--input-scale", options->input_scale, "FP8 input scale (f8)");
  add_number(*command, "--tiles", options->tiles, "Number of tiles (the board has 1472)", dimension);
  // The base may not be the last data byte and the limit may not be the first, so each bound
  // leaves room for the other; their order is checked in plan_gemm.
  add_number(*command, "--data-base", options->data_base, "First byte of the per-tile resident data range",
             NumberRange::addresses(qel::QEL21_DATA_BASE, qel::QEL21_DATA_LIMIT - 1));
  add_number(*command, "--data-limit", options->data_limit, "End of the per-tile resident data range",
             NumberRange::addresses(qel::QEL21_DATA_BASE + 1, qel::QEL21_DATA_LIMIT));
  command
      ->add_option("--input", options->input,
                   "Append the GEMM to a parent that holds A: rows:N (N balanced A16 row shards), blocks or "
                   "blocks:R (A16 blocks of at most R rows, default the row block)")
      ->type_name("FORM");
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  add_emit_option(*command, options->emit, no_lower);
  command->callback([options, weight_scale, input_scale, &io] {
    // --input is parsed before planning so that a malformed form is reported before any planner
    // work.
    const std::optional<GemmInput> input =
        options->input ? std::optional(parse_gemm_input(*options->input)) : std::nullopt;
    GemmRun run = plan_gemm(*options, weight_scale->count() > 0, input_scale->count() > 0);
    // With --input, the schedule validated and lowered is the parent with the
    // placement prelude and the appended GEMM.
    std::optional<GemmInputRun> input_run;
    if (input) {
      // Builds a new schedule around the same config; run.plan still supplies the plan summary,
      // and this schedule replaces it for validation and lowering.
      input_run = append_gemm_with_input(*input, run.config);
    }
    const qel::Schedule& schedule = input_run ? input_run->schedule : run.plan.schedule;
    // Allocations are validated before lowering, so a refused schedule is neither lowered nor
    // emitted.
    or_refuse(schedule.validate_allocations());
    std::optional<std::string> verdict;
    if (!options->no_lower) {
      const BoardLowering board = lower_for_board(schedule);
      run.lowering = summarise_lowering(board.lowered);
      const auto& c = run.config;
      qel::ProgramProducer producer{"qelc gemm",
                                    {{"rows", c.rows},
                                     {"inner_dimension", c.inner_dimension},
                                     {"columns", c.columns},
                                     {"block_dimension", c.block_dimension},
                                     {"inner_block_dimension", c.inner_block_dimension},
                                     {"row_block_dimension", c.row_block_dimension},
                                     {"tiles", c.tile_count}}};
      // With --input the table holds the placed A pieces instead of the plan's own left blocks.
      const qel::TensorTable tensors = input_run ? input_run->tensors : block_tensors(run.plan);
      if (options->verify) {
        verdict = verify_lowering(schedule, board, tensors);
      }
      emit_if_requested(options->emit, io, schedule, board, std::move(producer), tensors);
    }
    // The report goes to the stream report_stream picks for the --emit setting.
    auto& out = report_stream(options->emit, io);
    write_plan_summary(out, run);
    if (input_run) {
      write_input_summary(out, *input_run);
    }
    // The lowering is absent with --no-lower and the verdict is absent without --verify.
    print_lowering_section(out, run.lowering, verdict, options->emit);
  });
}

}  // namespace qelc
