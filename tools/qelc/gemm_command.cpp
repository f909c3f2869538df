// qelc gemm: plans a blocked GEMM, validates its allocations, lowers it for
// the m731 board and summarises the plan (row shards, waves, batches, phases,
// transfers, resident memory per tile, kernel operations) and the lowering
// (groups, slots, estimated exchange cycles, steps per tile).
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// Flags are kept as text and parsed strictly: decimal, or hexadecimal after
// 0x; no sign, no octal, no surrounding blanks.
struct GemmOptions {
  std::string rows;
  std::string inner;
  std::string columns;
  std::string block = "64";
  std::string inner_block = "64";
  std::string row_block;
  std::string type = "f16";
  std::string weight_scale = "0";
  std::string input_scale = "0";
  std::string tiles = "1472";
  std::string data_base = "0x88000";
  std::string data_limit = "0xe8000";
  bool no_lower{false};
  bool verify{false};
  std::optional<std::string> emit;  // where to write the programs, if anywhere
};

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int8_t> parse_scale(std::string_view text) {
  int value = 0;
  if (text.empty() || text.front() == '+') {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < std::numeric_limits<std::int8_t>::min() ||
      value > std::numeric_limits<std::int8_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int8_t>(value);
}

CLI::Validator unsigned_number(std::uint64_t maximum, const char* name) {
  return CLI::Validator(
      [maximum](std::string& text) -> std::string {
        if (parse_unsigned(text, maximum)) {
          return {};
        }
        return fmt::format("expected a whole number from 0 to {} (decimal, or hexadecimal after 0x), got '{}'", maximum,
                           text);
      },
      name);
}

CLI::Validator scale_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_scale(text)) {
          return {};
        }
        return fmt::format("expected a signed 8-bit scale from -128 to 127, got '{}'", text);
      },
      "SCALE");
}

std::uint16_t u16(const std::string& text) {
  return static_cast<std::uint16_t>(*parse_unsigned(text, std::numeric_limits<std::uint16_t>::max()));
}
std::uint32_t u32(const std::string& text) {
  return static_cast<std::uint32_t>(*parse_unsigned(text, std::numeric_limits<std::uint32_t>::max()));
}

struct GemmRun {
  std::string type_name;
  bool row_block_chosen{false};
  qel::BlockedGemmConfig config;
  qel::BlockedGemmPlan plan;
  std::optional<LoweringSummary> lowering;  // absent with --no-lower
};

qel::GemmDataType data_type(const GemmOptions& options, bool weight_scale_given, bool input_scale_given) {
  const std::int8_t weight_scale = *parse_scale(options.weight_scale);
  const std::int8_t input_scale = *parse_scale(options.input_scale);
  if (options.type == "f16-f8w") {
    if (input_scale_given) {
      throw CommandFailure("--input-scale applies only to the f8 data type");
    }
    return qel::GemmDataType::f16_f8_weights(weight_scale);
  }
  if (options.type == "f8") {
    return qel::GemmDataType::f8_f143(input_scale, weight_scale);
  }
  if (weight_scale_given || input_scale_given) {
    throw CommandFailure(fmt::format("scales apply only to the f16-f8w and f8 data types, not {}", options.type));
  }
  return options.type == "f32" ? qel::GemmDataType::f32() : qel::GemmDataType::f16();
}

