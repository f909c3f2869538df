// Storage layouts of FP16 and FP8 matrix pieces. A16 (FP16 activations and
// left operands), A32 (their FP8 counterpart) and C16 (FP16 GEMM results) all
// cut a piece's columns into panels whose rows are 32 bytes; the panels follow
// one another and each holds every row of the piece, so panel p of a piece of
// r rows starts r x 32 x p bytes after its first byte. The compiler computes
// only panel counts, byte spans and addresses from this; the order of the
// elements inside a panel row is the kernels' business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qel/support/debug_format.hpp"

namespace qel {

enum class StorageLayout : std::uint8_t { A16, A32, C16 };

[[nodiscard]] constexpr std::string_view qel_enum_name(StorageLayout value) {
  switch (value) {
    case StorageLayout::A16:
      return "A16";
    case StorageLayout::A32:
      return "A32";
    case StorageLayout::C16:
      return "C16";
  }
  return "?";
}

// Bytes of one panel row, the same in every layout.
inline constexpr std::uint32_t PANEL_ROW_BYTES = 32;

struct StorageLayoutInfo {
  std::uint32_t panel_columns{0};
  std::uint32_t element_bytes{0};

  bool operator==(const StorageLayoutInfo&) const = default;
};

// Indexed by StorageLayout; panel_columns x element_bytes = PANEL_ROW_BYTES.
inline constexpr std::array<StorageLayoutInfo, 3> STORAGE_LAYOUTS{{
    {16, 2},  // A16: 16 FP16 columns
    {32, 1},  // A32: 32 FP8 columns
    {16, 2},  // C16: 16 FP16 columns
}};
static_assert(STORAGE_LAYOUTS[0].panel_columns * STORAGE_LAYOUTS[0].element_bytes == PANEL_ROW_BYTES &&
              STORAGE_LAYOUTS[1].panel_columns * STORAGE_LAYOUTS[1].element_bytes == PANEL_ROW_BYTES &&
              STORAGE_LAYOUTS[2].panel_columns * STORAGE_LAYOUTS[2].element_bytes == PANEL_ROW_BYTES);

[[nodiscard]] constexpr StorageLayoutInfo storage_layout_info(StorageLayout layout) {
  return STORAGE_LAYOUTS[static_cast<std::size_t>(layout)];
}
[[nodiscard]] constexpr std::uint32_t panel_columns(StorageLayout layout) {
  return storage_layout_info(layout).panel_columns;
}
[[nodiscard]] constexpr std::uint32_t element_bytes(StorageLayout layout) {
  return storage_layout_info(layout).element_bytes;
}

// Whether `columns` is a nonzero whole number of the layout's panels: what
// every operator requires of the pieces it reads or writes.
[[nodiscard]] constexpr bool whole_panels(StorageLayout layout, std::uint32_t columns) {
  return columns != 0 && columns % panel_columns(layout) == 0;
}

// Panels that hold `columns` columns, the last one possibly partial.
[[nodiscard]] constexpr std::uint32_t panel_count(StorageLayout layout, std::uint32_t columns) {
  return columns / panel_columns(layout) + (columns % panel_columns(layout) != 0 ? 1 : 0);
}

// rows x columns elements: rows x columns x element bytes, or nullopt beyond
// 32 bits.
[[nodiscard]] std::optional<std::uint32_t> checked_storage_bytes(StorageLayout layout, std::uint32_t rows,
                                                                 std::uint32_t columns);
// checked_storage_bytes, for sizes the caller has bounded: beyond 32 bits is
// an internal error.
[[nodiscard]] std::uint32_t storage_bytes(StorageLayout layout, std::uint32_t rows, std::uint32_t columns);

// Offset of panel `panel` in a piece whose panels are `panel_height` rows
// high: panel_height x 32 x panel. Beyond 32 bits is an internal error.
[[nodiscard]] std::uint32_t panel_offset(std::uint32_t panel_height, std::uint32_t panel);

// Offset of the panel row that holds element (row, column) of a piece whose
// panels are `panel_height` rows high: the panel of `column`, then `row` rows
// of 32 bytes into it. For A16 and C16 a panel-aligned column c gives
// panel_height x c x 2 + row x 32. Beyond 32 bits is an internal error.
[[nodiscard]] std::uint32_t element_offset(StorageLayout layout, std::uint32_t panel_height, std::uint32_t row,
                                           std::uint32_t column);

// The contiguous bytes that carry `rows` consecutive rows across `panels`
// panels of height `panel_height`: from the first row in the first panel to
// the last row in the last panel, the rows between carried along:
// (panels - 1) x panel_height x 32 + rows x 32. `panels` must be positive.
// This is the span of one fragment that an exchange moves in one transfer.
// Beyond 32 bits is an internal error.
[[nodiscard]] std::uint32_t panel_span_bytes(std::uint32_t panel_height, std::uint32_t panels, std::uint32_t rows);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::StorageLayoutInfo, "StorageLayoutInfo", panel_columns, element_bytes);
