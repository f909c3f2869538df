/*
 * Plans FlashAttention over a grid of tiles: it checks the configuration, derives the query and
 * key block sizes, then lays out memory and a phase schedule for them. AttentionPlanner gives each
 * batch/head/query block its own tile, with task i on tile i. It places each key/value block on a
 * tile and confirms the per-tile data stays below the limit and clear of the exchange window and
 * scores. It then decides how many key/value pairs share one exchange window and builds one
 * operator pass per window. Each pass sends K/V where needed and launches the QK, softmax, PV and
 * merge kernels; a final phase converts the FP32 accumulators to FP16. The planner steps must run
 * in the order plan() calls them, since later steps read fields the earlier ones set.
 */
#include "qel/attention/flash_attention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "qel/compose/kernel_command.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/arena.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

constexpr std::uint64_t FP16_BYTES = element_bytes(StorageLayout::A16);
// Head dimensions and key blocks are padded to whole 16-column panels.
constexpr std::uint64_t PANEL_COLUMNS = panel_columns(StorageLayout::A16);
// The accumulator keeps FP32 output rows plus two FP32 softmax statistics
// (running maximum and sum) per row; the weights keep the same statistics
// beside the FP16 block weights.
constexpr std::uint64_t ACCUMULATOR_ELEMENT_BYTES = 4;
constexpr std::uint64_t ROW_STATISTICS_BYTES = 8;
// Every key block and every exchange window costs as much as this many
// padded key rows in the key block choice.
constexpr std::size_t KEY_BLOCK_OVERHEAD_ROWS = 16;

// Overflow here is an internal error rather than a user error, because callers pass widths already
// bounded by the checks in attention_geometry. For example, 17 rounds up to 32 and 64 stays 64.
std::uint64_t round_up_to_panel(std::uint64_t value) {
  const auto rounded = checked_round_up(value, PANEL_COLUMNS);
  if (!rounded) {
    internal_error("attention panel rounding overflow");
  }
  return *rounded;
}

// Gives each block its position name, which selects the merge kernel variant. With 3 blocks, block
// 0 is "initial", block 1 is "middle" and block 2 is "final"; a lone block is "single".
std::string_view block_role(std::size_t block, std::size_t blocks) {
  if (blocks == 1) {
    return "single";
  }
  if (block == 0) {
    return "initial";
  }
  return block + 1 == blocks ? "final" : "middle";
}

// Only rows equal to the largest count get "large", so the few shorter blocks left by an uneven
// split get the "small" kernel variants.
std::string_view size_word(std::uint16_t rows, std::uint16_t largest) { return rows == largest ? "large" : "small"; }

// The quantities every part of the plan derives from the configuration.
struct AttentionGeometry {
  // Held by reference, so the configuration must outlive the geometry and the planner built from
  // it.
  const FlashAttentionConfig& config;
  std::uint16_t query_length{0};  // L
  std::uint16_t head_dimension{0};
  // head_dimension rounded up to a whole panel; this is the stored width of the query, key and
  // value rows.
  std::uint16_t padded_head_dimension{0};
  std::size_t head_count{0};  // batches x heads
  // This is an upper bound; place_tasks gives each task the row count of its balanced partition,
  // which may be one less.
  std::uint16_t query_block_rows{0};
  std::size_t query_blocks{0};  // per head
  std::uint16_t key_block_rows{0};
  // key_block_rows rounded up to a whole panel; this is the stored width of a score block and the
  // row count stored for every key/value block.
  std::uint16_t key_block_columns{0};
  std::size_t key_blocks{0};  // per head
};

