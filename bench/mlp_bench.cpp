// Planning cost of blocked MLPs on the full 1472-tile board: the eight-layer
// FP32 MLP of 512 x 2048 planned alone, validated, and lowered into tile
// programs, and how each grows with the number of layers.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "qel/exchange/topology.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/mlp/planner.hpp"
#include "qel/validation.hpp"

namespace {

constexpr std::uint16_t BOARD_TILES = 1472;

// 512 x 2048 FP32 activations, 64-column and 64-deep blocks, the row block
// chosen for the shape (13 rows).
qel::BlockedMlpConfig board_config(std::uint16_t layers, std::uint16_t row_block) {
  return qel::BlockedMlpConfig{.batch = 512,
                               .width = 2048,
                               .layers = layers,
                               .block_dimension = 64,
                               .inner_block_dimension = 64,
                               .row_block_dimension = row_block,
                               .tile_count = BOARD_TILES,
                               .data_base = 0xA0000,
                               .data_limit = 0xE8000,
                               .data_type = qel::GemmDataType::f32()};
}

// The stages are cumulative: run validates for any stage but Plan and lowers only for
// PlanValidateLower, so every stage also includes planning.
enum class Stage : std::uint8_t { Plan, PlanValidate, PlanValidateLower };

// Runs the stages up to `last` in every iteration. Argument 0: the layers.
void run(benchmark::State& state, Stage last) {
  // The row block is chosen once, outside timing; if no block fits, the benchmark is skipped
  // before any iteration runs.
  const auto row_block = qel::choose_gemm_row_block(512, 64, 2048, 64, BOARD_TILES);
  if (!row_block) {
    state.SkipWithError("no feasible row block");
    return;
  }
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const auto config = board_config(layers, *row_block);
  const auto board = qel::exchange::Topology::m731();
  std::size_t phases = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    // The MLP is planned again in every iteration, so planning time is part of every stage.
    auto plan = qel::plan_blocked_mlp(config);
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    if (last != Stage::Plan) {
      if (auto valid = plan->schedule.validate_allocations(); !valid) {
        state.SkipWithError(valid.error().to_string().c_str());
        return;
      }
    }
    if (last == Stage::PlanValidateLower) {
      auto programs = plan->schedule.lower_tile_programs(board);
      if (!programs) {
        state.SkipWithError(programs.error().to_string().c_str());
        return;
      }
      // Passing the data pointer through DoNotOptimize keeps the lowered programs from being
      // optimised away.
      benchmark::DoNotOptimize(programs->data());
    }
    // Overwritten each iteration, so the counters report the last iteration's sizes.
    phases = plan->schedule.phases.size();
    allocations = plan->schedule.allocations.size();
    benchmark::DoNotOptimize(plan->schedule.phases.data());
  }
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["allocations"] = static_cast<double>(allocations);
  // Complexity is fitted against the layer count, but only by the benchmarks that declare
  // Complexity(oN) across several layer counts.
  state.SetComplexityN(layers);
}

void BM_PlanMlpF32(benchmark::State& state) { run(state, Stage::Plan); }
BENCHMARK(BM_PlanMlpF32)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("layers")
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_PlanValidateMlpF32(benchmark::State& state) { run(state, Stage::PlanValidate); }
// Validation is measured only at eight layers, for comparison with the other two stages at the
// same size.
BENCHMARK(BM_PlanValidateMlpF32)->Arg(8)->ArgName("layers")->Unit(benchmark::kMillisecond);

void BM_PlanValidateLowerMlpF32(benchmark::State& state) { run(state, Stage::PlanValidateLower); }
BENCHMARK(BM_PlanValidateLowerMlpF32)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("layers")
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
