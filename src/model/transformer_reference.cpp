/*
 * Builds deterministic transformer weights and input from modular-arithmetic patterns and runs a
 * float forward pass over them. transformer_reference first checks the dimensions and every
 * layer's weight sizes. Each layer then does q, k and v projections, multi-head attention, an
 * output projection, a residual layer norm, a GELU feed-forward block and a second residual norm.
 * Each layer's output is the next layer's input. The helpers work on row-major spans and call
 * reference::matmul, layer_norm, softmax_rows and gelu.
 */
#include "qel/model/transformer_reference.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstddef>

#include "qel/encoder.hpp"

namespace qel {
namespace {

// Each entry is (i*17 + seed*31) mod 101, minus 50, so it lies in [-50, 50] before the division.
// For rows = 4 the scale is sqrt(200), about 14.14, so entries stay within about ±3.54.
std::vector<float> weight_matrix(std::size_t rows, std::size_t columns, std::size_t seed) {
  std::vector<float> values(rows * columns);
  const float scale = std::sqrt(50.0F * static_cast<float>(rows));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = (static_cast<float>((i * 17 + seed * 31) % 101) - 50.0F) / scale;
  }
  return values;
}

// Entries lie in [-14, 14] / 64, so within about ±0.22.
std::vector<float> bias_row(std::size_t columns, std::size_t seed) {
  std::vector<float> values(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    values[i] = (static_cast<float>((i * 13 + seed * 7) % 29) - 14.0F) / 64.0F;
  }
  return values;
}

// Gamma stays near one, in [1 - 5/32, 1 + 5/32], that is [0.84375, 1.15625].
std::vector<float> gamma_row(std::size_t columns, std::size_t seed) {
  std::vector<float> values(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    values[i] = 1.0F + (static_cast<float>((i * 5 + seed) % 11) - 5.0F) / 32.0F;
  }
  return values;
}

// Beta lies in [-6, 6] / 64.
std::vector<float> beta_row(std::size_t columns, std::size_t seed) {
  std::vector<float> values(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    values[i] = (static_cast<float>((i * 3 + seed) % 13) - 6.0F) / 64.0F;
  }
  return values;
}

// x · w + b for a rows x inner input.
std::vector<float> affine(std::span<const float> x, std::span<const float> w, std::span<const float> b,
                          std::size_t rows, std::size_t inner, std::size_t columns) {
  // The output is rows x columns, and the same bias row b is added to every row.
  std::vector<float> out = reference::matmul(x, w, rows, inner, columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      out[r * columns + c] += b[c];
    }
  }
  return out;
}

// layer_norm(x + y) · gamma + beta.
std::vector<float> residual_norm(std::span<const float> x, std::span<const float> y, std::span<const float> gamma,
                                 std::span<const float> beta, std::size_t rows, std::size_t columns, float epsilon) {
  // y must hold at least x.size() values, and each row of the sum is normalised before gamma and
  // beta scale and shift it per column.
  std::vector<float> sum(x.begin(), x.end());
  for (std::size_t i = 0; i < sum.size(); ++i) {
    sum[i] += y[i];
  }
  std::vector<float> out = reference::layer_norm(sum, rows, columns, epsilon);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      out[r * columns + c] = out[r * columns + c] * gamma[c] + beta[c];
    }
  }
  return out;
}

// Multi-head attention of row-major q, k, v (sequence x hidden), scores
// scaled by 1 / sqrt(head size).
std::vector<float> attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                             std::size_t sequence, std::size_t hidden, std::size_t heads) {
  // The caller guarantees that heads divides hidden. Head h owns columns [h*d, (h+1)*d). For
  // example, hidden 8 with 2 heads gives d = 4 and scale 0.5.
  const std::size_t d = hidden / heads;
  const float scale = 1.0F / std::sqrt(static_cast<float>(d));
  std::vector<float> context(sequence * hidden, 0.0F);
  // Every entry of scores is rewritten for each head before softmax, so it can be reused without a
  // reset. context accumulates across j, so it must start at zero.
  std::vector<float> scores(sequence * sequence);
  for (std::size_t h = 0; h < heads; ++h) {
    const std::size_t base = h * d;
    for (std::size_t i = 0; i < sequence; ++i) {
      for (std::size_t j = 0; j < sequence; ++j) {
        float dot = 0.0F;
        for (std::size_t e = 0; e < d; ++e) {
          dot += q[i * hidden + base + e] * k[j * hidden + base + e];
        }
        scores[i * sequence + j] = dot * scale;
      }
    }
    // No mask is applied, so every position attends to every position, itself included.
    reference::softmax_rows(scores, sequence, sequence);
    for (std::size_t i = 0; i < sequence; ++i) {
      for (std::size_t j = 0; j < sequence; ++j) {
        const float p = scores[i * sequence + j];
        for (std::size_t e = 0; e < d; ++e) {
          context[i * hidden + base + e] += p * v[j * hidden + base + e];
        }
      }
    }
  }
  return context;
}