// The configuration is validated first, so attention_heads is non-zero and divides hidden_size
// before the division below.
Result<AttentionGeometry> attention_geometry(const FlashAttentionConfig& config) {
  QEL_TRY(validate_flash_attention_config(config));
  AttentionGeometry g{config};
  // A query_sequence_length of 0 means the queries span the same sequence_length as the keys.
  g.query_length = config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  g.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  // The FP16 conversion command takes its length in element pairs, ceil(rows × head_dimension /
  // 2), as build_phases computes it.
  if (g.head_dimension % 2 != 0) {
    return graph_error("FP16 attention finalization requires an even head dimension");
  }
  g.head_count = std::size_t{config.batch_size} * config.attention_heads;

  // A query_block_rows of 0 asks for automatic selection. This fails only when no block count fits
  // tile_count / head_count, meaning there are fewer tiles than batch/head pairs.
  std::uint16_t query_rows = config.query_block_rows;
  if (query_rows == 0) {
    const auto selected =
        select_query_block_rows(g.query_length, g.head_count, config.tile_count, ATTENTION_WORKER_COUNT);
    if (!selected) {
      return graph_error(fmt::format("attention needs at least {} tiles, one for each batch/head", g.head_count));
    }
    query_rows = *selected;
  }
  // An explicit size larger than the sequence is clamped. For example, 128 rows with L = 100 gives
  // 100 rows and one block per head.
  g.query_block_rows = std::min(query_rows, g.query_length);
  g.query_blocks = ceil_div(g.query_length, g.query_block_rows);
  // Every task takes a tile of its own, so the task count is bounded by the tile count. For
  // example, 2 batches × 8 heads × 4 blocks need 64 tiles.
  const std::size_t tasks = g.head_count * g.query_blocks;
  if (tasks > config.tile_count) {
    return graph_error(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase query_block_rows", tasks,
                    config.tile_count));
  }

  // A head dimension of 65534 pads past 16 bits; no key row of it fits a
  // transfer, so the padded width is narrowed only once a key block exists.
  const std::uint64_t padded = round_up_to_panel(g.head_dimension);
  const auto largest = padded > std::numeric_limits<std::uint16_t>::max()
                           ? std::nullopt
                           : largest_key_block_rows(config.sequence_length, static_cast<std::uint16_t>(padded));
  if (!largest) {
    return graph_error("one attention key row exceeds the exchange limit");
  }
  g.padded_head_dimension = static_cast<std::uint16_t>(padded);
  // A selected size never exceeds *largest, because select_key_block_rows scans only up to it.
  // Only an explicit key_block_rows can fail the check below.
  std::uint16_t key_rows = config.key_block_rows != 0
                               ? config.key_block_rows
                               : select_key_block_rows(config.sequence_length, *largest, g.padded_head_dimension);
  key_rows = std::min(key_rows, config.sequence_length);
  if (key_rows > *largest) {
    return graph_error(fmt::format("attention key blocks may contain at most {} rows for head dimension {}", *largest,
                                   g.head_dimension));
  }
  g.key_block_rows = key_rows;
  g.key_block_columns = static_cast<std::uint16_t>(round_up_to_panel(key_rows));
  // For example, a sequence of 100 keys with 40-row blocks gives 3 blocks, each stored as 48
  // columns.
  g.key_blocks = ceil_div(config.sequence_length, key_rows);
  return g;
}

// Builds the plan from its geometry, step by step.
class AttentionPlanner {
 public:
  // Each tile's cursor starts at data_base. The planner keeps a reference to the geometry, which
  // must outlive the call to plan().
  explicit AttentionPlanner(const AttentionGeometry& g)
      : g_(g), config_(g.config), cursor_(g.config.tile_count, g.config.data_base) {}

  // Each step depends on fields set by the one before it. place_key_values sets matrix_size_,
  // choose_windows reads it, and choose_windows sets phase_count_, which record_allocations needs.
  Result<FlashAttentionPlan> plan() {
    plan_.schedule.tile_count = config_.tile_count;
    plan_.head_dimension = g_.head_dimension;
    plan_.padded_head_dimension = g_.padded_head_dimension;
    plan_.query_block_rows = g_.query_block_rows;
    plan_.key_block_rows = g_.key_block_rows;
    plan_.key_block_columns = g_.key_block_columns;
    QEL_TRY(place_tasks());
    QEL_TRY(place_key_values());
    QEL_TRY(check_data_extents());
    QEL_TRY(choose_windows());
    record_allocations();
    build_phases();
    // Tiles that never received data are left out of peak_sram. Each peak is measured from
    // data_base, not from address 0.
    for (std::uint16_t tile = 0; tile < config_.tile_count; ++tile) {
      if (cursor_[tile] != config_.data_base) {
        plan_.schedule.peak_sram.emplace(tile, static_cast<std::uint32_t>(cursor_[tile] - config_.data_base));
      }
    }
    // plan_ is moved out, so the planner can produce one plan only.
    return std::move(plan_);
  }

