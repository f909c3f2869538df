// The composed transformer encoder: a post-LN (BERT-style) encoder built
// operator by operator on one growing schedule, weights resident and
// activations flowing between fused operators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/error.hpp"
#include "qel/gemm/block_placement.hpp"
#include "qel/gemm/data_type.hpp"
#include "qel/memory/policy.hpp"
#include "qel/program/program_file.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// What the matrix products hold their weights in; activations are FP16.
enum class TransformerWeights : std::uint8_t {
  F16 = 0,
  F8 = 1,  // FP8 (F143) weights widened to FP16 on the compute tile
};

[[nodiscard]] constexpr std::string_view qel_enum_name(TransformerWeights value) {
  switch (value) {
    case TransformerWeights::F16:
      return "F16";
    case TransformerWeights::F8:
      return "F8";
  }
  return "?";
}

// The single-precision bits of 1e-6, the layer norms' default epsilon. (The
// kernels take epsilon as a fixed-point word of 2^-30 steps, so the 1e-12 of
// some published checkpoints would round to zero.)
inline constexpr std::uint32_t TRANSFORMER_DEFAULT_EPSILON_BITS = 0x358637BD;

// A post-LN encoder over one sequence of `sequence` tokens.
struct TransformerConfig {
  std::uint16_t sequence{128};
  std::uint16_t hidden{768};         // a multiple of 64 and of `heads`
  std::uint16_t heads{12};           // hidden / heads must be even
  std::uint16_t feed_forward{3072};  // a multiple of 64
  std::uint16_t layers{12};
  TransformerWeights weights{TransformerWeights::F16};
  std::uint16_t tile_count{1472};
  std::uint32_t epsilon_bits{TRANSFORMER_DEFAULT_EPSILON_BITS};

  bool operator==(const TransformerConfig&) const = default;

  // BERT-base: 768 hidden, 12 heads, 3072 feed-forward, 12 layers.
  [[nodiscard]] static TransformerConfig bert_base();
  // BERT-large: 1024 hidden, 16 heads, 4096 feed-forward, 24 layers.
  [[nodiscard]] static TransformerConfig bert_large();
};

// The stages of one layer, in schedule order.
enum class TransformerStageKind : std::uint8_t {
  Query = 0,            // Q GEMM from the layer input, bias, reblock to row shards
  Key = 1,              // the same for K
  Value = 2,            // the same for V
  Attention = 3,        // pack, flash attention, gather into row shards
  AttentionOutput = 4,  // output projection, bias, reblock
  AttentionNorm = 5,    // residual add of the layer input and layer norm
  FfnUp = 6,            // up projection, bias, blocked GeLU
  FfnDown = 7,          // down projection from the GeLU's blocks, bias, reblock
  FfnNorm = 8,          // residual add and layer norm
};

inline constexpr std::size_t TRANSFORMER_STAGES_PER_LAYER = 9;

// "query", "key", "value", "attention", "attention output", "attention norm",
// "ffn up", "ffn down", "ffn norm": the names stage tables and labels use.
[[nodiscard]] std::string_view transformer_stage_name(TransformerStageKind kind);

[[nodiscard]] constexpr std::string_view qel_enum_name(TransformerStageKind value) {
  switch (value) {
    case TransformerStageKind::Query:
      return "Query";
    case TransformerStageKind::Key:
      return "Key";
    case TransformerStageKind::Value:
      return "Value";
    case TransformerStageKind::Attention:
      return "Attention";
    case TransformerStageKind::AttentionOutput:
      return "AttentionOutput";
    case TransformerStageKind::AttentionNorm:
      return "AttentionNorm";
    case TransformerStageKind::FfnUp:
      return "FfnUp";
    case TransformerStageKind::FfnDown:
      return "FfnDown";
    case TransformerStageKind::FfnNorm:
      return "FfnNorm";
  }
  return "?";
}

// One stage of one layer and the phases [first_phase, end_phase) it appended.
struct TransformerStage {
  std::uint16_t layer{0};
  TransformerStageKind kind{TransformerStageKind::Query};
  std::size_t first_phase{0};
  std::size_t end_phase{0};

  bool operator==(const TransformerStage&) const = default;
};

// A projection's resident operands: the weight blocks (inner block major,
// column block minor) and one bias row per column block.
struct TransformerProjection {
  std::vector<BlockPlacement> weight;
  std::vector<BlockPlacement> bias;

  bool operator==(const TransformerProjection&) const = default;
};

