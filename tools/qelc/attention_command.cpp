// qelc attention: multi-head attention in a growing schedule. Q, K and V
// start as resident balanced A16 row shards; the command packs each head's
// columns into a planned flash attention, gathers the outputs back into row
// shards, validates the schedule, lowers it for the m731 board and
// summarises tasks, key blocks, windows, passes, transfers and exchange cycles.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_lowering.hpp"
#include "cli.hpp"
#include "phase_tally.hpp"
#include "qel/attention/composition.hpp"
#include "qel/exchange/error.hpp"
#include "qel/program/program_file.hpp"
#include "qel/rowwise/resident_row_shards.hpp"
#include "qel/schedule.hpp"
#include "qel/support/rounding.hpp"
#include "sram_report.hpp"
#include "verify_command.hpp"

namespace qelc {
namespace {

// The attention's working range, clear of the exchange window below it and
// of the scores in the interleaved region above it; Q, K, V and the other
// resident data sit above the interleaved region.
constexpr std::uint32_t ATTENTION_DATA_BASE = 0x58000;
// Besides closing the attention range, this value is where the interleaved scores region begins;
// the arena report below treats 0x80000..0x88000 as scores.
constexpr std::uint32_t ATTENTION_DATA_LIMIT = 0x80000;
// The resident store places every Q, K and V shard inside SHARD_BASE..SHARD_LIMIT, a half-open
// range above the scores region.
constexpr std::uint32_t SHARD_BASE = 0x88000;
constexpr std::uint32_t SHARD_LIMIT = 0xE8000;
// The largest default shard height.
constexpr std::uint16_t DEFAULT_SHARD_ROWS = 16;

// The command-line values for one run. A zero in query_length, query_block_rows, key_block_rows or
// shard_rows means "choose": query_length falls back to sequence, the block heights are left to
// the planner, and shard_rows to shard_rows() below. add_attention_command fills these fields and
// run_attention reads them once.
struct AttentionOptions {
  std::uint16_t batch{1};
  std::uint16_t sequence{128};
  std::uint16_t query_length{0};
  std::uint16_t hidden{768};
  std::uint16_t heads{12};
  std::uint16_t query_block_rows{0};
  std::uint16_t key_block_rows{0};
  std::uint16_t shard_rows{0};
  std::uint16_t tiles{1472};
  bool no_lower{false};
  bool verify{false};
  std::optional<std::string> emit;
};

// Shard height: as given, else the tallest up to 16 rows whose shard still
// moves in one exchange transfer.
std::uint16_t shard_rows(const AttentionOptions& options) {
  // An explicit height is used unchanged, even above 16 or too large to move in one transfer.
  if (options.shard_rows != 0) {
    return options.shard_rows;
  }
  // Each row of hidden columns takes two bytes per column, so hidden 768 gives 1536 bytes. The
  // zero check avoids dividing by zero if hidden is 0.
  const std::size_t row_bytes = std::size_t{options.hidden} * 2;
  const std::size_t fit = row_bytes == 0 ? DEFAULT_SHARD_ROWS : qel::exchange::MAX_TRANSFER_BYTES / row_bytes;
  // A row too wide for a single transfer still gets a height of 1, and narrow rows are capped at
  // 16.
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(fit, 1, DEFAULT_SHARD_ROWS));
}

// A named, half-open range of phase indices that is tallied in the report. It is printed as
// first_phase..end_phase - 1.
struct Stage {
  std::string_view name;
  std::size_t first_phase{0};
  std::size_t end_phase{0};
};

// Labels each shard's tensor with its matrix and half-open row range. A shard starting at row 32
// with 16 rows becomes "K rows 32..48". Q, K and V are marked as inputs and O as the output, and
// the table goes to verification and to the emitted program file.
qel::TensorTable attention_tensors(const std::vector<qel::RowShardPlacement>& query,
                                   const std::vector<qel::RowShardPlacement>& key,
                                   const std::vector<qel::RowShardPlacement>& value,
                                   const std::vector<qel::RowShardPlacement>& output) {
  qel::TensorTable table;
  const auto describe = [&](const std::vector<qel::RowShardPlacement>& shards, std::string_view matrix,
                            qel::TensorRole role) {
    for (const auto& shard : shards) {
      table.push_back(
          {shard.tensor, fmt::format("{} rows {}..{}", matrix, shard.row_start, shard.row_start + shard.rows), role});
    }
  };
  describe(query, "Q", qel::TensorRole::Input);
  describe(key, "K", qel::TensorRole::Input);
  describe(value, "V", qel::TensorRole::Input);
  describe(output, "O", qel::TensorRole::Output);
  return table;
}

// The steps run in a fixed order. First the tile check, then shard placement, the attention, and
// the gather. Next comes allocation validation, and only after that lowering, verification and
// emission, followed by the report.
void run_attention(const AttentionOptions& options, Io& io) {
  // This refuses too many tiles only when lowering will run; with --no-lower, any tile count is
  // accepted.
  check_board_tiles(options.tiles, !options.no_lower);
  const qel::FlashAttentionConfig config{.batch_size = options.batch,
                                         .query_sequence_length = options.query_length,
                                         .sequence_length = options.sequence,
                                         .hidden_size = options.hidden,
                                         .attention_heads = options.heads,
                                         .query_block_rows = options.query_block_rows,
                                         .key_block_rows = options.key_block_rows,
                                         .tile_count = options.tiles,
                                         .data_base = ATTENTION_DATA_BASE,
                                         .data_limit = ATTENTION_DATA_LIMIT};
  // A query length of 0 means each sequence has as many queries as keys.
  const std::uint16_t queries = options.query_length != 0 ? options.query_length : options.sequence;
  // The products are formed in 64 bits so they cannot wrap before the check. For example, batch
  // 512 with sequence 128 gives 65536 rows, which is refused here. This check also keeps the later
  // narrowing casts to 16 bits exact.
  const std::uint64_t query_rows = std::uint64_t{options.batch} * queries;
  const std::uint64_t key_rows = std::uint64_t{options.batch} * options.sequence;
  if (query_rows > std::numeric_limits<std::uint16_t>::max() || key_rows > std::numeric_limits<std::uint16_t>::max()) {
    throw UsageError(fmt::format("--batch x --sequence (and x --query-length) must stay within 65535 rows, not {}",
                                 std::max(query_rows, key_rows)));
  }

  // Q from tile 0, K and V a third and two thirds of the way round the board.
  qel::Schedule schedule;
  schedule.tile_count = options.tiles;
  // The store adds its shard allocations to this schedule and keeps them inside
  // SHARD_BASE..SHARD_LIMIT.
  qel::ResidentRowShards store(schedule, SHARD_BASE, SHARD_LIMIT);
  const std::uint16_t height = shard_rows(options);
  // Integer division, so with 1472 tiles third is 490. K then starts at tile 490 and V at tile
  // 980.
  const auto third = static_cast<std::uint16_t>(options.tiles / 3);
  // Each matrix is split into ceil(rows / height) balanced shards. For example, 128 rows at height
  // 16 give 8 shards, and 130 rows give 9.
  const auto shards = [&](std::uint64_t rows, std::uint16_t first_tile) {
    return or_refuse(
        store.balanced(static_cast<std::uint16_t>(rows), options.hidden, qel::ceil_div(rows, height), first_tile));
  };
  const auto query = shards(query_rows, 0);
  const auto key = shards(key_rows, third);
  const auto value = shards(key_rows, static_cast<std::uint16_t>(2 * third));

  // Phase indices are recorded before each append, so the stages below can be cut out of the one
  // growing schedule.
  const std::size_t pack_start = schedule.phases.size();
  const qel::FlashAttentionPlan plan =
      or_refuse(qel::append_flash_attention_from_a16_qkv(schedule, query, key, value, config));
  const std::size_t gather_start = schedule.phases.size();
  const auto output = or_refuse(
      qel::append_flash_attention_to_a16_row_shards(schedule, plan, ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT));
  // Validation runs before lowering, so blocks that are live at the same time and share bytes stop
  // the command here. Because of this, the report's later line stating that allocations are valid
  // only prints after this check has succeeded.
  or_refuse(schedule.validate_allocations());
  // The pack stage is taken to be the first six phases appended by the flash attention, and the
  // attention stage runs from there up to gather_start.
  const std::vector<Stage> stages{{"pack", pack_start, pack_start + 6},
                                  {"attention", pack_start + 6, gather_start},
                                  {"gather", gather_start, schedule.phases.size()}};

  std::optional<LoweringSummary> lowering;
  std::optional<std::string> verdict;
  // Lowering, verification and emission all happen only when lowering is enabled; the command line
  // also makes --verify and --emit exclude --no-lower.
  if (!options.no_lower) {
    const BoardLowering board = lower_for_board(schedule);
    lowering = summarise_lowering(board.lowered);
    // The producer records the resolved query count and the block heights the plan actually chose,
    // not the zeros meaning "choose".
    qel::ProgramProducer producer{"qelc attention",
                                  {{"batch", options.batch},
                                   {"sequence", options.sequence},
                                   {"query_length", queries},
                                   {"hidden", options.hidden},
                                   {"heads", options.heads},
                                   {"query_block_rows", plan.query_block_rows},
                                   {"key_block_rows", plan.key_block_rows},
                                   {"tiles", options.tiles}}};
    const qel::TensorTable tensors = attention_tensors(query, key, value, output);
    if (options.verify) {
      // The verdict is kept as text and printed after the lowering summary.
      verdict = verify_lowering(schedule, board, tensors);
    }
    emit_if_requested(options.emit, io, schedule, board, std::move(producer), tensors);
  }

  // The report goes to a stream chosen from the --emit setting, not always to the same output.
  auto& out = report_stream(options.emit, io);
  fmt::print(out, "attention: batch {}, {} queries against {} keys, hidden {}, {} heads of {} columns on {} {}\n",
             options.batch, queries, options.sequence, options.hidden, options.heads, plan.head_dimension,
             options.tiles, options.tiles == 1 ? "tile" : "tiles");
  fmt::print(out, "row shards: Q {}, K {}, V {} of at most {} rows\n", query.size(), key.size(), value.size(), height);
  fmt::print(out, "tasks: {} of {} query rows; key blocks: {} of {} rows\n", plan.tasks.size(), plan.query_block_rows,
             plan.key_values.size(), plan.key_block_rows);
  // Each stage's tally covers its half-open phase range.
  for (const auto& stage : stages) {
    const PhaseTally f = tally_phases(schedule, stage.first_phase, stage.end_phase);
    fmt::print(out, "{:<9} phases {}..{}: {} exchange, {} transfers moving {} bytes, {} kernel launches\n", stage.name,
               stage.first_phase, stage.end_phase - 1, f.exchange_phases, f.transfers, f.bytes, f.kernel_launches);
  }
  // The gather phases are counted two per pass with integer division, so 6 gather phases report 3
  // passes.
  fmt::print(out, "gather passes: {}\n", (schedule.phases.size() - gather_start) / 2);
  fmt::print(out, "output: {} row shards\n", output.size());
  // These regions mirror the layout constants in address order: the exchange window, the attention
  // range, the scores up to SHARD_BASE, and the resident shards.
  const std::vector<SramArena> arenas{
      {"exchange window", qel::exchange::EXCHANGE_WINDOW_BASE, qel::exchange::EXCHANGE_WINDOW_LIMIT},
      {"attention range", ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT},
      {"interleaved scores", ATTENTION_DATA_LIMIT, SHARD_BASE},
      {"resident shards", SHARD_BASE, SHARD_LIMIT}};
  print_peak_sram(out, schedule, arenas);
  print_lowering_section(out, lowering, verdict, options.emit);
}

}  // namespace

