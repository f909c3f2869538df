/*
 * Checks the encoder layer from four sides: the op graph that encoder_graph builds from an
 * EncoderConfig, the matrices EncoderWeights::deterministic fills from an index-and-seed formula,
 * the host forward pass encoder_reference, and the reference kernels it uses. The graph tests pin
 * tensor numbering, op order, shapes and operator parameters, and which configs are refused and by
 * whom. The forward pass is held to a checksum and to exact bits of chosen elements. The kernels
 * are compared with a scalar matmul bit for bit and with hand-worked layer-norm, softmax and GELU
 * values.
 */
#include "qel/encoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/compile.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;

TEST(EncoderGraph, DefaultLayerHasTheNamedOperationsInOrder) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  ASSERT_TRUE(graph->validate().has_value());
  // 22 tensors are the 7 leaves (input and six weights) plus one output for each of the 15 ops.
  ASSERT_EQ(graph->tensors.size(), 22U);
  ASSERT_EQ(graph->ops.size(), 15U);

  using Shape = std::vector<std::size_t>;
  struct Expected {
    const char* name;
    TensorKind kind;
    Shape shape;
  };
  // The leaves must be the first seven tensors in exactly this order, since the op table below
  // addresses them by position.
  const Expected leaves[] = {
      {"input", TensorKind::Input, {32, 64}}, {"wq", TensorKind::Weight, {64, 64}},
      {"wk", TensorKind::Weight, {64, 64}},   {"wv", TensorKind::Weight, {64, 64}},
      {"wo", TensorKind::Weight, {64, 64}},   {"w1", TensorKind::Weight, {64, 256}},
      {"w2", TensorKind::Weight, {256, 64}},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(graph->tensors[i].name, leaves[i].name);
    EXPECT_EQ(graph->tensors[i].kind, leaves[i].kind);
    EXPECT_EQ(graph->tensors[i].shape, leaves[i].shape);
  }

  struct Operation {
    const char* name;
    const char* operation;
    std::vector<std::size_t> inputs;
    Shape shape;
  };
  // Tensor numbers: 0 input, 1..6 weights, then 7 + op index.
  const Operation ops[] = {
      {"norm1", "layer_norm", {0}, {32, 64}},
      {"q", "matmul", {7, 1}, {32, 64}},
      {"k", "matmul", {7, 2}, {32, 64}},
      {"v", "matmul", {7, 3}, {32, 64}},
      {"k_transpose", "transpose", {9}, {64, 32}},
      {"attention_scores", "matmul", {8, 11}, {32, 32}},
      {"attention_softmax", "softmax", {12}, {32, 32}},
      {"attention_context", "matmul", {13, 10}, {32, 64}},
      {"attention_projection", "matmul", {14, 4}, {32, 64}},
      {"attention_residual", "add", {0, 15}, {32, 64}},
      {"norm2", "layer_norm", {16}, {32, 64}},
      {"ffn_up", "matmul", {17, 5}, {32, 256}},
      {"ffn_gelu", "gelu", {18}, {32, 256}},
      {"ffn_down", "matmul", {19, 6}, {32, 64}},
      {"ffn_residual", "add", {16, 20}, {32, 64}},
  };
  // Op i writes tensor 7 + i. For example, k_transpose (op 4) reads tensor 9, which is the output
  // of op 2 (k), and the residual add reads tensor 0 directly.
  for (std::size_t i = 0; i < 15; ++i) {
    const Op& op = graph->ops[i];
    EXPECT_EQ(op.name, ops[i].name);
    EXPECT_EQ(operation_name(op.kind), ops[i].operation) << op.name;
    std::vector<std::size_t> inputs;
    for (TensorId input : op.inputs) {
      inputs.push_back(input.value);
    }
    EXPECT_EQ(inputs, ops[i].inputs) << op.name;
    EXPECT_EQ(op.output, TensorId{7 + i});
    EXPECT_EQ(graph->tensors[7 + i].name, ops[i].name);
    EXPECT_EQ(graph->tensors[7 + i].shape, ops[i].shape) << op.name;
  }
  // Beyond the operation name, these pin the parameters: epsilon 1e-5 for both norms, swapped axes
  // for the transpose, and softmax over axis 1.
  EXPECT_EQ(graph->ops[0].kind, OpKind(op_kind::LayerNorm{1e-5F}));
  EXPECT_EQ(graph->ops[4].kind, OpKind(op_kind::Transpose{{1, 0}}));
  EXPECT_EQ(graph->ops[6].kind, OpKind(op_kind::Softmax{1}));
  EXPECT_EQ(graph->ops[10].kind, OpKind(op_kind::LayerNorm{1e-5F}));
  // Tensor 21 is the output of ffn_residual (7 + 14), and it must be the graph's only output and
  // be marked Output.
  EXPECT_EQ(graph->outputs, (std::vector<TensorId>{TensorId{21}}));
  EXPECT_EQ(graph->tensors[21].kind, TensorKind::Output);
}

