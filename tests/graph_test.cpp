/*
 * Tests the tensor graph builder and its checks. Each builder (matmul, add, transpose, softmax,
 * layer_norm, gelu) first checks that its operand ids exist, then checks the shape rules. On
 * success it appends one intermediate tensor and one op. On failure it returns an error and leaves
 * the graph as it was. validate walks the tensor and op records and reports the first broken one.
 * mark_output both retags a tensor and appends it to the output list, and it aborts on an id that
 * names nothing.
 */
#include "qel/graph.hpp"

#include <gtest/gtest.h>

#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;

// Three failing cases: the inner extents differ (3 against 4), the left operand has rank 1, and
// the right operand has rank 3. Only rank 2 times rank 2 with equal inner extents succeeds, giving
// [rows of a, columns of c] = [2, 5].
TEST(Graph, MatmulChecksRankAndInnerExtent) {
  Graph graph;
  const auto a = graph.input("a", {2, 3});
  const auto b = graph.weight("b", {4, 5});
  const auto c = graph.weight("c", {3, 5});
  const auto rank1 = graph.input("r1", {3});
  const auto rank3 = graph.input("r3", {2, 3, 5});

  EXPECT_TRUE(FailsWithGraph(graph.matmul("mm", a, b), "mm: incompatible matmul [2, 3] x [4, 5]"));
  EXPECT_TRUE(FailsWithGraph(graph.matmul("mm", rank1, c), "mm: incompatible matmul [3] x [3, 5]"));
  EXPECT_TRUE(FailsWithGraph(graph.matmul("mm", a, rank3), "mm: incompatible matmul [2, 3] x [2, 3, 5]"));
  // Because the three failed calls left ops empty, the successful matmul becomes op 0, which is
  // why its tensor's producer is OpId{0}.
  EXPECT_TRUE(graph.ops.empty()) << "failed builders must not mutate the graph";

  const auto product = graph.matmul("mm", a, c);
  ASSERT_TRUE(product.has_value());
  const auto& t = graph.tensor(*product);
  EXPECT_EQ(t.shape, (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(t.kind, TensorKind::Intermediate);
  EXPECT_EQ(t.name, "mm");
  EXPECT_EQ(t.producer, std::optional<OpId>(OpId{0}));
  EXPECT_EQ(graph.ops[0].inputs, (std::vector<TensorId>{a, c}));
}

// Tensor and op ids are counted separately. x and y take tensor ids 0 and 1, so the first op is op
// 0 yet writes tensor 2.
TEST(Graph, FirstOpOfTwoInputGraphIsOpZeroProducingTensorTwo) {
  Graph graph;
  const auto x = graph.input("x", {2, 2});
  const auto y = graph.input("y", {2, 2});
  const auto sum = graph.add("sum", x, y);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, TensorId{2});
  EXPECT_EQ(graph.ops[0].id, OpId{0});
  EXPECT_EQ(graph.ops[0].output, TensorId{2});
  EXPECT_EQ(graph.tensor(*sum).name, "sum");
}

TEST(Graph, ShapeRulesOfUnaryAndBinaryBuilders) {
  Graph graph;
  const auto x = graph.input("x", {3, 5});
  const auto y = graph.input("y", {5, 3});
  EXPECT_TRUE(FailsWithGraph(graph.add("s", x, y), "s: binary shapes differ"));

  struct PermutationCase {
    std::vector<std::size_t> permutation;
    bool valid;
  };
  // Each case is a permutation of x's two axes. A repeated axis, an axis past rank 2, too few
  // entries and too many entries all fail. Only {1, 0} is accepted, and it swaps [3, 5] to [5, 3].
  const PermutationCase cases[] = {{{1, 1}, false}, {{0, 2}, false}, {{0}, false}, {{0, 1, 2}, false}, {{1, 0}, true}};
  for (const auto& c : cases) {
    auto result = graph.transpose("t", x, c.permutation);
    if (c.valid) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(graph.tensor(*result).shape, (std::vector<std::size_t>{5, 3}));
    } else {
      EXPECT_TRUE(FailsWithGraph(result, "t: invalid transpose permutation"));
    }
  }

  // A rank-2 tensor accepts softmax axes 0 and 1; axis 2 equals the rank and is refused.
  // layer_norm still builds with a negative epsilon such as -3.
  EXPECT_TRUE(graph.softmax("sm0", x, 0).has_value());
  EXPECT_TRUE(graph.softmax("sm1", x, 1).has_value());
  EXPECT_TRUE(FailsWithGraph(graph.softmax("sm2", x, 2), "sm2: softmax axis out of range"));
  EXPECT_TRUE(graph.layer_norm("ln", x, -3.0F).has_value());
  EXPECT_TRUE(graph.gelu("g", x).has_value());
}

