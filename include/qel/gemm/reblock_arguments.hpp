// Argument words of the row-reblocking kernels: packed row pairs and the A16
// reblock count word.
#pragma once

#include <cstdint>
#include <optional>

#include "qel/error.hpp"

namespace qel {

// Per-shard dimensions, offsets and copy counts in reblock words are 10-bit.
inline constexpr std::uint16_t REBLOCK_FIELD_LIMIT = 1024;

// `first` in bits 0-9 and `second` in bits 10-19. Fails when either is 1024
// or more.
[[nodiscard]] Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second);

// `copy_rows` in bits 0-9, the low six bits of `input_scale` in bits 10-15 (0
// when absent) and the destination panel count in bits 16-31. Panels are 32
// columns wide when the destination is quantised to A32 (a scale is given)
// and 16 wide otherwise (A16). Fails when `copy_rows` is 1024 or more, or when
// `columns` is 0 or not a whole number of panels.
[[nodiscard]] Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                                           std::optional<std::int8_t> input_scale);

}  // namespace qel
