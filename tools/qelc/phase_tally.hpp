// What a run of a schedule's phases moves and launches, as qelc's commands
// report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "qel/schedule.hpp"

namespace qelc {

struct PhaseTally {
  std::size_t exchange_phases{0};
  std::size_t compute_phases{0};
  std::size_t transfers{0};
  std::uint64_t bytes{0};
  std::uint32_t largest_transfer{0};
  std::size_t kernel_launches{0};
  std::map<std::string, std::size_t> kernels;  // launches by operation
};

// Tallies phases [first, end) of `schedule` (end clamped to its phase count).
PhaseTally tally_phases(const qel::Schedule& schedule, std::size_t first = 0, std::size_t end = SIZE_MAX);

// "kernel operations:", then one "  <operation> <launches>" line per
// operation in name order.
void print_kernel_operations(std::ostream& out, const PhaseTally& tally);

}  // namespace qelc
