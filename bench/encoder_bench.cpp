// Compiling and validating the encoder layer: the default layer on 64 tiles
// and a large one (sequence 512, hidden 1024, 16 heads, feed-forward 4096) on
// all 1472 tiles of the board.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/schedule.hpp"

namespace {

// Setting pairs an encoder configuration with the number of tiles the compiler is told to use.
struct Setting {
  qel::EncoderConfig config;
  std::uint16_t tiles;
};

constexpr Setting DEFAULT_LAYER{qel::EncoderConfig{}, 64};
constexpr Setting LARGE_LAYER{qel::EncoderConfig{512, 1024, 16, 4096}, 1472};

// Builds the layer's graph once, during setup; on failure it prints the error and aborts the
// process instead of skipping, so no benchmark runs without a graph.
qel::Graph graph_of(const Setting& setting) {
  auto graph = qel::encoder_graph(setting.config);
  if (!graph) {
    std::fprintf(stderr, "%s\n", graph.error().to_string().c_str());
    std::abort();
  }
  return *graph;
}

qel::Schedule schedule_of(const qel::Graph& graph, const Setting& setting) {
  auto schedule = qel::compile(graph, qel::CompilerOptions{.tile_count = setting.tiles});
  if (!schedule) {
    std::fprintf(stderr, "%s\n", schedule.error().to_string().c_str());
    std::abort();
  }
  return *schedule;
}

// Only compilation is timed; the graph comes from setup. The allocation counter reports the
// schedule from the last iteration.
void compile_encoder(benchmark::State& state, Setting setting) {
  const qel::Graph graph = graph_of(setting);
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = qel::compile(graph, qel::CompilerOptions{.tile_count = setting.tiles});
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

// Compiles once before the loop, so each iteration times validate_allocations alone on the same
// schedule.
void validate_encoder(benchmark::State& state, Setting setting) {
  const qel::Schedule schedule = schedule_of(graph_of(setting), setting);
  for (auto _ : state) {
    auto status = schedule.validate_allocations();
    benchmark::DoNotOptimize(status);
  }
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

// Times the full path, compile then validate, in every iteration.
void compile_and_validate_encoder(benchmark::State& state, Setting setting) {
  const qel::Graph graph = graph_of(setting);
  for (auto _ : state) {
    auto schedule = qel::compile(graph, qel::CompilerOptions{.tile_count = setting.tiles});
    auto status = schedule->validate_allocations();
    benchmark::DoNotOptimize(status);
  }
}

// Times the reference evaluation on fixed weights and a fixed input, both built before the loop.
void encoder_reference(benchmark::State& state, qel::EncoderConfig config) {
  const auto weights = qel::EncoderWeights::deterministic(config);
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // i % 23 * 7 % 23 runs through 0 to 22 in a shuffled order, so inputs fall between -11/16 and
    // 11/16. For example, i = 1 gives 7, and (7 - 11) / 16 = -0.25.
    input[i] = (static_cast<float>(i % 23 * 7 % 23) - 11.0F) / 16.0F;
  }
  for (auto _ : state) {
    auto output = qel::encoder_reference(config, input, weights);
    benchmark::DoNotOptimize(output);
  }
}

// The second argument of each capture becomes the suffix of the benchmark's name.
BENCHMARK_CAPTURE(compile_encoder, default_64_tiles, DEFAULT_LAYER)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_encoder, large_1472_tiles, LARGE_LAYER)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(validate_encoder, default_64_tiles, DEFAULT_LAYER)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(validate_encoder, large_1472_tiles, LARGE_LAYER)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compile_and_validate_encoder, large_1472_tiles, LARGE_LAYER)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encoder_reference, default_layer, qel::EncoderConfig{})->Unit(benchmark::kMillisecond);

}  // namespace
