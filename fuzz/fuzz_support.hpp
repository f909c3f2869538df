// Shared pieces of the fuzz targets: how a broken contract is reported, and
// the checks every planned schedule must pass (validation, lowering on the
// m731 board, equal results when planned twice, the program verifier).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel/exchange/topology.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"
#include "qel/verify/verifier.hpp"

namespace qel::fuzz {

// A broken contract: reported on stderr and turned into a crash, so that
// libFuzzer keeps the input that reached it.
[[noreturn]] inline void fault(std::string_view what, std::string_view detail = {}) {
  fmt::print(stderr, "contract broken: {}{}{}\n", what, detail.empty() ? "" : ": ", detail);
  std::abort();
}

// Reads fixed-width little-endian fields from the front of the fuzz bytes,
// zeros once they run out, so that a seed is easy to write by hand.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  T take() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T) && next_ < bytes_.size(); ++i) {
      value |= std::uint64_t{bytes_[next_++]} << (8 * i);
    }
    return static_cast<T>(value);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t next_{0};
};

// With QEL_FUZZ_TRACE set in the environment, every planner and append
// outcome is printed on standard error: "ok" or the error. Seeds are written
// by hand, and this shows which paths one reaches.
template <typename Result>
void trace(const Result& result) {
  static const bool enabled = std::getenv("QEL_FUZZ_TRACE") != nullptr;
  if (enabled) {
    fmt::print(stderr, "{}\n", result ? std::string("ok") : result.error().to_string());
  }
}

inline const exchange::Topology& m731_board() {
  static const exchange::Topology topology = exchange::Topology::m731();
  return topology;
}

// Validates `schedule`, lowers it on the m731 board and verifies the lowered
// programs; any failure is a fault.
inline void check_schedule(const Schedule& schedule, const TensorTable& tensors = {}) {
  if (auto valid = schedule.validate_allocations(); !valid) {
    fault("a planned schedule fails validation", valid.error().to_string());
  }
  const auto lowered = lower_schedule(schedule, m731_board());
  if (!lowered) {
    fault("a planned schedule fails to lower", lowered.error().to_string());
  }
  if (const auto verdict = verify_lowered_schedule(schedule, *lowered, m731_board(), tensors); !verdict) {
    fault("the lowered programs fail verification", verdict.error().to_string());
  }
}

// An operator validates what it is given before it asks the SRAM searches
// for room, so their refusals of malformed requests (a block of no bytes, an
// alignment that is not a power of two, an inverted range) never reach its
// caller: they would blame SRAM for a bad argument.
inline void refuse_search_misuse(const CompileError& error) {
  const std::string message = error.message();
  if (message == "invalid SRAM arena allocation" || message == "invalid allocation constraint") {
    fault("an operator passed a malformed request to an SRAM search", error.to_string());
  }
}

// A planner's contract: a value or an error, the same twice, and every value
// passes check_schedule.
template <typename Plan, typename ScheduleOf>
void check_planner(Plan&& plan, ScheduleOf&& schedule_of) {
  const auto first = plan();
  trace(first);
  const auto second = plan();
  if (first.has_value() != second.has_value() || (first && !(*first == *second)) ||
      (!first && !(first.error() == second.error()))) {
    fault("planning twice gave different results");
  }
  if (first) {
    check_schedule(schedule_of(*first));
  } else {
    refuse_search_misuse(first.error());
  }
}

// An append's contract: step(schedule, run) edits a schedule and returns a
// Result. Run 0 edits `schedule` itself, so that the indexes and caches kept
// for that schedule object see every step, run 1 a copy (a new object, which
// starts without them); both must agree in their results and schedules. A
// success must pass check_schedule; a failure must leave `schedule` as it was
// when `unchanged_on_failure` (the entry point promises it). Returns run 0's
// result.
template <typename Step>
auto check_append(Schedule& schedule, bool unchanged_on_failure, Step&& step) {
  const Schedule before = schedule;
  Schedule second = schedule;
  auto result = step(schedule, 0);
  trace(result);
  const auto again = step(second, 1);
  if (result.has_value() != again.has_value() || !(schedule == second) || (result && !(*result == *again)) ||
      (!result && !(result.error() == again.error()))) {
    fault("appending twice gave different results");
  }
  if (result) {
    check_schedule(schedule);
  } else {
    refuse_search_misuse(result.error());
    if (unchanged_on_failure && !(schedule == before)) {
      fault("a failed append changed the schedule", result.error().to_string());
    }
  }
  return result;
}

}  // namespace qel::fuzz