TEST(EncoderGraph, RejectsDimensionsTheReferenceCannotSplit) {
  struct Case {
    EncoderConfig config;
    bool valid;
  };
  // Fields are listed positionally. The third must be nonzero and must divide the second: 64/4 and
  // 64/64 pass, while 64/3, 64/0 and 64/128 fail. A zero in either of the first two fields also
  // fails.
  const Case cases[] = {
      {{32, 64, 4, 256}, true}, {{32, 64, 3, 256}, false}, {{32, 64, 0, 256}, false}, {{0, 64, 4, 256}, false},
      {{32, 0, 4, 256}, false}, {{1, 1, 1, 1}, true},      {{32, 64, 64, 256}, true}, {{32, 64, 128, 256}, false},
  };
  for (const auto& c : cases) {
    const auto graph = encoder_graph(c.config);
    if (c.valid) {
      EXPECT_TRUE(graph.has_value()) << debug::to_string(c.config);
    } else {
      EXPECT_TRUE(FailsWithGraph(graph, "invalid encoder dimensions")) << debug::to_string(c.config);
    }
  }
  // A zero feed-forward width is left to graph validation.
  const auto graph = encoder_graph(EncoderConfig{32, 64, 4, 0});
  ASSERT_TRUE(graph.has_value());
  // With the last field 0, w1 becomes 64x0, and compile reports that tensor.
  EXPECT_TRUE(FailsWithGraph(compile(*graph), "invalid tensor w1"));
}

TEST(EncoderWeights, DeterministicValuesFromIndexAndSeed) {
  // With this config, wq and wo are 8x8 = 64 values, w1 is 8x16 = 128 and w2 is 16x8 = 128.
  const EncoderConfig config{4, 8, 2, 16};
  const auto weights = EncoderWeights::deterministic(config);
  // Two independent calls must compare equal, so the values depend only on the config and carry no
  // hidden state.
  EXPECT_EQ(weights, EncoderWeights::deterministic(config));
  EXPECT_EQ(weights.wq.size(), 64U);
  EXPECT_EQ(weights.wo.size(), 64U);
  EXPECT_EQ(weights.w1.size(), 128U);
  EXPECT_EQ(weights.w2.size(), 128U);
  // Worked by hand: residue (i * 17 + s * 31) mod 101, minus 50, over
  // sqrt(50 * rows) = 20 for 8 rows and sqrt(800) for 16.
  EXPECT_EQ(weights.wq[0], -0.95F);                     // 31 - 50 = -19
  EXPECT_EQ(weights.wq[5], -1.75F);                     // 116 mod 101 = 15
  EXPECT_EQ(weights.wk[0], 0.6F);                       // 62 - 50 = 12
  EXPECT_EQ(weights.wv[1], -2.05F);                     // 93 + 17 = 110 mod 101 = 9
  EXPECT_EQ(weights.w1[0], 0.2F);                       // 155 mod 101 = 54
  EXPECT_EQ(weights.w2[0], 35.0F / std::sqrt(800.0F));  // 186 mod 101 = 85
  // For the 8-row matrices, the largest magnitude is 50 / 20 = 2.5, reached when the residue is 0
  // or 100.
  for (const auto* matrix : {&weights.wq, &weights.wk, &weights.wv, &weights.wo, &weights.w1}) {
    for (float value : *matrix) {
      EXPECT_LE(std::fabs(value), 2.5F);
    }
  }
}

