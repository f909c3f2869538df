// The tensor graph: named FP32 tensors, operations that each produce one new
// tensor, and the graph's outputs. It is the input language of `compile`.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/error.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// Dense index into Graph::tensors; a tensor's id is its position. Planners
// number their own tensors densely from 0.
struct TensorId {
  std::size_t value{0};

  constexpr auto operator<=>(const TensorId&) const = default;
  constexpr bool operator==(const TensorId&) const = default;
};

// Dense index into Graph::ops; also the op of a compute phase.
struct OpId {
  std::size_t value{0};

  constexpr auto operator<=>(const OpId&) const = default;
  constexpr bool operator==(const OpId&) const = default;
};

// Debug forms: TensorId(n), OpId(n).
inline void qel_debug_write(fmt::appender& out, TensorId id) { fmt::format_to(out, "TensorId({})", id.value); }
inline void qel_debug_write(fmt::appender& out, OpId id) { fmt::format_to(out, "OpId({})", id.value); }

template <typename H>
H AbslHashValue(H state, TensorId id) {
  return H::combine(std::move(state), id.value);
}
template <typename H>
H AbslHashValue(H state, OpId id) {
  return H::combine(std::move(state), id.value);
}

enum class DType : std::uint8_t { F32 };

[[nodiscard]] constexpr std::string_view qel_enum_name(DType value) {
  switch (value) {
    case DType::F32:
      return "F32";
  }
  return "?";
}

// Bytes per element.
[[nodiscard]] constexpr std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::F32:
      return 4;
  }
  return 4;
}

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

[[nodiscard]] constexpr std::string_view qel_enum_name(TensorKind value) {
  switch (value) {
    case TensorKind::Input:
      return "Input";
    case TensorKind::Weight:
      return "Weight";
    case TensorKind::Intermediate:
      return "Intermediate";
    case TensorKind::Output:
      return "Output";
  }
  return "?";
}

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype{DType::F32};
  std::vector<std::size_t> shape;
  TensorKind kind{TensorKind::Input};
  std::optional<OpId> producer;

  bool operator==(const Tensor&) const = default;

  // Product of the extents (1 for an empty shape); overflow is an internal error.
  [[nodiscard]] std::size_t elements() const;
};

namespace op_kind {
struct MatMul {
  bool operator==(const MatMul&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};
struct Mul {
  bool operator==(const Mul&) const = default;
};
struct Reshape {
  std::vector<std::size_t> shape;
  bool operator==(const Reshape&) const = default;
};
struct Transpose {
  std::vector<std::size_t> permutation;
  bool operator==(const Transpose&) const = default;
};
struct LayerNorm {
  float epsilon{0.0F};
  bool operator==(const LayerNorm&) const = default;
};
struct Softmax {
  std::size_t axis{0};
  bool operator==(const Softmax&) const = default;
};
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
}  // namespace op_kind

using OpKind = std::variant<op_kind::MatMul, op_kind::Add, op_kind::Mul, op_kind::Reshape, op_kind::Transpose,
                            op_kind::LayerNorm, op_kind::Softmax, op_kind::Gelu>;

// Kernel operation name of an op kind: "matmul", "add", "mul", "reshape",
// "transpose", "layer_norm", "softmax" or "gelu".
[[nodiscard]] std::string_view operation_name(const OpKind& kind);

struct Op {
  OpId id;
  std::string name;  // also the name of the tensor the op produces
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;

  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  bool operator==(const Graph&) const = default;

  TensorId input(std::string_view name, std::vector<std::size_t> shape);
  TensorId weight(std::string_view name, std::vector<std::size_t> shape);
  // Sets the tensor's kind to Output and lists it among the outputs (twice if
  // marked twice). `tensor` must name an existing tensor: marking a missing
  // one is a programming error and aborts.
  void mark_output(TensorId tensor);

  [[nodiscard]] Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation);
  [[nodiscard]] Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
  [[nodiscard]] Result<TensorId> softmax(std::string_view name, TensorId input, std::size_t axis);
  [[nodiscard]] Result<TensorId> gelu(std::string_view name, TensorId input);

  // Whole-graph check: ids, references, producers, and a non-empty output list
  // whose every entry names a tensor.
  [[nodiscard]] Status validate() const;

  [[nodiscard]] const Tensor& tensor(TensorId id) const { return tensors.at(id.value); }
  [[nodiscard]] const Op& op(OpId id) const { return ops.at(id.value); }
};

}  // namespace qel

template <>
struct std::hash<qel::TensorId> {
  std::size_t operator()(qel::TensorId id) const noexcept { return std::hash<std::size_t>{}(id.value); }
};
template <>
struct std::hash<qel::OpId> {
  std::size_t operator()(qel::OpId id) const noexcept { return std::hash<std::size_t>{}(id.value); }
};

// Tensor and op ids print as their decimal number.
template <>
struct fmt::formatter<qel::TensorId> : fmt::formatter<std::size_t> {
  auto format(qel::TensorId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::size_t>::format(id.value, ctx);
  }
};
template <>
struct fmt::formatter<qel::OpId> : fmt::formatter<std::size_t> {
  auto format(qel::OpId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::size_t>::format(id.value, ctx);
  }
};

QEL_DEBUG_FORMAT_UNIT(qel::op_kind::MatMul, "MatMul");
QEL_DEBUG_FORMAT_UNIT(qel::op_kind::Add, "Add");
QEL_DEBUG_FORMAT_UNIT(qel::op_kind::Mul, "Mul");
QEL_DEBUG_FORMAT_NAMED(qel::op_kind::Reshape, "Reshape", shape);
QEL_DEBUG_FORMAT_NAMED(qel::op_kind::Transpose, "Transpose", permutation);
QEL_DEBUG_FORMAT_NAMED(qel::op_kind::LayerNorm, "LayerNorm", epsilon);
QEL_DEBUG_FORMAT_NAMED(qel::op_kind::Softmax, "Softmax", axis);
QEL_DEBUG_FORMAT_UNIT(qel::op_kind::Gelu, "Gelu");
QEL_DEBUG_FORMAT_NAMED(qel::Tensor, "Tensor", id, name, dtype, shape, kind, producer);
QEL_DEBUG_FORMAT_NAMED(qel::Op, "Op", id, name, kind, inputs, output);
QEL_DEBUG_FORMAT_NAMED(qel::Graph, "Graph", tensors, ops, outputs);