TEST(Graph, UnknownOperandFailsBeforeShapeRules) {
  Graph graph;
  const auto x = graph.input("x", {2, 2});
  // Tensor id 7 names nothing in a one-tensor graph. Every builder reports "unknown input" even
  // where its other argument (permutation {9}, axis 9) would also fail, so the operand check comes
  // first.
  const TensorId missing{7};
  EXPECT_TRUE(FailsWithGraph(graph.matmul("m", x, missing), "m: unknown input"));
  EXPECT_TRUE(FailsWithGraph(graph.add("a", missing, x), "a: unknown input"));
  EXPECT_TRUE(FailsWithGraph(graph.transpose("t", missing, {9}), "t: unknown input"));
  EXPECT_TRUE(FailsWithGraph(graph.softmax("s", missing, 9), "s: unknown input"));
  EXPECT_TRUE(FailsWithGraph(graph.layer_norm("l", missing, 1e-5F), "l: unknown input"));
  EXPECT_TRUE(FailsWithGraph(graph.gelu("g", missing), "g: unknown input"));
  // Only x is left: none of the failed builders appended a tensor.
  EXPECT_EQ(graph.tensors.size(), 1U);
}

TEST(Graph, ValidateReportsTheFirstBrokenRecord) {
  Graph well_formed;
  const auto x = well_formed.input("x", {2, 2});
  ASSERT_TRUE(well_formed.gelu("g", x).has_value());
  // Ops alone do not make a valid graph. Marking the gelu result, tensor 1, as an output is what
  // makes validate pass.
  EXPECT_TRUE(FailsWithGraph(well_formed.validate(), "graph has no outputs"));
  well_formed.mark_output(TensorId{1});
  EXPECT_TRUE(well_formed.validate().has_value());

  Graph zero_extent;
  // A zero extent and an empty shape are both refused. Every tensor needs at least one axis, and
  // every axis an extent above zero.
  zero_extent.mark_output(zero_extent.input("empty", {4, 0}));
  EXPECT_TRUE(FailsWithGraph(zero_extent.validate(), "invalid tensor empty"));

  Graph rank0;
  rank0.mark_output(rank0.input("scalar", {}));
  EXPECT_TRUE(FailsWithGraph(rank0.validate(), "invalid tensor scalar"));

  // Each copy of well_formed breaks one record. A tensor whose stored id differs from its index in
  // tensors is reported as an invalid tensor.
  auto bad_id = well_formed;
  bad_id.tensors[0].id = TensorId{5};
  EXPECT_TRUE(FailsWithGraph(bad_id.validate(), "invalid tensor x"));

  auto bad_producer = well_formed;
  // When tensor g no longer names op 0 as its producer, the fault is reported against the op, not
  // the tensor.
  bad_producer.tensors[1].producer = std::nullopt;
  EXPECT_TRUE(FailsWithGraph(bad_producer.validate(), "invalid op g"));

  // A tensor naming a producer that writes another tensor: g's op writes g,
  // not y, so h would read y while nothing writes it.
  Graph foreign_producer;
  const auto in = foreign_producer.input("x", {2});
  const auto y = foreign_producer.input("y", {2});
  ASSERT_TRUE(foreign_producer.gelu("g", in).has_value());
  foreign_producer.mark_output(*foreign_producer.gelu("h", y));
  ASSERT_TRUE(foreign_producer.validate().has_value());
  // Input y now claims op 0 as producer, but op 0 writes g. The mismatch is reported against
  // tensor y.
  foreign_producer.tensors[y.value].producer = OpId{0};
  EXPECT_TRUE(FailsWithGraph(foreign_producer.validate(), "invalid tensor y"));
  // Nor may a tensor no op touches name an op that does not exist.
  foreign_producer.tensors[y.value].producer = std::nullopt;
  const auto z = foreign_producer.input("z", {2});
  foreign_producer.tensors[z.value].producer = OpId{7};
  EXPECT_TRUE(FailsWithGraph(foreign_producer.validate(), "invalid tensor z"));

  auto bad_input = well_formed;
  // Tensor id 2 does not exist in this two-tensor graph.
  bad_input.ops[0].inputs.push_back(TensorId{2});
  EXPECT_TRUE(FailsWithGraph(bad_input.validate(), "invalid op g"));

  auto bad_output = well_formed;
  // An op output id past the end of tensors is reported against the op.
  bad_output.ops[0].output = TensorId{9};
  EXPECT_TRUE(FailsWithGraph(bad_output.validate(), "invalid op g"));

  // Ops run in list order: none may read its own output or a later op's.
  auto own_output = well_formed;
  // g now reads tensor 1, which is its own output.
  own_output.ops[0].inputs.push_back(TensorId{1});
  EXPECT_TRUE(FailsWithGraph(own_output.validate(), "invalid op g"));

  Graph chain;
  const auto a = chain.gelu("a", chain.input("x", {2, 2}));
  ASSERT_TRUE(a.has_value());
  const auto b = chain.gelu("b", *a);
  ASSERT_TRUE(b.has_value());
  chain.mark_output(*b);
  ASSERT_TRUE(chain.validate().has_value());
  // Both tensors exist, but op a now reads b, which is written by the later op b, so list order is
  // broken.
  chain.ops[0].inputs = {*b};
  EXPECT_TRUE(FailsWithGraph(chain.validate(), "invalid op a"));
}

