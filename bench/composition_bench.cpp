// Composing a transformer stack GEMM by GEMM into one schedule on the full
// 1472-tile board: plan against the parent, rotate and relocate, renumber,
// append, and end the consumed results. The cost of one append must grow
// with the parent's allocation count no faster than the linear scans that the
// memory searches need (the occupancy cache keeps the whole-history query
// incremental, and the schedule's live-occupancy index the query of what is
// live from the end on, which the operators use instead of the scan), so the
// step benchmarks below show where the time goes at each depth.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "qel/compose/composition.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/gemm/append.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/policy.hpp"
#include "qel/memory/search.hpp"

namespace {

using qel::BlockedGemmConfig;
using qel::BlockedGemmPlan;
using qel::BlockPlacement;
using qel::MemoryPolicy;
using qel::Schedule;

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::size_t LAYERS = 6;
constexpr std::size_t GEMMS = 4 * LAYERS;

// One encoder layer over 512 tokens of width 1024: the fused QKV projection,
// the output projection and the two feed-forward GEMMs, FP16.
BlockedGemmConfig layer_gemm(std::size_t index) {
  struct Shape {
    std::uint16_t inner, columns;
  };
  constexpr std::array<Shape, 4> SHAPES = {{{1024, 3072}, {1024, 1024}, {1024, 4096}, {4096, 1024}}};
  const Shape shape = SHAPES[index % SHAPES.size()];
  return BlockedGemmConfig{
      512, shape.inner, shape.columns, 64, 64, 64, BOARD_TILES, 0x88000, 0xE8000, qel::GemmDataType::f16(), false};
}

MemoryPolicy board_policy() {
  return *MemoryPolicy::qel21(0x58000, 0xE8000,
                              {qel::Qel21MemoryRegion::OrdinaryHigh, qel::Qel21MemoryRegion::OrdinaryLow},
                              {qel::Qel21MemoryRegion::OrdinaryLow, qel::Qel21MemoryRegion::OrdinaryHigh});
}

// A schedule under composition: the next fresh tensor number is kept as the
// appends go, instead of rescanning the parent for its largest tensor.
struct Composition {
  Schedule schedule;
  MemoryPolicy policy = board_policy();
  std::size_t next_tensor = 1;
  std::vector<BlockPlacement> previous_output;
  std::size_t appended = 0;

  Composition() { schedule.tile_count = BOARD_TILES; }
};

// Appends GEMM `composition.appended` of the stack; false (and the error on
// the state) on failure.
bool append_next(Composition& c, benchmark::State& state) {
  auto planned = qel::plan_appended_blocked_gemm_with_memory_policy(c.schedule, layer_gemm(c.appended), c.policy);
  if (!planned) {
    state.SkipWithError(planned.error().to_string().c_str());
    return false;
  }
  BlockedGemmPlan plan = std::move(*planned);
  std::size_t largest = 0;
  for (const auto& a : plan.schedule.allocations) {
    largest = std::max(largest, a.tensor.value);
  }
  if (!qel::remap_gemm_tensors(plan, c.next_tensor)) {
    state.SkipWithError("renumbering failed");
    return false;
  }
  c.next_tensor += largest + 1;
  qel::prepare_appended_gemm_lifetimes(plan);
  if (!qel::append_child_schedule(c.schedule, plan.schedule)) {
    state.SkipWithError("append failed");
    return false;
  }
  // This GEMM consumed the previous one's results.
  if (!qel::end_tensor_lifetimes(c.schedule, c.previous_output)) {
    state.SkipWithError("ending lifetimes failed");
    return false;
  }
  c.previous_output = std::move(plan.output);
  ++c.appended;
  return true;
}

// The whole stack, from an empty schedule, per iteration.
void BM_ComposeTransformerStack(benchmark::State& state) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    Composition c;
    for (std::size_t i = 0; i < GEMMS; ++i) {
      if (!append_next(c, state)) {
        return;
      }
    }
    allocations = c.schedule.allocations.size();
    benchmark::DoNotOptimize(c.schedule.allocations.data());
  }
  state.counters["appends"] = static_cast<double>(GEMMS);
  state.counters["final_allocations"] = static_cast<double>(allocations);
  state.counters["time_per_append"] = benchmark::Counter(
      static_cast<double>(GEMMS), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComposeTransformerStack)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A parent holding the first `depth` GEMMs of the stack, built once.
const Composition& prefix(std::size_t depth, benchmark::State& state) {
  static std::map<std::size_t, std::unique_ptr<Composition>> built;
  auto& slot = built[depth];
  if (!slot) {
    slot = std::make_unique<Composition>();
    while (slot->appended < depth && append_next(*slot, state)) {
    }
  }
  return *slot;
}

// A copy of a prefix in the state of a running composition: its policy's
// cache warmed (the copy is a new schedule object, so the cache starts over)
// and room to grow in its lists (a copy has none, and one reallocation of
// every allocation would otherwise dominate a single append; a growing
// schedule pays it only when its capacity doubles).
std::unique_ptr<Composition> warm_copy(const Composition& original) {
  auto copy = std::make_unique<Composition>(original);
  copy->schedule.allocations.reserve(2 * copy->schedule.allocations.size() + 65536);
  copy->schedule.phases.reserve(2 * copy->schedule.phases.size() + 256);
  copy->policy = board_policy();
  (void)copy->policy.occupied_all(copy->schedule, 0x58000, 0xE8000);
  return copy;
}

