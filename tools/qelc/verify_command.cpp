// qelc verify FILE: reads a tile program file and verifies it on the m731
// board as the device would run it; one line of verdict and figures.
#include "verify_command.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <memory>

#include "cli.hpp"
#include "program_format.hpp"
#include "qel/verify/verifier.hpp"

namespace qelc {
namespace {

// Shared by both paths below, so a violation reads the same whether it was found after lowering or
// in a program file.
std::string failure_line(const qel::Violation& violation) {
  return fmt::format("verification failed: {}", violation.to_string());
}

}  // namespace

std::string verdict_line(const qel::VerificationReport& report) {
  return fmt::format("verified: {} epochs, {} deliveries, {} words, {} kernel inputs traced", report.epochs,
                     report.deliveries, report.payload_words, report.kernel_inputs);
}

// Checks the board's lowered programs against the schedule, the board topology and the tensor
// table. On a violation it throws instead of returning, so callers only receive a string on
// success.
std::string verify_lowering(const qel::Schedule& schedule, const BoardLowering& board,
                            const qel::TensorTable& tensors) {
  const auto result = qel::verify_lowered_schedule(schedule, board.lowered, board.topology, tensors);
  if (!result) {
    throw CommandFailure(failure_line(result.error()));
  }
  return verdict_line(*result);
}

void add_verify_command(CLI::App& app, Io& io) {
  auto* command = app.add_subcommand("verify", "Verify a tile program file as the m731 board would run it");
  auto path = std::make_shared<std::string>();
  command->add_option("FILE", *path, "A qel-tile-programs file")->required();
  // *path is read only when the callback runs, after parsing has filled the shared string.
  command->callback([path, &io] {
    const qel::ProgramFile file = read_m731_program_file(*path, "verifies");
    const auto result = qel::verify_program_file(file, qel::exchange::Topology::m731());
    if (!result) {
      throw CommandFailure(failure_line(result.error()));
    }
    fmt::print(io.out, "{}\n", verdict_line(*result));
  });
}

}  // namespace qelc
