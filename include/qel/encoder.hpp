// The transformer encoder layer: its tensor graph for `compile`, reproducible
// weights, and a bit-for-bit repeatable CPU reference in 32-bit floats.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/graph.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

struct EncoderConfig {
  std::size_t sequence{32};       // rows of the input (tokens)
  std::size_t hidden{64};         // width of the model
  std::size_t heads{4};           // attention heads of the reference; must divide `hidden`
  std::size_t feed_forward{256};  // width of the feed-forward block

  bool operator==(const EncoderConfig&) const = default;
};

// Row-major FP32 weight matrices of one encoder layer.
struct EncoderWeights {
  std::vector<float> wq;  // hidden x hidden
  std::vector<float> wk;  // hidden x hidden
  std::vector<float> wv;  // hidden x hidden
  std::vector<float> wo;  // hidden x hidden
  std::vector<float> w1;  // hidden x feed_forward
  std::vector<float> w2;  // feed_forward x hidden

  bool operator==(const EncoderWeights&) const = default;

  // Reproducible weights without a random source: a matrix with R rows and
  // seed s (wq 1, wk 2, wv 3, wo 4, w1 5, w2 6) holds at flat index i the
  // value ((i * 17 + s * 31) mod 101 - 50) / sqrt(50 * R), in 32-bit floats.
  [[nodiscard]] static EncoderWeights deterministic(const EncoderConfig& config);
};

// The encoder layer as a graph: input "input" [sequence, hidden], weights
// "wq", "wk", "wv", "wo", "w1", "w2", then 15 operations from "norm1" to the
// single output "ffn_residual". The graph has one attention head without
// score scaling. Fails with "invalid encoder dimensions" when sequence,
// hidden or heads is 0 or heads does not divide hidden; feed_forward 0 is
// left to graph validation.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

// The layer's output on the CPU (sequence x hidden, row-major), with `heads`
// attention heads and scores scaled by 1/sqrt(head size). Fails with
// "invalid encoder dimensions" on the dimensions encoder_graph rejects,
// "encoder input size mismatch" when `input` is not sequence x hidden floats,
// and "encoder weights size mismatch" when a weight list does not have the
// size the config gives it.
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                                           const EncoderWeights& weights);

// Reference kernels on row-major FP32 lists. Every product and sum is rounded
// to 32 bits before the next step (no fused multiply-add), in the order each
// kernel states, so results repeat bit for bit. Callers pass lists of the
// stated sizes.
namespace reference {

// out[r, c] = sum over k = 0 .. inner - 1, in increasing k, of
// left[r, k] * right[k, c], the sum starting at 0.
[[nodiscard]] std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                        std::size_t inner, std::size_t columns);

// Per row: mean and variance summed left to right, then
// (x - mean) * (1 / sqrt(variance + epsilon)). No gain or bias.
[[nodiscard]] std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                                            float epsilon);

// In place, per row: exp(x - max) with a running sum, then each value divided
// by the sum. The maximum starts at -infinity and ignores NaN.
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);

// (0.5 x) (1 + tanh(0.7978846 (x + 0.044715 x^3))), the tanh approximation.
[[nodiscard]] float gelu(float x);

}  // namespace reference

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::EncoderConfig, "EncoderConfig", sequence, hidden, heads, feed_forward);
QEL_DEBUG_FORMAT_NAMED(qel::EncoderWeights, "EncoderWeights", wq, wk, wv, wo, w1, w2);