TEST(Graph, MarkOutputChangesKindAndKeepsDuplicates) {
  Graph graph;
  const auto x = graph.input("x", {2});
  graph.mark_output(x);
  graph.mark_output(x);
  EXPECT_EQ(graph.tensor(x).kind, TensorKind::Output);
  // Marking x twice leaves two entries in outputs, not one. The kind is simply set to Output
  // again.
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{x, x}));
}

TEST(Graph, MarkOutputOfMissingTensorAborts) {
  Graph graph;
  // mark_output does not return an error here: it terminates, with a message that carries the bad
  // id.
  EXPECT_DEATH(graph.mark_output(TensorId{3}), "mark_output names tensor 3");
}

TEST(Graph, OperationNames) {
  // Every OpKind alternative maps to its snake-case name. Payloads such as the reshape shape,
  // permutation, epsilon and axis do not change the name.
  const std::pair<OpKind, std::string_view> cases[] = {
      {op_kind::MatMul{}, "matmul"},
      {op_kind::Add{}, "add"},
      {op_kind::Mul{}, "mul"},
      {op_kind::Reshape{{2}}, "reshape"},
      {op_kind::Transpose{{1, 0}}, "transpose"},
      {op_kind::LayerNorm{1e-5F}, "layer_norm"},
      {op_kind::Softmax{1}, "softmax"},
      {op_kind::Gelu{}, "gelu"},
  };
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(operation_name(kind), name);
  }
}

TEST(Graph, DebugFormNamesFields) {
  Graph graph;
  graph.mark_output(graph.input("x", {2}));
  // The fmt form lists every tensor field in order and prints an absent producer as None. The
  // input shows kind Output because it was marked.
  EXPECT_EQ(fmt::format("{}", graph.tensors[0]),
            "Tensor { id: TensorId(0), name: \"x\", dtype: F32, shape: [2], kind: Output, producer: None }");
}

}  // namespace
}  // namespace qel
