// The project's performance goal: a composed encoder on all 1472 tiles of the
// board, composed, validated and lowered. Goals (one core):
//   one BERT-large layer at sequence 512      under 100 ms
//   BERT-base, 12 layers at sequence 128      under 1 s
//   BERT-large, 24 layers at sequence 128     under 2.5 s (F16 weights fit, 410 KiB a tile)
// Counters give the time per stage kind summed over the layers (composition
// only) and the time of validation and lowering, so a stage that grows
// faster than the layers shows up; the layer sweep shows the growth itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/exchange/topology.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/model/transformer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

qel::TransformerConfig with(qel::TransformerConfig config, std::uint16_t layers, std::uint16_t sequence,
                            qel::TransformerWeights weights) {
  config.layers = layers;
  config.sequence = sequence;
  config.weights = weights;
  return config;
}

// Returns the milliseconds of one iteration, on average.
double compose_validate_lower(benchmark::State& state, qel::TransformerConfig config) {
  const auto topology = qel::exchange::Topology::m731();
  std::array<double, qel::TRANSFORMER_STAGES_PER_LAYER> stage_seconds{};
  double validate_seconds = 0;
  double lower_seconds = 0;
  std::size_t phases = 0;
  std::size_t allocations = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto last = begin;
    const qel::TransformerProgress progress = [&](const qel::TransformerStage& stage) {
      const auto now = Clock::now();
      stage_seconds[static_cast<std::size_t>(stage.kind)] += std::chrono::duration<double>(now - last).count();
      last = now;
    };
    auto encoder =
        qel::compose_transformer_encoder_with_memory_policy(config, qel::transformer_memory_policy(), progress);
    if (!encoder) {
      state.SkipWithError(encoder.error().to_string().c_str());
      return 0;
    }
    auto start = Clock::now();
    if (!encoder->schedule.validate_allocations()) {
      state.SkipWithError("validation failed");
      return 0;
    }
    validate_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    auto lowered = qel::lower_schedule(encoder->schedule, topology);
    if (!lowered) {
      state.SkipWithError(lowered.error().to_string().c_str());
      return 0;
    }
    lower_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    phases = encoder->schedule.phases.size();
    allocations = encoder->schedule.allocations.size();
    benchmark::DoNotOptimize(lowered);
    total_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  const auto per_iteration = [&](double seconds) {
    return benchmark::Counter(seconds * 1e3 / static_cast<double>(state.iterations()));
  };
  for (std::size_t i = 0; i < stage_seconds.size(); ++i) {
    std::string name(qel::transformer_stage_name(static_cast<qel::TransformerStageKind>(i)));
    std::ranges::replace(name, ' ', '_');
    state.counters["ms_" + name] = per_iteration(stage_seconds[i]);
  }
  state.counters["ms_validate"] = per_iteration(validate_seconds);
  state.counters["ms_lower"] = per_iteration(lower_seconds);
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["allocations"] = static_cast<double>(allocations);
  return state.iterations() == 0 ? 0 : total_seconds * 1e3 / static_cast<double>(state.iterations());
}

void BM_BertLargeLayerSequence512(benchmark::State& state) {
  (void)compose_validate_lower(state, with(qel::TransformerConfig::bert_large(), 1, 512, qel::TransformerWeights::F16));
}
BENCHMARK(BM_BertLargeLayerSequence512)->Unit(benchmark::kMillisecond);

void BM_BertBase(benchmark::State& state) { (void)compose_validate_lower(state, qel::TransformerConfig::bert_base()); }
BENCHMARK(BM_BertBase)->Unit(benchmark::kMillisecond);

void BM_BertLarge(benchmark::State& state) {
  (void)compose_validate_lower(state,
                               with(qel::TransformerConfig::bert_large(), 24, 128, qel::TransformerWeights::F16));
}
BENCHMARK(BM_BertLarge)->Unit(benchmark::kMillisecond);

// BERT-base at 1, 2, 4, 8 and 12 layers: the time per layer must stay flat.
void BM_BertBaseLayers(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const double ms = compose_validate_lower(
      state, with(qel::TransformerConfig::bert_base(), layers, 128, qel::TransformerWeights::F16));
  state.counters["ms_per_layer"] = ms / layers;
}
BENCHMARK(BM_BertBaseLayers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
