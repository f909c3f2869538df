/*
 * Provides scalar reference kernels (a blocked matmul, layer norm, row softmax and tanh GELU),
 * deterministic encoder weights, an encoder-layer graph and a reference evaluation of an encoder
 * layer. encoder_graph records a pre-norm layer as graph operations. encoder_reference validates
 * dimensions and buffer sizes, then computes a similar layer on the host with per-head scaled
 * attention. It runs layer norm, Q/K/V projections, attention, output projection plus residual, a
 * second layer norm, and a GELU feed-forward plus a second residual.
 */
#include "qel/encoder.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "qel/support/internal_error.hpp"

namespace qel {
namespace reference {
namespace {

// Column panels are this wide: two 4-float vectors.
constexpr std::size_t PANEL_COLUMNS = 8;
// Rows that share one pass over a panel.
constexpr std::size_t BLOCK_ROWS = 4;

// Writes the RB x PANEL_COLUMNS block of left x right at (r0, c0), reading
// the right operand from `panel`, its columns c0 .. c0 + 7 packed row after
// row. Each output element has its own accumulator that starts at 0 and takes
// its products in increasing k, exactly as the scalar definition; blocking
// only lets the compiler keep the independent sums in vector registers (the
// loops are unrolled so that they stay there).
template <std::size_t RB>
void multiply_panel(const float* left, const float* panel, float* out, std::size_t inner, std::size_t columns,
                    std::size_t r0, std::size_t c0) {
  // Every output element has its own zeroed accumulator. RB rows times 8 columns gives 32
  // independent sums for the 4-row block and 8 for the single-row block.
  float acc[RB][PANEL_COLUMNS] = {};
  for (std::size_t k = 0; k < inner; ++k) {
    const float* b = panel + k * PANEL_COLUMNS;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < RB; ++i) {
      // left is row-major with inner columns, so this reads element (r0 + i, k) once and reuses it
      // across the panel's 8 columns.
      const float a = left[(r0 + i) * inner + k];
#pragma GCC unroll 8
      for (std::size_t u = 0; u < PANEL_COLUMNS; ++u) {
        acc[i][u] += a * b[u];
      }
    }
  }
  for (std::size_t i = 0; i < RB; ++i) {
    for (std::size_t u = 0; u < PANEL_COLUMNS; ++u) {
      // Each block element is written exactly once, replacing the zero the output vector was
      // created with.
      out[(r0 + i) * columns + c0 + u] = acc[i][u];
    }
  }
}

}  // namespace

std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  // Each product is checked and aborts on overflow, so the size comparisons below cannot be fooled
  // by a wrapped product.
  const std::size_t out_size = mul_or_abort(rows, columns, "reference matmul output size");
  if (left.size() < mul_or_abort(rows, inner, "reference matmul left size") ||
      right.size() < mul_or_abort(inner, columns, "reference matmul right size")) {
    internal_error("reference matmul operands are smaller than their dimensions");
  }
  std::vector<float> out(out_size, 0.0F);
  // Packing a panel's columns contiguously keeps the walk down k in cache: in
  // place, rows of a wide right operand lie a multiple of 4 KiB apart and
  // fall into the same cache sets.
  std::vector<float> panel(inner * PANEL_COLUMNS);
  // c0 outlives the panel loop so the tail loop knows the first column the panels did not cover.
  // For columns = 20, panels start at 0 and 8, c0 ends at 16, and columns 16..19 go to the tail.
  std::size_t c0 = 0;
  for (; c0 + PANEL_COLUMNS <= columns; c0 += PANEL_COLUMNS) {
    for (std::size_t k = 0; k < inner; ++k) {
      for (std::size_t u = 0; u < PANEL_COLUMNS; ++u) {
        // Row k of the panel holds right[k][c0 .. c0 + 7] side by side, matching the PANEL_COLUMNS
        // stride that multiply_panel reads.
        panel[k * PANEL_COLUMNS + u] = right[k * columns + c0 + u];
      }
    }
    std::size_t r0 = 0;
    // For rows = 10 the 4-row blocks start at 0 and 4 and leave r0 = 8. The loop below then
    // handles rows 8 and 9 one at a time.
    for (; r0 + BLOCK_ROWS <= rows; r0 += BLOCK_ROWS) {
      multiply_panel<BLOCK_ROWS>(left.data(), panel.data(), out.data(), inner, columns, r0, c0);
    }
    for (; r0 < rows; ++r0) {
      multiply_panel<1>(left.data(), panel.data(), out.data(), inner, columns, r0, c0);
    }
  }
  // The last few columns, one sum at a time.
  for (std::size_t r = 0; r < rows; ++r) {
    // If columns is a multiple of 8, c0 equals columns and this loop does nothing. With fewer than
    // 8 columns, every column is handled here.
    for (std::size_t c = c0; c < columns; ++c) {
      float sum = 0.0F;
      for (std::size_t k = 0; k < inner; ++k) {
        sum += left[r * inner + k] * right[k * columns + c];
      }
      // The tail sums in increasing k from 0, the same order the panel path uses, so both paths
      // give identical results.
      out[r * columns + c] = sum;
    }
  }
  return out;
}

