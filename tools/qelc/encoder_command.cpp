// qelc encoder: builds the transformer encoder layer as a graph, compiles it,
// validates the schedule's allocations, lowers it into per-tile programs for
// the m731 board and prints a summary, optionally with a checksum of the CPU
// reference on deterministic weights and input; --emit writes the programs.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "phase_tally.hpp"
#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/schedule.hpp"
#include "qel/support/internal_error.hpp"
#include "sram_report.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// What a finished schedule looks like, independent of how it was built; a
// lowering step can add its own figures beside it.
struct ScheduleSummary {
  // Layouts in the schedule.
  std::size_t layouts{0};
  std::size_t phases{0};
  std::size_t exchange_phases{0};
  std::size_t compute_phases{0};
  std::size_t transfers{0};
  std::uint64_t transfer_bytes{0};
  std::size_t kernel_launches{0};
  std::size_t allocations{0};
  std::size_t home_allocations{0};
  std::size_t alias_allocations{0};
  std::size_t landing_buffers{0};
};

// Phase, transfer and launch counts come from tally_phases. The allocation counts come from one
// pass over schedule.allocations.
ScheduleSummary summarise_schedule(const qel::Schedule& schedule) {
  ScheduleSummary summary;
  summary.layouts = schedule.layouts.size();
  summary.phases = schedule.phases.size();
  const PhaseTally tally = tally_phases(schedule);
  summary.exchange_phases = tally.exchange_phases;
  summary.compute_phases = tally.compute_phases;
  summary.transfers = tally.transfers;
  summary.transfer_bytes = tally.bytes;
  summary.kernel_launches = tally.kernel_launches;
  summary.allocations = schedule.allocations.size();
  for (const auto& allocation : schedule.allocations) {
    // Each allocation with one of these three tags counts in exactly one bucket. One with any
    // other tag counts only in the total.
    switch (allocation.kind.tag) {
      case qel::AllocationKind::Tag::Home:
        ++summary.home_allocations;
        break;
      case qel::AllocationKind::Tag::HomeAlias:
        ++summary.alias_allocations;
        break;
      case qel::AllocationKind::Tag::ExchangeStaging:
        ++summary.landing_buffers;
        break;
    }
  }
  return summary;
}

// Prints five fixed report lines, in the order the encoder report expects.
void print_schedule_summary(std::ostream& out, const ScheduleSummary& s) {
  fmt::print(out, "layouts: {}\n", s.layouts);
  fmt::print(out, "phases: {} ({} exchange, {} compute)\n", s.phases, s.exchange_phases, s.compute_phases);
  fmt::print(out, "transfers: {} moving {} bytes\n", s.transfers, s.transfer_bytes);
  fmt::print(out, "kernel launches: {}\n", s.kernel_launches);
  fmt::print(out, "allocations: {} ({} home, {} alias, {} landing buffers)\n", s.allocations, s.home_allocations,
             s.alias_allocations, s.landing_buffers);
}

// The arenas compile fills: the exchange window for landing buffers, then the
// data arenas in preference order.
std::vector<SramArena> compile_arenas(const qel::CompilerOptions& options) {
  // The exchange window is first, so print_peak_sram reports it before the data arenas, which
  // follow in the options' order.
  std::vector<SramArena> arenas{{"exchange window", options.exchange_base, options.exchange_limit}};
  for (const auto& arena : options.data_arenas) {
    arenas.push_back({"data arena", arena.base, arena.limit});
  }
  return arenas;
}

// The reference input: value i = ((i * 7) mod 23 - 11) / 16, exact in FP32.
std::vector<float> deterministic_input(std::size_t count) {
  std::vector<float> input(count);
  for (std::size_t i = 0; i < count; ++i) {
    // i % 23 * 7 % 23 equals (i * 7) mod 23 but cannot overflow for large i. For example, i=0
    // gives -11/16, i=2 gives 3/16 and i=5 gives 1/16. Every value is a multiple of 1/16 in
    // -11/16..11/16, so FP32 holds it exactly.
    input[i] = (static_cast<float>(i % 23 * 7 % 23) - 11.0F) / 16.0F;
  }
  return input;
}

// Floats the reference holds at once, roughly: weights, a dozen activation
// lists, the feed-forward activations and one head's scores. Saturates.
std::uint64_t reference_floats(const qel::EncoderConfig& c) {
  // Saturating arithmetic: any overflow yields UINT64_MAX, which is always above
  // REFERENCE_FLOAT_LIMIT, so the reference refuses to start.
  auto mul = [](std::uint64_t a, std::uint64_t b) {
    return qel::checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
  };
  auto add = [](std::uint64_t a, std::uint64_t b) {
    return qel::checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
  };
  // For sequence 128, hidden 512 and feed-forward 2048, the terms are 1048576, 2097152, 1048576,
  // 524288 and 32768, totalling 4751360 floats, which is about 18 MiB.
  std::uint64_t total = mul(4, mul(c.hidden, c.hidden));
  total = add(total, mul(2, mul(c.hidden, c.feed_forward)));
  total = add(total, mul(16, mul(c.sequence, c.hidden)));
  total = add(total, mul(2, mul(c.sequence, c.feed_forward)));
  total = add(total, mul(2, mul(c.sequence, c.sequence)));
  return total;
}

