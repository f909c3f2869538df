// Random tensor graphs built through every builder, for property tests of
// compilation and lowering. Rank-2 tensors of varied sizes, so that operands
// often span fewer tiles than results and must move.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "qel/graph.hpp"
#include "qel/support/internal_error.hpp"

namespace qel::testing {

// A graph of one input and 1 to `max_ops` operations drawn from matmul (with a
// fresh weight), add, transpose, softmax, layer norm and gelu. Its last result
// is an output, and sometimes one earlier tensor too.
inline Graph random_graph(std::mt19937_64& random, std::size_t max_ops) {
  Graph graph;
  std::vector<TensorId> pool;
  auto extent = [&] { return std::size_t{1} + random() % 64; };
  pool.push_back(graph.input("x", {extent(), extent()}));
  const std::size_t ops = 1 + random() % max_ops;
  for (std::size_t i = 0; i < ops; ++i) {
    const TensorId a = pool[random() % pool.size()];
    const auto shape = graph.tensor(a).shape;
    const std::string name = "op" + std::to_string(i);
    Result<TensorId> next = graph_error("unset");
    switch (random() % 6) {
      case 0: {
        const auto w = graph.weight("w" + std::to_string(i), {shape[1], extent() * (1 + random() % 3)});
        next = graph.matmul(name, a, w);
        break;
      }
      case 1: {
        TensorId b = a;
        for (TensorId candidate : pool) {
          if (graph.tensor(candidate).shape == shape && random() % 2 == 0) {
            b = candidate;
          }
        }
        next = graph.add(name, a, b);
        break;
      }
      case 2:
        next = graph.transpose(name, a, {1, 0});
        break;
      case 3:
        next = graph.softmax(name, a, random() % 2);
        break;
      case 4:
        next = graph.layer_norm(name, a, 1e-5F);
        break;
      default:
        next = graph.gelu(name, a);
        break;
    }
    if (!next) {
      internal_error(next.error().to_string());
    }
    pool.push_back(*next);
  }
  graph.mark_output(pool.back());
  if (random() % 2 == 0) {
    graph.mark_output(pool[random() % pool.size()]);
  }
  return graph;
}

}  // namespace qel::testing