 private:
  // Takes `size` bytes at the tile's cursor, rounded up to the alignment.
  Result<std::uint32_t> allocate(std::uint16_t tile, std::uint64_t size) {
    const auto address = checked_round_up(cursor_[tile], ATTENTION_ALIGNMENT);
    if (!address || *address > std::numeric_limits<std::uint32_t>::max() ||
        size > std::numeric_limits<std::uint32_t>::max() - *address) {
      return memory_error("attention allocation overflow");
    }
    cursor_[tile] = *address + size;
    return static_cast<std::uint32_t>(*address);
  }

  // Tensor ids are handed out from 0 in creation order, first to the tasks and then to the K/V
  // blocks, so each one is unique within the plan.
  TensorId fresh() { return TensorId{next_tensor_++}; }

  // The widths come from the geometry and are the same for every task; only the query row count
  // varies.
  AttentionTaskBytes task_bytes(std::uint16_t rows) const {
    return attention_task_bytes(rows, g_.head_dimension, g_.key_block_columns, g_.padded_head_dimension);
  }

  // Tasks are created in batch, head, block order, and each takes the tile equal to its index. The
  // tasks of one head are therefore contiguous at head_index × query_blocks + block, which
  // place_key_values and build_phases rely on.
  Status place_tasks() {
    plan_.tasks.reserve(g_.head_count * g_.query_blocks);
    for (std::uint16_t batch = 0; batch < config_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < config_.attention_heads; ++head) {
        for (std::size_t block = 0; block < g_.query_blocks; ++block) {
          const PartitionRange range = balanced_partition(g_.query_length, g_.query_blocks, block);
          AttentionTaskPlacement task{};
          task.batch = batch;
          task.head = head;
          task.query_row_start = static_cast<std::uint16_t>(range.start);
          task.query_rows = static_cast<std::uint16_t>(range.count);
          task.tile = static_cast<std::uint16_t>(plan_.tasks.size());
          const AttentionTaskBytes bytes = task_bytes(task.query_rows);
          QEL_ASSIGN_OR_RETURN(task.query_address, allocate(task.tile, bytes.query));
          QEL_ASSIGN_OR_RETURN(task.accumulator_address, allocate(task.tile, bytes.accumulator));
          // Scores are not bump-allocated. Every task puts them at the same interleaved base
          // address on its own tile, so only the upper limit is checked here.
          if (QEL21_INTERLEAVED_BASE + bytes.scores > QEL21_INTERLEAVED_LIMIT) {
            return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", task.tile));
          }
          task.scores_address = QEL21_INTERLEAVED_BASE;
          QEL_ASSIGN_OR_RETURN(task.weights_address, allocate(task.tile, bytes.weights));
          QEL_ASSIGN_OR_RETURN(task.output_address, allocate(task.tile, bytes.output));
          task.query = fresh();
          task.accumulator = fresh();
          task.scores = fresh();
          task.weights = fresh();
          task.output = fresh();
          plan_.tasks.push_back(task);
        }
      }
    }
    return {};
  }

  // Key blocks of a head that has several tasks go round-robin over those
  // tasks' tiles; a head with one task spreads them over the whole board.
  Status place_key_values() {
    // Every K and V block is sized for the full key_block_columns rows, even a shorter final
    // block. One size then serves every transfer and every landing offset in the window.
    matrix_size_ = static_cast<std::uint32_t>(matrix_storage_bytes(g_.key_block_columns, g_.padded_head_dimension));
    plan_.key_values.reserve(g_.head_count * g_.key_blocks);
    for (std::uint16_t batch = 0; batch < config_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < config_.attention_heads; ++head) {
        // This is the same flat batch/head index that place_tasks ordered tasks by.
        const std::size_t head_index = std::size_t{batch} * config_.attention_heads + head;
        for (std::size_t block = 0; block < g_.key_blocks; ++block) {
          const PartitionRange range = balanced_partition(config_.sequence_length, g_.key_blocks, block);
          AttentionKeyValuePlacement kv{};
          kv.batch = batch;
          kv.head = head;
          kv.key_row_start = static_cast<std::uint16_t>(range.start);
          kv.key_rows = static_cast<std::uint16_t>(range.count);
          // Example with one query block per head: 4 key blocks on 10 tiles puts head 2, block 3
          // on tile (8 + 3) % 10 = 1. With 3 query blocks, key block 4 goes to the tile of that
          // head's task 1.
          kv.tile = g_.query_blocks == 1
                        ? static_cast<std::uint16_t>((head_index * g_.key_blocks + block) % config_.tile_count)
                        : plan_.tasks[head_index * g_.query_blocks + block % g_.query_blocks].tile;
          // Key and value are allocated back to back on the same tile.
          QEL_ASSIGN_OR_RETURN(kv.key_address, allocate(kv.tile, matrix_size_));
          QEL_ASSIGN_OR_RETURN(kv.value_address, allocate(kv.tile, matrix_size_));
          kv.matrix_size = matrix_size_;
          kv.key_tensor = fresh();
          kv.value_tensor = fresh();
          plan_.key_values.push_back(kv);
        }
      }
    }
    return {};
  }

  // The data must end within data_limit and stay clear of the exchange
  // window, where key and value blocks land, and of the scores.
  Status check_data_extents() const {
    for (std::uint16_t tile = 0; tile < config_.tile_count; ++tile) {
      if (cursor_[tile] > config_.data_limit) {
        return memory_error(fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursor_[tile],
                                        config_.data_limit));
      }
    }
    // Every task's scores start at the same base, so the largest task sets the end of the score
    // range on all tiles.
    std::uint64_t scores_end = QEL21_INTERLEAVED_BASE;
    for (const auto& task : plan_.tasks) {
      scores_end = std::max(scores_end, QEL21_INTERLEAVED_BASE + task_bytes(task.query_rows).scores);
    }
    for (std::uint16_t tile = 0; tile < config_.tile_count; ++tile) {
      const std::uint64_t start = config_.data_base;
      const std::uint64_t end = cursor_[tile];
      // Both tests are half-open interval overlaps between [data_base, cursor) and the other
      // range.
      if (start < exchange::EXCHANGE_WINDOW_LIMIT && exchange::EXCHANGE_WINDOW_BASE < end) {
        return memory_error(
            fmt::format("attention data 0x{:x}..0x{:x} on tile {} overlaps the exchange window 0x{:x}..0x{:x}", start,
                        end, tile, exchange::EXCHANGE_WINDOW_BASE, exchange::EXCHANGE_WINDOW_LIMIT));
      }
      if (start < scores_end && QEL21_INTERLEAVED_BASE < end) {
        return memory_error(
            fmt::format("attention data 0x{:x}..0x{:x} on tile {} overlaps the interleaved scores 0x{:x}..0x{:x}",
                        start, end, tile, QEL21_INTERLEAVED_BASE, scores_end));
      }
    }
    return {};
  }

  // Example: with 5 key blocks and 2 pairs fitting one window, there are 3 windows and 2 × 3 + 1 =
  // 7 phases. That is two per window plus the final conversion phase.
  Status choose_windows() {
    const auto pair = checked_mul(matrix_size_, std::uint32_t{2});
    if (!pair) {
      return memory_error("attention K/V pair size overflow");
    }
    pair_bytes_ = *pair;
    // The count is capped at key_blocks, so a small sequence does not describe pairs that do not
    // exist.
    blocks_per_window_ = std::min<std::size_t>(exchange::EXCHANGE_WINDOW_BYTES / pair_bytes_, g_.key_blocks);
    if (blocks_per_window_ == 0) {
      return memory_error("one attention K/V pair exceeds the exchange window");
    }
    phase_count_ = 2 * ceil_div(g_.key_blocks, blocks_per_window_) + 1;
    return {};
  }

  // Every home allocation lives from phase 0 through P, except the outputs, which live only in the
  // last phase. The reserve counts five tensors per task and two per K/V block.
  void record_allocations() {
    auto& allocations = plan_.schedule.allocations;
    allocations.reserve(plan_.tasks.size() * 5 + plan_.key_values.size() * 2);
    const std::size_t P = phase_count_;
    for (const auto& task : plan_.tasks) {
      const AttentionTaskBytes bytes = task_bytes(task.query_rows);
      const auto home = [&](TensorId tensor, std::uint32_t address, std::uint64_t size, std::size_t live_from) {
        allocations.push_back(
            home_allocation(tensor, {task.tile, address, static_cast<std::uint32_t>(size), live_from, P}));
      };
      home(task.query, task.query_address, bytes.query, 0);
      home(task.accumulator, task.accumulator_address, bytes.accumulator, 0);
      // The shared score address is recorded separately on each task's tile; tiles do not conflict
      // with each other.
      home(task.scores, task.scores_address, bytes.scores, 0);
      home(task.weights, task.weights_address, bytes.weights, 0);
      // The output exists only in the conversion phase.
      home(task.output, task.output_address, bytes.output, P - 1);
    }
    for (const auto& kv : plan_.key_values) {
      allocations.push_back(home_allocation(kv.key_tensor, {kv.tile, kv.key_address, kv.matrix_size, 0, P}));
      allocations.push_back(home_allocation(kv.value_tensor, {kv.tile, kv.value_address, kv.matrix_size, 0, P}));
    }
  }

  void build_phases() {
    std::uint16_t largest_query = 0;
    for (const auto& task : plan_.tasks) {
      largest_query = std::max(largest_query, task.query_rows);
    }
    std::uint16_t largest_key = 0;
    for (const auto& kv : plan_.key_values) {
      largest_key = std::max(largest_key, kv.key_rows);
    }
    Schedule& schedule = plan_.schedule;
    // The weighted-value and merge roles name the task only: formatted once.
    std::vector<TaskRoles> roles;
    roles.reserve(plan_.tasks.size());
    for (const auto& task : plan_.tasks) {
      roles.push_back({fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head),
                       fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head)});
    }
    // Each window of blocks gets its own OperatorPass, appended to the schedule in order.
    for (std::size_t first = 0; first < g_.key_blocks; first += blocks_per_window_) {
      OperatorPass pass(schedule);
      // The staging allocations below take this phase as their lifetime.
      const std::size_t exchange_phase = pass.exchange_phase();
      const std::size_t end = std::min(first + blocks_per_window_, g_.key_blocks);
      for (std::size_t block = first; block < end; ++block) {
        // Pair j of the window lands at base + j × pair_bytes_, with the value right after the
        // key. For example, the third block of a window has its key at base + 2 × pair_bytes_.
        const std::uint32_t key_landing =
            exchange::EXCHANGE_WINDOW_BASE + static_cast<std::uint32_t>(block - first) * pair_bytes_;
        // Kernel names depend on the block (every head splits its keys alike)
        // and on whether the task has the largest query rows: formatted once
        // per block, not per task.
        const std::string_view role = block_role(block, g_.key_blocks);
        // The first head's block stands in for every head, because all heads share one partition
        // of the keys.
        const std::string_view key_word = size_word(plan_.key_values[block].key_rows, largest_key);
        const std::array<BlockOperations, 2> operations{block_operations("large", key_word, role),
                                                        block_operations("small", key_word, role)};
        for (std::size_t t = 0; t < plan_.tasks.size(); ++t) {
          const auto& task = plan_.tasks[t];
          const std::size_t head_index = std::size_t{task.batch} * config_.attention_heads + task.head;
          const auto& kv = plan_.key_values[head_index * g_.key_blocks + block];
          // A K/V block already on the task's tile is read in place, with no send and no staging.
          if (kv.tile != task.tile) {
            for (const auto& [tensor, landing] :
                 {std::pair{kv.key_tensor, key_landing}, std::pair{kv.value_tensor, key_landing + matrix_size_}}) {
              pass.send(Transfer{kv.tile, task.tile, tensor, matrix_size_, std::nullopt});
              schedule.allocations.push_back(
                  exchange_staging_allocation(tensor, task.tile, landing, matrix_size_, exchange_phase));
            }
          }
          // Index 0 holds the "large" kernels, used for tasks that have the largest query row
          // count.
          launch_block_commands(pass, task, kv, operations[task.query_rows == largest_query ? 0 : 1], roles[t]);
        }
      }
      pass.append_to(schedule);
    }
    std::vector<KernelCommandHandle> conversions;
    conversions.reserve(plan_.tasks.size());
    for (const auto& task : plan_.tasks) {
      // For example, 10 rows × 64 columns gives 640 elements, passed as 320 pairs.
      const std::uint32_t elements = std::uint32_t{task.query_rows} * g_.head_dimension;
      conversions.push_back(CommandBuilder(task.tile, "attention_f32_to_f16")
                                .output(task.output)
                                .inputs({task.accumulator, task.query})
                                .arguments({static_cast<std::uint32_t>(ceil_div(elements, 2))})
                                .shape({task.query_rows, g_.head_dimension})
                                .role(fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head,
                                                  task.query_row_start, task.query_row_start + task.query_rows))
                                .alignment(ATTENTION_ALIGNMENT)
                                .metadata("batch", task.batch)
                                .metadata("head", task.head)
                                .metadata("label", "Attention FP16 output")
                                .metadata("query_row_start", task.query_row_start)
                                .metadata("query_rows", task.query_rows)
                                .share());
    }
    // This is the conversion phase, the last of phase_count_, where the outputs become live.
    append_compute_phase(schedule, std::move(conversions));
  }

  // The kernel names of one key block's commands for one query size.
  struct BlockOperations {
    std::string query_key;
    std::string softmax;
    std::string weighted;
    std::string merge;
  };
  // These role names depend only on the task, not on the key block, so build_phases formats them
  // once per task.
  struct TaskRoles {
    std::string weighted;
    std::string merge;
  };

  // For example, "small", "large" and "final" give attention_softmax_small_query_large_key_f16 and
  // attention_merge_small_query_final_block_f16.
  static BlockOperations block_operations(std::string_view query_word, std::string_view key_word,
                                          std::string_view role) {
    return {fmt::format("attention_qk_init_{}_rows", query_word),
            fmt::format("attention_softmax_{}_query_{}_key_f16", query_word, key_word),
            fmt::format("attention_pv_init_{}_rows", query_word),
            fmt::format("attention_merge_{}_query_{}_block_f16", query_word, role)};
  }

  // The description the softmax, weighted-value and merge kernels share,
  // all but the label; built once and copied into each of them.
  [[nodiscard]] CommandMetadata task_metadata(const AttentionTaskPlacement& task,
                                              const AttentionKeyValuePlacement& kv) const {
    // A command with no operation is built only to reuse the builder's metadata encoding;
    // everything except the metadata is discarded.
    return CommandBuilder(task.tile, std::string())
        .metadata("batch", task.batch)
        .metadata("causal", "false")
        .metadata("head", task.head)
        .metadata("head_dimension", g_.head_dimension)
        .metadata("key_row_start", kv.key_row_start)
        .metadata("key_rows", kv.key_rows)
        .metadata("query_row_start", task.query_row_start)
        .metadata("query_rows", task.query_rows)
        .metadata("sequence_length", config_.sequence_length)
        .build()
        .metadata;
  }

  // Works on a copy, so the shared metadata stays free of labels for the next kernel.
  static CommandMetadata labelled(const CommandMetadata& shared, const char* label) {
    CommandMetadata metadata = shared;
    metadata.emplace("label", label);
    return metadata;
  }

  // The four commands run in a fixed order. QK writes scores, softmax turns scores into weights,
  // and PV writes into the scores buffer again. Merge then folds scores and weights into the
  // accumulator. PV may overwrite scores only because softmax has already consumed them.
  void launch_block_commands(OperatorPass& pass, const AttentionTaskPlacement& task,
                             const AttentionKeyValuePlacement& kv, const BlockOperations& operations,
                             const TaskRoles& roles) const {
    const std::size_t r = task.query_rows;
    const std::size_t p = g_.padded_head_dimension;
    const std::size_t c = g_.key_block_columns;
    const std::size_t query_end = std::size_t{task.query_row_start} + task.query_rows;
    const std::size_t key_end = std::size_t{kv.key_row_start} + kv.key_rows;
    pass.launch(CommandBuilder(task.tile, operations.query_key)
                    .output(task.scores)
                    .inputs({task.query, kv.key_tensor})
                    .shape({r, p, c})
                    .role(fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head,
                                      task.query_row_start, query_end, kv.key_row_start, key_end))
                    .alignment(ATTENTION_ALIGNMENT)
                    .metadata("batch", task.batch)
                    .metadata("head", task.head)
                    .metadata("key_rows", kv.key_rows)
                    .metadata("label", "FlashAttention QK AMP")
                    .metadata("query_rows", task.query_rows)
                    .share());
    const CommandMetadata shared = task_metadata(task, kv);
    const auto launch_sharing = [&](const std::string& operation, TensorId output, std::vector<TensorId> inputs,
                                    std::vector<std::size_t> shape, std::string role, const char* label) {
      pass.launch(CommandBuilder(task.tile, operation)
                      .output(output)
                      .inputs(std::move(inputs))
                      .shape(std::move(shape))
                      .role(std::move(role))
                      .alignment(ATTENTION_ALIGNMENT)
                      .all_metadata(labelled(shared, label))
                      .share());
    };
    launch_sharing(operations.softmax, task.weights, {task.scores, task.scores}, {r, kv.key_rows},
                   fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head,
                               task.query_row_start, query_end, kv.key_row_start, key_end),
                   "FlashAttention block softmax");
    // The product is r × p wide, which is why attention_scratch_bytes sizes scores by the wider of
    // the two widths.
    launch_sharing(operations.weighted, task.scores, {task.weights, kv.value_tensor}, {r, c, p}, roles.weighted,
                   "FlashAttention PV AMP");
    launch_sharing(operations.merge, task.accumulator, {task.scores, task.weights}, {r, g_.head_dimension}, roles.merge,
                   "FlashAttention FP32 block merge");
  }

  const AttentionGeometry& g_;
  const FlashAttentionConfig& config_;
  FlashAttentionPlan plan_;
  // Each entry is the next free byte on that tile, with one entry per tile.
  std::vector<std::uint64_t> cursor_;
  std::size_t next_tensor_{0};
  // The bytes of one K or V block, set by place_key_values. pair_bytes_ is twice this value, and
  // blocks_per_window_ and phase_count_ are set by choose_windows.
  std::uint32_t matrix_size_{0};
  std::uint32_t pair_bytes_{0};
  std::size_t blocks_per_window_{0};
  std::size_t phase_count_{0};
};

}  // namespace

