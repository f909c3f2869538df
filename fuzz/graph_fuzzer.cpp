// Graphs assembled through their public fields, then compile, validation,
// lowering on the m731 board and the program verifier. The bytes build a
// graph with the builder calls, add the operations that have none (mul,
// reshape) through the fields, then damage fields at random: an id, an input,
// an extent, a producer, an output, a kind. compile must give a schedule or a
// CompileError; a graph that fails validate() never compiles; a schedule
// passes the shared checks and compiles equal twice.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "qel/compile.hpp"
#include "qel/graph.hpp"
#include "qel/program/program_file.hpp"
#include "qel/support/internal_error.hpp"

namespace {

using qel::Graph;
using qel::OpId;
using qel::TensorId;
using qel::fuzz::fault;

// Ordinary extents are drawn from 1 to this cap; zero and larger values come only from the rare
// branch in shape().
constexpr std::size_t MAX_EXTENT = 24;

// Small extents, now and then any machine word (zero and sizes that do not
// count in bytes included).
std::vector<std::size_t> shape(FuzzedDataProvider& input) {
  // A rank of 0 to 3, so an empty vector (rank 0) is possible.
  std::vector<std::size_t> extents(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& extent : extents) {
    // When the 0..15 pick is zero the extent is any size_t, which can overflow element and byte
    // counts later; otherwise it is 1..MAX_EXTENT.
    extent = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? input.ConsumeIntegral<std::size_t>()
                                                           : input.ConsumeIntegralInRange<std::size_t>(1, MAX_EXTENT);
  }
  return extents;
}

TensorId existing(FuzzedDataProvider& input, const Graph& graph) {
  // Picks an index in 0..size-1, so the graph must hold at least one tensor before this is called.
  return TensorId{input.ConsumeIntegralInRange<std::size_t>(0, graph.tensors.size() - 1)};
}

// An operation without a builder call, added field by field: the output
// tensor first, then the op that produces it.
void add_by_fields(Graph& graph, qel::OpKind kind, std::vector<TensorId> inputs, std::vector<std::size_t> out_shape) {
  // The new ids are the current lengths of both vectors, so id equals position, e.g. with 4
  // tensors and 2 ops the output is tensor 4 and the op is op 2.
  const TensorId output{graph.tensors.size()};
  const OpId op{graph.ops.size()};
  std::string name = "t" + std::to_string(output.value);
  // The tensor goes in first and already names as producer the op pushed just below.
  graph.tensors.push_back(qel::Tensor{.id = output,
                                      .name = name,
                                      .shape = std::move(out_shape),
                                      .kind = qel::TensorKind::Intermediate,
                                      .producer = op});
  graph.ops.push_back(
      qel::Op{.id = op, .name = name, .kind = std::move(kind), .inputs = std::move(inputs), .output = output});
}

void add_operation(FuzzedDataProvider& input, Graph& graph) {
  const TensorId a = existing(input, graph);
  const TensorId b = existing(input, graph);
  // Named after the tensor count, e.g. "t3" when three tensors exist.
  const std::string name = "t" + std::to_string(graph.tensors.size());
  // The builder results are discarded: whether a call is refused is not checked here, only what
  // compile later makes of the graph.
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      (void)graph.matmul(name, a, b);
      break;
    case 1:
      (void)graph.add(name, a, b);
      break;
    case 2: {
      // The reversed axis order, e.g. {2, 1, 0} for rank 3.
      std::vector<std::size_t> permutation(graph.tensor(a).shape.size());
      for (std::size_t i = 0; i < permutation.size(); ++i) {
        permutation[i] = permutation.size() - 1 - i;
      }
      if (input.ConsumeBool() && !permutation.empty()) {
        // Replacing the first entry with 0..4 can repeat an axis or exceed the rank, e.g. {4, 1,
        // 0} for rank 3.
        permutation.front() = input.ConsumeIntegralInRange<std::size_t>(0, 4);
      }
      (void)graph.transpose(name, a, std::move(permutation));
      break;
    }
    case 3:
      (void)graph.layer_norm(name, a, input.ConsumeFloatingPoint<float>());
      break;
    case 4:
      (void)graph.softmax(name, a, input.ConsumeIntegralInRange<std::size_t>(0, 3));
      break;
    case 5:
      (void)graph.gelu(name, a);
      break;
    case 6:
      // The product takes a's shape whether or not b's shape matches it.
      add_by_fields(graph, qel::op_kind::Mul{}, {a, b}, graph.tensor(a).shape);
      break;
    default: {
      // A reshape to the same element count, or to a fuzzed shape.
      std::optional<std::size_t> elements = 1;
      for (const std::size_t extent : graph.tensor(a).shape) {
        // Once a product overflows, the count stays nullopt; {4, 6} gives 24 and an empty shape
        // gives 1.
        elements = elements ? qel::checked_mul(*elements, extent) : std::nullopt;
      }
      std::vector<std::size_t> to =
          elements && input.ConsumeBool() ? std::vector<std::size_t>{*elements} : shape(input);
      add_by_fields(graph, qel::op_kind::Reshape{to}, {a}, to);
      break;
    }
  }
}

