// Lowering schedules on the m731 board: exchange phases into timed per-tile
// streams, and whole schedules into per-tile step programs. The synthetic
// schedules show how the cost grows with tiles and with phases; the composed
// encoders are the real job (BERT-base 12 layers: lowering and validation
// together well under half a second; one BERT-large layer at sequence 512
// under 50 ms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/lowering/exchange.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/model/transformer.hpp"
#include "qel/schedule.hpp"

namespace {

// Built once on first use as a function-local static, so every benchmark lowers against the same
// m731 topology and none rebuilds it inside a timed loop.
const qel::exchange::Topology& board() {
  static const qel::exchange::Topology topology = qel::exchange::Topology::m731();
  return topology;
}

// Unwraps a Result in setup code outside the timed loops: on error it prints the error text to
// stderr and aborts the whole run, because a fixture that cannot be built leaves nothing to time.
// The returned reference points into `result`, so callers holding a temporary copy it with `auto`,
// as encoder_schedule does, before the temporary ends.
template <typename T>
const T& or_abort(const qel::Result<T>& result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    std::abort();
  }
  return *result;
}

// Sources at home, landing buffers for phase 0 on every destination.
qel::Schedule single_exchange(std::uint16_t tiles, const std::vector<qel::Transfer>& transfers) {
  qel::Schedule schedule;
  schedule.tile_count = tiles;
  // Each transfer gets a 64-byte home block at 0x62000 on its source tile and a 64-byte
  // exchange_staging(0) landing block at 0x52000 on its destination tile.
  for (const auto& t : transfers) {
    schedule.allocations.push_back(
        qel::Allocation{t.tensor, t.source_tile, 0x62000, 64, 0, 2, qel::AllocationKind::home()});
    schedule.allocations.push_back(
        qel::Allocation{t.tensor, t.destination_tile, 0x52000, 64, 0, 2, qel::AllocationKind::exchange_staging(0)});
  }
  schedule.phases.push_back(qel::Phase::exchange(transfers));
  return schedule;
}

qel::Schedule full_board_pairs() {
  std::vector<qel::Transfer> transfers;
  // 736 disjoint pairs, tile 2p sending tensor p to tile 2p + 1, cover all 1472 tiles exactly
  // once; the last pair is 1470 to 1471. The schedule holds 736 four-byte transfers.
  for (std::uint16_t p = 0; p < 736; ++p) {
    transfers.push_back(qel::Transfer{static_cast<std::uint16_t>(2 * p), static_cast<std::uint16_t>(2 * p + 1),
                                      qel::TensorId{p}, 4, std::nullopt});
  }
  return single_exchange(1472, transfers);
}

qel::Schedule all_to_all(std::uint16_t tiles) {
  qel::Schedule schedule;
  schedule.tile_count = tiles;
  std::vector<qel::Transfer> transfers;
  for (std::uint16_t s = 0; s < tiles; ++s) {
    schedule.allocations.push_back(
        qel::Allocation{qel::TensorId{s}, s, 0x62000, 64, 0, 2, qel::AllocationKind::home()});
    // Every tile sends its own tensor to every other tile, which gives tiles x (tiles - 1)
    // transfers, 56 for 8 tiles. Landing addresses step by 0x100 per source, which is wider than
    // the 64-byte blocks, so blocks arriving on one destination from different sources do not
    // overlap; with 8 tiles they span 0x52000 to 0x52700.
    for (std::uint16_t d = 0; d < tiles; ++d) {
      if (s != d) {
        transfers.push_back(qel::Transfer{s, d, qel::TensorId{s}, 4, std::nullopt});
        schedule.allocations.push_back(qel::Allocation{qel::TensorId{s}, d, 0x52000 + 0x100U * s, 64, 0, 2,
                                                       qel::AllocationKind::exchange_staging(0)});
      }
    }
  }
  schedule.phases.push_back(qel::Phase::exchange(std::move(transfers)));
  return schedule;
}

