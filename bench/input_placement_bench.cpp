// A 512 x 1024 x 4096 FP16 GEMM fed from A16 row shards, appended to a
// schedule on the full 1472-tile board that already holds three operators.
// Placement_* times the append alone (plan the GEMM against the parent, build
// the fragments and the passes, append); PlanValidateLower_* adds validation
// and lowering of the grown schedule. The shard count sets the fragment count:
// with row blocks of 16 rows, S shards of 512 / S rows give 512 left blocks x
// max(1, 16 / (512 / S)) fragments, so the append's cost should grow linearly
// with the fragments, and lowering dominates the whole.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qel/compose/composition.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/exchange/error.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/append.hpp"
#include "qel/gemm/input_placement.hpp"
#include "qel/layout/partition.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/rowwise/resident_row_shards.hpp"

namespace {

using qel::BlockedGemmConfig;
using qel::Schedule;

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint32_t DATA_BASE = 0x88000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// The activations lie below the exchange window, clear of the GEMM's arena.
constexpr std::uint32_t SHARD_BASE = 0x20000;

BlockedGemmConfig gemm(std::uint16_t inner, std::uint16_t columns) {
  return BlockedGemmConfig{.rows = 512,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 16,
                           .tile_count = BOARD_TILES,
                           .data_base = DATA_BASE,
                           .data_limit = DATA_LIMIT,
                           .data_type = qel::GemmDataType::f16(),
                           .retain_profile_metadata = false};
}

struct Parent {
  Schedule schedule;
  std::vector<qel::RowShardPlacement> shards;
};

// Three earlier GEMMs, then the 512 x 1024 activation as `shard_count`
// balanced row shards, shard i on tile i (beyond 512 shards, the rest are
// empty).
Parent parent_with_shards(std::size_t shard_count, benchmark::State& state) {
  Parent parent;
  parent.schedule.tile_count = BOARD_TILES;
  const auto arenas = qel::data_window_arenas(DATA_BASE, DATA_LIMIT);
  const qel::MemoryPolicy memory = qel::arenas_memory_policy(arenas);
  for (const BlockedGemmConfig& earlier : {gemm(1024, 1024), gemm(1024, 3072), gemm(1024, 1024)}) {
    auto plan = qel::plan_appended_blocked_gemm_with_memory_policy(parent.schedule, earlier, memory);
    if (!plan || !qel::remap_gemm_tensors(*plan, qel::next_fresh_tensor(parent.schedule).value) ||
        !qel::append_child_schedule(parent.schedule, plan->schedule)) {
      state.SkipWithError("the earlier operators do not plan");
      return parent;
    }
  }
  auto shards = qel::ResidentRowShards(parent.schedule, SHARD_BASE, qel::exchange::EXCHANGE_WINDOW_BASE)
                    .balanced(512, 1024, shard_count);
  if (!shards) {
    state.SkipWithError(shards.error().to_string().c_str());
    return parent;
  }
  parent.shards = std::move(*shards);
  return parent;
}

std::size_t placement_commands(const Schedule& schedule, std::size_t first_phase) {
  std::size_t count = 0;
  for (std::size_t p = first_phase; p < schedule.phases.size(); ++p) {
    if (const auto* compute = schedule.phases[p].as_compute()) {
      for (const auto& command : compute->commands) {
        count += command->metadata.contains("copy_rows") ? 1 : 0;
      }
    }
  }
  return count;
}

void run(benchmark::State& state, bool lower) {
  const Parent parent = parent_with_shards(static_cast<std::size_t>(state.range(0)), state);
  const BlockedGemmConfig config = gemm(1024, 4096);
  const qel::exchange::Topology topology = qel::exchange::Topology::m731();
  std::size_t fragments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule = parent.schedule;
    state.ResumeTiming();
    auto appended = qel::append_blocked_gemm_f16_with_a16_input(schedule, parent.shards, config);
    if (!appended) {
      state.SkipWithError(appended.error().to_string().c_str());
      return;
    }
    if (lower) {
      if (!schedule.validate_allocations()) {
        state.SkipWithError("the grown schedule does not validate");
        return;
      }
      auto programs = schedule.lower_tile_programs(topology);
      if (!programs) {
        state.SkipWithError(programs.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(programs);
    }
    state.PauseTiming();
    fragments = placement_commands(schedule, parent.schedule.phases.size());
    state.ResumeTiming();
  }
  state.counters["shards"] = static_cast<double>(parent.shards.size());
  state.counters["fragments"] = static_cast<double>(fragments);
}

void Placement_512x1024x4096(benchmark::State& state) { run(state, false); }
void PlanValidateLower_512x1024x4096(benchmark::State& state) { run(state, true); }

}  // namespace

// 32 shards of 16 rows (exact copies), 128 of 4, 512 of 1, and 1472 balanced
// shards (512 of one row, the rest empty).
BENCHMARK(Placement_512x1024x4096)->Arg(32)->Arg(128)->Arg(512)->Arg(1472)->Unit(benchmark::kMillisecond);
BENCHMARK(PlanValidateLower_512x1024x4096)->Arg(32)->Arg(1472)->Unit(benchmark::kMillisecond);
