// qelc mlp: plans a blocked MLP (layers of blocked GEMMs with GeLU steps,
// accumulators forwarded between layers), validates its allocations, lowers
// it for the m731 board and summarises the layers, phases, forwarded bytes
// and the lowering (exchange cycles among them).
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "phase_tally.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/memory/arena.hpp"
#include "qel/mlp/planner.hpp"
#include "sram_report.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// CLI11 writes the parsed flags straight into these fields, and the initialisers apply when a flag
// is absent. An empty `row_block` tells plan_mlp to choose one for the shape.
struct MlpOptions {
  std::uint16_t batch{0};
  std::uint16_t width{0};
  std::uint16_t layers{0};
  std::uint16_t block{64};
  std::uint16_t inner_block{64};
  std::optional<std::uint16_t> row_block;  // chosen for the shape when absent
  std::string type = "f32";
  std::uint16_t tiles{1472};
  std::uint32_t data_base{qel::QEL21_INTERLEAVED_LIMIT};
  std::uint32_t data_limit{qel::QEL21_DATA_LIMIT};
  bool no_lower{false};
  bool verify{false};
  std::optional<std::string> emit;  // where to write the programs, if anywhere
};

// The MLP runs every data type with unit FP8 scales: the scales change the
// kernels' words, not the plan.
qel::GemmDataType data_type(std::string_view name) {
  // Any name other than the three checked falls through to f32. The zero arguments are the unit
  // FP8 scales.
  if (name == "f16") {
    return qel::GemmDataType::f16();
  }
  if (name == "f16-f8w") {
    return qel::GemmDataType::f16_f8_weights(0);
  }
  if (name == "f8") {
    return qel::GemmDataType::f8_f143(0, 0);
  }
  return qel::GemmDataType::f32();
}

// `row_block_chosen` records only whether plan_mlp picked the row block, so the summary can say
// "chosen for the shape" or "given".
struct MlpRun {
  bool row_block_chosen{false};
  qel::BlockedMlpConfig config;
  qel::BlockedMlpPlan plan;
};

// Checks the resident range, builds the config from the options, picks a row block when none was
// given, then plans. It throws UsageError for an empty range, CommandFailure when no row block
// fits, or whatever or_refuse raises for a planner error.
MlpRun plan_mlp(const MlpOptions& options) {
  // Equal values are refused too, since [data_base, data_limit) would then hold no bytes. For
  // example, a base of 0x1000 with a limit of 0x1000 fails here.
  if (options.data_base >= options.data_limit) {
    throw UsageError(
        fmt::format("--data-base 0x{:x} must lie below --data-limit 0x{:x}", options.data_base, options.data_limit));
  }
  // The tile check is told whether the plan will be lowered, which is the inverse of --no-lower.
  check_board_tiles(options.tiles, !options.no_lower);
  MlpRun run;
  auto& config = run.config;
  config = qel::BlockedMlpConfig{.batch = options.batch,
                                 .width = options.width,
                                 .layers = options.layers,
                                 .block_dimension = options.block,
                                 .inner_block_dimension = options.inner_block,
                                 .row_block_dimension = options.row_block.value_or(0),
                                 .tile_count = options.tiles,
                                 .data_base = options.data_base,
                                 .data_limit = options.data_limit,
                                 .data_type = data_type(options.type)};
  // value_or(0) above leaves a zero row block only until this branch replaces it, so planning
  // never sees that zero.
  if (!options.row_block) {
    // Rows and waves decide: forwarding needs a single wave.
    const auto chosen = qel::choose_gemm_row_block_for(config.batch, config.inner_block_dimension, config.width,
                                                       config.block_dimension, config.tile_count, config.data_type);
    if (!chosen) {
      // Nothing fits. A single shard of every row lets the planner name the
      // shape error, the 12-row minimum or the block beyond one transfer.
      config.row_block_dimension = config.batch;
      or_refuse(qel::plan_blocked_mlp(config));
      throw CommandFailure("no feasible row block for this shape and data type; give one with --row-block");
    }
    config.row_block_dimension = *chosen;
    run.row_block_chosen = true;
  }
  // Planning runs with the final row block. run.config keeps that value for the summary and for
  // the producer metadata of the emitted programs.
  run.plan = or_refuse(qel::plan_blocked_mlp(config));
  return run;
}

// One GeLU step: its blocks, how many were sent and how many bytes.
struct GeluStep {
  // `blocks` counts the step's compute commands. `sent` counts the transfers of the exchange phase
  // before it, and `bytes` sums those transfers.
  std::size_t blocks{0};
  std::size_t sent{0};
  std::uint64_t bytes{0};
};

