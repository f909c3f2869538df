// The flash-attention planner: FP16 multi-head attention computed blockwise
// with an online softmax. Every (batch, head, query block) is a task that owns
// one tile; the keys and values of every (batch, head) are cut into key
// blocks, each stored once on an owner tile and streamed to the task tiles in
// exchange windows.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel/error.hpp"
#include "qel/graph.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// Multi-head attention over `batch_size` batches. Queries are L rows per
// batch (L = query_sequence_length, or sequence_length when that is 0), keys
// and values `sequence_length` rows per batch; each of the `attention_heads`
// heads owns d = hidden_size / attention_heads columns.
struct FlashAttentionConfig {
  std::uint16_t batch_size{0};
  // 0 means equal to sequence_length; otherwise at least 6.
  std::uint16_t query_sequence_length{0};
  std::uint16_t sequence_length{0};
  // A multiple of attention_heads.
  std::uint16_t hidden_size{0};
  std::uint16_t attention_heads{0};
  // Rows per query task and per key block; 0 selects automatically.
  std::uint16_t query_block_rows{0};
  std::uint16_t key_block_rows{0};
  std::uint16_t tile_count{0};
  // Per-tile byte range [data_base, data_limit) for the attention data;
  // data_base a multiple of 8. It must stay clear of the exchange window and
  // of the scores in the interleaved region.
  std::uint32_t data_base{0};
  std::uint32_t data_limit{0};

  bool operator==(const FlashAttentionConfig&) const = default;
};

// One query task: query rows [query_row_start, query_row_start + query_rows)
// of one batch and head, computed on `tile`, with its five tensors.
struct AttentionTaskPlacement {
  std::uint16_t batch{0};
  std::uint16_t head{0};
  std::uint16_t query_row_start{0};
  std::uint16_t query_rows{0};
  std::uint16_t tile{0};
  TensorId query;
  TensorId accumulator;  // FP32 running output with its softmax state
  TensorId scores;       // scratch in the interleaved region
  TensorId weights;      // block softmax weights
  TensorId output;       // the FP16 result
  std::uint32_t query_address{0};
  std::uint32_t accumulator_address{0};
  std::uint32_t scores_address{0};
  std::uint32_t weights_address{0};
  std::uint32_t output_address{0};

  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block of one (batch, head) and its value block, stored on `tile`;
// each block takes matrix_size bytes.
struct AttentionKeyValuePlacement {
  std::uint16_t batch{0};
  std::uint16_t head{0};
  std::uint16_t key_row_start{0};
  std::uint16_t key_rows{0};
  std::uint16_t tile{0};
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address{0};
  std::uint32_t value_address{0};
  std::uint32_t matrix_size{0};

  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  // Batch major, then head, then query block; task t runs on tile t.
  std::vector<AttentionTaskPlacement> tasks;
  // Batch major, then head, then key block.
  std::vector<AttentionKeyValuePlacement> key_values;
  std::uint16_t head_dimension{0};
  std::uint16_t padded_head_dimension{0};  // rounded up to 16
  // The block sizes as finally used.
  std::uint16_t query_block_rows{0};
  std::uint16_t key_block_rows{0};
  std::uint16_t key_block_columns{0};  // key_block_rows rounded up to 16

  bool operator==(const FlashAttentionPlan&) const = default;
};

// Worker threads a query task's rows are split over when choosing the block.
inline constexpr std::size_t ATTENTION_WORKER_COUNT = 6;
// Alignment of every attention tensor and of the kernels' operands.
inline constexpr std::uint32_t ATTENTION_ALIGNMENT = 8;

// Bytes of an FP16 matrix of `storage_rows` rows and `padded_dimension`
// columns.
[[nodiscard]] std::uint64_t matrix_storage_bytes(std::uint64_t storage_rows, std::uint64_t padded_dimension);
// Bytes of one key (or value) block: its rows rounded up to 16.
[[nodiscard]] std::uint64_t key_value_block_bytes(std::uint64_t rows, std::uint64_t padded_dimension);
// Bytes of a task's scores scratch, which holds either the scores of one key
// block or the weighted values: query_rows x max(columns, dimension) FP16.
[[nodiscard]] std::uint64_t attention_scratch_bytes(std::uint64_t query_rows, std::uint64_t key_block_columns,
                                                    std::uint64_t padded_head_dimension);

// Bytes of a task's five tensors for `query_rows` rows: the query (padded
// columns), the FP32 accumulator with two FP32 row statistics, the scores
// scratch, the block weights with the same statistics, and the FP16 output.
struct AttentionTaskBytes {
  std::uint64_t query{0};
  std::uint64_t accumulator{0};
  std::uint64_t scores{0};
  std::uint64_t weights{0};
  std::uint64_t output{0};

