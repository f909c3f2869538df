// qelc encoder: builds the transformer encoder layer as a graph, compiles it,
// validates the schedule's allocations, lowers it into per-tile programs for
// the m731 board and prints a summary, optionally with a checksum of the CPU
// reference on deterministic weights and input; --emit writes the programs.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/schedule.hpp"
#include "qel/support/internal_error.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// What a finished schedule looks like, independent of how it was built; a
// lowering step can add its own figures beside it.
struct ScheduleSummary {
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
  std::uint16_t tile_count{0};
  // Peak SRAM over the tiles that hold anything.
  std::size_t tiles_with_data{0};
  std::uint32_t peak_largest{0};
  std::uint16_t peak_largest_tile{0};
  std::uint32_t peak_min{0};
  std::uint32_t peak_median{0};
};

ScheduleSummary summarise_schedule(const qel::Schedule& schedule) {
  ScheduleSummary summary;
  summary.layouts = schedule.layouts.size();
  summary.phases = schedule.phases.size();
  summary.tile_count = schedule.tile_count;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      ++summary.exchange_phases;
      summary.transfers += exchange->transfers.size();
      for (const auto& transfer : exchange->transfers) {
        summary.transfer_bytes += transfer.bytes;
      }
    } else if (const auto* compute = phase.as_compute()) {
      ++summary.compute_phases;
      summary.kernel_launches += compute->commands.size();
    }
  }
  summary.allocations = schedule.allocations.size();
  for (const auto& allocation : schedule.allocations) {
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
  std::vector<std::uint32_t> peaks;
  peaks.reserve(schedule.peak_sram.size());
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    // Ties go to the lowest tile: the map iterates in tile order.
    if (peaks.empty() || bytes > summary.peak_largest) {
      summary.peak_largest = bytes;
      summary.peak_largest_tile = tile;
    }
    peaks.push_back(bytes);
  }
  summary.tiles_with_data = peaks.size();
  if (!peaks.empty()) {
    std::ranges::sort(peaks);
    summary.peak_min = peaks.front();
    summary.peak_median = peaks[(peaks.size() - 1) / 2];
  }
  return summary;
}

void print_schedule_summary(std::ostream& out, const ScheduleSummary& s) {
  fmt::print(out, "layouts: {}\n", s.layouts);
  fmt::print(out, "phases: {} ({} exchange, {} compute)\n", s.phases, s.exchange_phases, s.compute_phases);
  fmt::print(out, "transfers: {} moving {} bytes\n", s.transfers, s.transfer_bytes);
  fmt::print(out, "kernel launches: {}\n", s.kernel_launches);
  fmt::print(out, "allocations: {} ({} home, {} alias, {} landing buffers)\n", s.allocations, s.home_allocations,
             s.alias_allocations, s.landing_buffers);
  if (s.tiles_with_data == 0) {
    fmt::print(out, "peak SRAM: none\n");
    return;
  }
  fmt::print(out, "peak SRAM: largest {} bytes on tile {}\n", s.peak_largest, s.peak_largest_tile);
  fmt::print(out, "peak SRAM over {} of {} tiles: min {}, median {}, max {} bytes\n", s.tiles_with_data, s.tile_count,
             s.peak_min, s.peak_median, s.peak_largest);
}

// The reference input: value i = ((i * 7) mod 23 - 11) / 16, exact in FP32.
std::vector<float> deterministic_input(std::size_t count) {
  std::vector<float> input(count);
  for (std::size_t i = 0; i < count; ++i) {
    input[i] = (static_cast<float>(i % 23 * 7 % 23) - 11.0F) / 16.0F;
  }
  return input;
}