// `rounds` pairs of phases on `tiles` tiles: in each exchange phase every tile
// multicasts a 1 KiB block to the next three tiles (a ring of overlapping
// groups that needs several slots), then every tile runs one kernel on the
// three blocks it received. With `direct`, every transfer also names its
// landing address itself, which has the lowering check it against the live
// landing buffers.
qel::Schedule synthetic(std::uint16_t tiles, std::size_t rounds, bool direct = false) {
  qel::Schedule schedule;
  schedule.tile_count = tiles;
  for (std::size_t r = 0; r < rounds; ++r) {
    // The index this round's exchange phase will have once it is pushed below; its compute phase
    // follows at exchange_phase + 1, so round r uses phases 2r and 2r + 1.
    const std::size_t exchange_phase = schedule.phases.size();
    std::vector<qel::Transfer> transfers;
    std::vector<qel::KernelCommandHandle> commands;
    // Keeps tensor ids unique across rounds: round r, tile t maps to r x tiles + t, so with 64
    // tiles round 2 tile 5 is tensor 133.
    auto tensor_of = [&](std::uint16_t tile) { return qel::TensorId{r * tiles + tile}; };
    for (std::uint16_t t = 0; t < tiles; ++t) {
      schedule.allocations.push_back(qel::Allocation{tensor_of(t), t, 0x60000, 1024, exchange_phase, exchange_phase + 1,
                                                     qel::AllocationKind::home()});
      for (std::uint16_t k = 1; k <= 3; ++k) {
        // Destinations wrap around the ring: with 64 tiles, tile 62 sends to 63, 0 and 1.
        const auto d = static_cast<std::uint16_t>((t + k) % tiles);
        transfers.push_back(
            qel::Transfer{t, d, tensor_of(t), 1024, direct ? std::optional(0x50000 + 0x400U * k) : std::nullopt});
        schedule.allocations.push_back(qel::Allocation{tensor_of(t), d, 0x50000 + 0x400U * k, 1024, exchange_phase,
                                                       exchange_phase + 2,
                                                       qel::AllocationKind::exchange_staging(exchange_phase)});
      }
    }
    for (std::uint16_t t = 0; t < tiles; ++t) {
      qel::KernelCommand command;
      command.tile = t;
      command.output = tensor_of(t);
      for (std::uint16_t k = 1; k <= 3; ++k) {
        // Adding `tiles` before subtracting k keeps the index from going below zero: on 64 tiles,
        // tile 0 reads the tensors of tiles 63, 62 and 61.
        command.inputs.push_back(tensor_of(static_cast<std::uint16_t>((t + tiles - k) % tiles)));
      }
      command.specialization = qel::SpecializationKey{"add", {256}, 6, "body", 16};
      commands.push_back(qel::make_command(std::move(command)));
    }
    // The exchange phase must be pushed before the compute phase so that its index matches
    // exchange_phase.
    schedule.phases.push_back(qel::Phase::exchange(std::move(transfers)));
    schedule.phases.push_back(qel::Phase::compute(qel::OpId{r}, std::move(commands)));
  }
  return schedule;
}

// Builds and compiles the encoder graph before any timing, aborting if either step fails.
qel::Schedule encoder_schedule(qel::EncoderConfig config, std::uint16_t tiles) {
  const auto graph = or_abort(qel::encoder_graph(config));
  return or_abort(qel::compile(graph, qel::CompilerOptions{.tile_count = tiles}));
}

// Items processed are iterations x transfers, so the reported rate is transfers lowered per
// second; for full_board_pairs that is 736 per iteration.
void count_transfers(benchmark::State& state, const qel::Schedule& schedule) {
  std::size_t transfers = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      transfers += exchange->transfers.size();
    }
  }
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["transfers"] = static_cast<double>(transfers);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers));
}

void lower_exchanges(benchmark::State& state, const qel::Schedule& schedule) {
  // An untimed first lowering through or_abort makes sure the schedule lowers at all, so the loop
  // never times an error path.
  or_abort(schedule.lower_exchanges(board()));
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(board());
    benchmark::DoNotOptimize(lowered);
  }
  count_transfers(state, schedule);
}

void lower_tile_programs(benchmark::State& state, const qel::Schedule& schedule) {
  // Same untimed check as in lower_exchanges, before timing tile-program lowering.
  or_abort(schedule.lower_tile_programs(board()));
  for (auto _ : state) {
    auto programs = schedule.lower_tile_programs(board());
    benchmark::DoNotOptimize(programs);
  }
  count_transfers(state, schedule);
}

void BM_LowerFullBoardPairs(benchmark::State& state) { lower_exchanges(state, full_board_pairs()); }
BENCHMARK(BM_LowerFullBoardPairs)->Unit(benchmark::kMicrosecond);

void BM_LowerAllToAll8(benchmark::State& state) { lower_exchanges(state, all_to_all(8)); }
BENCHMARK(BM_LowerAllToAll8)->Unit(benchmark::kMicrosecond);

void BM_TileProgramsEncoderDefault(benchmark::State& state) {
  lower_tile_programs(state, encoder_schedule(qel::EncoderConfig{}, 64));
}
BENCHMARK(BM_TileProgramsEncoderDefault)->Unit(benchmark::kMicrosecond);