// The reference refuses to start beyond this, rather than exhaust the host.
constexpr std::uint64_t REFERENCE_FLOAT_LIMIT = std::uint64_t{1} << 30;  // 4 GiB

struct ReferenceSummary {
  std::size_t outputs{0};
  float sum{0.0F};         // left to right, in FP32
  std::uint32_t fnv1a{0};  // of the output's bit patterns, little-endian bytes
};

ReferenceSummary run_reference(const qel::EncoderConfig& config) {
  const std::uint64_t floats = reference_floats(config);
  // floats / 262144 turns a float count into MiB at 4 bytes each, so 4751360 floats prints as 18.
  if (floats > REFERENCE_FLOAT_LIMIT) {
    throw CommandFailure(
        fmt::format("the CPU reference would need about {} MiB for this configuration; rerun with --no-reference",
                    floats / (1024 * 1024 / 4)));
  }
  // Weights and input are deterministic, so the same configuration always prints the same sum and
  // hash.
  const auto weights = qel::EncoderWeights::deterministic(config);
  const auto input = deterministic_input(config.sequence * config.hidden);
  auto output = qel::encoder_reference(config, input, weights);
  if (!output) {
    throw CommandFailure(output.error().to_string());
  }
  ReferenceSummary summary;
  summary.outputs = output->size();
  // The standard 32-bit FNV-1a offset basis and prime. Bytes are taken low first by shifting, so
  // the hash does not depend on the host's byte order.
  std::uint32_t hash = 2166136261U;
  for (float value : *output) {
    // Summed in FP32 in output order, so the order of addition is part of the printed value.
    summary.sum += value;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xffU;
      hash *= 16777619U;
    }
  }
  summary.fnv1a = hash;
  return summary;
}

struct EncoderOptions {
  qel::EncoderConfig config;
  // Defaults to the compiler's default tile count.
  std::uint16_t tiles{qel::CompilerOptions{}.tile_count};
  bool no_reference{false};
  bool no_lower{false};
  bool verify{false};
  std::optional<std::string> emit;  // where to write the programs, if anywhere
};

// Why encoder_graph refused the dimensions with "invalid encoder dimensions".
std::string dimension_reason(const qel::EncoderConfig& config) {
  // Assumes that when all three are positive, the only reason left is that --heads does not divide
  // --hidden.
  if (config.sequence == 0 || config.hidden == 0 || config.heads == 0) {
    return "--sequence, --hidden and --heads must be positive";
  }
  return fmt::format("--heads {} does not divide --hidden {}", config.heads, config.hidden);
}

void run_encoder(const EncoderOptions& options, Io& io) {
  const auto& config = options.config;
  // Checked before any graph is built, so an oversized tile count is reported as a usage error
  // before compiling. The second argument says whether lowering was asked for.
  check_board_tiles(options.tiles, !options.no_lower);
  auto graph = qel::encoder_graph(config);
  if (!graph) {
    // The library's message stays first, and the CLI's reason follows after ": ".
    throw refused(graph.error(), dimension_reason(config));
  }
  qel::CompilerOptions compiler_options;
  compiler_options.tile_count = options.tiles;
  const qel::Schedule schedule = or_refuse(qel::compile(*graph, compiler_options));
  // An invalid allocation refuses with status 1 before the reference or lowering runs.
  or_refuse(schedule.validate_allocations());
  std::optional<ReferenceSummary> reference;
  if (!options.no_reference) {
    // Runs before lowering. It can refuse a configuration too large for the host.
    reference = run_reference(config);
  }

  std::optional<LoweringSummary> lowering;
  std::optional<std::string> verdict;
  if (!options.no_lower) {
    const BoardLowering board = lower_for_board(schedule);
    lowering = summarise_lowering(board.lowered);
    // The producer records the command and its dimensions in the emitted file. The tensor table is
    // shared by verification and emission.
    qel::ProgramProducer producer{"qelc encoder",
                                  {{"sequence", config.sequence},
                                   {"hidden", config.hidden},
                                   {"heads", config.heads},
                                   {"feed_forward", config.feed_forward},
                                   {"tiles", options.tiles}}};
    const qel::TensorTable tensors = qel::graph_tensor_table(*graph);
    if (options.verify) {
      verdict = verify_lowering(schedule, board, tensors);
    }
    // Writing happens before the report is printed, so an OutputFailure exits with status 3 and
    // prints no report.
    emit_if_requested(options.emit, io, schedule, board, std::move(producer), tensors);
  }

  // With --emit -, the report goes to io.err so it does not mix with the programs on io.out.
  auto& out = report_stream(options.emit, io);
  fmt::print(out, "encoder layer: sequence {}, hidden {}, feed-forward {} on {} {}\n", config.sequence, config.hidden,
             config.feed_forward, options.tiles, options.tiles == 1 ? "tile" : "tiles");
  fmt::print(out, "graph: {} tensors, {} operations; attention compiles as one head without score scaling\n",
             graph->tensors.size(), graph->ops.size());
  print_schedule_summary(out, summarise_schedule(schedule));
  // compiler_options differs from the defaults only in tile_count, so the arenas shown are those
  // compile was given.
  print_peak_sram(out, schedule, compile_arenas(compiler_options));
  print_lowering_section(out, lowering, verdict, options.emit);
  if (reference) {
    // With hidden 512 and 8 heads, head_size is 64, and the line reads "of 64 columns, scores
    // scaled by 1/sqrt(64)".
    const std::size_t head_size = config.hidden / config.heads;
    fmt::print(out,
               "reference: {} attention {} of {} columns, scores scaled by 1/sqrt({}); {} outputs, sum {}, "
               "fnv1a 0x{:08x}\n",
               config.heads, config.heads == 1 ? "head" : "heads", head_size, head_size, reference->outputs,
               reference->sum, reference->fnv1a);
  } else {
    fmt::print(out, "reference: skipped\n");
  }
}

}  // namespace

