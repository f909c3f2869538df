// The element-wise glue of a transformer layer on the full 1472-tile board:
// bias and GeLU over a feed-forward GEMM's output, and a residual add of row
// shards; planning alone and with validation and lowering.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/bias.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/rowwise/gelu.hpp"
#include "qel/rowwise/residual_add.hpp"
#include "qel/validation.hpp"

namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint32_t DATA_BASE = 0x88000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

// Validates `schedule` and lowers it for the board; false (and the benchmark
// skipped) on failure.
bool validate_and_lower(benchmark::State& state, const qel::Schedule& schedule, const qel::exchange::Topology& board) {
  if (auto valid = schedule.validate_allocations(); !valid) {
    state.SkipWithError(valid.error().to_string().c_str());
    return false;
  }
  auto programs = schedule.lower_tile_programs(board);
  if (!programs) {
    state.SkipWithError(programs.error().to_string().c_str());
    return false;
  }
  benchmark::DoNotOptimize(programs->data());
  return true;
}

// The up projection of a BERT-large feed-forward block, 512 x 1024 x 4096 in
// F16, 64-column blocks of 13 rows: 2560 output blocks, so tiles hold two
// blocks of one column block and share a landed bias row.
// Argument: 1 to validate the whole schedule and lower it as well.
void BM_BiasGeluAfterFeedForwardGemm(benchmark::State& state) {
  const qel::BlockedGemmConfig config{.rows = 512,
                                      .inner_dimension = 1024,
                                      .columns = 4096,
                                      .block_dimension = 64,
                                      .inner_block_dimension = 64,
                                      .row_block_dimension = 13,
                                      .tile_count = BOARD_TILES,
                                      .data_base = 0xA0000,
                                      .data_limit = DATA_LIMIT,
                                      .data_type = qel::GemmDataType::f16(),
                                      .retain_profile_metadata = false};
  const auto plan = qel::plan_blocked_gemm(config);
  if (!plan) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  const bool lower = state.range(0) != 0;
  const auto board = qel::exchange::Topology::m731();
  std::size_t bias_transfers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qel::Schedule schedule = plan->schedule;
    state.ResumeTiming();
    const auto bias = qel::append_bias_f16_c16(schedule, plan->output, DATA_BASE, DATA_LIMIT);
    if (!bias) {
      state.SkipWithError(bias.error().to_string().c_str());
      return;
    }
    const auto activation = qel::append_c16_to_a16_blocks_gelu_f16(schedule, plan->output, DATA_BASE, DATA_LIMIT);
    if (!activation) {
      state.SkipWithError(activation.error().to_string().c_str());
      return;
    }
    if (lower && !validate_and_lower(state, schedule, board)) {
      return;
    }
    bias_transfers = schedule.phases[plan->schedule.phases.size()].as_exchange()->transfers.size();
    benchmark::DoNotOptimize(activation->data());
  }
  state.counters["output_blocks"] = static_cast<double>(plan->output.size());
  state.counters["bias_transfers"] = static_cast<double>(bias_transfers);
}
BENCHMARK(BM_BiasGeluAfterFeedForwardGemm)->Arg(0)->Arg(1)->ArgName("lower")->Unit(benchmark::kMillisecond);

// 1472 row shards of a 512 x 1024 F16 activation (balanced: 512 of one row,
// the rest empty), each source on the next tile, added into the
// destinations. Argument: 1 to validate and lower as well.
void BM_ResidualAddRowShards(benchmark::State& state) {
  constexpr std::uint16_t ROWS = 512;
  constexpr std::uint16_t COLUMNS = 1024;
  constexpr std::uint32_t SOURCE_BASE = DATA_BASE + 0x8000;
  qel::Schedule base;
  base.tile_count = BOARD_TILES;
  std::vector<qel::RowShardPlacement> destination;
  std::vector<qel::RowShardPlacement> source;
  for (std::uint16_t i = 0; i < BOARD_TILES; ++i) {
    const auto [start, rows] = qel::balanced_partition(ROWS, BOARD_TILES, i);
    const std::uint32_t bytes = qel::storage_bytes(qel::StorageLayout::A16, static_cast<std::uint32_t>(rows), COLUMNS);
    const auto next = static_cast<std::uint16_t>((i + 1) % BOARD_TILES);
    const qel::TensorId d{2 * std::size_t{i}};
    const qel::TensorId s{2 * std::size_t{i} + 1};
    destination.push_back(
        {i, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(rows), COLUMNS, d, DATA_BASE});
    source.push_back(
        {next, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(rows), COLUMNS, s, SOURCE_BASE});
    if (bytes != 0) {
      base.allocations.push_back(qel::home_allocation(
          d, {.tile = i, .address = DATA_BASE, .size = bytes, .live_from = 0, .live_until = qel::ALL_ONES}));
      base.allocations.push_back(qel::home_allocation(
          s, {.tile = next, .address = SOURCE_BASE, .size = bytes, .live_from = 0, .live_until = qel::ALL_ONES}));
    }
  }
  const bool lower = state.range(0) != 0;
  const auto board = qel::exchange::Topology::m731();
  for (auto _ : state) {
    state.PauseTiming();
    qel::Schedule schedule = base;
    state.ResumeTiming();
    const auto sums = qel::append_add_f16_row_shards_in_place(schedule, destination, source);
    if (!sums) {
      state.SkipWithError(sums.error().to_string().c_str());
      return;
    }
    if (lower && !validate_and_lower(state, schedule, board)) {
      return;
    }
    benchmark::DoNotOptimize(sums->data());
  }
  state.counters["shards"] = static_cast<double>(destination.size());
}
BENCHMARK(BM_ResidualAddRowShards)->Arg(0)->Arg(1)->ArgName("lower")->Unit(benchmark::kMillisecond);

}  // namespace
