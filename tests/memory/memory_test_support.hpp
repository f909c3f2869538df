// Shared pieces of the memory-planning tests: readable gtest output for
// occupied intervals and a short way to write a home block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "qel/memory/policy.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Prints an interval as [start, end) in hex.
inline void PrintTo(const OccupiedInterval& interval, std::ostream* out) {
  *out << fmt::format("[0x{:x}, 0x{:x})", interval.start, interval.end);
}

namespace testing {

inline constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// A home block of tensor 0.
inline Allocation block(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                        std::size_t live_until) {
  return Allocation{TensorId{0}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

}  // namespace testing
}  // namespace qel
