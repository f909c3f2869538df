/*
 * Walks a range of a schedule's phases once: it counts exchange phases with their transfers and
 * bytes, and compute phases with their kernel launches grouped by operation.
 * print_kernel_operations prints the grouped launch counts.
 */
#include "phase_tally.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

namespace qelc {

PhaseTally tally_phases(const qel::Schedule& schedule, std::size_t first, std::size_t end) {
  PhaseTally tally;
  // Because `end` is clamped, the default SIZE_MAX runs to the last phase. A `first` at or past
  // `end` gives an all-zero tally. Phases that are neither exchange nor compute are passed over
  // without being counted.
  end = std::min(end, schedule.phases.size());
  for (std::size_t p = first; p < end; ++p) {
    if (const auto* exchange = schedule.phases[p].as_exchange()) {
      ++tally.exchange_phases;
      for (const auto& transfer : exchange->transfers) {
        ++tally.transfers;
        tally.bytes += transfer.bytes;
        tally.largest_transfer = std::max(tally.largest_transfer, transfer.bytes);
      }
    } else if (const auto* compute = schedule.phases[p].as_compute()) {
      ++tally.compute_phases;
      for (const auto& command : compute->commands) {
        ++tally.kernel_launches;
        ++tally.kernels[command->specialization.operation];
      }
    }
  }
  return tally;
}

void print_kernel_operations(std::ostream& out, const PhaseTally& tally) {
  fmt::print(out, "kernel operations:\n");
  for (const auto& [operation, count] : tally.kernels) {
    fmt::print(out, "  {} {}\n", operation, count);
  }
}

}  // namespace qelc