TEST(EncoderReference, SmallLayerChecksum) {
  const EncoderConfig config{4, 8, 2, 16};
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // This gives a 4x8 input running from -9/16 to 22/16, so it has both signs and no constant
    // row.
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const auto weights = EncoderWeights::deterministic(config);
  const auto output = encoder_reference(config, input, weights);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  ASSERT_EQ(output->size(), 32U);
  float sum = 0.0F;
  for (float value : *output) {
    EXPECT_TRUE(std::isfinite(value));
    sum += value;
  }
  EXPECT_NEAR(sum, 107.46423F, 1e-4F);
  // Running again must reproduce the whole vector exactly, not merely within the checksum's
  // tolerance.
  EXPECT_EQ(encoder_reference(config, input, weights), output) << "bit-for-bit repeatable";

  // Exact bits of a few elements. Each one changes in its last bits when the
  // compiler contracts a product and a sum into a fused multiply-add, which
  // the sum above is too coarse to notice.
  const std::pair<std::size_t, std::uint32_t> exact[] = {
      {2, 0x40B16ED2}, {3, 0xC1D322F5}, {7, 0x4104BC4D}, {20, 0xC1E57114}};
  for (const auto& [index, bits] : exact) {
    // Comparing through bit_cast makes the test exact at the level of IEEE bits, rather than float
    // equality.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*output)[index]), bits) << "element " << index;
  }
}

TEST(EncoderReference, RejectsBadDimensionsAndSizes) {
  const EncoderConfig config{4, 8, 2, 16};
  const std::vector<float> input(32, 0.5F);
  const auto weights = EncoderWeights::deterministic(config);
  // This config needs 4 * 8 = 32 inputs. One short (31) and one long (33) must both be refused.
  EXPECT_TRUE(
      FailsWithGraph(encoder_reference(config, std::span(input).first(31), weights), "encoder input size mismatch"));
  EXPECT_TRUE(
      FailsWithGraph(encoder_reference(config, std::vector<float>(33), weights), "encoder input size mismatch"));
  for (const EncoderConfig& bad :
       {EncoderConfig{4, 8, 3, 16}, EncoderConfig{4, 8, 0, 16}, EncoderConfig{0, 8, 2, 16}, EncoderConfig{4, 0, 2, 16},
        EncoderConfig{std::size_t{1} << 40, std::size_t{1} << 40, 1, 16}}) {
    EXPECT_TRUE(FailsWithGraph(encoder_reference(bad, input, weights), "invalid encoder dimensions"))
        << debug::to_string(bad);
  }
  auto short_w2 = weights;
  // Removing one element from w2 leaves 127 values where 128 are expected.
  short_w2.w2.pop_back();
  EXPECT_TRUE(FailsWithGraph(encoder_reference(config, input, short_w2), "encoder weights size mismatch"));
  // Weights built for a last field of 8 have a w1 of 64 values instead of the 128 this config
  // needs.
  EXPECT_TRUE(FailsWithGraph(encoder_reference(config, input, EncoderWeights::deterministic(EncoderConfig{4, 8, 2, 8})),
                             "encoder weights size mismatch"));
}

// The scalar definition: each element's sum starts at 0 and takes its
// products in increasing k.
std::vector<float> naive_matmul(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                                std::size_t inner, std::size_t columns) {
  // Both operands are row-major: left is rows x inner and right is inner x columns. When inner is
  // 0, every output stays 0.
  std::vector<float> out(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0F;
      for (std::size_t k = 0; k < inner; ++k) {
        const float product = left[r * inner + k] * right[k * columns + c];
        sum += product;
      }
      out[r * columns + c] = sum;
    }
  }
  return out;
}

