// Exchange encoding on the m731 board: plans and per-tile streams, the work
// lowering does for every group and every tile of every exchange phase.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qel/exchange/plan.hpp"
#include "qel/exchange/program_builder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/exchange/words.hpp"

namespace {

namespace ex = qel::exchange;

constexpr std::uint16_t PAIRS = 736;

void set_plan_rate(benchmark::State& state, std::int64_t plans_per_iteration) {
  state.SetItemsProcessed(state.iterations() * plans_per_iteration);
  state.counters["plans_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * plans_per_iteration), benchmark::Counter::kIsRate);
}

// Every (2p, 2p + 1) lane pair of the board, point to point.
void BM_PointToPointLanePairs(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::m731();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    for (std::uint16_t p = 0; p < PAIRS; ++p) {
      auto plan =
          topology.point_to_point(static_cast<std::uint16_t>(2 * p), static_cast<std::uint16_t>(2 * p + 1), count);
      benchmark::DoNotOptimize(plan);
    }
  }
  set_plan_rate(state, PAIRS);
}
BENCHMARK(BM_PointToPointLanePairs)->Arg(16)->Arg(4148);

// One sender to 1 ... 16 receivers spread over the board.
void BM_Multicast(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::m731();
  std::vector<std::uint16_t> receivers;
  for (std::int64_t i = 1; i <= state.range(0); ++i) {
    receivers.push_back(static_cast<std::uint16_t>((i * 89) % 1472));
  }
  for (auto _ : state) {
    auto plan = topology.multicast(0, receivers, 64, 0);
    benchmark::DoNotOptimize(plan);
  }
  set_plan_rate(state, 1);
}
BENCHMARK(BM_Multicast)->DenseRange(1, 16);

// One stream per tile: every lane pair exchanges 16 words, and every tile's
// row is appended to its own builder and finished at the common horizon.
void BM_ComposeStreamPerTile(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::m731();
  std::vector<ex::Row> rows(ex::M731_TILE_COUNT);
  std::uint32_t horizon = 0;
  for (std::uint16_t p = 0; p < PAIRS; ++p) {
    const auto sender = static_cast<std::uint16_t>(2 * p);
    const auto plan = topology.point_to_point(sender, static_cast<std::uint16_t>(sender + 1), 16).value();
    rows[sender] = plan.sender;
    rows[sender + 1] = ex::finalize_point_receiver(plan.receiver, topology.logical_to_physical[sender]).value();
    horizon = std::max(
        {horizon, ex::plan_event_cycles(rows[sender]).value(), ex::plan_event_cycles(rows[sender + 1]).value()});
  }
  for (auto _ : state) {
    for (const ex::Row& row : rows) {
      ex::PlanProgramBuilder builder;
      if (!builder.append_scheduled_row(row)) {
        state.SkipWithError("append failed");
        return;
      }
      auto stream = std::move(builder).finish(horizon);
      benchmark::DoNotOptimize(stream);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
  state.counters["streams_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(rows.size())), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeStreamPerTile);

}  // namespace
