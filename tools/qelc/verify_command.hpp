// qelc verify, and the verdict that every command that lowers prints when
// given --verify.
#pragma once

#include <string>

#include "board_lowering.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"
#include "qel/verify/violation.hpp"

namespace qelc {

// "verified: {epochs} epochs, {deliveries} deliveries, {words} words, {inputs}
// kernel inputs traced".
std::string verdict_line(const qel::VerificationReport& report);

// Verifies the lowering of `schedule` and returns its verdict line; throws
// CommandFailure with "verification failed: {violation}" when it fails.
std::string verify_lowering(const qel::Schedule& schedule, const BoardLowering& board, const qel::TensorTable& tensors);

}  // namespace qelc
