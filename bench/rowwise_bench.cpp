// The row-wise operators on the full 1472-tile board, each appended, then
// validated and lowered into tile programs: the layer norm and the fused
// residual add and layer norm over one-row shards of a 1024-wide activation,
// and the reblocking of a 512 x 1024 x 4096 GEMM's output blocks into
// balanced row shards.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/layout/storage.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/memory/policy.hpp"
#include "qel/rowwise/layer_norm.hpp"
#include "qel/rowwise/reblock.hpp"
#include "qel/validation.hpp"

namespace {

using qel::RowShardPlacement;
using qel::Schedule;

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint16_t HIDDEN = 1024;
const std::vector<qel::MemoryArena> ARENAS = {qel::MemoryArena::low(0x60000, 0x80000),
                                              qel::MemoryArena::low(0x88000, 0xE8000)};

void report(benchmark::State& state, const Schedule& schedule) {
  std::size_t commands = 0;
  std::size_t transfers = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      commands += compute->commands.size();
    } else {
      transfers += phase.as_exchange()->transfers.size();
    }
  }
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

// Runs `append` on a copy of `base` in every iteration, then validates the
// result and lowers it for the board.
template <typename Append>
void run(benchmark::State& state, const Schedule& base, Append&& append) {
  const auto board = qel::exchange::Topology::m731();
  Schedule last;
  for (auto _ : state) {
    Schedule schedule = base;
    if (auto appended = append(schedule); !appended) {
      state.SkipWithError(appended.error().to_string().c_str());
      return;
    }
    if (auto valid = schedule.validate_allocations(); !valid) {
      state.SkipWithError(valid.error().to_string().c_str());
      return;
    }
    auto programs = schedule.lower_tile_programs(board);
    if (!programs) {
      state.SkipWithError(programs.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs->data());
    last = std::move(schedule);
  }
  report(state, last);
}

// `rows` one-row shards of a rows x 1024 activation, shard i on tile i, and
// a second such matrix (the residual's other side) beside it.
struct Activation {
  Schedule schedule;
  std::vector<RowShardPlacement> residual;
  std::vector<RowShardPlacement> right;
};
Activation activation(std::uint16_t rows) {
  Activation a;
  a.schedule.tile_count = BOARD_TILES;
  const std::uint32_t bytes = qel::storage_bytes(qel::StorageLayout::A16, 1, HIDDEN);
  for (std::uint16_t row = 0; row < rows; ++row) {
    for (auto* shards : {&a.residual, &a.right}) {
      const qel::TensorId tensor{a.schedule.allocations.size()};
      const std::uint32_t address = 0x60000 + (shards == &a.right ? bytes : 0);
      shards->push_back(RowShardPlacement{row, row, 1, HIDDEN, tensor, address});
      a.schedule.allocations.push_back(
          qel::home_allocation(tensor, {.tile = row, .address = address, .size = bytes, .live_until = qel::ALL_ONES}));
    }
  }
  return a;
}

const qel::AppendAffineLayerNormConfig LAYER_NORM{0x88000, 0xE8000, std::bit_cast<std::uint32_t>(1e-5F)};

// Argument: the activation's rows, one shard each (512 tokens, or one row
// on every tile of the board).
void BM_AffineLayerNormOnBoard(benchmark::State& state) {
  const Activation a = activation(static_cast<std::uint16_t>(state.range(0)));
  run(state, a.schedule,
      [&](Schedule& s) { return qel::append_affine_layer_norm_f16_in_arenas(s, a.residual, LAYER_NORM, ARENAS); });
}
BENCHMARK(BM_AffineLayerNormOnBoard)->Arg(512)->Arg(BOARD_TILES)->Unit(benchmark::kMillisecond);

void BM_ResidualAddAndLayerNormOnBoard(benchmark::State& state) {
  const Activation a = activation(static_cast<std::uint16_t>(state.range(0)));
  const qel::MemoryPolicy memory = qel::MemoryPolicy::contiguous(0x88000, 0xE8000);
  run(state, a.schedule, [&](Schedule& s) {
    return qel::append_add_affine_layer_norm_f16_with_memory_policy(s, a.residual, a.right, LAYER_NORM, memory);
  });
}
BENCHMARK(BM_ResidualAddAndLayerNormOnBoard)->Arg(512)->Arg(BOARD_TILES)->Unit(benchmark::kMillisecond);

// The output blocks (64 x 64) of a 512 x 1024 x 4096 FP16 GEMM into
// balanced row shards of at most `state.range(0)` rows.
void BM_ReblockGemmOutputOnBoard(benchmark::State& state) {
  const auto plan = qel::plan_blocked_gemm(qel::BlockedGemmConfig{512, HIDDEN, 4096, 64, 64, 64, BOARD_TILES, 0x88000,
                                                                  0xE8000, qel::GemmDataType::f16(), false});
  if (!plan) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  // The blocks alone, resident where the GEMM left them: the GEMM's own
  // phases would dominate the lowering.
  Schedule blocks;
  blocks.tile_count = BOARD_TILES;
  for (const qel::BlockPlacement& b : plan->output) {
    blocks.allocations.push_back(
        qel::home_allocation(b.tensor, {.tile = b.tile,
                                        .address = b.address,
                                        .size = qel::storage_bytes(qel::StorageLayout::C16, b.rows, b.columns),
                                        .live_until = qel::ALL_ONES}));
  }
  const auto row_block = static_cast<std::uint16_t>(state.range(0));
  run(state, blocks, [&](Schedule& s) {
    return qel::append_c16_to_a16_row_shards_reblocked_in_arenas(s, plan->output, 4096, row_block, ARENAS);
  });
}
BENCHMARK(BM_ReblockGemmOutputOnBoard)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
