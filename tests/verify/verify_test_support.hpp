// Helpers for the verifier's tests: lowering on the m731 board, program files
// of lowered schedules, a violation matcher, and kernels that read what an
// exchange phase delivered.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qel/program/program_file.hpp"
#include "qel/verify/verifier.hpp"
#include "support/board.hpp"

namespace qel::testing {

inline const exchange::Topology& board() { return m731_board(); }

struct Lowered {
  Schedule schedule;
  LoweredSchedule lowered;
};

inline Lowered lower(Schedule schedule) {
  auto lowered = lower_schedule(schedule, board());
  EXPECT_TRUE(lowered.has_value()) << lowered.error().to_string();
  return Lowered{std::move(schedule), lowered.value_or(LoweredSchedule{})};
}

inline ProgramFile file_of(const Lowered& lowered, const TensorTable& tensors = {}) {
  auto file =
      build_program_file(lowered.schedule, lowered.lowered, board(), "m731", ProgramProducer{"test", {}}, tensors);
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  return file.value_or(ProgramFile{});
}

inline ::testing::AssertionResult Fails(const VerificationResult& result, ViolationKind kind, std::size_t phase,
                                        const std::string& message) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "verified: " << debug::to_string(*result);
  }
  const Violation& v = result.error();
  if (v.kind != kind || v.phase != phase || v.message != message) {
    return ::testing::AssertionFailure() << "got " << debug::to_string(v);
  }
  return ::testing::AssertionSuccess();
}

inline KernelCommandHandle reader(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs) {
  KernelCommand command;
  command.tile = tile;
  command.output = TensorId{output};
  for (const std::size_t input : inputs) {
    command.inputs.push_back(TensorId{input});
  }
  command.specialization.operation = "consume";
  command.specialization.worker_count = 6;
  return make_command(std::move(command));
}

// Appends a compute phase in which every destination reads what the
// exchange phase `exchange` delivered to it, writing a result of its own at
// 0x70000.
inline void read_deliveries(Schedule& schedule, std::size_t exchange, std::size_t first_output) {
  const std::size_t phase = schedule.phases.size();
  std::map<std::uint16_t, std::vector<std::size_t>> inputs;
  for (const Transfer& t : schedule.phases[exchange].as_exchange()->transfers) {
    inputs[t.destination_tile].push_back(t.tensor.value);
  }
  std::vector<KernelCommandHandle> commands;
  for (const auto& [tile, tensors] : inputs) {
    const std::size_t output = first_output + tile;
    schedule.allocations.push_back(
        Allocation{TensorId{output}, tile, 0x70000, 64, phase, phase + 1, AllocationKind::home()});
    commands.push_back(reader(tile, output, tensors));
  }
  schedule.phases.push_back(Phase::compute(OpId{phase}, std::move(commands)));
}

}  // namespace qel::testing
