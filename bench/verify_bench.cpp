// Verifying the programs of the large encoder layer (sequence 512, hidden
// 1024, 16 heads, feed-forward 4096), of a 512 x 1024 x 4096 FP16 GEMM and of
// BERT-large attention (batch 1, sequence 512, hidden 1024, 16 heads, from
// resident Q, K and V row shards back to row shards), all on 1472 tiles,
// beside lowering the same schedule: verification should cost at most as
// much as lowering.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bert_large_attention.hpp"
#include "qel/attention/composition.hpp"
#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/verify/verifier.hpp"

namespace {

// The board has 1472 tiles; every program below is compiled or planned for all of them.
constexpr std::uint16_t BOARD_TILES = 1472;

// Unwraps a setup result, or prints its error to stderr and aborts the whole run, since a
// benchmark cannot go on without its program.
template <typename T>
T or_abort(qel::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "verify bench setup failed: %s\n", result.error().to_string().c_str());
    std::abort();
  }
  return std::move(*result);
}

// Built once, on the first call, and shared by the lowering, the program files and the verifiers.
const qel::exchange::Topology& board() {
  static const qel::exchange::Topology topology = qel::exchange::Topology::m731();
  return topology;
}

// Holds one program at each stage: the schedule and tensor table, their lowering, and the program
// file built from both.
struct Program {
  qel::Schedule schedule;
  qel::TensorTable tensors;
  qel::LoweredSchedule lowered;
  qel::ProgramFile file;
};

// Lowers the schedule once and builds the file from that lowering, so verify_lowering checks the
// same lowering the file was made from; any failure aborts.
Program program_of(qel::Schedule schedule, qel::TensorTable tensors) {
  Program program{std::move(schedule), std::move(tensors), {}, {}};
  program.lowered = or_abort(qel::lower_schedule(program.schedule, board()));
  program.file = or_abort(
      qel::build_program_file(program.schedule, program.lowered, board(), "m731", {"bench", {}}, program.tensors));
  return program;
}

// The lambda runs only on the first call, so the compile happens outside any timed loop; later
// calls return the same program.
const Program& large_encoder() {
  static const Program program = [] {
    const auto graph = or_abort(qel::encoder_graph(qel::EncoderConfig{512, 1024, 16, 4096}));
    auto schedule = or_abort(qel::compile(graph, qel::CompilerOptions{.tile_count = BOARD_TILES}));
    return program_of(std::move(schedule), qel::graph_tensor_table(graph));
  }();
  return program;
}

const Program& gemm() {
  static const Program program = [] {
    const auto type = qel::GemmDataType::f16();
    // The row block is picked for this GEMM shape and board; when none fits there is no error to
    // report, so setup aborts with its own message.
    const auto row_block = qel::choose_gemm_row_block_for_shape(512, 1024, 64, 4096, 64, BOARD_TILES, type);
    if (!row_block) {
      std::fprintf(stderr, "verify bench setup failed: no row block\n");
      std::abort();
    }
    auto plan = or_abort(qel::plan_blocked_gemm(
        qel::BlockedGemmConfig{512, 1024, 4096, 64, 64, *row_block, BOARD_TILES, 0x88000, 0xE8000, type, false}));
    // The planned GEMM carries no graph, so its tensor table is empty.
    return program_of(std::move(plan.schedule), {});
  }();
  return program;
}

const Program& bert_large_attention() {
  static const Program program = [] {
    constexpr std::uint16_t SEQUENCE = 512;
    // The attention starts from a schedule in which Q, K and V already lie as A16 row shards.
    auto [schedule, query, key, value] = qel::bench::attention_parent(SEQUENCE);
    const auto plan = or_abort(qel::append_flash_attention_from_a16_qkv(
        schedule, query, key, value, qel::bench::bert_large_attention_config(SEQUENCE)));
    // Only this call's success matters: it writes the attention output back into row shards in the
    // same schedule.
    or_abort(qel::append_flash_attention_to_a16_row_shards(schedule, plan, qel::bench::ATTENTION_DATA_BASE,
                                                           qel::bench::ATTENTION_DATA_LIMIT));
    return program_of(std::move(schedule), {});
  }();
  return program;
}

// Publishes the verifier's epoch, delivery and kernel-input counts as counters.
void report(benchmark::State& state, const qel::VerificationReport& figures) {
  state.counters["epochs"] = static_cast<double>(figures.epochs);
  state.counters["deliveries"] = static_cast<double>(figures.deliveries);
  state.counters["kernel_inputs"] = static_cast<double>(figures.kernel_inputs);
}

// Times lowering alone, as the baseline for the verifiers; make() is called before the loop so a
// first-time build is never timed.
void lower(benchmark::State& state, const Program& (*make)()) {
  const Program& program = make();
  for (auto _ : state) {
    auto lowered = qel::lower_schedule(program.schedule, board());
    benchmark::DoNotOptimize(lowered);
  }
}

void verify_lowering(benchmark::State& state, const Program& (*make)()) {
  const Program& program = make();
  // One untimed verification first: a failure skips the benchmark with its reason, and the
  // counters come from this run.
  const auto first = qel::verify_lowered_schedule(program.schedule, program.lowered, board(), program.tensors);
  if (!first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = qel::verify_lowered_schedule(program.schedule, program.lowered, board(), program.tensors);
    benchmark::DoNotOptimize(result);
  }
  report(state, *first);
}

void verify_file(benchmark::State& state, const Program& (*make)()) {
  const Program& program = make();
  // Checks the program file against the board alone, with no schedule or tensor table.
  const auto first = qel::verify_program_file(program.file, board());
  if (!first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = qel::verify_program_file(program.file, board());
    benchmark::DoNotOptimize(result);
  }
  report(state, *first);
}

// Each program gets a lowering, a lowering-verification and a file-verification benchmark, and all
// three share its cached build.
BENCHMARK_CAPTURE(lower, large_encoder, &large_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify_lowering, large_encoder, &large_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify_file, large_encoder, &large_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lower, gemm_512x1024x4096, &gemm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify_lowering, gemm_512x1024x4096, &gemm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify_file, gemm_512x1024x4096, &gemm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lower, bert_large_attention, &bert_large_attention)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify_lowering, bert_large_attention, &bert_large_attention)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify_file, bert_large_attention, &bert_large_attention)->Unit(benchmark::kMillisecond);

}  // namespace