// The options are held in a shared_ptr that the callback captures, so they outlive this function
// and are filled in by the parser before the callback runs. io is captured by reference and must
// outlive the app.
void add_attention_command(CLI::App& app, Io& io) {
  auto options = std::make_shared<AttentionOptions>();
  auto* command = app.add_subcommand(
      "attention", "Compose multi-head flash attention from row shards, validate and lower it, and summarise it");
  command->footer(fmt::format(
      "Places Q, K and V as resident balanced A16 row shards (all batches stacked, every head's columns side\n"
      "by side; Q from tile 0, K and V from a third and two thirds of the way round), packs each head's\n"
      "columns into a planned flash attention (three pack passes), runs it, and gathers the outputs back\n"
      "into A16 row shards in passes. The attention works in 0x{:x}..0x{:x}, its scores in the interleaved\n"
      "region up to 0x{:x}, and the shards sit from 0x{:x}. Prints the tasks and key blocks, each stage's\n"
      "phases, transfers and bytes, the gather passes and the SRAM peaks; unless --no-lower is given, lowers\n"
      "for the m731 board and prints the exchange cycles. --verify checks the programs; --emit writes them.\n",
      ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT, SHARD_BASE, SHARD_BASE));
  // u16 rejects zero. u16_or_auto admits 0 for the options where 0 means "choose" or "same as
  // --sequence".
  const NumberRange u16{1, std::numeric_limits<std::uint16_t>::max()};
  const NumberRange u16_or_auto{0, std::numeric_limits<std::uint16_t>::max()};
  add_number(*command, "--batch", options->batch, "Sequences in the batch", u16);
  add_number(*command, "--sequence", options->sequence, "Keys (and queries) per sequence", u16);
  add_number(*command, "--query-length", options->query_length, "Queries per sequence; 0 means --sequence",
             u16_or_auto);
  add_number(*command, "--hidden", options->hidden, "Width of Q, K and V: heads x head size, in whole 16-column panels",
             u16);
  add_number(*command, "--heads", options->heads, "Attention heads; must divide --hidden", u16);
  add_number(*command, "--query-block-rows", options->query_block_rows, "Query rows per task; 0 chooses", u16_or_auto);
  add_number(*command, "--key-block-rows", options->key_block_rows, "Key rows per block; 0 chooses", u16_or_auto);
  add_number(*command, "--shard-rows", options->shard_rows,
             "Rows per Q, K and V shard; 0 chooses the tallest up to 16 that moves in one transfer", u16_or_auto);
  add_number(*command, "--tiles", options->tiles, "Tiles the schedule may use (the board has 1472)", u16);
  auto* no_lower = command->add_flag("--no-lower", options->no_lower, "Skip lowering into per-tile programs");
  // Verification needs the lowered programs, so --verify cannot be combined with --no-lower.
  command->add_flag("--verify", options->verify, "Verify the lowered programs as the board would run them")
      ->excludes(no_lower);
  add_emit_option(*command, options->emit, no_lower);
  command->callback([options, &io] { run_attention(*options, io); });
}

}  // namespace qelc
