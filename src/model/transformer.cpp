#include "qel/model/transformer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qel/attention/composition.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/bias.hpp"
#include "qel/gemm/input_placement.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/rowwise/gelu.hpp"
#include "qel/rowwise/layer_norm.hpp"
#include "qel/rowwise/reblock.hpp"
#include "qel/rowwise/resident_row_shards.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

// Every GEMM uses 64-column blocks and 64-deep inner blocks: row reblocking
// of C16 results needs a multiple of 64 columns, and with the down
// projection's inner block equal to the up projection's block width each
// GeLU block is exactly one column range of the down projection's left
// blocks.
constexpr std::uint16_t BLOCK_DIMENSION = 64;
// The stand-alone range the planners place into before their storage is
// relocated around the growing schedule.
constexpr std::uint32_t PLANNING_BASE = QEL21_INTERLEAVED_LIMIT;
constexpr std::uint32_t PLANNING_LIMIT = QEL21_DATA_LIMIT;

Status check_dimensions(const TransformerConfig& c) {
  auto refuse = [](std::string_view reason) {
    return graph_error(fmt::format("transformer dimensions are not composable: {}", reason));
  };
  if (c.sequence == 0 || c.hidden == 0 || c.heads == 0 || c.feed_forward == 0 || c.layers == 0 || c.tile_count == 0) {
    return refuse("sequence, hidden, heads, feed-forward, layers and tiles must be nonzero");
  }
  if (c.hidden % BLOCK_DIMENSION != 0 || c.feed_forward % BLOCK_DIMENSION != 0) {
    return refuse(fmt::format("hidden {} and feed-forward {} must be multiples of {}", c.hidden, c.feed_forward,
                              BLOCK_DIMENSION));
  }
  if (c.hidden % c.heads != 0 || (c.hidden / c.heads) % 2 != 0) {
    return refuse(fmt::format("{} heads must split hidden {} into heads of an even size", c.heads, c.hidden));
  }
  return {};
}

GemmDataType gemm_data_type(TransformerWeights weights) {
  switch (weights) {
    case TransformerWeights::F16:
      return GemmDataType::f16();
    case TransformerWeights::F8:
      return GemmDataType::f16_f8_weights(0);
  }
  internal_error("unknown transformer weight type");
}

// The tallest row shard whose whole row span travels in one transfer (the
// attention packing sends every source shard whole, and the GEMM input
// placement and the reblocking send spans of whole rows), so that every
// operator accepts the layer's row shards as they are.
Result<std::uint16_t> choose_row_shard_rows(const TransformerConfig& c) {
  const std::uint32_t row_bytes = storage_bytes(StorageLayout::A16, 1, c.hidden);
  const auto tallest =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(exchange::MAX_TRANSFER_BYTES / row_bytes, c.sequence));
  const std::size_t shards = tallest == 0 ? 0 : ceil_div(std::size_t{c.sequence}, std::size_t{tallest});
  if (tallest == 0 || shards > c.tile_count) {
    return graph_error(fmt::format("transformer rows of {} columns need {} row shards but only {} tiles are available",
                                   c.hidden, tallest == 0 ? std::size_t{c.sequence} : shards, c.tile_count));
  }
  return tallest;
}

Result<std::uint16_t> choose_row_block(const TransformerConfig& c, std::uint16_t inner, std::uint16_t columns,
                                       std::optional<std::uint16_t> preferred) {
  const GemmDataType type = gemm_data_type(c.weights);
  if (preferred) {
    const auto candidates =
        gemm_row_block_candidates_for(c.sequence, BLOCK_DIMENSION, columns, BLOCK_DIMENSION, c.tile_count, type);
    if (std::ranges::find(candidates, *preferred) != candidates.end()) {
      return *preferred;
    }
  }
  const auto chosen =
      choose_gemm_row_block_for_shape(c.sequence, inner, BLOCK_DIMENSION, columns, BLOCK_DIMENSION, c.tile_count, type);
  if (!chosen) {
    return graph_error(fmt::format("transformer dimensions are not composable: no GEMM row block for {} x {} x {}",
                                   c.sequence, inner, columns));
  }
  return *chosen;
}