std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon) {
  if (input.size() < mul_or_abort(rows, columns, "reference layer norm size")) {
    internal_error("reference layer norm input is smaller than its dimensions");
  }
  // rows * columns has already passed mul_or_abort above, so this product cannot wrap.
  std::vector<float> out(rows * columns);
  const float count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = input.data() + r * columns;
    float sum = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      sum += row[c];
    }
    const float mean = sum / count;
    float squares = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      // The variance is taken as the mean of squared deviations from an already computed mean.
      // This avoids the cancellation that subtracting two large sums would suffer.
      const float centred = row[c] - mean;
      squares += centred * centred;
    }
    const float variance = squares / count;
    // Epsilon keeps a constant row finite. For [1, 1, 1, 1] the mean is 1 and the variance 0, so
    // scale = 1/sqrt(epsilon) and every output is 0.
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) {
      out[r * columns + c] = (row[c] - mean) * scale;
    }
  }
  return out;
}

void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  if (values.size() < mul_or_abort(rows, columns, "reference softmax size")) {
    internal_error("reference softmax values are fewer than their dimensions");
  }
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * columns;
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < columns; ++c) {
      // A NaN compares false and so never becomes the maximum.
      if (row[c] > maximum) {
        maximum = row[c];
      }
    }
    float sum = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      // Subtracting the row maximum keeps every exponent at or below 0, so exp cannot overflow.
      // For [1, 2, 3] the terms are e^-2, e^-1 and 1, and their sum is at least 1 for a row
      // without NaN.
      row[c] = std::exp(row[c] - maximum);
      sum += row[c];
    }
    for (std::size_t c = 0; c < columns; ++c) {
      row[c] /= sum;
    }
  }
}

float gelu(float x) {
  const float cube = x * x * x;
  // This is the tanh approximation of GELU, with 0.7978846 approximating sqrt(2/pi). gelu(0) is 0,
  // and large positive x gives about x.
  const float inner = 0.7978846F * (x + 0.044715F * cube);
  return (0.5F * x) * (1.0F + std::tanh(inner));
}

}  // namespace reference

namespace {

std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::size_t seed) {
  const std::size_t count = mul_or_abort(rows, columns, "encoder weight size");
  // Residues lie in 0..100, so entries fall in [-50, 50] / scale. For rows = 2 the scale is 10 and
  // entries lie in -5..5.
  const float scale = std::sqrt(50.0F * static_cast<float>(rows));
  // (i * 17 + seed * 31) mod 101, taken in modular steps so that no product
  // can wrap.
  const std::size_t offset = (seed % 101) * 31 % 101;
  std::vector<float> values(count);
  std::size_t residue = offset;  // (i * 17 + seed * 31) mod 101 at i
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = (static_cast<float>(residue) - 50.0F) / scale;
    // Since 101 is prime and 17 is not a multiple of it, the residues repeat only every 101
    // elements.
    residue = (residue + 17) % 101;
  }
  return values;
}

