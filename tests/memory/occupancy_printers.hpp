// Readable gtest output for occupied intervals: (start, end) in hex.
#pragma once

#include <ostream>

#include <fmt/format.h>

#include "qel/memory/policy.hpp"

namespace qel {

inline void PrintTo(const OccupiedInterval& interval, std::ostream* out) {
  *out << fmt::format("[0x{:x}, 0x{:x})", interval.start, interval.end);
}

}  // namespace qel