// SRAM that does not exist, behind the end of data memory: a stage that
// failed to fit is composed again with it as every list's last resort, and
// what lands there is what each tile lacks.
constexpr MemoryArena BEYOND_SRAM = MemoryArena::low(QEL21_DATA_LIMIT, 0x4000000);

MemoryPolicy with_beyond_sram(const MemoryPolicy& memory) {
  MemoryPolicy beyond{memory.resident, memory.transient, memory.resident_tile_assignment, {}};
  beyond.resident.push_back(BEYOND_SRAM);
  beyond.transient.push_back(BEYOND_SRAM);
  return beyond;
}

std::string block_label(std::string_view prefix, std::string_view what, const BlockPlacement& block) {
  return fmt::format("{} · {} ({}, {})", prefix, what, block.block_row, block.block_column);
}

// The composition under way: the schedule, the policy, the labels of the
// tensors so far, and the stage being appended.
class Composer {
 public:
  Composer(const TransformerConfig& config, const MemoryPolicy& memory, const TransformerProgress& progress)
      : config_(config), memory_(&memory), progress_(progress) {
    encoder_.schedule.tile_count = config.tile_count;
  }

  Result<TransformerEncoder> compose() {
    QEL_TRY(check_dimensions(config_));
    QEL_TRY(memory_->validate());
    QEL_ASSIGN_OR_RETURN(choices().row_shard_rows, choose_row_shard_rows(config_));
    choices().block_dimension = BLOCK_DIMENSION;
    choices().inner_block_dimension = BLOCK_DIMENSION;
    QEL_ASSIGN_OR_RETURN(choices().projection_row_block,
                         choose_row_block(config_, config_.hidden, config_.hidden, std::nullopt));
    QEL_ASSIGN_OR_RETURN(choices().ffn_up_row_block,
                         choose_row_block(config_, config_.hidden, config_.feed_forward, std::nullopt));
    // The down projection's left blocks then take the GeLU blocks whole.
    QEL_ASSIGN_OR_RETURN(choices().ffn_down_row_block,
                         choose_row_block(config_, config_.feed_forward, config_.hidden, choices().ffn_up_row_block));
    QEL_ASSIGN_OR_RETURN(std::vector<RowShardPlacement> x, place_input());
    for (std::uint16_t layer = 0; layer < config_.layers; ++layer) {
      scan_start_ = layer_start_;
      layer_start_ = schedule().allocations.size();
      QEL_ASSIGN_OR_RETURN(x, compose_layer(layer, std::move(x)));
      if (layer == 0) {
        reserve_for_layers();
      }
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      label(x[i].tensor, fmt::format("output · row shard {}", i), TensorRole::Output);
    }
    encoder_.output = std::move(x);
    finish_table();
    return std::move(encoder_);
  }

 private:
  // Every layer appends as much as the first: room for the others at once
  // rather than regrowing the whole schedule as it grows.
  void reserve_for_layers() {
    const std::size_t layers = config_.layers;
    Schedule& grown = schedule();
    grown.allocations.reserve(layer_start_ + layers * (grown.allocations.size() - layer_start_));
    grown.phases.reserve(layers * grown.phases.size());
    labels_.reserve(layers * labels_.size());
  }

  TransformerChoices& choices() { return encoder_.choices; }
  Schedule& schedule() { return encoder_.schedule; }

  // The input: balanced row shards, shard i on tile i, from phase 0 until the
  // first layer's residual has read them, at the bottom of the first
  // transient arena.
  Result<std::vector<RowShardPlacement>> place_input() {
    const MemoryArena& arena = memory_->transient.front();
    ResidentRowShards resident(schedule(), arena.base, arena.limit);
    const std::size_t count = ceil_div(std::size_t{config_.sequence}, std::size_t{choices().row_shard_rows});
    QEL_ASSIGN_OR_RETURN(std::vector<RowShardPlacement> shards,
                         resident.balanced(config_.sequence, config_.hidden, count));
    for (std::size_t i = 0; i < shards.size(); ++i) {
      label(shards[i].tensor, fmt::format("input · row shard {}", i), TensorRole::Input);
    }
    encoder_.input = shards;
    return shards;
  }