void damage(FuzzedDataProvider& input, Graph& graph) {
  // Up to two past the last tensor index, so ids can be valid or just out of range; the same
  // number serves as an op id in case 3.
  const std::size_t any = input.ConsumeIntegralInRange<std::size_t>(0, graph.tensors.size() + 1);
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      if (!graph.tensors.empty()) {
        graph.tensors[existing(input, graph).value].id = TensorId{any};
      }
      break;
    case 1:
      if (!graph.ops.empty()) {
        auto& op = graph.ops[input.ConsumeIntegralInRange<std::size_t>(0, graph.ops.size() - 1)];
        // The first input is replaced only if there is one and the bool says so; otherwise the
        // output is.
        if (!op.inputs.empty() && input.ConsumeBool()) {
          op.inputs[0] = TensorId{any};
        } else {
          op.output = TensorId{any};
        }
      }
      break;
    case 2:
      if (!graph.tensors.empty()) {
        auto& tensor = graph.tensors[existing(input, graph).value];
        tensor.shape = shape(input);
      }
      break;
    case 3:
      if (!graph.tensors.empty()) {
        graph.tensors[existing(input, graph).value].producer = OpId{any};
      }
      break;
    case 4:
      // May name a missing tensor or repeat an output already marked.
      graph.outputs.push_back(TensorId{any});
      break;
    default:
      if (!graph.tensors.empty()) {
        graph.tensors[existing(input, graph).value].kind =
            static_cast<qel::TensorKind>(input.ConsumeIntegralInRange<int>(0, 3));
      }
      break;
  }
}

qel::CompilerOptions options(FuzzedDataProvider& input) {
  qel::CompilerOptions options;
  // Zero tiles included.
  options.tile_count = input.ConsumeIntegralInRange<std::uint16_t>(0, 16);
  if (input.ConsumeBool()) {
    // Base and limit are picked from this list independently, so an arena can be empty or
    // inverted.
    constexpr std::uint32_t EDGES[] = {0, 0x4c000, 0x50000, 0x52000, 0x58000, 0x80000, 0x88000, 0xe0000, 0xe8000};
    // Cleared first, so zero iterations leave no data arena at all.
    options.data_arenas.clear();
    for (int i = input.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) {
      const auto base = input.PickValueInArray(EDGES);
      const auto limit = input.PickValueInArray(EDGES);
      options.data_arenas.push_back(input.ConsumeBool() ? qel::MemoryArena::low(base, limit)
                                                        : qel::MemoryArena::high(base, limit));
    }
    if (input.ConsumeBool()) {
      options.exchange_base = input.PickValueInArray(EDGES);
      options.exchange_limit = input.PickValueInArray(EDGES);
    }
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The options take the front of the input, before any graph bytes.
  const qel::CompilerOptions compiler_options = options(input);
  Graph graph;
  // One to three leaves, named from in3 down to in1, each an input or a weight.
  for (int i = input.ConsumeIntegralInRange<int>(1, 3); i > 0; --i) {
    const std::string name = "in" + std::to_string(i);
    (void)(input.ConsumeBool() ? graph.input(name, shape(input)) : graph.weight(name, shape(input)));
  }
  for (int i = input.ConsumeIntegralInRange<int>(0, 6); i > 0; --i) {
    add_operation(input, graph);
  }
  // The last tensor, whatever the last step produced, becomes the output before any damage is
  // done.
  graph.mark_output(TensorId{graph.tensors.size() - 1});
  for (int i = input.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) {
    damage(input, graph);
  }

  const auto schedule = qel::compile(graph, compiler_options);
  if (!schedule) {
    // A CompileError is an accepted outcome; only a schedule is checked further.
    return 0;
  }
  // A graph compile accepted must also pass validate().
  if (!graph.validate()) {
    fault("a graph that fails validation compiled");
  }
  if (!(qel::compile(graph, compiler_options) == schedule)) {
    fault("compiling twice gave different schedules");
  }
  // The graph's tensor table lets the verifier check the lowered programs against the graph's
  // tensors.
  qel::fuzz::check_schedule(*schedule, qel::graph_tensor_table(graph));
  return 0;
}