TEST(ReferenceKernels, MatmulMatchesTheScalarOrderBitForBit) {
  // 1*5 + 2*7 = 19 and 3*6 + 4*8 = 50. Small integers are exact, so plain equality holds here.
  EXPECT_EQ(reference::matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2),
            (std::vector<float>{19, 22, 43, 50}));
  // An inner size of 0 must still produce a 3x2 result, filled with zeros.
  EXPECT_EQ(reference::matmul(std::vector<float>{}, std::vector<float>{}, 3, 0, 2), std::vector<float>(6, 0.0F));
  // The fixed seed repeats the same 200 cases on every run. The modulo sizes include 0 in each
  // dimension.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-3.0F, 3.0F);
  for (int round = 0; round < 200; ++round) {
    const std::size_t rows = random() % 11;
    const std::size_t inner = random() % 40;
    const std::size_t columns = random() % 27;
    std::vector<float> left(rows * inner);
    std::vector<float> right(inner * columns);
    for (float& x : left) {
      x = value(random);
    }
    for (float& x : right) {
      x = value(random);
    }
    const auto fast = reference::matmul(left, right, rows, inner, columns);
    const auto slow = naive_matmul(left, right, rows, inner, columns);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      // Each element must match the naive order bit for bit, so any reordering or contraction of
      // the sum shows up here. ASSERT stops at the first mismatch.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(slow[i]))
          << rows << "x" << inner << "x" << columns << " at " << i;
    }
  }
}

TEST(ReferenceKernels, LayerNormSoftmaxAndGelu) {
  // The input is two rows of four with epsilon 0. The second row is constant, to show the
  // degenerate case.
  const auto normed = reference::layer_norm(std::vector<float>{1, 2, 3, 4, 5, 5, 5, 5}, 2, 4, 0.0F);
  // Mean 2.5, variance 1.25: (x - 2.5) / sqrt(1.25).
  const float expected[] = {-1.3416408F, -0.4472136F, 0.4472136F, 1.3416408F, 0, 0, 0, 0};
  // Only the first row is compared numerically. The NaN in the second row would fail EXPECT_NEAR.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(normed[i], expected[i], 1e-6F);
  }
  // A constant row has variance 0: epsilon 0 gives 0 * inf = NaN, a positive
  // epsilon gives zeros.
  EXPECT_TRUE(std::isnan(normed[4]));
  EXPECT_EQ(reference::layer_norm(std::vector<float>{5, 5, 5}, 1, 3, 1e-5F), std::vector<float>(3, 0.0F));

  // Without subtracting the row maximum, exp(1000) overflows float and the first row would not
  // come out as 1/3.
  std::vector<float> values = {1000, 1000, 1000, 1, 2, 3};
  reference::softmax_rows(values, 2, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(values[i], 1.0F / 3.0F) << "the row maximum is subtracted first";
  }
  // For the row 1, 2, 3: e^-2 / (e^-2 + e^-1 + 1) = 0.0900306.
  EXPECT_NEAR(values[3], 0.09003057F, 1e-7F);
  EXPECT_NEAR(values[4], 0.24472847F, 1e-7F);
  EXPECT_NEAR(values[5], 0.66524096F, 1e-7F);

  EXPECT_EQ(reference::gelu(0.0F), 0.0F);
  // 0.8411920 is the tanh-approximation GELU at 1. The erf form gives 0.8413447, which is outside
  // the 1e-6 tolerance.
  EXPECT_NEAR(reference::gelu(1.0F), 0.8411920F, 1e-6F);
  EXPECT_NEAR(reference::gelu(-1.0F), -0.1588080F, 1e-6F);
  EXPECT_NEAR(reference::gelu(3.0F), 2.9963627F, 1e-6F);
  // At -6, the result is below 1e-6 in magnitude.
  EXPECT_NEAR(reference::gelu(-6.0F), 0.0F, 1e-6F);
}

}  // namespace
}  // namespace qel