  Result<std::vector<RowShardPlacement>> compose_layer(std::uint16_t layer, std::vector<RowShardPlacement> x) {
    TransformerLayerPlacements& placed = encoder_.layers.emplace_back();
    QEL_ASSIGN_OR_RETURN(auto q, stage(layer, TransformerStageKind::Query,
                                       [&] { return projection_to_shards(x, config_.hidden, placed.query); }));
    QEL_ASSIGN_OR_RETURN(auto k, stage(layer, TransformerStageKind::Key,
                                       [&] { return projection_to_shards(x, config_.hidden, placed.key); }));
    QEL_ASSIGN_OR_RETURN(auto v, stage(layer, TransformerStageKind::Value,
                                       [&] { return projection_to_shards(x, config_.hidden, placed.value); }));
    QEL_ASSIGN_OR_RETURN(auto attended,
                         stage(layer, TransformerStageKind::Attention, [&] { return attention(q, k, v); }));
    QEL_ASSIGN_OR_RETURN(auto projected, stage(layer, TransformerStageKind::AttentionOutput, [&] {
                           return projection_to_shards(attended, config_.hidden, placed.attention_output, &attended);
                         }));
    QEL_ASSIGN_OR_RETURN(auto normalised, stage(layer, TransformerStageKind::AttentionNorm,
                                                [&] { return residual_norm(x, projected, placed.attention_norm); }));
    QEL_ASSIGN_OR_RETURN(auto activated,
                         stage(layer, TransformerStageKind::FfnUp, [&] { return ffn_up(normalised, placed.ffn_up); }));
    QEL_ASSIGN_OR_RETURN(
        auto down, stage(layer, TransformerStageKind::FfnDown, [&] { return ffn_down(activated, placed.ffn_down); }));
    return stage(layer, TransformerStageKind::FfnNorm,
                 [&] { return residual_norm(normalised, down, placed.ffn_norm); });
  }

  // Runs one stage's appends, records its phases, labels what it added and
  // puts the stage in front of any error.
  template <typename Appends>
  auto stage(std::uint16_t layer, TransformerStageKind kind, Appends&& appends) -> decltype(appends()) {
    prefix_ = fmt::format("layer {} · {}", layer, transformer_stage_name(kind));
    const std::size_t first_phase = schedule().phases.size();
    const std::size_t first_allocation = schedule().allocations.size();
    auto result = appends();
    if (!result) {
      const CompileError& error = result.error();
      if (error.kind() == CompileError::Kind::Memory) {
        const CompileError failure = error;
        const std::string prefix = prefix_;
        return memory_error(fmt::format("{} does not fit in SRAM: {}{}", prefix,
                                        lacking(first_phase, first_allocation, appends), failure.message()));
      }
      if (error.kind() == CompileError::Kind::Graph) {
        return graph_error(fmt::format("{}: {}", prefix_, error.message()));
      }
      return std::unexpected(error);
    }
    encoder_.stages.push_back(TransformerStage{layer, kind, first_phase, schedule().phases.size()});
    if (progress_) {
      progress_(encoder_.stages.back());
    }
    label_new_allocations(first_allocation);
    return result;
  }

  // Composes the failed stage again, from where it started, with SRAM
  // beyond the end of data memory, and names the tile whose storage reaches
  // furthest into it: "tile {} lacks {} bytes", or nothing when the stage
  // fails again or needs no such storage. The composition ends either way.
  template <typename Appends>
  std::string lacking(std::size_t first_phase, std::size_t first_allocation, Appends& appends) {
    schedule().phases.resize(first_phase);
    schedule().allocations.resize(first_allocation);
    forget_live_occupancy(schedule());
    for (std::size_t& position : first_position_) {
      position = position >= first_allocation ? ALL_ONES : position;
    }
    positions_recorded_ = std::min(positions_recorded_, first_allocation);
    const MemoryPolicy beyond = with_beyond_sram(*memory_);
    memory_ = &beyond;
    const bool composed = appends().has_value();
    memory_ = nullptr;                                                // `beyond` ends here, and so does the composition
    std::optional<std::pair<std::uint32_t, std::uint16_t>> furthest;  // (end, tile)
    for (std::size_t i = first_allocation; composed && i < schedule().allocations.size(); ++i) {
      const Allocation& a = schedule().allocations[i];
      if (a.address + std::uint64_t{a.size} > QEL21_DATA_LIMIT && a.address >= BEYOND_SRAM.base &&
          (!furthest || a.address + a.size > furthest->first)) {
        furthest = std::pair{a.address + a.size, a.tile};
      }
    }
    if (!furthest) {
      return {};
    }
    return fmt::format("tile {} lacks {} bytes; ", furthest->second, furthest->first - QEL21_DATA_LIMIT);
  }

