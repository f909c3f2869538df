/*
 * Computes byte sizes and offsets of panel storage by widening each product to 64 bits before
 * narrowing it to 32; checked_storage_bytes leaves out-of-range results to checked_narrow, the
 * other functions abort through internal_error.
 */
#include "qel/layout/storage.hpp"

#include <fmt/format.h>

#include <limits>

#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

// Aborts, naming `what`, when a widened value exceeds the 32-bit range.
std::uint32_t u32_or_abort(std::uint64_t value, std::string_view what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    internal_error(fmt::format("{} beyond 32 bits", what));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> checked_storage_bytes(StorageLayout layout, std::uint32_t rows, std::uint32_t columns) {
  return checked_narrow<std::uint32_t>(std::uint64_t{rows} * columns * element_bytes(layout));
}

std::uint32_t storage_bytes(StorageLayout layout, std::uint32_t rows, std::uint32_t columns) {
  return u32_or_abort(std::uint64_t{rows} * columns * element_bytes(layout), "storage size");
}

std::uint32_t panel_offset(std::uint32_t panel_height, std::uint32_t panel) {
  return u32_or_abort(std::uint64_t{panel_height} * PANEL_ROW_BYTES * panel, "panel offset");
}

std::uint32_t element_offset(StorageLayout layout, std::uint32_t panel_height, std::uint32_t row,
                             std::uint32_t column) {
  // Skips the whole panels before the column's panel, then `row` rows into it; with four columns
  // per panel, column 9 lies in panel 2.
  const std::uint64_t offset = std::uint64_t{panel_height} * PANEL_ROW_BYTES * (column / panel_columns(layout)) +
                               std::uint64_t{row} * PANEL_ROW_BYTES;
  return u32_or_abort(offset, "element offset");
}

std::uint32_t panel_span_bytes(std::uint32_t panel_height, std::uint32_t panels, std::uint32_t rows) {
  if (panels == 0) {
    internal_error("panel span of zero panels");
  }
  // Every panel but the last counts in full, the last only up to `rows`; the zero check keeps
  // panels - 1 from wrapping.
  const std::uint64_t span =
      std::uint64_t{panels - 1} * panel_height * PANEL_ROW_BYTES + std::uint64_t{rows} * PANEL_ROW_BYTES;
  return u32_or_abort(span, "panel span");
}

}  // namespace qel