void add_encoder_command(CLI::App& app, Io& io) {
  // The callback captures this shared_ptr, which keeps the options alive after registration, and
  // add_number binds references into them.
  auto options = std::make_shared<EncoderOptions>();
  auto* command =
      app.add_subcommand("encoder", "Compile, validate and lower the transformer encoder layer and summarise it");
  command->footer(
      "Builds the encoder layer graph (layer norm, attention, projections, residual adds, a GeLU feed-forward\n"
      "block), compiles it with the generic graph compiler on the given tile count, validates the schedule's\n"
      "SRAM allocations and prints a summary: tensors, operations, exchange and compute phases, transfers,\n"
      "allocations and landing buffers, and per arena (the exchange window, then the data arenas) the highest\n"
      "SRAM address in use on any tile and the median over the tiles, as absolute addresses.\n"
      "\n"
      "The graph has no operation that splits heads or scales scores, so the compiled attention is one head\n"
      "over the whole hidden width, without score scaling, whatever --heads says. --heads applies to the CPU\n"
      "reference, which splits the hidden width into that many heads and scales scores by 1/sqrt(head size);\n"
      "it must still divide --hidden. Unless --no-reference is given, the reference runs on deterministic\n"
      "weights and the deterministic input\n"
      "    input[i] = ((i * 7) mod 23 - 11) / 16    for i = 0 .. sequence * hidden - 1 (row-major),\n"
      "and prints the number of outputs, their sum (left to right, in 32-bit floats) and an FNV-1a hash of\n"
      "their bit patterns. The reference takes seconds at large sizes.\n"
      "\n"
      "Unless --no-lower is given, it then lowers the schedule for the m731 board (1472 tiles): every exchange\n"
      "phase into timed per-tile instruction streams, and the whole schedule into one step program per tile,\n"
      "and prints the exchange phases, groups and slots, the estimated exchange cycles summed over the phases,\n"
      "the payload words and the steps per tile. --emit FILE writes the programs as JSON in the versioned\n"
      "qel-tile-programs format (docs/tile-program-format.md); the same input always gives the same bytes.\n");
  // A lower bound of 1 makes a zero dimension a usage error at parse time.
  const NumberRange dimension{1, std::numeric_limits<std::size_t>::max()};
  auto& config = options->config;
  add_number(*command, "--sequence", config.sequence, "Rows of the input (tokens)", dimension);
  add_number(*command, "--hidden", config.hidden, "Width of the model", dimension);
  add_number(*command, "--heads", config.heads, "Attention heads of the CPU reference; must divide --hidden",
             dimension);
  add_number(*command, "--feed-forward", config.feed_forward, "Width of the feed-forward block", dimension);
  // The range fits std::uint16_t. Counts above the board's tiles are refused later by
  // check_board_tiles.
  add_number(*command, "--tiles", options->tiles, "Tiles the schedule may use (the board has 1472)",
             NumberRange{1, std::numeric_limits<std::uint16_t>::max()});
  command->add_flag("--no-reference", options->no_reference, "Skip the CPU reference and its checksum");
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  // --verify needs the lowered programs, so combining it with --no-lower is a usage error.
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  add_emit_option(*command, options->emit, no_lower);
  // `io` is captured by reference, so it must outlive the parse that runs this callback. In run it
  // is a parameter that does.
  command->callback([options, &io] { run_encoder(*options, io); });
}

}  // namespace qelc