  BlockedGemmConfig gemm(std::uint16_t inner, std::uint16_t columns, std::uint16_t row_block) const {
    return BlockedGemmConfig{.rows = config_.sequence,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = BLOCK_DIMENSION,
                             .inner_block_dimension = BLOCK_DIMENSION,
                             .row_block_dimension = row_block,
                             .tile_count = config_.tile_count,
                             .data_base = PLANNING_BASE,
                             .data_limit = PLANNING_LIMIT,
                             .data_type = gemm_data_type(config_.weights)};
  }

  // The resident bias of a GEMM's output blocks, added in place.
  Status add_bias(const AppendedBlockedGemm& product, TransformerProjection& placed) {
    placed.weight = product.right;
    for (const BlockPlacement& block : product.right) {
      label(block.tensor, block_label(prefix_, "weight block", block), TensorRole::Weight);
    }
    for (const BlockPlacement& block : product.output) {
      label(block.tensor, block_label(prefix_, "output block", block));
    }
    QEL_ASSIGN_OR_RETURN(placed.bias, append_bias_f16_c16_in_arenas(schedule(), product.output, memory_->resident));
    for (const BlockPlacement& bias : placed.bias) {
      label(bias.tensor, fmt::format("{} · bias block {}", prefix_, bias.block_column), TensorRole::Weight);
    }
    return {};
  }