std::uint64_t matrix_storage_bytes(std::uint64_t storage_rows, std::uint64_t padded_dimension) {
  return storage_rows * padded_dimension * FP16_BYTES;
}

// The row count is rounded up to a whole panel first. For example, 40 rows are stored as 48.
std::uint64_t key_value_block_bytes(std::uint64_t rows, std::uint64_t padded_dimension) {
  return matrix_storage_bytes(round_up_to_panel(rows), padded_dimension);
}

// One buffer holds the QK scores, r × key_block_columns wide, and later the PV product, r ×
// padded_head_dimension wide. It is therefore sized for the wider of the two.
std::uint64_t attention_scratch_bytes(std::uint64_t query_rows, std::uint64_t key_block_columns,
                                      std::uint64_t padded_head_dimension) {
  return query_rows * std::max(key_block_columns, padded_head_dimension) * FP16_BYTES;
}

// The accumulator and output use the unpadded head dimension, while the query and weights use
// padded widths. For example, 10 rows with a head dimension of 64 give an accumulator of 10 × (256
// + 8) = 2640 bytes.
AttentionTaskBytes attention_task_bytes(std::uint64_t query_rows, std::uint64_t head_dimension,
                                        std::uint64_t key_block_columns, std::uint64_t padded_head_dimension) {
  const std::uint64_t r = query_rows;
  return AttentionTaskBytes{
      .query = matrix_storage_bytes(r, padded_head_dimension),
      .accumulator = r * (head_dimension * ACCUMULATOR_ELEMENT_BYTES + ROW_STATISTICS_BYTES),
      .scores = attention_scratch_bytes(r, key_block_columns, padded_head_dimension),
      .weights = r * (key_block_columns * FP16_BYTES + ROW_STATISTICS_BYTES),
      .output = r * head_dimension * FP16_BYTES,
  };
}

