/*
 * Builds a tensor-operation graph by appending only. Each builder method checks its operand ids
 * and shapes, then appends an output tensor and the op that produces it, so every id equals its
 * vector index and ops are stored in creation order. A rejected builder call returns a graph error
 * without touching the graph. `validate` checks these same invariants on any graph, including ones
 * whose vectors were filled directly: index-matching ids, producers that precede their consumers,
 * and a two-way producer link between each tensor and its op.
 */
#include "qel/graph.hpp"

#include <algorithm>

#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

// Shapes print as a bracketed, comma-separated list: [4, 8].
std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

// An empty shape gives 1. An overflowing product aborts the program instead of wrapping.
std::size_t Tensor::elements() const {
  std::size_t product = 1;
  for (auto extent : shape) {
    product = mul_or_abort(product, extent, "tensor element count overflows a machine word");
  }
  return product;
}

std::string_view operation_name(const OpKind& kind) {
  struct Namer {
    std::string_view operator()(const op_kind::MatMul&) const { return "matmul"; }
    std::string_view operator()(const op_kind::Add&) const { return "add"; }
    std::string_view operator()(const op_kind::Mul&) const { return "mul"; }
    std::string_view operator()(const op_kind::Reshape&) const { return "reshape"; }
    std::string_view operator()(const op_kind::Transpose&) const { return "transpose"; }
    std::string_view operator()(const op_kind::LayerNorm&) const { return "layer_norm"; }
    std::string_view operator()(const op_kind::Softmax&) const { return "softmax"; }
    std::string_view operator()(const op_kind::Gelu&) const { return "gelu"; }
  };
  // std::visit needs an overload for every OpKind alternative, so adding a kind means adding its
  // name here.
  return std::visit(Namer{}, kind);
}