bool dimensions_valid(const EncoderConfig& config) {
  // Zero sizes are refused, and hidden must split evenly into heads so that each head gets the
  // same width.
  return config.sequence != 0 && config.hidden != 0 && config.heads != 0 && config.hidden % config.heads == 0;
}

// Sizes of the reference's lists, or nullopt when one does not fit a word.
struct ReferenceSizes {
  std::size_t activations;   // sequence x hidden
  std::size_t square;        // hidden x hidden
  std::size_t up;            // hidden x feed_forward
  std::size_t scores;        // sequence x sequence
  std::size_t feed_forward;  // sequence x feed_forward
};

std::optional<ReferenceSizes> reference_sizes(const EncoderConfig& config) {
  const auto activations = checked_mul(config.sequence, config.hidden);
  const auto square = checked_mul(config.hidden, config.hidden);
  const auto up = checked_mul(config.hidden, config.feed_forward);
  const auto scores = checked_mul(config.sequence, config.sequence);
  const auto feed_forward = checked_mul(config.sequence, config.feed_forward);
  // Any one overflowing product makes the whole configuration unusable, so the caller receives
  // nullopt.
  if (!activations || !square || !up || !scores || !feed_forward) {
    return std::nullopt;
  }
  return ReferenceSizes{*activations, *square, *up, *scores, *feed_forward};
}

