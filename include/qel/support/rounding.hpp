// Rounding up: to a multiple (addresses and slot sizes) and in division
// (counts of blocks, passes and waves). Every round-up in the library goes
// through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace qel {

// ceil(value / divisor) for a positive divisor, without the overflow of
// value + divisor - 1.
[[nodiscard]] constexpr std::size_t ceil_div(std::size_t value, std::size_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The smallest multiple of `multiple` (positive) that is >= value, or nullopt
// when it does not fit 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_round_up(std::uint64_t value, std::uint64_t multiple) {
  const std::uint64_t remainder = value % multiple;
  if (remainder == 0) {
    return value;
  }
  const std::uint64_t step = multiple - remainder;
  if (value > std::numeric_limits<std::uint64_t>::max() - step) {
    return std::nullopt;
  }
  return value + step;
}

// checked_round_up narrowed to 32 bits: nullopt when the result does not fit.
[[nodiscard]] constexpr std::optional<std::uint32_t> checked_round_up_u32(std::uint64_t value, std::uint64_t multiple) {
  const auto rounded = checked_round_up(value, multiple);
  if (!rounded || *rounded > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*rounded);
}

}  // namespace qel
