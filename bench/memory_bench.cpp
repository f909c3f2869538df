// Cost of the free-region searches and the occupancy cache as the number of
// allocations grows: each must stay linear plus one sort.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "qel/memory/policy.hpp"
#include "qel/memory/search.hpp"
#include "qel/schedule.hpp"

namespace {

using qel::Allocation;
using qel::MemoryArena;
using qel::MemoryPlacement;

constexpr std::uint32_t BLOCK = 64;
constexpr std::uint32_t STRIDE = 128;  // 64-byte gaps between blocks: too small for the requests below

// `count` blocks on tile 0, every 128 bytes from 0, all live throughout, in a
// shuffled order so that the search's sort has work to do; as many again on
// tile 1, which the search must skip.
std::vector<Allocation> fragmented_tile(std::size_t count) {
  std::vector<Allocation> allocations;
  allocations.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto address = static_cast<std::uint32_t>(i * STRIDE);
    for (const std::uint16_t tile : {0, 1}) {
      allocations.push_back(
          Allocation{qel::TensorId{i}, tile, address, BLOCK, 0, qel::ALL_ONES, qel::AllocationKind::home()});
    }
  }
  std::shuffle(allocations.begin(), allocations.end(), std::mt19937(42));
  return allocations;
}

// Only the space past the last block fits a 128-byte request, so Low visits
// every gap before it finds room and High visits every gap to be sure.
void BM_FindFreeRegion(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto placement = static_cast<MemoryPlacement>(state.range(1));
  const auto allocations = fragmented_tile(count);
  const qel::MemoryConstraint constraint{0, static_cast<std::uint32_t>(count * STRIDE + 4096), 16, placement};
  for (auto _ : state) {
    auto address = qel::find_free_region(allocations, 0, STRIDE, 3, 4, constraint);
    benchmark::DoNotOptimize(address);
  }
  state.SetComplexityN(static_cast<std::int64_t>(count));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * allocations.size()));
}
BENCHMARK(BM_FindFreeRegion)
    ->ArgsProduct({benchmark::CreateRange(1000, 100000, 10), {0, 1}})
    ->ArgNames({"allocations", "high"})
    ->Complexity(benchmark::oNLogN);

// Three arenas over the same blocks; only the last one, past them, has room.
void BM_FindFreeRegionInArenas(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto allocations = fragmented_tile(count);
  const auto third = static_cast<std::uint32_t>(count * STRIDE / 3 / STRIDE * STRIDE);
  const auto end = static_cast<std::uint32_t>(count * STRIDE);
  const std::vector<MemoryArena> arenas = {MemoryArena::high(0, third), MemoryArena::low(third, end),
                                           MemoryArena::high(end - BLOCK, end + 4096)};
  for (auto _ : state) {
    auto address = qel::find_free_region_in_arenas(allocations, 0, STRIDE, 3, 4, arenas, 16);
    benchmark::DoNotOptimize(address);
  }
  state.SetComplexityN(static_cast<std::int64_t>(count));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * allocations.size()));
}
BENCHMARK(BM_FindFreeRegionInArenas)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->ArgName("allocations")
    ->Complexity(benchmark::oNLogN);

// A planner placing `count` blocks into one list, one call per block: resident
// data from the top of a High arena after a small Low arena that fills first.
// Each call walks and inserts into the list, so one call is linear in the
// blocks placed so far and the whole run quadratic.
void BM_AllocateFromOccupiedArenas(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto top = static_cast<std::uint32_t>(count * BLOCK + 0x10000);
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0, 0x1000), MemoryArena::high(0x1000, top)};
  for (auto _ : state) {
    qel::OccupiedIntervals occupied;
    for (std::size_t i = 0; i < count; ++i) {
      auto address = qel::allocate_from_occupied_arenas(occupied, BLOCK, arenas, 16);
      benchmark::DoNotOptimize(address);
    }
    benchmark::DoNotOptimize(occupied.data());
  }
  state.SetComplexityN(static_cast<std::int64_t>(count));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_AllocateFromOccupiedArenas)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->ArgName("blocks")
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

// A 1472-tile schedule grown in `steps` appends of one block per tile, with
// occupied_all queried after each append, as a planner composing operators
// does. Blocks do not touch, so every tile's list grows by one interval a
// step, and the copy each call returns grows with it.
constexpr std::uint16_t TILES = 1472;

void grow_and_query(benchmark::State& state, bool clear_cache) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  const qel::MemoryPolicy policy = qel::MemoryPolicy::contiguous(0, 0x100000);
  for (auto _ : state) {
    state.PauseTiming();
    qel::Schedule schedule;
    schedule.tile_count = TILES;
    schedule.allocations.reserve(steps * TILES);
    state.ResumeTiming();
    for (std::size_t step = 0; step < steps; ++step) {
      for (std::uint16_t tile = 0; tile < TILES; ++tile) {
        schedule.allocations.push_back(Allocation{qel::TensorId{step}, tile, static_cast<std::uint32_t>(step * STRIDE),
                                                  BLOCK, step, step + 2, qel::AllocationKind::home()});
      }
      if (clear_cache) {
        policy.allocation_occupancy.clear();
      }
      auto occupied = policy.occupied_all(schedule, 0, 0x100000);
      benchmark::DoNotOptimize(occupied.data());
    }
  }
  state.SetComplexityN(static_cast<std::int64_t>(steps));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps));  // queries
}

void BM_OccupiedAllGrowing(benchmark::State& state) { grow_and_query(state, false); }
BENCHMARK(BM_OccupiedAllGrowing)
    ->RangeMultiplier(4)
    ->Range(16, 256)
    ->ArgName("steps")
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

// The same growth with the cache emptied before every query, for contrast.
void BM_OccupiedAllFromScratch(benchmark::State& state) { grow_and_query(state, true); }
BENCHMARK(BM_OccupiedAllFromScratch)
    ->RangeMultiplier(4)
    ->Range(16, 256)
    ->ArgName("steps")
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

}  // namespace
