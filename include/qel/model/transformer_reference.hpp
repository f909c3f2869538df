// The CPU reference of the composed encoder: the same post-LN model in 32-bit
// floats on row-major lists, with reproducible weights, against which device
// results can be compared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/model/transformer.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// One layer's parameters, row-major: a weight has the product's inner
// dimension as rows (x · w), a bias, gamma or beta one value per column.
struct TransformerLayerWeights {
  std::vector<float> query, query_bias;                // hidden x hidden, hidden
  std::vector<float> key, key_bias;                    // hidden x hidden, hidden
  std::vector<float> value, value_bias;                // hidden x hidden, hidden
  std::vector<float> output, output_bias;              // hidden x hidden, hidden
  std::vector<float> attention_gamma, attention_beta;  // hidden
  std::vector<float> ffn_up, ffn_up_bias;              // hidden x feed_forward, feed_forward
  std::vector<float> ffn_down, ffn_down_bias;          // feed_forward x hidden, hidden
  std::vector<float> ffn_gamma, ffn_beta;              // hidden

  bool operator==(const TransformerLayerWeights&) const = default;

  // Reproducible parameters without a random source. With s = 16 x layer + k
  // (k = 1 .. 6 for query, key, value, output, ffn up, ffn down), flat index
  // i and n = the list's rows (weights) or 1:
  //   weight  ((i * 17 + s * 31) mod 101 - 50) / sqrt(50 * rows)
  //   bias    ((i * 13 + s * 7) mod 29 - 14) / 64
  //   gamma   1 + ((i * 5 + s) mod 11 - 5) / 32     (s = 16 x layer + 7, then + 8)
  //   beta    ((i * 3 + s) mod 13 - 6) / 64
  // all in 32-bit floats.
  [[nodiscard]] static TransformerLayerWeights deterministic(const TransformerConfig& config, std::uint16_t layer);
};

// Every layer's deterministic weights, layer 0 first.
[[nodiscard]] std::vector<TransformerLayerWeights> deterministic_transformer_weights(const TransformerConfig& config);

// The reference input, sequence x hidden: value i = ((i * 7) mod 23 - 11) / 16.
[[nodiscard]] std::vector<float> deterministic_transformer_input(const TransformerConfig& config);

// The encoder's output (sequence x hidden) for `input` (sequence x hidden),
// one entry of `layers` per layer. Per layer, with x its input:
//   q, k, v = x · w + b;  per head h of hidden / heads columns:
//     context_h = softmax_rows(q_h · k_hᵀ / sqrt(hidden / heads)) · v_h
//   n = layer_norm(x + context · w_o + b_o) · gamma + beta
//   out = layer_norm(n + gelu(n · w_up + b_up) · w_down + b_down) · gamma' + beta'
// with the library's reference kernels (reference::matmul, layer_norm with
// the config's epsilon, softmax_rows, and reference::gelu, the tanh form the
// GeLU kernels compute). Only sequence, hidden, heads and feed_forward are
// read from the config, and the layer count is layers.size(): the reference
// has none of the composer's tiling limits.
//
// Fails with Graph "invalid transformer reference dimensions" when a
// dimension is 0 or heads does not divide hidden, "transformer reference
// input size mismatch", or "transformer reference weights of layer {} have
// the wrong sizes".
[[nodiscard]] Result<std::vector<float>> transformer_reference(const TransformerConfig& config,
                                                               std::span<const float> input,
                                                               std::span<const TransformerLayerWeights> layers);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::TransformerLayerWeights, "TransformerLayerWeights", query, query_bias, key, key_bias, value,
                       value_bias, output, output_bias, attention_gamma, attention_beta, ffn_up, ffn_up_bias, ffn_down,
                       ffn_down_bias, ffn_gamma, ffn_beta);