// The GeLU steps in order: compute phases led by a GeLU kernel, with the
// transfers of the exchange phase just before.
std::vector<GeluStep> gelu_steps(const qel::Schedule& schedule) {
  std::vector<GeluStep> steps;
  // The loop starts at 1 because each compute phase is paired with the phase just before it. A
  // phase is skipped when that pairing is not exchange then compute, when the compute phase is
  // empty, or when its first command is not a gelu_ operation. Only the first command is checked.
  for (std::size_t p = 1; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    const auto* exchange = schedule.phases[p - 1].as_exchange();
    if (compute == nullptr || exchange == nullptr || compute->commands.empty() ||
        !compute->commands.front()->specialization.operation.starts_with("gelu_")) {
      continue;
    }
    // The summary later reports blocks minus sent as blocks read in place, so `sent` is taken per
    // step, not per block.
    GeluStep step{.blocks = compute->commands.size(), .sent = exchange->transfers.size()};
    for (const auto& transfer : exchange->transfers) {
      step.bytes += transfer.bytes;
    }
    steps.push_back(step);
  }
  return steps;
}

// The singular form is used only for exactly 1, so a count of 0 prints "0 layers".
std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

void write_plan_summary(std::ostream& out, const MlpRun& run, std::string_view type_name) {
  const auto& config = run.config;
  const auto& plan = run.plan;
  const auto& schedule = plan.schedule;
  out << fmt::format("blocked MLP: {} of {} x {} ({}) on {}\n", count_of(config.layers, "layer", "layers"),
                     config.batch, config.width, type_name, count_of(config.tile_count, "tile", "tiles"));
  out << fmt::format("row block: {} ({})\n", config.row_block_dimension,
                     run.row_block_chosen ? "chosen for the shape" : "given");
  // The first layer's weight block count is printed as the count for every layer.
  out << fmt::format("blocks per layer: {} input, {} weight, {} output\n", plan.input.size(),
                     plan.weights.front().size(), plan.output.size());

  const PhaseTally tally = tally_phases(schedule);
  // The compute figure counts every phase that is not an exchange phase.
  out << fmt::format("phases: {} ({} exchange, {} compute)\n", schedule.phases.size(), tally.exchange_phases,
                     schedule.phases.size() - tally.exchange_phases);
  out << fmt::format("transfers: {}, {} bytes moved\n", tally.transfers, tally.bytes);

  // Every step but the last forwards accumulators; the last activates the
  // stored results into the output blocks.
  const std::vector<GeluStep> steps = gelu_steps(schedule);
  GeluStep forwarded;
  // The condition `i + 1 < size` leaves out the last step and also handles an empty list. For
  // example, with three steps of 8, 8 and 4 blocks and 6, 6 and 4 sent, only the first two are
  // summed. That gives 16 blocks, 12 sent and 4 read in place.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    forwarded.blocks += steps[i].blocks;
    forwarded.sent += steps[i].sent;
    forwarded.bytes += steps[i].bytes;
  }
  out << fmt::format("forwarded accumulators: {} ({} sent, {} read in place), {} bytes sent\n", forwarded.blocks,
                     forwarded.sent, forwarded.blocks - forwarded.sent, forwarded.bytes);
  // With no GeLU steps the output line is left out, while the forwarded line above still prints
  // zeros.
  if (!steps.empty()) {
    out << fmt::format("output GeLU: {} blocks ({} sent), {} bytes sent\n", steps.back().blocks, steps.back().sent,
                       steps.back().bytes);
  }
  print_blocked_peak_sram(out, schedule, config.data_base, config.data_limit);
  print_kernel_operations(out, tally);
}

// The blocks a loader fills and reads: X is the input, W{l} layer l's
// weights, Y the output, each with its block position.
qel::TensorTable block_tensors(const qel::BlockedMlpPlan& plan) {
  // Blocks are described in order: the input as X, one table per layer as W0, W1, and so on, then
  // the output as Y. Each carries the role the loader uses.
  qel::TensorTable table;
  describe_blocks(table, plan.input, "X", qel::TensorRole::Input);
  for (std::size_t l = 0; l < plan.weights.size(); ++l) {
    describe_blocks(table, plan.weights[l], fmt::format("W{}", l), qel::TensorRole::Weight);
  }
  describe_blocks(table, plan.output, "Y", qel::TensorRole::Output);
  return table;
}

}  // namespace

