// BERT-large attention on the full 1472-tile board (batch 1, sequence 512,
// hidden 1024, 16 heads): Q, K and V start as resident row shards of 8 rows;
// pack, plan and gather, then validate and lower.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qel/attention/composition.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/rowwise/resident_row_shards.hpp"

namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint32_t ATTENTION_DATA_BASE = 0x58000;
constexpr std::uint32_t ATTENTION_DATA_LIMIT = 0x80000;

struct Parent {
  qel::Schedule schedule;
  std::vector<qel::RowShardPlacement> query, key, value;
};

// Q, K and V of `rows` x 1024 in 8-row shards, a third of the board apart.
Parent parent(std::uint16_t rows) {
  Parent p;
  p.schedule.tile_count = BOARD_TILES;
  qel::ResidentRowShards store(p.schedule, 0x88000, 0xE8000);
  const std::size_t shards = (rows + 7) / 8;
  p.query = store.balanced(rows, 1024, shards, 0).value();
  p.key = store.balanced(rows, 1024, shards, BOARD_TILES / 3).value();
  p.value = store.balanced(rows, 1024, shards, 2 * BOARD_TILES / 3).value();
  return p;
}

// Argument: the sequence length. Stages: pack + plan + gather, then
// validation, then lowering, each timed as part of the whole.
void BM_BertLargeAttention(benchmark::State& state) {
  const auto sequence = static_cast<std::uint16_t>(state.range(0));
  const qel::FlashAttentionConfig config{.batch_size = 1,
                                         .query_sequence_length = 0,
                                         .sequence_length = sequence,
                                         .hidden_size = 1024,
                                         .attention_heads = 16,
                                         .query_block_rows = 0,
                                         .key_block_rows = 0,
                                         .tile_count = BOARD_TILES,
                                         .data_base = ATTENTION_DATA_BASE,
                                         .data_limit = ATTENTION_DATA_LIMIT};
  const qel::exchange::Topology board = qel::exchange::Topology::m731();
  const Parent start = parent(sequence);
  for (auto _ : state) {
    Parent p = start;
    auto plan = qel::append_flash_attention_from_a16_qkv(p.schedule, p.query, p.key, p.value, config);
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    auto output =
        qel::append_flash_attention_to_a16_row_shards(p.schedule, *plan, ATTENTION_DATA_BASE, ATTENTION_DATA_LIMIT);
    if (!output) {
      state.SkipWithError(output.error().to_string().c_str());
      return;
    }
    if (auto valid = p.schedule.validate_allocations(); !valid) {
      state.SkipWithError(valid.error().to_string().c_str());
      return;
    }
    auto lowered = qel::lower_schedule(p.schedule, board);
    if (!lowered) {
      state.SkipWithError(lowered.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered->programs.data());
  }
}
BENCHMARK(BM_BertLargeAttention)->ArgName("sequence")->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
