// The README's API example, built against the installed qel package: build a
// graph, compile it, validate the schedule and lower it for the m731 board.
#include <cstdio>

#include <qel/qel.hpp>

int main() {
  qel::Graph graph;
  const auto x = graph.input("x", {32, 64});
  const auto w = graph.weight("w", {64, 256});
  const auto y = graph.matmul("y", x, w);
  if (!y) {
    std::fprintf(stderr, "%s\n", y.error().to_string().c_str());
    return 1;
  }
  const auto z = graph.gelu("z", *y);
  if (!z) {
    std::fprintf(stderr, "%s\n", z.error().to_string().c_str());
    return 1;
  }
  graph.mark_output(*z);

  qel::CompilerOptions options;  // 64 tiles, the default SRAM arenas
  auto schedule = qel::compile(graph, options);
  if (!schedule) {
    std::fprintf(stderr, "%s\n", schedule.error().to_string().c_str());
    return 1;
  }
  if (auto valid = schedule->validate_allocations(); !valid) {
    std::fprintf(stderr, "%s\n", valid.error().to_string().c_str());
    return 1;
  }
  const auto board = qel::exchange::Topology::m731();
  auto programs = schedule->lower_tile_programs(board);
  if (!programs) {
    std::fprintf(stderr, "%s\n", programs.error().to_string().c_str());
    return 1;
  }
  std::printf("%zu phases, %zu allocations, %zu tile programs of %zu steps\n", schedule->phases.size(),
              schedule->allocations.size(), programs->size(), programs->front().steps.size());
  return 0;
}