std::vector<float> add(std::span<const float> a, std::span<const float> b) {
  // The output follows a's length and indexes b at the same positions. Both calls below pass two
  // vectors of sequence x hidden floats.
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    out[i] = a[i] + b[i];
  }
  return out;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t h = config.hidden;
  const std::size_t ff = config.feed_forward;
  // Seeds 1..6 give offsets 31, 62, 93, 23, 54 and 85, so no two matrices share a sequence.
  return EncoderWeights{
      deterministic_matrix(h, h, 1), deterministic_matrix(h, h, 2),  deterministic_matrix(h, h, 3),
      deterministic_matrix(h, h, 4), deterministic_matrix(h, ff, 5), deterministic_matrix(ff, h, 6),
  };
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  if (!dimensions_valid(config)) {
    return graph_error("invalid encoder dimensions");
  }
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t ff = config.feed_forward;
  constexpr float EPSILON = 1e-5F;

  Graph graph;
  const TensorId input = graph.input("input", {s, h});
  const TensorId wq = graph.weight("wq", {h, h});
  const TensorId wk = graph.weight("wk", {h, h});
  const TensorId wv = graph.weight("wv", {h, h});
  const TensorId wo = graph.weight("wo", {h, h});
  const TensorId w1 = graph.weight("w1", {h, ff});
  const TensorId w2 = graph.weight("w2", {ff, h});

  QEL_ASSIGN_OR_RETURN(const TensorId norm1, graph.layer_norm("norm1", input, EPSILON));
  QEL_ASSIGN_OR_RETURN(const TensorId q, graph.matmul("q", norm1, wq));
  QEL_ASSIGN_OR_RETURN(const TensorId k, graph.matmul("k", norm1, wk));
  QEL_ASSIGN_OR_RETURN(const TensorId v, graph.matmul("v", norm1, wv));
  // Swapping the two axes turns the s x h keys into h x s, so the next matmul yields s x s scores.
  QEL_ASSIGN_OR_RETURN(const TensorId k_transpose, graph.transpose("k_transpose", k, {1, 0}));
  QEL_ASSIGN_OR_RETURN(const TensorId scores, graph.matmul("attention_scores", q, k_transpose));
  // Softmax runs along axis 1, so each query row of scores is normalised on its own.
  QEL_ASSIGN_OR_RETURN(const TensorId softmax, graph.softmax("attention_softmax", scores, 1));
  QEL_ASSIGN_OR_RETURN(const TensorId context, graph.matmul("attention_context", softmax, v));
  QEL_ASSIGN_OR_RETURN(const TensorId projection, graph.matmul("attention_projection", context, wo));
  QEL_ASSIGN_OR_RETURN(const TensorId residual, graph.add("attention_residual", input, projection));
  QEL_ASSIGN_OR_RETURN(const TensorId norm2, graph.layer_norm("norm2", residual, EPSILON));
  QEL_ASSIGN_OR_RETURN(const TensorId up, graph.matmul("ffn_up", norm2, w1));
  QEL_ASSIGN_OR_RETURN(const TensorId activated, graph.gelu("ffn_gelu", up));
  QEL_ASSIGN_OR_RETURN(const TensorId down, graph.matmul("ffn_down", activated, w2));
  QEL_ASSIGN_OR_RETURN(const TensorId output, graph.add("ffn_residual", residual, down));
  // Only the second residual is marked as output; the intermediates are not.
  graph.mark_output(output);
  return graph;
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  if (!dimensions_valid(config)) {
    return graph_error("invalid encoder dimensions");
  }
  const auto sizes = reference_sizes(config);
  if (!sizes) {
    return graph_error("invalid encoder dimensions");
  }
  // The input must match exactly, while the reference kernels themselves accept larger buffers.
  if (input.size() != sizes->activations) {
    return graph_error("encoder input size mismatch");
  }
  if (weights.wq.size() != sizes->square || weights.wk.size() != sizes->square || weights.wv.size() != sizes->square ||
      weights.wo.size() != sizes->square || weights.w1.size() != sizes->up || weights.w2.size() != sizes->up) {
    return graph_error("encoder weights size mismatch");
  }

  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t ff = config.feed_forward;
  constexpr float EPSILON = 1e-5F;

  const std::vector<float> first_norm = reference::layer_norm(input, s, h, EPSILON);
  const std::vector<float> q = reference::matmul(first_norm, weights.wq, s, h, h);
  const std::vector<float> k = reference::matmul(first_norm, weights.wk, s, h, h);
  const std::vector<float> v = reference::matmul(first_norm, weights.wv, s, h, h);

  // Per head: scores = q_h k_h^T / sqrt(d), softmax by row, context_h =
  // scores v_h. The head slices are copied out so that both products run
  // through matmul, whose per-element order is the stated one.
  const std::size_t d = h / config.heads;
  // For h = 8 and heads = 2, d is 4 and every score is divided by 2.
  const float scale = std::sqrt(static_cast<float>(d));
  std::vector<float> context(sizes->activations, 0.0F);
  std::vector<float> q_head(s * d);
  // These buffers are reused across heads; every element is overwritten for each head before it is
  // read.
  std::vector<float> k_head_transposed(d * s);
  std::vector<float> v_head(s * d);
  for (std::size_t head = 0; head < config.heads; ++head) {
    const std::size_t column0 = head * d;
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t j = 0; j < d; ++j) {
        q_head[r * d + j] = q[r * h + column0 + j];
        // The key slice is stored transposed, so matmul(q_head, k_head_transposed) gives q_h k_h^T
        // directly.
        k_head_transposed[j * s + r] = k[r * h + column0 + j];
        v_head[r * d + j] = v[r * h + column0 + j];
      }
    }
    std::vector<float> scores = reference::matmul(q_head, k_head_transposed, s, d, s);
    for (float& score : scores) {
      score /= scale;
    }
    reference::softmax_rows(scores, s, s);
    const std::vector<float> context_head = reference::matmul(scores, v_head, s, s, d);
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t j = 0; j < d; ++j) {
        // Heads own disjoint column ranges starting at column0, so together they fill every
        // element of context.
        context[r * h + column0 + j] = context_head[r * d + j];
      }
    }
  }

  const std::vector<float> attention = reference::matmul(context, weights.wo, s, h, h);
  const std::vector<float> residual = add(input, attention);
  const std::vector<float> second_norm = reference::layer_norm(residual, s, h, EPSILON);
  std::vector<float> up = reference::matmul(second_norm, weights.w1, s, h, ff);
  for (float& x : up) {
    x = reference::gelu(x);
  }
  const std::vector<float> down = reference::matmul(up, weights.w2, s, ff, h);
  // The second residual adds onto the attention residual, not onto the original input.
  return add(residual, down);
}

}  // namespace qel