// Floats the reference holds at once, roughly: weights, a dozen activation
// lists, the feed-forward activations and one head's scores. Saturates.
std::uint64_t reference_floats(const qel::EncoderConfig& c) {
  auto mul = [](std::uint64_t a, std::uint64_t b) {
    return qel::checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
  };
  auto add = [](std::uint64_t a, std::uint64_t b) {
    return qel::checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
  };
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
  if (floats > REFERENCE_FLOAT_LIMIT) {
    throw CommandFailure(
        fmt::format("the CPU reference would need about {} MiB for this configuration; rerun with --no-reference",
                    floats / (1024 * 1024 / 4)));
  }
  const auto weights = qel::EncoderWeights::deterministic(config);
  const auto input = deterministic_input(config.sequence * config.hidden);
  auto output = qel::encoder_reference(config, input, weights);
  if (!output) {
    throw CommandFailure(output.error().to_string());
  }
  ReferenceSummary summary;
  summary.outputs = output->size();
  std::uint32_t hash = 2166136261U;
  for (float value : *output) {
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
  std::uint16_t tiles{qel::CompilerOptions{}.tile_count};
  bool no_reference{false};
  bool no_lower{false};
  bool verify{false};
  std::optional<std::string> emit;  // where to write the programs, if anywhere
};

void run_encoder(const EncoderOptions& options, Io& io) {
  const auto& config = options.config;
  auto graph = qel::encoder_graph(config);
  if (!graph) {
    throw CommandFailure(graph.error().to_string());
  }
  qel::CompilerOptions compiler_options;
  compiler_options.tile_count = options.tiles;
  auto schedule = qel::compile(*graph, compiler_options);
  if (!schedule) {
    throw CommandFailure(schedule.error().to_string());
  }
  if (auto valid = schedule->validate_allocations(); !valid) {
    throw CommandFailure(valid.error().to_string());
  }
  std::optional<ReferenceSummary> reference;
  if (!options.no_reference) {
    reference = run_reference(config);
  }

  std::optional<LoweringSummary> lowering;
  std::optional<std::string> verdict;
  if (!options.no_lower) {
    const BoardLowering board = lower_for_board(*schedule);
    lowering = summarise_lowering(board.lowered);
    qel::ProgramProducer producer{"qelc encoder",
                                  {{"sequence", config.sequence},
                                   {"hidden", config.hidden},
                                   {"heads", config.heads},
                                   {"feed_forward", config.feed_forward},
                                   {"tiles", options.tiles}}};
    const qel::TensorTable tensors = qel::graph_tensor_table(*graph);
    if (options.verify) {
      verdict = verify_lowering(*schedule, board, tensors);
    }
    emit_if_requested(options.emit, *schedule, board, std::move(producer), tensors);
  }

  auto& out = io.out;
  fmt::print(out, "encoder layer: sequence {}, hidden {}, heads {}, feed-forward {} on {} {}\n", config.sequence,
             config.hidden, config.heads, config.feed_forward, options.tiles, options.tiles == 1 ? "tile" : "tiles");
  fmt::print(out, "graph: {} tensors, {} operations\n", graph->tensors.size(), graph->ops.size());
  print_schedule_summary(out, summarise_schedule(*schedule));
  fmt::print(out, "allocations valid: no live blocks share bytes\n");
  if (lowering) {
    print_lowering_summary(out, *lowering);
    if (verdict) {
      fmt::print(out, "{}\n", *verdict);
    }
  } else {
    fmt::print(out, "lowering: skipped\n");
  }
  if (options.emit) {
    fmt::print(out, "programs written to {:?}\n", *options.emit);
  }
  if (reference) {
    fmt::print(out, "reference: {} outputs, sum {}, fnv1a 0x{:08x}\n", reference->outputs, reference->sum,
               reference->fnv1a);
  } else {
    fmt::print(out, "reference: skipped\n");
  }
}

// Accepts a decimal count that fits 64 bits; CLI11's own conversion would
// take "-1" as 2^64 - 1 and octal or hexadecimal prefixes.
CLI::Validator decimal_count(std::uint64_t minimum, std::uint64_t maximum) {
  return CLI::Validator(
      [minimum, maximum](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (text.empty() || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
          return fmt::format("{} is not a non-negative decimal integer", text);
        }
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc{} || end != last) {
          return fmt::format("{} does not fit 64 bits", text);
        }
        if (value < minimum || value > maximum) {
          return fmt::format("{} is outside [{}, {}]", text, minimum, maximum);
        }
        return {};
      },
      minimum == 0 ? "" : fmt::format("{}..{}", minimum, maximum));
}

}  // namespace

void add_encoder_command(CLI::App& app, Io& io) {
  auto options = std::make_shared<EncoderOptions>();
  auto* command =
      app.add_subcommand("encoder", "Compile, validate and lower the transformer encoder layer and summarise it");
  command->footer(
      "Builds the encoder layer graph (layer norm, attention with one head, projections, residual adds, a GeLU\n"
      "feed-forward block), compiles it with the generic graph compiler on the given tile count, validates the\n"
      "schedule's SRAM allocations and prints a summary: tensors, operations, exchange and compute phases,\n"
      "transfers, allocations and landing buffers, and the peak SRAM extent per tile as the compiler records\n"
      "it, in bytes from the bottom of the exchange window (largest, and min/median/max over the tiles).\n"
      "\n"
      "Unless --no-reference is given, it also runs the CPU reference (with --heads heads) on deterministic\n"
      "weights and the deterministic input\n"
      "    input[i] = ((i * 7) mod 23 - 11) / 16    for i = 0 .. sequence * hidden - 1 (row-major),\n"
      "and prints the number of outputs, their sum (left to right, in 32-bit floats) and an FNV-1a hash of\n"
      "their bit patterns. The reference takes seconds at large sizes.\n"
      "\n"
      "Unless --no-lower is given, it then lowers the schedule for the m731 board (1472 tiles): every exchange\n"
      "phase into timed per-tile instruction streams, and the whole schedule into one step program per tile,\n"
      "and prints the exchange phases, groups and slots, the estimated exchange cycles summed over the phases,\n"
      "the payload words and the steps per tile. --emit FILE writes the programs as JSON in the versioned\n"
      "qel-tile-programs format (docs/tile-program-format.md); the same input always gives the same bytes.\n"
      "\n"
      "Dimensions must be positive and heads must divide hidden; errors print one line and exit non-zero.\n");
  const auto count = decimal_count(0, std::numeric_limits<std::uint64_t>::max());
  command->add_option("--sequence", options->config.sequence, "Rows of the input (tokens)")
      ->check(count)
      ->capture_default_str();
  command->add_option("--hidden", options->config.hidden, "Width of the model")->check(count)->capture_default_str();
  command->add_option("--heads", options->config.heads, "Attention heads of the reference; must divide --hidden")
      ->check(count)
      ->capture_default_str();
  command->add_option("--feed-forward", options->config.feed_forward, "Width of the feed-forward block")
      ->check(count)
      ->capture_default_str();
  command->add_option("--tiles", options->tiles, "Tiles the schedule may use")
      ->check(decimal_count(1, std::numeric_limits<std::uint16_t>::max()))
      ->capture_default_str();
  command->add_flag("--no-reference", options->no_reference, "Skip the CPU reference and its checksum");
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  command->add_option("--emit", options->emit, "Write the lowered tile programs to FILE (qel-tile-programs JSON)")
      ->type_name("FILE")
      ->excludes(no_lower);
  command->callback([options, &io] {
    try {
      run_encoder(*options, io);
    } catch (const std::bad_alloc&) {
      throw CommandFailure("out of memory");
    }
  });
}

}  // namespace qelc