  // A GEMM from row shards, its bias, and the result reblocked into the
  // layer's balanced row shards. `consumed` ends once the GEMM has read it.
  Result<std::vector<RowShardPlacement>> projection_to_shards(
      const std::vector<RowShardPlacement>& input, std::uint16_t columns, TransformerProjection& placed,
      const std::vector<RowShardPlacement>* consumed = nullptr) {
    const std::uint16_t inner = input.front().columns;
    QEL_ASSIGN_OR_RETURN(const AppendedBlockedGemm product,
                         append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                             schedule(), input, gemm(inner, columns, choices().projection_row_block), *memory_));
    if (consumed != nullptr) {
      QEL_TRY(end_pieces(*consumed));
    }
    QEL_TRY(add_bias(product, placed));
    return reblock(product.output, columns);
  }

  Result<std::vector<RowShardPlacement>> reblock(const std::vector<BlockPlacement>& blocks, std::uint16_t columns) {
    QEL_ASSIGN_OR_RETURN(auto shards, append_c16_to_a16_row_shards_reblocked_in_arenas(
                                          schedule(), blocks, columns, choices().row_shard_rows, memory_->transient));
    QEL_TRY(end_pieces(blocks));
    label_shards(shards, "row shard");
    return shards;
  }

  Result<std::vector<RowShardPlacement>> attention(const std::vector<RowShardPlacement>& q,
                                                   const std::vector<RowShardPlacement>& k,
                                                   const std::vector<RowShardPlacement>& v) {
    const FlashAttentionConfig attention{.batch_size = 1,
                                         .sequence_length = config_.sequence,
                                         .hidden_size = config_.hidden,
                                         .attention_heads = config_.heads,
                                         .tile_count = config_.tile_count,
                                         .data_base = PLANNING_BASE,
                                         .data_limit = PLANNING_LIMIT};
    QEL_ASSIGN_OR_RETURN(const FlashAttentionPlan plan, append_flash_attention_from_a16_qkv_in_arenas(
                                                            schedule(), q, k, v, attention, memory_->transient));
    for (const auto* shards : {&q, &k, &v}) {
      QEL_TRY(end_pieces(*shards));
    }
    QEL_ASSIGN_OR_RETURN(auto gathered,
                         append_flash_attention_to_a16_row_shards_in_arenas(schedule(), plan, memory_->transient));
    label_shards(gathered, "row shard");
    return gathered;
  }

  // The fused residual add and layer norm of two colocated row-shard lists;
  // both inputs end there.
  Result<std::vector<RowShardPlacement>> residual_norm(const std::vector<RowShardPlacement>& residual,
                                                       const std::vector<RowShardPlacement>& right,
                                                       std::vector<RowShardPlacement>& affine) {
    const AppendAffineLayerNormConfig norm{
        .data_base = PLANNING_BASE, .data_limit = PLANNING_LIMIT, .epsilon_bits = config_.epsilon_bits};
    QEL_ASSIGN_OR_RETURN(AppendedAffineLayerNorm appended, append_add_affine_layer_norm_f16_with_memory_policy(
                                                               schedule(), residual, right, norm, *memory_));
    QEL_TRY(end_pieces(residual));
    QEL_TRY(end_pieces(right));
    affine = appended.affine;
    label(affine.at(0).tensor, fmt::format("{} · gamma", prefix_), TensorRole::Weight);
    label(affine.at(1).tensor, fmt::format("{} · beta", prefix_), TensorRole::Weight);
    label_shards(appended.output, "row shard");
    return std::move(appended.output);
  }

  Result<std::vector<BlockPlacement>> ffn_up(const std::vector<RowShardPlacement>& input,
                                             TransformerProjection& placed) {
    QEL_ASSIGN_OR_RETURN(
        const AppendedBlockedGemm product,
        append_blocked_gemm_f16_with_a16_input_with_memory_policy(
            schedule(), input, gemm(config_.hidden, config_.feed_forward, choices().ffn_up_row_block), *memory_));
    QEL_TRY(add_bias(product, placed));
    QEL_ASSIGN_OR_RETURN(auto activated,
                         append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule(), product.output, memory_->transient));
    QEL_TRY(end_pieces(product.output));
    for (const BlockPlacement& block : activated) {
      label(block.tensor, block_label(prefix_, "GeLU block", block));
    }
    return activated;
  }

  Result<std::vector<RowShardPlacement>> ffn_down(const std::vector<BlockPlacement>& activated,
                                                  TransformerProjection& placed) {
    QEL_ASSIGN_OR_RETURN(
        const AppendedBlockedGemm product,
        append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
            schedule(), activated, gemm(config_.feed_forward, config_.hidden, choices().ffn_down_row_block), *memory_));
    QEL_TRY(end_pieces(activated));
    QEL_TRY(add_bias(product, placed));
    return reblock(product.output, config_.hidden);
  }

  // The scans start at the first allocation of the tensors they end: what
  // is written in place inside a tensor is allocated after it, and every
  // activation a stage ends was allocated in this layer or, for the layer
  // input, in the previous one, so their cost does not grow with the
  // schedule.
  template <typename Piece>  // RowShardPlacement or BlockPlacement
  Status end_pieces(const std::vector<Piece>& pieces) {
    record_positions();
    std::vector<TensorId> tensors;
    tensors.reserve(pieces.size());
    std::size_t start = ALL_ONES;
    for (const Piece& piece : pieces) {
      tensors.push_back(piece.tensor);
      start =
          std::min(start, piece.tensor.value < first_position_.size() ? first_position_[piece.tensor.value] : ALL_ONES);
    }
    return end_tensor_lifetimes_since(schedule(), std::max(scan_start_, start == ALL_ONES ? scan_start_ : start),
                                      tensors);
  }

  // Records the first allocation position of every tensor allocated since
  // the previous call.
  void record_positions() {
    const auto& allocations = schedule().allocations;
    for (std::size_t i = positions_recorded_; i < allocations.size(); ++i) {
      const std::size_t tensor = allocations[i].tensor.value;
      if (tensor >= first_position_.size()) {
        first_position_.resize(tensor + 1, ALL_ONES);
      }
      first_position_[tensor] = std::min(first_position_[tensor], i);
    }
    positions_recorded_ = allocations.size();
  }

  void label(TensorId tensor, std::string text, std::optional<TensorRole> role = std::nullopt) {
    if (tensor.value >= labels_.size()) {
      labels_.resize(tensor.value + 1);
    }
    labels_[tensor.value] = TensorInfo{tensor, std::move(text), role};
  }

  void label_shards(const std::vector<RowShardPlacement>& shards, std::string_view what) {
    for (std::size_t i = 0; i < shards.size(); ++i) {
      label(shards[i].tensor, fmt::format("{} · {} {}", prefix_, what, i));
    }
  }

  // Tensors the stage's operators made for themselves (left blocks,
  // accumulators, views, attention scratch) are named by the stage.
  void label_new_allocations(std::size_t first_allocation) {
    const auto& allocations = schedule().allocations;
    for (std::size_t i = first_allocation; i < allocations.size(); ++i) {
      const Allocation& a = allocations[i];
      if (a.tensor.value < labels_.size() && !labels_[a.tensor.value].label.empty()) {
        continue;
      }
      if (a.kind.is_home_alias()) {
        label(a.tensor, fmt::format("{} · view of tensor {}", prefix_, a.kind.source.value));
      } else {
        label(a.tensor, fmt::format("{} · working tensor", prefix_));
      }
    }
  }

  // The table in ascending tensor number, one entry per labelled tensor.
  void finish_table() {
    TensorTable& table = encoder_.tensors;
    for (TensorInfo& info : labels_) {
      if (!info.label.empty()) {
        table.push_back(std::move(info));
      }
    }
  }

  const TransformerConfig& config_;
  const MemoryPolicy* memory_;
  const TransformerProgress& progress_;
  TransformerEncoder encoder_;
  std::vector<TensorInfo> labels_;           // indexed by tensor number
  std::size_t layer_start_{0};               // the allocation count when the current layer began
  std::size_t scan_start_{0};                // ... and when the previous one began
  std::vector<std::size_t> first_position_;  // by tensor number; ALL_ONES when none
  std::size_t positions_recorded_{0};        // allocations recorded in first_position_
  std::string prefix_;
};

}  // namespace