void add_mlp_command(CLI::App& app, Io& io) {
  auto* command = app.add_subcommand(
      "mlp", "Plan a blocked MLP (GEMM layers with GeLU between them), validate and lower it, and summarise the plan");
  command->footer(fmt::format(
      "Plans --layers layers of --batch x --width activations times --width x --width weights, each followed\n"
      "by a GeLU; between layers the accumulators go straight to the next layer's input blocks. Prints the\n"
      "blocks, phases, transfers, forwarded accumulators, the highest SRAM address in use per arena and the\n"
      "kernel operations. Every layer keeps its resident blocks in [--data-base, --data-limit), above the\n"
      "layer before, which must lie in the tile's data memory 0x{:x}..0x{:x}. Layers after the first need\n"
      "single-wave GEMMs (no more output blocks than tiles) and --inner-block equal to --block; f8 plans a\n"
      "single layer. Unless --no-lower is given, the plan is lowered for the m731 board and --emit FILE\n"
      "writes the tile programs (qel-tile-programs JSON).",
      qel::QEL21_DATA_BASE, qel::QEL21_DATA_LIMIT));
  auto options = std::make_shared<MlpOptions>();
  // Every size flag shares the range 1 to 65535, so a zero batch, width, layer count or block is
  // rejected at parse time.
  const NumberRange dimension{1, std::numeric_limits<std::uint16_t>::max()};
  add_number(*command, "--batch", options->batch, "Rows of the activations", dimension)->required();
  add_number(*command, "--width", options->width, "Columns of the activations; every weight is width x width",
             dimension)
      ->required();
  add_number(*command, "--layers", options->layers, "Number of layers", dimension)->required();
  add_number(*command, "--block", options->block, "Width of a column block (32, 64 or 128; 64 for f32)", dimension);
  add_number(*command, "--inner-block", options->inner_block, "Depth of an inner block", dimension);
  add_number(*command, "--row-block", options->row_block, "Largest row-shard height (default: chosen for the shape)",
             dimension);
  command->add_option("--type", options->type, "Data type (FP8 scales 0)")
      ->capture_default_str()
      ->check(CLI::IsMember({"f32", "f16", "f16-f8w", "f8"}));
  add_number(*command, "--tiles", options->tiles, "Number of tiles (the board has 1472)", dimension);
  // Each address flag is bounded only against the board's data memory. That --data-base lies below
  // --data-limit is checked later, in plan_mlp.
  add_number(*command, "--data-base", options->data_base, "First byte of the per-tile resident data range",
             NumberRange::addresses(qel::QEL21_DATA_BASE, qel::QEL21_DATA_LIMIT - 1));
  add_number(*command, "--data-limit", options->data_limit, "End of the per-tile resident data range",
             NumberRange::addresses(qel::QEL21_DATA_BASE + 1, qel::QEL21_DATA_LIMIT));
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  // Verification needs lowered programs, so --verify cannot be combined with --no-lower. --emit is
  // tied to --no-lower in the same way.
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  add_emit_option(*command, options->emit, no_lower);
  command->callback([options, &io] {
    const MlpRun run = plan_mlp(*options);
    // Allocations are validated before lowering, so a plan that fails validation is refused before
    // any program is lowered, verified or written.
    or_refuse(run.plan.schedule.validate_allocations());
    std::optional<LoweringSummary> lowering;
    std::optional<std::string> verdict;
    // Lowering, verification and emission happen only here. Under --no-lower, `lowering` and
    // `verdict` stay empty when printed.
    if (!options->no_lower) {
      const BoardLowering board = lower_for_board(run.plan.schedule);
      lowering = summarise_lowering(board.lowered);
      const auto& c = run.config;
      // The metadata records the configuration as planned, including the row block that plan_mlp
      // chose.
      qel::ProgramProducer producer{"qelc mlp",
                                    {{"batch", c.batch},
                                     {"width", c.width},
                                     {"layers", c.layers},
                                     {"block_dimension", c.block_dimension},
                                     {"inner_block_dimension", c.inner_block_dimension},
                                     {"row_block_dimension", c.row_block_dimension},
                                     {"tiles", c.tile_count}}};
      // The same tensor table goes to verification and into the emitted file, so both see the same
      // block names and roles.
      const qel::TensorTable tensors = block_tensors(run.plan);
      if (options->verify) {
        verdict = verify_lowering(run.plan.schedule, board, tensors);
      }
      emit_if_requested(options->emit, io, run.plan.schedule, board, std::move(producer), tensors);
    }
    // The summary is printed after the programs are emitted, on the stream that report_stream
    // picks from --emit.
    auto& out = report_stream(options->emit, io);
    write_plan_summary(out, run, options->type);
    print_lowering_section(out, lowering, verdict, options->emit);
  });
}

}  // namespace qelc