GemmRun plan_gemm(const GemmOptions& options, bool weight_scale_given, bool input_scale_given) {
  GemmRun run;
  run.type_name = options.type;
  auto& config = run.config;
  config.rows = u16(options.rows);
  config.inner_dimension = u16(options.inner);
  config.columns = u16(options.columns);
  config.block_dimension = u16(options.block);
  config.inner_block_dimension = u16(options.inner_block);
  config.tile_count = u16(options.tiles);
  config.data_base = u32(options.data_base);
  config.data_limit = u32(options.data_limit);
  config.data_type = data_type(options, weight_scale_given, input_scale_given);
  if (options.row_block.empty()) {
    const auto chosen = qel::choose_gemm_row_block_for_shape(
        config.rows, config.inner_dimension, config.inner_block_dimension, config.columns, config.block_dimension,
        config.tile_count, config.data_type);
    if (!chosen) {
      // Nothing fits. A single shard of every row shows why: the planner's
      // own message names the shape error, the 12-row minimum or the block
      // that outgrows a transfer.
      config.row_block_dimension = config.rows;
      if (const auto plan = qel::plan_blocked_gemm(config); !plan) {
        throw CommandFailure(plan.error().to_string());
      }
      throw CommandFailure("no feasible row block for this shape and data type; give one with --row-block");
    }
    config.row_block_dimension = *chosen;
    run.row_block_chosen = true;
  } else {
    config.row_block_dimension = u16(options.row_block);
  }
  auto plan = qel::plan_blocked_gemm(config);
  if (!plan) {
    throw CommandFailure(plan.error().to_string());
  }
  run.plan = std::move(*plan);
  return run;
}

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
  const std::size_t column_blocks = config.columns / config.block_dimension;
  const std::size_t inner_blocks = config.inner_dimension / config.inner_block_dimension;
  out << fmt::format("column blocks: {} of {} columns\n", column_blocks, config.block_dimension);

  // The first product phase holds the first inner batch; tile 0 computes in
  // every wave.
  std::size_t batch = 0;
  if (schedule.phases.size() > 1) {
    for (const auto& command : schedule.phases[1].as_compute()->commands) {
      batch += command->tile == 0 && command->specialization.operation.starts_with("gemm_") ? 1 : 0;
    }
  }
  const std::size_t batches = batch == 0 ? 0 : (inner_blocks + batch - 1) / batch;
  const std::size_t waves = schedule.phases.size() / (2 * batches + 2);
  out << fmt::format("inner blocks: {} of {}, {} per batch, {} per wave\n", inner_blocks, config.inner_block_dimension,
                     batch, count_of(batches, "batch", "batches"));
  out << fmt::format("output blocks: {} in {}\n", plan.output.size(), count_of(waves, "wave", "waves"));
  out << fmt::format("phases: {} ({} exchange, {} compute)\n", schedule.phases.size(), schedule.phases.size() / 2,
                     schedule.phases.size() / 2);

  std::size_t transfers = 0;
  std::uint64_t bytes = 0;
  std::uint32_t largest_transfer = 0;
  std::map<std::string, std::size_t> kernels;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      for (const auto& transfer : exchange->transfers) {
        ++transfers;
        bytes += transfer.bytes;
        largest_transfer = std::max(largest_transfer, transfer.bytes);
      }
    } else {
      for (const auto& command : phase.as_compute()->commands) {
        ++kernels[command->specialization.operation];
      }
    }
  }
  out << fmt::format("transfers: {}, {} bytes moved, largest {} bytes\n", transfers, bytes, largest_transfer);

  std::vector<std::uint64_t> resident(config.tile_count, 0);
  for (const auto& allocation : schedule.allocations) {
    if (allocation.live_from == 0 && allocation.live_until == qel::ALL_ONES) {
      resident[allocation.tile] += allocation.size;
    }
  }
  const auto [low, high] = std::ranges::minmax_element(resident);
  out << fmt::format("resident bytes per tile: largest {} (tile {}), smallest {}, spread {}\n", *high,
                     high - resident.begin(), *low, *high - *low);
  out << "kernel operations:\n";
  for (const auto& [operation, count] : kernels) {
    out << fmt::format("  {} {}\n", operation, count);
  }
}

// The blocks a loader fills and reads: A's blocks are the input, B's the
// weights, C's the output, each labelled with its matrix and block position.
qel::TensorTable block_tensors(const qel::BlockedGemmPlan& plan) {
  qel::TensorTable table;
  table.reserve(plan.left.size() + plan.right.size() + plan.output.size());
  const auto describe = [&](const std::vector<qel::BlockPlacement>& blocks, std::string_view matrix,
                            qel::TensorRole role) {
    for (const auto& block : blocks) {
      table.push_back(
          {block.tensor, fmt::format("{} block ({}, {})", matrix, block.block_row, block.block_column), role});
    }
  };
  describe(plan.left, "A", qel::TensorRole::Input);
  describe(plan.right, "B", qel::TensorRole::Weight);
  describe(plan.output, "C", qel::TensorRole::Output);
  return table;
}

}  // namespace

