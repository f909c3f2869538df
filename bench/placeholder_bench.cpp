/*
 * Times building a three-node graph from scratch, an input, a weight and their matmul, in each
 * iteration.
 */
#include <benchmark/benchmark.h>

#include "qel/graph.hpp"

namespace {

void BM_GraphBuild(benchmark::State& state) {
  for (auto _ : state) {
    qel::Graph graph;
    auto x = graph.input("x", {32, 64});
    auto w = graph.weight("w", {64, 64});
    benchmark::DoNotOptimize(graph.matmul("y", x, w));
  }
}
BENCHMARK(BM_GraphBuild);

}  // namespace
