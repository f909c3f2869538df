// A tiny program built against the installed qel package.
#include <cstdio>

#include <qel/qel.hpp>

int main() {
  qel::Graph graph;
  const auto x = graph.input("x", {4, 8});
  const auto w = graph.weight("w", {8, 4});
  const auto y = graph.matmul("y", x, w);
  if (!y) {
    std::fprintf(stderr, "%s\n", y.error().to_string().c_str());
    return 1;
  }
  graph.mark_output(*y);
  if (auto status = graph.validate(); !status) {
    std::fprintf(stderr, "%s\n", status.error().to_string().c_str());
    return 1;
  }
  if (qel::exchange::validate_count(qel::exchange::MAX_TRANSFER_WORDS).has_value() == false) {
    return 1;
  }
  std::printf("consumer ok: %zu tensors\n", graph.tensors.size());
  return 0;
}