// query, key, value and output are hidden x hidden. ffn_up (hidden x feed_forward) and ffn_down
// (feed_forward x hidden) both hold hidden*feed_forward values.
bool sizes_match(const TransformerLayerWeights& w, std::size_t hidden, std::size_t feed_forward) {
  const std::size_t square = hidden * hidden;
  const std::size_t wide = hidden * feed_forward;
  return w.query.size() == square && w.key.size() == square && w.value.size() == square && w.output.size() == square &&
         w.query_bias.size() == hidden && w.key_bias.size() == hidden && w.value_bias.size() == hidden &&
         w.output_bias.size() == hidden && w.attention_gamma.size() == hidden && w.attention_beta.size() == hidden &&
         w.ffn_up.size() == wide && w.ffn_up_bias.size() == feed_forward && w.ffn_down.size() == wide &&
         w.ffn_down_bias.size() == hidden && w.ffn_gamma.size() == hidden && w.ffn_beta.size() == hidden;
}

}  // namespace

TransformerLayerWeights TransformerLayerWeights::deterministic(const TransformerConfig& config, std::uint16_t layer) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // Seeds step by 16 per layer while offsets run 1 to 8, so layers never share a seed. For
  // example, layer 2 uses seeds 33 to 40.
  const std::size_t s = std::size_t{16} * layer;
  TransformerLayerWeights w;
  w.query = weight_matrix(h, h, s + 1);
  w.query_bias = bias_row(h, s + 1);
  w.key = weight_matrix(h, h, s + 2);
  w.key_bias = bias_row(h, s + 2);
  w.value = weight_matrix(h, h, s + 3);
  w.value_bias = bias_row(h, s + 3);
  w.output = weight_matrix(h, h, s + 4);
  w.output_bias = bias_row(h, s + 4);
  w.attention_gamma = gamma_row(h, s + 7);
  w.attention_beta = beta_row(h, s + 7);
  w.ffn_up = weight_matrix(h, f, s + 5);
  w.ffn_up_bias = bias_row(f, s + 5);
  w.ffn_down = weight_matrix(f, h, s + 6);
  w.ffn_down_bias = bias_row(h, s + 6);
  w.ffn_gamma = gamma_row(h, s + 8);
  w.ffn_beta = beta_row(h, s + 8);
  return w;
}

std::vector<TransformerLayerWeights> deterministic_transformer_weights(const TransformerConfig& config) {
  std::vector<TransformerLayerWeights> layers;
  layers.reserve(config.layers);
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    layers.push_back(TransformerLayerWeights::deterministic(config, layer));
  }
  return layers;
}

std::vector<float> deterministic_transformer_input(const TransformerConfig& config) {
  std::vector<float> input(std::size_t{config.sequence} * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Each value is (i*7 mod 23 - 11) / 16. For i = 4 this gives (5 - 11) / 16 = -0.375.
    input[i] = (static_cast<float>(i * 7 % 23) - 11.0F) / 16.0F;
  }
  return input;
}

Result<std::vector<float>> transformer_reference(const TransformerConfig& config, std::span<const float> input,
                                                 std::span<const TransformerLayerWeights> layers) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // The zero checks come before the modulo, so h % heads never divides by zero.
  if (s == 0 || h == 0 || f == 0 || config.heads == 0 || h % config.heads != 0) {
    return graph_error("invalid transformer reference dimensions");
  }
  if (input.size() != s * h) {
    return graph_error("transformer reference input size mismatch");
  }
  // Every layer is validated before any compute, so a bad layer returns only an error. With no
  // layers, the input comes back unchanged.
  for (std::size_t layer = 0; layer < layers.size(); ++layer) {
    if (!sizes_match(layers[layer], h, f)) {
      return graph_error(fmt::format("transformer reference weights of layer {} have the wrong sizes", layer));
    }
  }
  // The config stores epsilon as raw float bits, and this reinterprets them.
  const float epsilon = std::bit_cast<float>(config.epsilon_bits);
  std::vector<float> x(input.begin(), input.end());
  for (const TransformerLayerWeights& w : layers) {
    const auto q = affine(x, w.query, w.query_bias, s, h, h);
    const auto k = affine(x, w.key, w.key_bias, s, h, h);
    const auto v = affine(x, w.value, w.value_bias, s, h, h);
    const auto context = attention(q, k, v, s, h, config.heads);
    const auto projected = affine(context, w.output, w.output_bias, s, h, h);
    // The skip connection adds this layer's input x to the projected attention.
    const auto normalised = residual_norm(x, projected, w.attention_gamma, w.attention_beta, s, h, epsilon);
    auto up = affine(normalised, w.ffn_up, w.ffn_up_bias, s, h, f);
    for (float& value : up) {
      value = reference::gelu(value);
    }
    const auto down = affine(up, w.ffn_down, w.ffn_down_bias, s, f, h);
    // The second skip connection uses the attention block's normalised output, not the layer
    // input.
    x = residual_norm(normalised, down, w.ffn_gamma, w.ffn_beta, s, h, epsilon);
  }
  return x;
}

}  // namespace qel