// Where one layer's parameters live. A norm's `affine` holds gamma (row 0)
// and beta (row 1), back to back on one tile.
struct TransformerLayerPlacements {
  TransformerProjection query;
  TransformerProjection key;
  TransformerProjection value;
  TransformerProjection attention_output;
  std::vector<RowShardPlacement> attention_norm;
  TransformerProjection ffn_up;
  TransformerProjection ffn_down;
  std::vector<RowShardPlacement> ffn_norm;

  bool operator==(const TransformerLayerPlacements&) const = default;
};

// The parameters the composer chose so that the operators meet.
struct TransformerChoices {
  // Height of the balanced row shards of the layer inputs, the residuals and
  // every reblocked activation (shard i on tile i).
  std::uint16_t row_shard_rows{0};
  // Column block width of every GEMM; also the down projection's inner block,
  // so each GeLU block feeds exactly one of its left blocks' column ranges.
  std::uint16_t block_dimension{0};
  std::uint16_t inner_block_dimension{0};
  // Row block height of the hidden-to-hidden, up and down GEMMs.
  std::uint16_t projection_row_block{0};
  std::uint16_t ffn_up_row_block{0};
  std::uint16_t ffn_down_row_block{0};

  bool operator==(const TransformerChoices&) const = default;
};

// A composed encoder: its schedule, where the input, every parameter and the
// output live, each stage's phases in order (layer major, stage minor,
// contiguous), and a readable label for every tensor of the schedule
// ("layer 3 · ffn up · weight block (2, 5)"), inputs, weights and outputs
// with their role, ready for build_program_file.
struct TransformerEncoder {
  Schedule schedule;
  TransformerChoices choices;
  std::vector<RowShardPlacement> input;  // resident until the first layer's attention norm
  std::vector<TransformerLayerPlacements> layers;
  std::vector<RowShardPlacement> output;
  std::vector<TransformerStage> stages;
  TensorTable tensors;  // ascending tensor numbers

  bool operator==(const TransformerEncoder&) const = default;
};

// Called with every stage as soon as it has been appended.
using TransformerProgress = std::function<void(const TransformerStage& stage)>;

// The policy compose_transformer_encoder uses: weights, biases, gamma and
// beta fill the ordinary regions from the top (high region first),
// activations the ordinary regions below the interleaved one first, then
// above; the exchange window and the interleaved region stay free for
// landings, accumulators and scores.
[[nodiscard]] MemoryPolicy transformer_memory_policy();

// Composes the encoder with transformer_memory_policy().
[[nodiscard]] Result<TransformerEncoder> compose_transformer_encoder(const TransformerConfig& config);

// Composes the encoder: the input as balanced A16 row shards, then per layer
// the nine stages. Weights, biases, gamma and beta are resident for the whole
// execution; every activation ends once its last reader has been appended.
//
// Fails with Graph "transformer dimensions are not composable: {}" naming
// the first failed condition; with Graph "transformer rows of {} columns
// need {} row shards but only {} tiles are available"; or, when an operator
// refuses, with its error kind and "layer {} · {}: {}" (layer, stage name,
// the operator's message). A stage that runs out of SRAM fails with Memory
// "layer {} · {} does not fit in SRAM: {}" where the operator's message names
// the tile and the bytes it lacked.
//
// `progress`, when given, sees every stage once it has been appended.
[[nodiscard]] Result<TransformerEncoder> compose_transformer_encoder_with_memory_policy(
    const TransformerConfig& config, const MemoryPolicy& memory, const TransformerProgress& progress = {});

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::TransformerConfig, "TransformerConfig", sequence, hidden, heads, feed_forward, layers,
                       weights, tile_count, epsilon_bits);
QEL_DEBUG_FORMAT_NAMED(qel::TransformerStage, "TransformerStage", layer, kind, first_phase, end_phase);
QEL_DEBUG_FORMAT_NAMED(qel::TransformerProjection, "TransformerProjection", weight, bias);
QEL_DEBUG_FORMAT_NAMED(qel::TransformerLayerPlacements, "TransformerLayerPlacements", query, key, value,
                       attention_output, attention_norm, ffn_up, ffn_down, ffn_norm);
QEL_DEBUG_FORMAT_NAMED(qel::TransformerChoices, "TransformerChoices", row_shard_rows, block_dimension,
                       inner_block_dimension, projection_row_block, ffn_up_row_block, ffn_down_row_block);
QEL_DEBUG_FORMAT_NAMED(qel::TransformerEncoder, "TransformerEncoder", schedule, choices, input, layers, output, stages,
                       tensors);