// Multiples of four: the same GEMM shape (the QKV projection) at every depth.
constexpr std::int64_t DEPTHS[] = {0, 4, 8, 12, 16, 20};

// One append (plan, relocate, renumber, append, end lifetimes) onto a parent
// of `depth` GEMMs.
void BM_AppendOneGemm(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const Composition& parent = prefix(depth, state);
  for (auto _ : state) {
    state.PauseTiming();
    auto c = warm_copy(parent);
    state.ResumeTiming();
    if (!append_next(*c, state)) {
      return;
    }
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["parent_allocations"] = static_cast<double>(parent.schedule.allocations.size());
  state.SetComplexityN(static_cast<std::int64_t>(parent.schedule.allocations.size()) + 1);
}
BENCHMARK(BM_AppendOneGemm)
    ->ArgName("depth")
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const auto depth : DEPTHS) {
        b->Arg(depth);
      }
    })
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The steps of one append that look at the whole parent, each on its own.
enum class Step {
  Plan,
  PlanAppended,
  ChooseRotation,
  CurrentOccupancy,
  LiveOccupancy,
  HistoryOccupancy,
  EndLifetimes,
  AppendChild
};

void run_step(benchmark::State& state, Step step) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  auto c = warm_copy(prefix(depth, state));
  const BlockedGemmConfig config = layer_gemm(depth);
  const auto plan = qel::plan_blocked_gemm(config);
  for (auto _ : state) {
    switch (step) {
      case Step::Plan:
        benchmark::DoNotOptimize(qel::plan_blocked_gemm(config));
        break;
      case Step::PlanAppended:
        benchmark::DoNotOptimize(qel::plan_appended_blocked_gemm_with_memory_policy(c->schedule, config, c->policy));
        break;
      case Step::ChooseRotation:
        benchmark::DoNotOptimize(qel::choose_resident_tile_rotation_in_arenas(c->schedule, plan->right, 2, c->policy));
        break;
      case Step::CurrentOccupancy:
        benchmark::DoNotOptimize(qel::occupied_intervals_by_tile(
            c->schedule.allocations, BOARD_TILES, c->schedule.phases.size(), qel::ALL_ONES, 0x58000, 0xE8000));
        break;
      case Step::LiveOccupancy:
        // The same answer through the schedule's index, which the first
        // iteration builds and every later one reuses.
        benchmark::DoNotOptimize(qel::occupied_from_phase(c->schedule, c->schedule.phases.size(), 0x58000, 0xE8000));
        break;
      case Step::HistoryOccupancy:
        benchmark::DoNotOptimize(c->policy.occupied_all(c->schedule, 0x58000, 0xE8000));
        break;
      case Step::EndLifetimes:
        // Repeated calls find the storage already ended; the scans are the cost.
        benchmark::DoNotOptimize(qel::end_tensor_lifetimes(c->schedule, c->previous_output));
        break;
      case Step::AppendChild: {
        state.PauseTiming();
        Schedule child = plan->schedule;
        auto parent = std::make_unique<Schedule>(c->schedule);
        parent->allocations.reserve(parent->allocations.size() + child.allocations.size());
        parent->phases.reserve(parent->phases.size() + child.phases.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(qel::append_child_schedule(*parent, child));
        state.PauseTiming();
        parent.reset();
        state.ResumeTiming();
        break;
      }
    }
  }
  state.counters["parent_allocations"] = static_cast<double>(c->schedule.allocations.size());
}

void BM_StepPlanGemm(benchmark::State& state) { run_step(state, Step::Plan); }
void BM_StepPlanAppended(benchmark::State& state) { run_step(state, Step::PlanAppended); }
void BM_StepChooseRotation(benchmark::State& state) { run_step(state, Step::ChooseRotation); }
void BM_StepCurrentOccupancy(benchmark::State& state) { run_step(state, Step::CurrentOccupancy); }
void BM_StepLiveOccupancy(benchmark::State& state) { run_step(state, Step::LiveOccupancy); }
void BM_StepHistoryOccupancy(benchmark::State& state) { run_step(state, Step::HistoryOccupancy); }
void BM_StepEndLifetimes(benchmark::State& state) { run_step(state, Step::EndLifetimes); }
void BM_StepAppendChild(benchmark::State& state) { run_step(state, Step::AppendChild); }

#define QEL_STEP_BENCHMARK(name) \
  BENCHMARK(name)->ArgName("depth")->Arg(0)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond)
QEL_STEP_BENCHMARK(BM_StepPlanGemm);
QEL_STEP_BENCHMARK(BM_StepPlanAppended);
QEL_STEP_BENCHMARK(BM_StepChooseRotation);
QEL_STEP_BENCHMARK(BM_StepCurrentOccupancy);
QEL_STEP_BENCHMARK(BM_StepLiveOccupancy);
QEL_STEP_BENCHMARK(BM_StepHistoryOccupancy);
QEL_STEP_BENCHMARK(BM_StepEndLifetimes);
QEL_STEP_BENCHMARK(BM_StepAppendChild);

}  // namespace