namespace {

TensorId push_tensor(Graph& graph, std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                     std::optional<OpId> producer) {
  // The id is taken from the size before the push, so it equals the new tensor's index. Every
  // tensor is created as F32.
  TensorId id{graph.tensors.size()};
  graph.tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

bool inputs_known(const Graph& graph, std::span<const TensorId> inputs) {
  return std::ranges::all_of(inputs, [&](TensorId id) { return id.value < graph.tensors.size(); });
}

TensorId push_op(Graph& graph, std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                 std::vector<std::size_t> output_shape) {
  // The output tensor is appended first and records this op as its producer, which matches the
  // two-way link that validate checks.
  OpId op_id{graph.ops.size()};
  TensorId output = push_tensor(graph, name, std::move(output_shape), TensorKind::Intermediate, op_id);
  graph.ops.push_back(Op{op_id, std::string(name), std::move(kind), std::move(inputs), output});
  return output;
}

std::unexpected<CompileError> unknown_input(std::string_view name) {
  return graph_error(fmt::format("{}: unknown input", name));
}

}  // namespace

TensorId Graph::input(std::string_view name, std::vector<std::size_t> shape) {
  return push_tensor(*this, name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::size_t> shape) {
  return push_tensor(*this, name, std::move(shape), TensorKind::Weight, std::nullopt);
}

void Graph::mark_output(TensorId tensor) {
  // An unknown id aborts through internal_error rather than returning a graph error. Marking a
  // tensor twice lists it twice in outputs.
  if (tensor.value >= tensors.size()) {
    internal_error(
        fmt::format("mark_output names tensor {} but the graph has {} tensors", tensor.value, tensors.size()));
  }
  tensors[tensor.value].kind = TensorKind::Output;
  outputs.push_back(tensor);
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  const TensorId operands[] = {left, right};
  if (!inputs_known(*this, operands)) {
    return unknown_input(name);
  }
  const auto& l = tensors[left.value].shape;
  const auto& r = tensors[right.value].shape;
  // Only rank-2 operands with matching inner extents are accepted: [4, 8] x [8, 3] gives [4, 3].
  if (l.size() != 2 || r.size() != 2 || l[1] != r[0]) {
    return graph_error(fmt::format("{}: incompatible matmul {} x {}", name, shape_text(l), shape_text(r)));
  }
  return push_op(*this, name, op_kind::MatMul{}, {left, right}, {l[0], r[1]});
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  const TensorId operands[] = {left, right};
  if (!inputs_known(*this, operands)) {
    return unknown_input(name);
  }
  const auto& l = tensors[left.value].shape;
  // Shapes must match exactly, because there is no broadcasting.
  if (l != tensors[right.value].shape) {
    return graph_error(fmt::format("{}: binary shapes differ", name));
  }
  return push_op(*this, name, op_kind::Add{}, {left, right}, l);
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation) {
  const TensorId operands[] = {input};
  if (!inputs_known(*this, operands)) {
    return unknown_input(name);
  }
  const auto& shape = tensors[input.value].shape;
  const std::size_t rank = shape.size();
  // A permutation is valid only if it names every axis below the rank exactly once; the loop stops
  // at the first bad or repeated axis.
  bool valid = permutation.size() == rank;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    const std::size_t axis = permutation[i];
    valid = axis < rank && !seen[axis];
    if (valid) {
      seen[axis] = true;
    }
  }
  if (!valid) {
    return graph_error(fmt::format("{}: invalid transpose permutation", name));
  }
  std::vector<std::size_t> output_shape;
  output_shape.reserve(rank);
  // Output axis i takes input axis permutation[i]; for example, [2, 3, 5] with [2, 0, 1] gives [5,
  // 2, 3].
  for (auto axis : permutation) {
    output_shape.push_back(shape[axis]);
  }
  return push_op(*this, name, op_kind::Transpose{std::move(permutation)}, {input}, std::move(output_shape));
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  const TensorId operands[] = {input};
  if (!inputs_known(*this, operands)) {
    return unknown_input(name);
  }
  // Epsilon is stored as given, without a range check.
  return push_op(*this, name, op_kind::LayerNorm{epsilon}, {input}, tensors[input.value].shape);
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  const TensorId operands[] = {input};
  if (!inputs_known(*this, operands)) {
    return unknown_input(name);
  }
  if (axis >= tensors[input.value].shape.size()) {
    return graph_error(fmt::format("{}: softmax axis out of range", name));
  }
  return push_op(*this, name, op_kind::Softmax{axis}, {input}, tensors[input.value].shape);
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
  const TensorId operands[] = {input};
  if (!inputs_known(*this, operands)) {
    return unknown_input(name);
  }
  return push_op(*this, name, op_kind::Gelu{}, {input}, tensors[input.value].shape);
}

Status Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    const bool zero_extent = std::ranges::find(t.shape, std::size_t{0}) != t.shape.end();
    // Each tensor's id must match its index, and its shape must have at least one extent with none
    // equal to 0.
    if (t.id.value != i || t.shape.empty() || zero_extent) {
      return graph_error(fmt::format("invalid tensor {}", t.name));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& o = ops[i];
    // Ops run in list order, so an input must not be produced by this op or
    // a later one: its kernel would read storage nothing has written yet.
    const auto produced_earlier = [&](TensorId input) {
      const auto& producer = tensors[input.value].producer;
      return !producer || producer->value < i;
    };
    // Each op's id must match its index, its inputs must exist and come earlier, and its output
    // tensor must name this op as its producer.
    const bool ok = o.id.value == i && inputs_known(*this, o.inputs) &&
                    std::ranges::all_of(o.inputs, produced_earlier) && o.output.value < tensors.size() &&
                    tensors[o.output.value].producer == std::optional<OpId>(o.id);
    if (!ok) {
      return graph_error(fmt::format("invalid op {}", o.name));
    }
  }
  // The other direction: a tensor naming a producer that writes another
  // tensor would be read by later ops while nothing writes it (the loader
  // fills only tensors without a producer).
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& producer = tensors[i].producer;
    if (producer && (producer->value >= ops.size() || ops[producer->value].output.value != i)) {
      return graph_error(fmt::format("invalid tensor {}", tensors[i].name));
    }
  }
  // A graph with no outputs is rejected even if it is otherwise well-formed.
  if (outputs.empty()) {
    return graph_error("graph has no outputs");
  }
  // A hand-built graph may list an output that names no tensor; compile
  // indexes its tensors by these ids.
  for (const TensorId output : outputs) {
    if (output.value >= tensors.size()) {
      return graph_error(fmt::format("invalid output {}", output));
    }
  }
  return {};
}

}  // namespace qel
