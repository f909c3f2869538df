// BERT-large attention on the full 1472-tile board (batch 1, sequence 512,
// hidden 1024, 16 heads): Q, K and V start as resident row shards of 8 rows;
// pack, plan and gather, then validate and lower.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bert_large_attention.hpp"
#include "qel/attention/composition.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/lowering/tile_program.hpp"

namespace {

using qel::bench::ATTENTION_DATA_BASE;
using qel::bench::ATTENTION_DATA_LIMIT;

// Argument: the sequence length. Stages: pack + plan + gather, then
// validation, then lowering, each timed as part of the whole.
void BM_BertLargeAttention(benchmark::State& state) {
  const auto sequence = static_cast<std::uint16_t>(state.range(0));
  const qel::FlashAttentionConfig config = qel::bench::bert_large_attention_config(sequence);
  const qel::exchange::Topology board = qel::exchange::Topology::m731();
  const qel::bench::AttentionParent start = qel::bench::attention_parent(sequence);
  for (auto _ : state) {
    qel::bench::AttentionParent p = start;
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