// A query_sequence_length of 0 is allowed and means "same as sequence_length"; any other value
// must be at least 6.
Status validate_flash_attention_config(const FlashAttentionConfig& config) {
  const bool valid = config.batch_size != 0 && config.sequence_length != 0 && config.hidden_size != 0 &&
                     config.attention_heads != 0 && config.tile_count != 0 &&
                     (config.query_sequence_length == 0 || config.query_sequence_length >= 6) &&
                     config.hidden_size % config.attention_heads == 0 && config.data_base < config.data_limit &&
                     config.data_base % ATTENTION_ALIGNMENT == 0;
  if (!valid) {
    return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  return {};
}

// Every row count is tried. Only block counts that fit tile_count / head_count are kept, and the
// Key ranks them by rows per worker, then an even split, then fewer blocks. Example: L = 100, 4
// heads, 40 tiles, 6 workers. 10 blocks give (2, even, 10), 9 give (2, uneven, 9) and 8 give (3,
// ...), so 10 blocks of 10 rows win.
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length, std::size_t head_count,
                                                     std::uint16_t tile_count, std::size_t worker_count) {
  if (sequence_length == 0 || worker_count == 0) {
    return std::nullopt;
  }
  struct Key {
    std::size_t rows_per_worker{0};
    bool uneven{false};
    std::size_t blocks{0};
    auto operator<=>(const Key&) const = default;
  };
  std::optional<Key> best;
  for (std::size_t rows = 1; rows <= sequence_length; ++rows) {
    const std::size_t blocks = ceil_div(sequence_length, rows);
    // A head_count of 0 skips this filter, since it would otherwise divide by zero.
    if (head_count != 0 && blocks > tile_count / head_count) {
      continue;
    }
    const Key key{ceil_div(ceil_div(sequence_length, blocks), worker_count), sequence_length % blocks != 0, blocks};
    if (!best || key < *best) {
      best = key;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  // The result is computed from the block count, so any row count that gives the same blocks maps
  // to one answer.
  return static_cast<std::uint16_t>(ceil_div(sequence_length, best->blocks));
}

// Block bytes grow with rows, so the scan stops at the first row count over the transfer limit. It
// returns nullopt when even one row is too large. The 32-bit counter cannot wrap at 65535.
std::optional<std::uint16_t> largest_key_block_rows(std::uint16_t sequence_length, std::uint16_t padded_dimension) {
  std::optional<std::uint16_t> largest;
  for (std::uint32_t rows = 1; rows <= sequence_length; ++rows) {
    if (key_value_block_bytes(rows, padded_dimension) > exchange::MAX_TRANSFER_BYTES) {
      break;
    }
    largest = static_cast<std::uint16_t>(rows);
  }
  return largest;
}

// The cost is counted in padded key rows. Example: with 100 keys, 40-row blocks give 3 blocks of
// 48, so 144 + 16 × (3 + 1) = 208 if one window holds all three pairs. 50-row blocks give 2 × 64 +
// 16 × 3 = 176, which is cheaper.
KeyBlockScheduleCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                             std::uint16_t padded_dimension) {
  if (rows == 0 || sequence_length == 0) {
    internal_error("key block cost of an empty block or sequence");
  }
  const std::size_t blocks = ceil_div(sequence_length, rows);
  const std::size_t padded = round_up_to_panel(rows);
  const std::size_t pair = 2 * key_value_block_bytes(rows, padded_dimension);
  const std::size_t per_window = std::min<std::size_t>(exchange::EXCHANGE_WINDOW_BYTES / pair, blocks);
  if (per_window == 0) {
    internal_error("key block cost of a pair larger than the exchange window");
  }
  const std::size_t windows = ceil_div(blocks, per_window);
  return KeyBlockScheduleCost{padded * blocks + KEY_BLOCK_OVERHEAD_ROWS * (blocks + windows), blocks, rows};
}

// The scan stops once a K/V pair no longer fits the window. Because the comparison is strict, the
// first of several equally cheap candidates is kept.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                    std::uint16_t padded_dimension) {
  std::optional<KeyBlockScheduleCost> best;
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    if (2 * key_value_block_bytes(rows, padded_dimension) > exchange::EXCHANGE_WINDOW_BYTES) {
      break;
    }
    const auto cost = key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows), padded_dimension);
    if (!best || cost < *best) {
      best = cost;
    }
  }
  // This is reached only when maximum_rows is 0 or a one-row pair already exceeds the window.
  if (!best) {
    internal_error("maximum key rows is non-zero");
  }
  return static_cast<std::uint16_t>(best->rows);
}

// The geometry is a local that the planner references, and it stays alive until plan() returns.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  QEL_ASSIGN_OR_RETURN(const AttentionGeometry geometry, attention_geometry(config));
  return AttentionPlanner(geometry).plan();
}

}  // namespace qel
