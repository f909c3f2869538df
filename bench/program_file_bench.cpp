// The tile program file of a board-sized GEMM (1458 x 1024 x 4096, FP16, on
// all 1472 tiles, about 13 MB of JSON): building it from the lowering,
// writing it and reading it back. Writing must stay cheap beside planning,
// validating and lowering the same GEMM (see gemm_bench.cpp).
#include <benchmark/benchmark.h>

#include <ostream>
#include <sstream>
#include <string>

#include "counting_stream.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"

namespace {

constexpr std::uint16_t BOARD_TILES = 1472;

struct GemmProgram {
  qel::Schedule schedule;
  qel::LoweredSchedule lowered;
  qel::ProgramFile file;
  std::string text;
};

// Planned, lowered, built and written once for all benchmarks; empty with
// `error` set when any step fails.
const GemmProgram& transformer_gemm(std::string& error) {
  static std::string failure;
  static const GemmProgram program = [] {
    GemmProgram built;
    const auto type = qel::GemmDataType::f16();
    const auto row_block = qel::choose_gemm_row_block_for_shape(1458, 1024, 64, 4096, 64, BOARD_TILES, type);
    if (!row_block) {
      failure = "no row block for the transformer GEMM";
      return built;
    }
    auto plan = qel::plan_blocked_gemm(
        qel::BlockedGemmConfig{1458, 1024, 4096, 64, 64, *row_block, BOARD_TILES, 0x88000, 0xE8000, type, false});
    if (!plan) {
      failure = plan.error().to_string();
      return built;
    }
    const auto board = qel::exchange::Topology::m731();
    auto lowered = qel::lower_schedule(plan->schedule, board);
    if (!lowered) {
      failure = lowered.error().to_string();
      return built;
    }
    auto file = qel::build_program_file(plan->schedule, *lowered, board, "m731", {"bench", {}});
    if (!file) {
      failure = file.error().to_string();
      return built;
    }
    std::ostringstream out;
    if (auto written = qel::write_program_file(out, *file); !written) {
      failure = written.error().to_string();
      return built;
    }
    built.schedule = std::move(plan->schedule);
    built.lowered = std::move(*lowered);
    built.file = std::move(*file);
    built.text = std::move(out).str();
    return built;
  }();
  error = failure;
  return program;
}

// The program, or none when it could not be built: the benchmark is then
// skipped with the reason.
const GemmProgram* program_or_skip(benchmark::State& state) {
  std::string error;
  const GemmProgram& program = transformer_gemm(error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return &program;
}

using qel::bench::CountingBuffer;

void BM_BuildProgramFileTransformerGemm(benchmark::State& state) {
  const GemmProgram* program = program_or_skip(state);
  if (program == nullptr) {
    return;
  }
  const auto board = qel::exchange::Topology::m731();
  for (auto _ : state) {
    auto file = qel::build_program_file(program->schedule, program->lowered, board, "m731", {"bench", {}});
    benchmark::DoNotOptimize(file->tiles.data());
  }
}
BENCHMARK(BM_BuildProgramFileTransformerGemm)->Unit(benchmark::kMillisecond);

void BM_WriteProgramFileTransformerGemm(benchmark::State& state) {
  const GemmProgram* program = program_or_skip(state);
  if (program == nullptr) {
    return;
  }
  CountingBuffer buffer;
  std::ostream out(&buffer);
  for (auto _ : state) {
    buffer.count = 0;
    const auto written = qel::write_program_file(out, program->file);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(buffer.count) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(buffer.count);
}
BENCHMARK(BM_WriteProgramFileTransformerGemm)->Unit(benchmark::kMillisecond);

void BM_ReadProgramFileTransformerGemm(benchmark::State& state) {
  const GemmProgram* program = program_or_skip(state);
  if (program == nullptr) {
    return;
  }
  for (auto _ : state) {
    auto file = qel::read_program_file(program->text);
    benchmark::DoNotOptimize(file->tiles.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(program->text.size()) * state.iterations());
}
BENCHMARK(BM_ReadProgramFileTransformerGemm)->Unit(benchmark::kMillisecond);

}  // namespace
