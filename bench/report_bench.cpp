// The report of a board-sized program: the SRAM maps, the replayed exchange
// timeline, the HTML page and the Chrome trace, for the large encoder layer
// (sequence 512, hidden 1024, 16 heads, feed-forward 4096) and a 512 x 1024 x
// 4096 FP16 GEMM, both on all 1472 tiles. The page's size is reported as a
// counter: it must stay small enough to open quickly.
#include <benchmark/benchmark.h>

#include <functional>
#include <ostream>
#include <string>

#include "counting_stream.hpp"
#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/report/exchange_timeline.hpp"
#include "qel/report/html_report.hpp"
#include "qel/report/sram_map.hpp"

namespace {

using qel::bench::CountingBuffer;

constexpr std::uint16_t BOARD_TILES = 1472;

// The program file of `schedule`, or the reason it could not be built.
qel::Result<qel::ProgramFile> program_file(const qel::Result<qel::Schedule>& schedule,
                                           const qel::TensorTable& tensors) {
  if (!schedule) {
    return std::unexpected(schedule.error());
  }
  const auto board = qel::exchange::Topology::m731();
  const auto lowered = qel::lower_schedule(*schedule, board);
  if (!lowered) {
    return std::unexpected(lowered.error());
  }
  return qel::build_program_file(*schedule, *lowered, board, "m731", {"bench", {}}, tensors);
}

const qel::Result<qel::ProgramFile>& large_encoder() {
  static const auto file = [] {
    const auto graph = qel::encoder_graph(qel::EncoderConfig{512, 1024, 16, 4096});
    if (!graph) {
      return qel::Result<qel::ProgramFile>(std::unexpected(graph.error()));
    }
    return program_file(qel::compile(*graph, qel::CompilerOptions{.tile_count = BOARD_TILES}),
                        qel::graph_tensor_table(*graph));
  }();
  return file;
}

const qel::Result<qel::ProgramFile>& gemm_512x1024x4096() {
  static const auto file = [] {
    const auto type = qel::GemmDataType::f16();
    const auto row_block = qel::choose_gemm_row_block_for_shape(512, 1024, 64, 4096, 64, BOARD_TILES, type);
    if (!row_block) {
      return qel::Result<qel::ProgramFile>(std::unexpected(qel::CompileError::graph("no row block for the GEMM")));
    }
    auto plan = qel::plan_blocked_gemm(
        qel::BlockedGemmConfig{512, 1024, 4096, 64, 64, *row_block, BOARD_TILES, 0x88000, 0xE8000, type, false});
    if (!plan) {
      return qel::Result<qel::ProgramFile>(std::unexpected(plan.error()));
    }
    return program_file(std::move(plan->schedule), {});
  }();
  return file;
}

using Program = std::function<const qel::Result<qel::ProgramFile>&()>;

// The program, or none when it could not be built: the benchmark is then
// skipped with the reason.
const qel::ProgramFile* program_or_skip(benchmark::State& state, const Program& program) {
  const auto& file = program();
  if (!file) {
    state.SkipWithError(file.error().to_string().c_str());
    return nullptr;
  }
  return &*file;
}

// Everything qelc report does after reading the file.
void report(benchmark::State& state, const Program& program) {
  const qel::ProgramFile* file = program_or_skip(state, program);
  if (file == nullptr) {
    return;
  }
  const auto board = qel::exchange::Topology::m731();
  CountingBuffer page;
  CountingBuffer trace;
  std::ostream page_out(&page);
  std::ostream trace_out(&trace);
  for (auto _ : state) {
    page.count = 0;
    trace.count = 0;
    const auto sram = qel::sram_report(*file, qel::qel21_report_arenas());
    const auto timeline = qel::exchange_timeline(*file, board);
    if (!sram || !timeline) {
      state.SkipWithError("the report failed");
      return;
    }
    qel::write_sram_html(page_out, *sram, *file);
    qel::write_chrome_trace(trace_out, *timeline, *file);
  }
  state.counters["allocations"] = static_cast<double>(file->allocations.size());
  state.counters["page_bytes"] = static_cast<double>(page.count);
  state.counters["trace_bytes"] = static_cast<double>(trace.count);
}
BENCHMARK_CAPTURE(report, large_encoder, large_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(report, gemm_512x1024x4096, gemm_512x1024x4096)->Unit(benchmark::kMillisecond);

}  // namespace