void BM_TileProgramsEncoderLarge(benchmark::State& state) {
  lower_tile_programs(state, encoder_schedule(qel::EncoderConfig{512, 1024, 16, 4096}, 1472));
}
BENCHMARK(BM_TileProgramsEncoderLarge)->Unit(benchmark::kMillisecond);

// Growth with tiles at 32 rounds (64 phases), then with phases on the board.
void BM_TileProgramsSynthetic(benchmark::State& state) {
  lower_tile_programs(state,
                      synthetic(static_cast<std::uint16_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}
// Each round holds 3 x tiles transfers, so 1472 tiles over 32 rounds gives 141312 transfers in 64
// phases, and 128 rounds gives 256 phases.
BENCHMARK(BM_TileProgramsSynthetic)
    ->ArgNames({"tiles", "rounds"})
    ->Args({64, 32})
    ->Args({368, 32})
    ->Args({1472, 32})
    ->Args({1472, 8})
    ->Args({1472, 128})
    ->Unit(benchmark::kMillisecond);

void BM_LowerExchangesSynthetic(benchmark::State& state) {
  // The same synthetic schedules, lowered only into exchange streams, so the result can be
  // compared with BM_TileProgramsSynthetic at the same arguments.
  lower_exchanges(state,
                  synthetic(static_cast<std::uint16_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_LowerExchangesSynthetic)
    ->ArgNames({"tiles", "rounds"})
    ->Args({1472, 32})
    ->Args({1472, 128})
    ->Unit(benchmark::kMillisecond);

// The same with transfer-owned landing addresses.
void BM_TileProgramsSyntheticDirect(benchmark::State& state) {
  // Named landing addresses equal the staging allocations' addresses, so the extra check finds a
  // matching live buffer for every transfer.
  lower_tile_programs(state, synthetic(static_cast<std::uint16_t>(state.range(0)),
                                       static_cast<std::size_t>(state.range(1)), /*direct=*/true));
}
BENCHMARK(BM_TileProgramsSyntheticDirect)
    ->ArgNames({"tiles", "rounds"})
    ->Args({1472, 32})
    ->Args({1472, 128})
    ->Unit(benchmark::kMillisecond);

// Composed once per configuration; the benchmarks time lowering and
// allocation validation alone.
const qel::Schedule& transformer_schedule(std::uint16_t layers, std::uint16_t sequence) {
  // Schedules are cached by (layers, sequence) for the whole run. std::map keeps references to its
  // elements valid across later inserts, so a reference returned earlier survives another
  // configuration being composed.
  static std::map<std::pair<std::uint16_t, std::uint16_t>, qel::Schedule> composed;
  auto found = composed.find({layers, sequence});
  if (found == composed.end()) {
    qel::TransformerConfig config =
        sequence == 512 ? qel::TransformerConfig::bert_large() : qel::TransformerConfig::bert_base();
    config.layers = layers;
    config.sequence = sequence;
    config.weights = qel::TransformerWeights::F16;
    auto encoder =
        or_abort(qel::compose_transformer_encoder_with_memory_policy(config, qel::transformer_memory_policy()));
    // Only the schedule is kept; the rest of the composed encoder is dropped.
    found = composed.emplace(std::pair{layers, sequence}, std::move(encoder.schedule)).first;
  }
  return found->second;
}

// Times `step` on the composed encoder of the benchmark's arguments: BERT-base
// at sequence 128 with the given layers, or one BERT-large layer at sequence
// 512.
template <typename Step>
void on_transformer(benchmark::State& state, Step step) {
  // Composition, on the first call for a configuration, happens before the loop and so is never
  // timed.
  const auto& schedule =
      transformer_schedule(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  for (auto _ : state) {
    auto result = step(schedule);
    // A failing step skips the benchmark with its error text and returns before the counters below
    // are set.
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

void BM_LowerTransformer(benchmark::State& state) {
  // lower_schedule is the full lowering, as opposed to the exchange-only and tile-program calls
  // above.
  on_transformer(state, [](const qel::Schedule& schedule) { return qel::lower_schedule(schedule, board()); });
}
BENCHMARK(BM_LowerTransformer)
    ->ArgNames({"layers", "sequence"})
    ->Args({1, 512})
    ->Args({2, 128})
    ->Args({12, 128})
    ->Unit(benchmark::kMillisecond);

void BM_ValidateTransformer(benchmark::State& state) {
  on_transformer(state, [](const qel::Schedule& schedule) { return schedule.validate_allocations(); });
}
BENCHMARK(BM_ValidateTransformer)
    ->ArgNames({"layers", "sequence"})
    ->Args({1, 512})
    ->Args({12, 128})
    ->Unit(benchmark::kMillisecond);

}  // namespace
