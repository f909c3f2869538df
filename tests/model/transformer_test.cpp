// The composed encoder: small configurations compose into schedules that pass
// the shared schedule checks and compose twice to equal results, with stages
// in order over contiguous phases, parameters resident and never overlapped,
// a label for every tensor, and the refusals stating stage and reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/model/transformer.hpp"
#include "qel/support/debug_format.hpp"
#include "support/schedule_checks.hpp"

namespace qel {
namespace {

struct ComposeCase {
  const char* name;
  TransformerConfig config;
};

TransformerConfig small(std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads, std::uint16_t feed_forward,
                        std::uint16_t tiles, TransformerWeights weights = TransformerWeights::F16) {
  return TransformerConfig{.sequence = sequence,
                           .hidden = hidden,
                           .heads = heads,
                           .feed_forward = feed_forward,
                           .layers = 2,
                           .weights = weights,
                           .tile_count = tiles};
}

const ComposeCase COMPOSE_CASES[] = {
    {"hidden_64_two_heads_8_tiles", small(32, 64, 2, 128, 8)},
    {"hidden_128_four_heads_16_tiles", small(48, 128, 4, 256, 16)},
    {"hidden_192_three_heads_uneven_rows", small(50, 192, 3, 384, 24)},
    {"hidden_256_four_heads_64_tiles", small(64, 256, 4, 1024, 64)},
    {"hidden_256_shards_of_32_rows", small(96, 256, 2, 512, 32)},
    {"fp8_weights", small(32, 128, 2, 256, 16, TransformerWeights::F8)},
};

// Tensors of the layers' weights, biases, gamma and beta.
std::set<std::size_t> parameter_tensors(const TransformerEncoder& encoder) {
  std::set<std::size_t> tensors;
  for (const TransformerLayerPlacements& layer : encoder.layers) {
    for (const TransformerProjection* p :
         {&layer.query, &layer.key, &layer.value, &layer.attention_output, &layer.ffn_up, &layer.ffn_down}) {
      for (const auto& block : p->weight) {
        tensors.insert(block.tensor.value);
      }
      for (const auto& block : p->bias) {
        tensors.insert(block.tensor.value);
      }
    }
    for (const auto* affine : {&layer.attention_norm, &layer.ffn_norm}) {
      for (const auto& shard : *affine) {
        tensors.insert(shard.tensor.value);
      }
    }
  }
  return tensors;
}

// Stages layer major in stage order, each appending phases, together
// covering every phase exactly once.
std::vector<std::string> stage_faults(const TransformerEncoder& encoder, std::uint16_t layers) {
  std::vector<std::string> faults;
  if (encoder.stages.size() != std::size_t{layers} * TRANSFORMER_STAGES_PER_LAYER) {
    return {fmt::format("{} stages for {} layers", encoder.stages.size(), layers)};
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < encoder.stages.size(); ++i) {
    const TransformerStage& s = encoder.stages[i];
    if (s.layer != i / TRANSFORMER_STAGES_PER_LAYER ||
        static_cast<std::size_t>(s.kind) != i % TRANSFORMER_STAGES_PER_LAYER || s.first_phase != next ||
        s.end_phase <= s.first_phase) {
      faults.push_back(fmt::format("stage {} is {} after phase {}", i, debug::to_string(s), next));
    }
    next = s.end_phase;
  }
  if (next != encoder.schedule.phases.size()) {
    faults.push_back(fmt::format("stages end at {} of {} phases", next, encoder.schedule.phases.size()));
  }
  return faults;
}

// Every parameter's storage is Home storage over [0, ALL_ONES), and no other
// storage on its tile ever shares its bytes (views of it aside; landings lie
// in the exchange window, which no parameter may use).
std::vector<std::string> residency_faults(const TransformerEncoder& encoder) {
  const std::set<std::size_t> parameters = parameter_tensors(encoder);
  std::vector<std::string> faults;
  std::vector<std::vector<const Allocation*>> resident(encoder.schedule.tile_count);
  std::set<std::size_t> seen;
  for (const Allocation& a : encoder.schedule.allocations) {
    // Landing copies of a weight block on its compute tile come and go.
    if (parameters.contains(a.tensor.value) && !a.kind.is_exchange_staging()) {
      seen.insert(a.tensor.value);
      if (!a.kind.is_home() || a.live_from != 0 || a.live_until != ALL_ONES ||
          (a.address < exchange::EXCHANGE_WINDOW_LIMIT && exchange::EXCHANGE_WINDOW_BASE < a.address + a.size)) {
        faults.push_back(fmt::format("parameter {} is not resident", debug::to_string(a)));
      }
      resident[a.tile].push_back(&a);
    }
  }
  if (seen.size() != parameters.size()) {
    faults.push_back(fmt::format("{} of {} parameters have storage", seen.size(), parameters.size()));
  }
  for (const Allocation& a : encoder.schedule.allocations) {
    if (parameters.contains(a.tensor.value) || a.kind.is_exchange_staging() || a.size == 0 ||
        a.live_until <= a.live_from || (a.kind.is_home_alias() && parameters.contains(a.kind.source.value))) {
      continue;
    }
    for (const Allocation* p : resident[a.tile]) {
      if (a.address < p->address + p->size && p->address < a.address + a.size) {
        faults.push_back(fmt::format("{} overlaps parameter {}", debug::to_string(a), debug::to_string(*p)));
      }
    }
  }
  return faults;
}

// Every tensor of the schedule has a label; inputs, parameters and outputs
// carry their roles and nothing else does.
std::vector<std::string> table_faults(const TransformerEncoder& encoder) {
  std::vector<std::string> faults;
  const std::set<std::size_t> parameters = parameter_tensors(encoder);
  std::set<std::size_t> labelled;
  std::size_t previous = 0;
  for (const TensorInfo& info : encoder.tensors) {
    if (info.label.empty() || (!labelled.empty() && info.tensor.value <= previous)) {
      faults.push_back(fmt::format("entry {}", debug::to_string(info)));
    }
    previous = info.tensor.value;
    labelled.insert(info.tensor.value);
    const bool input = std::ranges::any_of(encoder.input, [&](const auto& s) { return s.tensor == info.tensor; });
    const bool output = std::ranges::any_of(encoder.output, [&](const auto& s) { return s.tensor == info.tensor; });
    const std::optional<TensorRole> role = input                                    ? std::optional(TensorRole::Input)
                                           : output                                 ? std::optional(TensorRole::Output)
                                           : parameters.contains(info.tensor.value) ? std::optional(TensorRole::Weight)
                                                                                    : std::nullopt;
    if (info.role != role) {
      faults.push_back(fmt::format("role of {}", debug::to_string(info)));
    }
  }
  for (const Allocation& a : encoder.schedule.allocations) {
    if (!labelled.contains(a.tensor.value)) {
      faults.push_back(fmt::format("tensor {} has no label", a.tensor.value));
      break;
    }
  }
  return faults;
}

class TransformerCompose : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(TransformerCompose, ComposesSoundly) {
  const TransformerConfig& config = GetParam().config;
  SCOPED_TRACE(debug::to_string(config));
  EXPECT_TRUE(testing::plans_deterministically_and_soundly(
      [&] { return compose_transformer_encoder(config); },
      [](const TransformerEncoder& e) -> const Schedule& { return e.schedule; }, {.alternating = false},
      // The loader writes the input and the parameters the table names.
      [](const TransformerEncoder& e) { return e.tensors; }));
  const auto encoder = compose_transformer_encoder(config);
  ASSERT_TRUE(encoder) << encoder.error().to_string();
  EXPECT_TRUE(testing::no_faults(stage_faults(*encoder, config.layers)));
  EXPECT_TRUE(testing::no_faults(residency_faults(*encoder)));
  EXPECT_TRUE(testing::no_faults(table_faults(*encoder)));
  // The output has the input's balanced row shards, shard i on tile i.
  ASSERT_EQ(encoder->output.size(), encoder->input.size());
  for (std::size_t i = 0; i < encoder->input.size(); ++i) {
    const RowShardPlacement& in = encoder->input[i];
    const RowShardPlacement& out = encoder->output[i];
    EXPECT_EQ(std::tie(out.tile, out.row_start, out.rows, out.columns),
              std::tie(in.tile, in.row_start, in.rows, in.columns));
    EXPECT_EQ(in.tile, i);
    EXPECT_LE(in.rows, encoder->choices.row_shard_rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, TransformerCompose, ::testing::ValuesIn(COMPOSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransformerCompose, LabelsNameLayerStageAndBlock) {
  const auto encoder = compose_transformer_encoder(small(96, 256, 2, 512, 32));
  ASSERT_TRUE(encoder) << encoder.error().to_string();
  const auto& up = encoder->layers.at(1).ffn_up;
  const BlockPlacement& weight = up.weight.at(5);
  const auto label_of = [&](TensorId tensor) {
    const auto found = std::ranges::find(encoder->tensors, tensor, &TensorInfo::tensor);
    return found == encoder->tensors.end() ? std::string("none") : found->label;
  };
  EXPECT_EQ(label_of(weight.tensor),
            fmt::format("layer 1 · ffn up · weight block ({}, {})", weight.block_row, weight.block_column));
  EXPECT_EQ(label_of(up.bias.at(2).tensor), "layer 1 · ffn up · bias block 2");
  EXPECT_EQ(label_of(encoder->layers.at(0).attention_norm.at(0).tensor), "layer 0 · attention norm · gamma");
  EXPECT_EQ(label_of(encoder->layers.at(0).attention_norm.at(1).tensor), "layer 0 · attention norm · beta");
  EXPECT_EQ(label_of(encoder->input.at(1).tensor), "input · row shard 1");
  EXPECT_EQ(label_of(encoder->output.at(1).tensor), "output · row shard 1");
}

struct RefusalCase {
  const char* name;
  TransformerConfig config;
  CompileError::Kind kind;
  std::string message;
};

TransformerConfig with(TransformerConfig config, auto edit) {
  edit(config);
  return config;
}

const RefusalCase REFUSAL_CASES[] = {
    {"zero_layers", with(small(32, 64, 2, 128, 8), [](auto& c) { c.layers = 0; }), CompileError::Kind::Graph,
     "transformer dimensions are not composable: sequence, hidden, heads, feed-forward, layers and tiles must be "
     "nonzero"},
    {"hidden_not_64", small(32, 96, 2, 128, 8), CompileError::Kind::Graph,
     "transformer dimensions are not composable: hidden 96 and feed-forward 128 must be multiples of 64"},
    {"heads_do_not_divide", small(32, 128, 3, 128, 8), CompileError::Kind::Graph,
     "transformer dimensions are not composable: 3 heads must split hidden 128 into heads of an even size"},
    {"odd_head_size", small(32, 64, 64, 128, 8), CompileError::Kind::Graph,
     "transformer dimensions are not composable: 64 heads must split hidden 64 into heads of an even size"},
    {"too_few_tiles_for_shards", small(128, 768, 12, 3072, 4), CompileError::Kind::Graph,
     "transformer rows of 768 columns need 13 row shards but only 4 tiles are available"},
};

class TransformerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TransformerRefusal, NamesTheReason) {
  const RefusalCase& c = GetParam();
  const auto encoder = compose_transformer_encoder(c.config);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().kind(), c.kind);
  EXPECT_EQ(encoder.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Configs, TransformerRefusal, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// 2 MiB of down-projection weights over 8 tiles: the stage is composed again
// with SRAM beyond the end of data memory to say how much the tile lacks.
TEST(TransformerRefusal, OutOfSramNamesStageTileAndShortfall) {
  const auto encoder = compose_transformer_encoder(small(64, 256, 4, 4096, 8));
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().kind(), CompileError::Kind::Memory);
  EXPECT_EQ(encoder.error().message(),
            "layer 0 · ffn down does not fit in SRAM: tile 5 lacks 237568 bytes; cannot place 8192-byte resident GEMM "
            "tensor 108 on tile 5: no arena can hold a 8192-byte SRAM allocation");
}

}  // namespace
}  // namespace qel
