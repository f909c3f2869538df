// The encoder's CPU reference: a hand-checked three-token case, layers that
// chain, reproducible weights and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/model/transformer_reference.hpp"

namespace qel {
namespace {

// Builds an n x n row-major matrix with value on the diagonal and zeros elsewhere; the
// hand-checked case uses it for scaled identity weights.
std::vector<float> diagonal(std::size_t n, float value) {
  std::vector<float> m(n * n, 0.0F);
  for (std::size_t i = 0; i < n; ++i) {
    m[i * n + i] = value;
  }
  return m;
}

// Three tokens of width 4, two heads of 2 columns, worked out in double
// precision apart from the library: keys are twice the input, so head 0 of
// token 2 scores [2, 2, 4] / sqrt(2); head 1 of token 2 has a zero query and
// averages the values.
TEST(TransformerReference, MatchesHandCheckedCase) {
  // Hidden 4 split over 2 heads gives the two 2-column heads described above.
  const TransformerConfig config{.sequence = 3, .hidden = 4, .heads = 2, .feed_forward = 4, .layers = 1};
  TransformerLayerWeights w;
  w.query = diagonal(4, 1.0F);
  w.query_bias = {0, 0, 0, 0};
  w.key = diagonal(4, 2.0F);
  w.key_bias = {0, 0, 0, 0};
  w.value = diagonal(4, 1.0F);
  w.value_bias = {0.5F, 0, 0, -0.5F};
  w.output = diagonal(4, 1.0F);
  w.output_bias = {0, 0.25F, 0, 0};
  w.attention_gamma = {1, 2, 1, 0.5F};
  w.attention_beta = {0, 0, 0.5F, 0};
  w.ffn_up = diagonal(4, 1.0F);
  w.ffn_up_bias = {0, 0.5F, -1, 1};
  w.ffn_down = diagonal(4, 0.5F);
  w.ffn_down_bias = {0, 0, 0, 0.25F};
  w.ffn_gamma = {1, 1, 1, 1};
  w.ffn_beta = {0, 0, 0, 0};
  // Row-major, three tokens of four values: token 2 is [1, 1, 0, 0].
  const std::vector<float> input = {1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0};
  // The expected values are rounded to six decimals, so each one is compared within 2e-5 rather
  // than exactly.
  const std::vector<float> expected = {1.515179F, -0.952851F, -0.846053F, 0.283725F, -0.713938F, 1.605061F,
                                       0.062877F, -0.954001F, 0.460332F,  1.420333F, -0.974213F, -0.906453F};
  const auto output = transformer_reference(config, input, std::vector{w});
  ASSERT_TRUE(output) << output.error().to_string();
  ASSERT_EQ(output->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR((*output)[i], expected[i], 2e-5F) << "element " << i;
  }
}

TEST(TransformerReference, LayersChainAndRepeat) {
  const TransformerConfig config{.sequence = 5, .hidden = 8, .heads = 2, .feed_forward = 16, .layers = 2};
  // The deterministic weights give one layer for each configured layer.
  const auto weights = deterministic_transformer_weights(config);
  ASSERT_EQ(weights.size(), 2U);
  // Each layer's weights depend only on the configuration and the layer index, so the second
  // vector entry equals layer 1 generated on its own.
  EXPECT_EQ(weights[1], TransformerLayerWeights::deterministic(config, 1));
  EXPECT_NE(weights[0], weights[1]);
  const auto input = deterministic_transformer_input(config);
  const auto both = transformer_reference(config, input, weights);
  // Running layer 0 alone and feeding its output through layer 1 must give exactly the two-layer
  // result, so layers chain with no hidden state.
  const auto first = transformer_reference(config, input, std::span(weights).first(1));
  ASSERT_TRUE(both && first);
  const auto second = transformer_reference(config, *first, std::span(weights).subspan(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(*both, *second);
  // A repeat run with the same inputs must match bit for bit.
  EXPECT_EQ(*both, *transformer_reference(config, input, weights));
}

TEST(TransformerReference, DeterministicParametersFollowTheirFormulas) {
  const TransformerConfig config{.sequence = 2, .hidden = 4, .heads = 1, .feed_forward = 8, .layers = 2};
  const auto w = TransformerLayerWeights::deterministic(config, 1);
  // Layer 1: seeds 17 (query) .. 22 (ffn down), 23 and 24 (the norms).
  EXPECT_FLOAT_EQ(w.query[3], (static_cast<float>((3 * 17 + 17 * 31) % 101) - 50.0F) / std::sqrt(200.0F));
  EXPECT_FLOAT_EQ(w.ffn_down[9], (static_cast<float>((9 * 17 + 22 * 31) % 101) - 50.0F) / std::sqrt(400.0F));
  EXPECT_FLOAT_EQ(w.ffn_up_bias[5], (static_cast<float>((5 * 13 + 21 * 7) % 29) - 14.0F) / 64.0F);
  EXPECT_FLOAT_EQ(w.attention_gamma[2], 1.0F + (static_cast<float>((2 * 5 + 23) % 11) - 5.0F) / 32.0F);
  EXPECT_FLOAT_EQ(w.ffn_beta[1], (static_cast<float>((1 * 3 + 24) % 13) - 6.0F) / 64.0F);
  // The up projection holds hidden x feed_forward = 4 x 8 = 32 values.
  EXPECT_EQ(w.ffn_up.size(), 32U);
  EXPECT_EQ(deterministic_transformer_input(config)[3], (static_cast<float>(21 % 23) - 11.0F) / 16.0F);
}

TEST(TransformerReference, RefusesMismatchedSizes) {
  // Two heads divide the hidden width of 4; the three-head variant below does not, and is refused
  // as invalid dimensions.
  const TransformerConfig config{.sequence = 2, .hidden = 4, .heads = 2, .feed_forward = 8, .layers = 1};
  auto weights = deterministic_transformer_weights(config);
  const auto input = deterministic_transformer_input(config);
  struct Case {
    TransformerConfig config;
    std::size_t input_size;
    bool short_bias;
    std::string message;
  };
  TransformerConfig three_heads = config;
  three_heads.heads = 3;
  const Case cases[] = {
      {three_heads, input.size(), false, "invalid transformer reference dimensions"},
      {config, input.size() - 1, false, "transformer reference input size mismatch"},
      {config, input.size(), true, "transformer reference weights of layer 0 have the wrong sizes"},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy of the weights, so the shortened bias does not leak into the
    // other cases.
    auto layers = weights;
    if (c.short_bias) {
      layers[0].ffn_up_bias.pop_back();
    }
    // The input span is cut to input_size, which drops the last element in the second case only.
    const auto output = transformer_reference(c.config, std::span(input).first(c.input_size), layers);
    ASSERT_FALSE(output);
    // All three refusals are graph errors, told apart only by their messages.
    EXPECT_EQ(output.error().kind(), CompileError::Kind::Graph);
    EXPECT_EQ(output.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qel