TransformerConfig TransformerConfig::bert_base() {
  return TransformerConfig{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072, .layers = 12};
}

TransformerConfig TransformerConfig::bert_large() {
  return TransformerConfig{.sequence = 128, .hidden = 1024, .heads = 16, .feed_forward = 4096, .layers = 24};
}

std::string_view transformer_stage_name(TransformerStageKind kind) {
  switch (kind) {
    case TransformerStageKind::Query:
      return "query";
    case TransformerStageKind::Key:
      return "key";
    case TransformerStageKind::Value:
      return "value";
    case TransformerStageKind::Attention:
      return "attention";
    case TransformerStageKind::AttentionOutput:
      return "attention output";
    case TransformerStageKind::AttentionNorm:
      return "attention norm";
    case TransformerStageKind::FfnUp:
      return "ffn up";
    case TransformerStageKind::FfnDown:
      return "ffn down";
    case TransformerStageKind::FfnNorm:
      return "ffn norm";
  }
  internal_error("unknown transformer stage");
}

MemoryPolicy transformer_memory_policy() {
  auto policy = MemoryPolicy::qel21(exchange::EXCHANGE_WINDOW_LIMIT, QEL21_DATA_LIMIT,
                                    {Qel21MemoryRegion::OrdinaryHigh, Qel21MemoryRegion::OrdinaryLow},
                                    {Qel21MemoryRegion::OrdinaryLow, Qel21MemoryRegion::OrdinaryHigh});
  if (!policy) {
    internal_error("the transformer memory policy is invalid");
  }
  return std::move(*policy);
}

Result<TransformerEncoder> compose_transformer_encoder(const TransformerConfig& config) {
  return compose_transformer_encoder_with_memory_policy(config, transformer_memory_policy());
}

Result<TransformerEncoder> compose_transformer_encoder_with_memory_policy(const TransformerConfig& config,
                                                                          const MemoryPolicy& memory,
                                                                          const TransformerProgress& progress) {
  return Composer(config, memory, progress).compose();
}

}  // namespace qel