  bool operator==(const AttentionTaskBytes&) const = default;
};

[[nodiscard]] AttentionTaskBytes attention_task_bytes(std::uint64_t query_rows, std::uint64_t head_dimension,
                                                      std::uint64_t key_block_columns,
                                                      std::uint64_t padded_head_dimension);

// Fails with Graph "flash attention requires non-zero dimensions, integral
// heads, and aligned memory" unless batch_size, sequence_length,
// hidden_size, attention_heads and tile_count are nonzero,
// query_sequence_length is 0 or at least 6, hidden_size is a multiple of
// attention_heads, data_base < data_limit and data_base is a multiple of 8.
[[nodiscard]] Status validate_flash_attention_config(const FlashAttentionConfig& config);

// The query rows per task that spread `sequence_length` rows of each of
// `head_count` (batch, head) pairs over at most `tile_count` tiles: among the
// admissible block counts (head_count x blocks <= tile_count), first the
// fewest rows per worker, then an even split, then the fewest blocks. Absent
// when not even one block per head fits.
[[nodiscard]] std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length,
                                                                   std::size_t head_count, std::uint16_t tile_count,
                                                                   std::size_t worker_count);

// The largest key block height r for which every height up to r fits one
// exchange transfer; absent when one row does not.
[[nodiscard]] std::optional<std::uint16_t> largest_key_block_rows(std::uint16_t sequence_length,
                                                                  std::uint16_t padded_dimension);

// The cost of cutting keys into blocks of `rows` rows, compared component by
// component: padded row work plus 16 row-equivalents per block and per
// exchange window, then fewer blocks, then fewer rows.
struct KeyBlockScheduleCost {
  std::size_t cost{0};
  std::size_t blocks{0};
  std::size_t rows{0};

  auto operator<=>(const KeyBlockScheduleCost&) const = default;
};

// `rows` must be positive.
[[nodiscard]] KeyBlockScheduleCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                                           std::uint16_t padded_dimension);

// The cheapest key block height from 1 to `maximum_rows` whose key and value
// blocks fit the exchange window together. No candidate (maximum_rows 0) is
// an internal error.
[[nodiscard]] std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                                  std::uint16_t padded_dimension);

// Plans the attention as a self-contained schedule: per task its query,
// accumulator, weights and output in the data range and its scores at
// 0x80000; per key block the key and value blocks on the owner tile; one
// exchange and one compute phase per window of key blocks, then a compute
// phase that converts every accumulator into the FP16 output. Only the
// storage of the query and of the key and value blocks is reserved: filling
// it is the caller's business. Tensors are numbered densely from 0, five per
// task then two per key block. Equal configurations give equal plans.
//
// Fails with the validation error above; Graph "FP16 attention finalization
// requires an even head dimension", "attention needs at least {} tiles, one
// for each batch/head", "attention needs {} query tasks but only {} tiles are
// available; increase query_block_rows", "one attention key row exceeds the
// exchange limit", "attention key blocks may contain at most {} rows for head
// dimension {}"; Memory "attention score block for tile {} exceeds
// interleaved SRAM", "attention allocation overflow", "attention data
// exhausts tile {}: 0x{} exceeds 0x{}", "one attention K/V pair exceeds the
// exchange window", "attention K/V pair size overflow". A tile's data that
// would reach into the exchange window or over the scores fails with Memory
// "attention data 0x{}..0x{} on tile {} overlaps the exchange window
// 0x50000..0x58000" or "... overlaps the interleaved scores 0x80000..0x{}".
[[nodiscard]] Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::FlashAttentionConfig, "FlashAttentionConfig", batch_size, query_sequence_length,
                       sequence_length, hidden_size, attention_heads, query_block_rows, key_block_rows, tile_count,
                       data_base, data_limit);
QEL_DEBUG_FORMAT_NAMED(qel::AttentionTaskPlacement, "AttentionTaskPlacement", batch, head, query_row_start, query_rows,
                       tile, query, accumulator, scores, weights, output, query_address, accumulator_address,
                       scores_address, weights_address, output_address);
QEL_DEBUG_FORMAT_NAMED(qel::AttentionKeyValuePlacement, "AttentionKeyValuePlacement", batch, head, key_row_start,
                       key_rows, tile, key_tensor, value_tensor, key_address, value_address, matrix_size);
QEL_DEBUG_FORMAT_NAMED(qel::FlashAttentionPlan, "FlashAttentionPlan", schedule, tasks, key_values, head_dimension,
                       padded_head_dimension, query_block_rows, key_block_rows, key_block_columns);
QEL_DEBUG_FORMAT_NAMED(qel::AttentionTaskBytes, "AttentionTaskBytes", query, accumulator, scores, weights, output);
QEL_DEBUG_FORMAT_NAMED(qel::KeyBlockScheduleCost, "KeyBlockScheduleCost", cost, blocks, rows);
