/*
 * Packs row-reblocking parameters into one 32-bit word and returns a graph error instead of a word
 * when a field is out of range. Every field starts at a fixed bit: bit 0, then bit 10, then, for
 * the A16 form, bit 16.
 */
#include "qel/gemm/reblock_arguments.hpp"

#include <fmt/format.h>

namespace qel {

Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  if (first >= REBLOCK_FIELD_LIMIT || second >= REBLOCK_FIELD_LIMIT) {
    return graph_error(
        fmt::format("row reblocking supports per-shard dimensions and offsets below {}", REBLOCK_FIELD_LIMIT));
  }
  // The second value sits above bit 10; for example, first 3 and second 5 give 3 | 5120 = 5123.
  return std::uint32_t{first} | (std::uint32_t{second} << 10U);
}

Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale) {
  if (copy_rows >= REBLOCK_FIELD_LIMIT) {
    return graph_error(fmt::format("row reblocking supports copy counts below {}", REBLOCK_FIELD_LIMIT));
  }
  // A scaled input packs columns into panels of 32, an unscaled one into panels of 16.
  const std::uint32_t panel_columns = input_scale ? 32 : 16;
  if (columns == 0 || columns % panel_columns != 0) {
    return graph_error(fmt::format("A16 reblocking requires columns divisible by {}", panel_columns));
  }
  const std::uint32_t scale_bits =
      input_scale ? static_cast<std::uint32_t>(static_cast<std::uint8_t>(*input_scale)) & 0x3FU : 0U;
  const std::uint32_t panels = columns / panel_columns;
  // Copy rows fill bits 0–9, scale bits 10–15, and the panel count sits from bit 16; for example,
  // 64 scaled columns give 2 panels.
  return std::uint32_t{copy_rows} | (scale_bits << 10U) | (panels << 16U);
}

}  // namespace qel