void add_gemm_command(CLI::App& app, Io& io) {
  auto* command = app.add_subcommand("gemm", "Plan a blocked GEMM, validate and lower it, and summarise the plan");
  auto options = std::make_shared<GemmOptions>();
  constexpr std::uint64_t U16 = std::numeric_limits<std::uint16_t>::max();
  constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
  command->add_option("--rows", options->rows, "Rows of A and C")->required()->check(unsigned_number(U16, "UINT16"));
  command->add_option("--inner", options->inner, "Inner dimension: columns of A, rows of B")
      ->required()
      ->check(unsigned_number(U16, "UINT16"));
  command->add_option("--columns", options->columns, "Columns of B and C")
      ->required()
      ->check(unsigned_number(U16, "UINT16"));
  command->add_option("--block", options->block, "Width of a column block (32, 64 or 128; 64 for f32)")
      ->capture_default_str()
      ->check(unsigned_number(U16, "UINT16"));
  command->add_option("--inner-block", options->inner_block, "Depth of an inner block")
      ->capture_default_str()
      ->check(unsigned_number(U16, "UINT16"));
  command->add_option("--row-block", options->row_block, "Largest row-shard height (default: chosen for the shape)")
      ->check(unsigned_number(U16, "UINT16"));
  command->add_option("--type", options->type, "Data type")
      ->capture_default_str()
      ->check(CLI::IsMember({"f16", "f16-f8w", "f8", "f32"}));
  auto* weight_scale = command->add_option("--weight-scale", options->weight_scale, "FP8 weight scale (f16-f8w, f8)")
                           ->capture_default_str()
                           ->check(scale_number());
  auto* input_scale = command->add_option("--input-scale", options->input_scale, "FP8 input scale (f8)")
                          ->capture_default_str()
                          ->check(scale_number());
  command->add_option("--tiles", options->tiles, "Number of tiles")
      ->capture_default_str()
      ->check(unsigned_number(U16, "UINT16"));
  command->add_option("--data-base", options->data_base, "First byte of the per-tile resident data range")
      ->capture_default_str()
      ->check(unsigned_number(U32, "ADDRESS"));
  command->add_option("--data-limit", options->data_limit, "End of the per-tile resident data range")
      ->capture_default_str()
      ->check(unsigned_number(U32, "ADDRESS"));
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  command->add_option("--emit", options->emit, "Write the lowered tile programs to FILE (qel-tile-programs JSON)")
      ->type_name("FILE")
      ->excludes(no_lower);
  command->callback([options, weight_scale, input_scale, &io] {
    GemmRun run = plan_gemm(*options, weight_scale->count() > 0, input_scale->count() > 0);
    if (auto valid = run.plan.schedule.validate_allocations(); !valid) {
      throw CommandFailure(valid.error().to_string());
    }
    std::optional<std::string> verdict;
    if (!options->no_lower) {
      const BoardLowering board = lower_for_board(run.plan.schedule);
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
      const qel::TensorTable tensors = block_tensors(run.plan);
      if (options->verify) {
        verdict = verify_lowering(run.plan.schedule, board, tensors);
      }
      emit_if_requested(options->emit, run.plan.schedule, board, std::move(producer), tensors);
    }
    write_plan_summary(io.out, run);
    fmt::print(io.out, "allocations valid: no live blocks share bytes\n");
    if (run.lowering) {
      print_lowering_summary(io.out, *run.lowering);
      if (verdict) {
        fmt::print(io.out, "{}\n", *verdict);
      }
    } else {
      fmt::print(io.out, "lowering: skipped\n");
    }
    if (options->emit) {
      fmt::print(io.out, "programs written to {:?}\n", *options->emit);
    }
  });
}

}  // namespace qelc
