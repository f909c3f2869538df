// Planning cost of blocked GEMMs on the full 1472-tile board, alone and with
// validation and lowering into tile programs.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/validation.hpp"

namespace {

constexpr std::uint16_t BOARD_TILES = 1472;

qel::BlockedGemmConfig board_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                    std::uint16_t inner_block, std::uint16_t row_block, qel::GemmDataType type,
                                    bool retain) {
  return qel::BlockedGemmConfig{rows,        inner,   columns, 64,   inner_block, row_block,
                                BOARD_TILES, 0x88000, 0xE8000, type, retain};
}

void report(benchmark::State& state, const qel::BlockedGemmPlan& plan) {
  std::size_t commands = 0;
  std::size_t transfers = 0;
  for (const auto& phase : plan.schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      commands += compute->commands.size();
    } else {
      transfers += phase.as_exchange()->transfers.size();
    }
  }
  state.counters["output_blocks"] = static_cast<double>(plan.output.size());
  state.counters["phases"] = static_cast<double>(plan.schedule.phases.size());
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["allocations"] = static_cast<double>(plan.schedule.allocations.size());
  state.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsIterationInvariantRate);
}

// Plans `config` in every iteration; with `validate_and_lower`, also
// validates the plan and lowers it into tile programs for the board: the
// whole path of a GEMM.
void run(benchmark::State& state, const qel::BlockedGemmConfig& config, bool validate_and_lower) {
  const auto board = qel::exchange::Topology::m731();
  qel::BlockedGemmPlan last;
  for (auto _ : state) {
    auto plan = qel::plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    if (validate_and_lower) {
      if (auto valid = plan->schedule.validate_allocations(); !valid) {
        state.SkipWithError(valid.error().to_string().c_str());
        return;
      }
      auto programs = plan->schedule.lower_tile_programs(board);
      if (!programs) {
        state.SkipWithError(programs.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(programs->data());
    }
    benchmark::DoNotOptimize(plan->schedule.phases.data());
    last = std::move(*plan);
  }
  report(state, last);
}

void run_plan(benchmark::State& state, const qel::BlockedGemmConfig& config) { run(state, config, false); }
void run_pipeline(benchmark::State& state, const qel::BlockedGemmConfig& config) { run(state, config, true); }

// A transformer feed-forward GEMM: 1458 tokens, 1024 -> 4096, F16, with the
// row block chosen for the shape. Argument: retain profiling metadata.
void BM_PlanTransformerGemmF16(benchmark::State& state) {
  const auto type = qel::GemmDataType::f16();
  const auto row_block = qel::choose_gemm_row_block_for_shape(1458, 1024, 64, 4096, 64, BOARD_TILES, type);
  if (!row_block) {
    state.SkipWithError("no feasible row block");
    return;
  }
  state.counters["row_block"] = *row_block;
  run_plan(state, board_config(1458, 1024, 4096, 64, *row_block, type, state.range(0) != 0));
}
BENCHMARK(BM_PlanTransformerGemmF16)->Arg(0)->Arg(1)->ArgName("metadata")->Unit(benchmark::kMillisecond);

void BM_PlanValidateLowerTransformerGemmF16(benchmark::State& state) {
  const auto type = qel::GemmDataType::f16();
  const auto row_block = qel::choose_gemm_row_block_for_shape(1458, 1024, 64, 4096, 64, BOARD_TILES, type);
  if (!row_block) {
    state.SkipWithError("no feasible row block");
    return;
  }
  run_pipeline(state, board_config(1458, 1024, 4096, 64, *row_block, type, false));
}
BENCHMARK(BM_PlanValidateLowerTransformerGemmF16)->Unit(benchmark::kMillisecond);

// An F32 GEMM of several waves: 51 row shards of about 20 rows by 64 column
// blocks is 3264 output blocks, three waves of 1472.
void BM_PlanMultiWaveF32(benchmark::State& state) {
  run_plan(state, board_config(1001, 512, 4096, 32, 20, qel::GemmDataType::f32(), state.range(0) != 0));
}
BENCHMARK(BM_PlanMultiWaveF32)->Arg(0)->Arg(1)->ArgName("metadata")->Unit(benchmark::kMillisecond);

void BM_PlanValidateLowerMultiWaveF32(benchmark::State& state) {
  run_pipeline(state, board_config(1001, 512, 4096, 32, 20, qel::GemmDataType::f32(), false));
}
BENCHMARK(BM_PlanValidateLowerMultiWaveF32)->Unit(benchmark::kMillisecond);

// Growth of the whole path with the number of output blocks.
void BM_PipelineCostByOutputBlocks(benchmark::State& state) {
  const auto columns = static_cast<std::uint16_t>(state.range(0));
  run_pipeline(state, board_config(1458, 256, columns, 64, 64, qel::GemmDataType::f16(), false));
  state.SetComplexityN(static_cast<benchmark::IterationCount>(23 * (columns / 64)));
}
BENCHMARK(BM_PipelineCostByOutputBlocks)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65472)
    ->ArgName("columns")
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Growth with the number of output blocks: 23 row shards of 1458 rows, 256
// inner elements, 64-column blocks; the column count sets the block count.
void BM_PlanCostByOutputBlocks(benchmark::State& state) {
  const auto columns = static_cast<std::uint16_t>(state.range(0));
  const auto config = board_config(1458, 256, columns, 64, 64, qel::GemmDataType::f16(), false);
  run_plan(state, config);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(23 * (columns / 64)));
}
BENCHMARK(BM_PlanCostByOutputBlocks)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(32768)
    ->Arg(65472)
    ->ArgName("columns")
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
