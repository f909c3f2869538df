// Address-window partitioning: splitting operations that each need space in
// one fixed per-tile address window into passes that fit the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qel/error.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// One operation's needs in the window of one tile.
struct WindowRequirement {
  std::uint16_t tile{0};
  std::vector<std::uint32_t> regions;  // byte counts needed at once, in placement order; may be empty

  bool operator==(const WindowRequirement&) const = default;
};

// Positions into a requirement list, in increasing order.
using WindowPass = std::vector<std::size_t>;

// (value + alignment - 1) rounded down to a multiple of `alignment`, a power
// of two. A result beyond 32 bits or an alignment that is not a power of two
// is an internal error.
[[nodiscard]] std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

// Splits `requirements` into passes. Within a pass, each tile's window
// [base, limit) is filled first-fit in list order: a requirement's regions
// are stacked from the tile's cursor (the first from `base` itself, each end
// rounded up to `alignment`), and a requirement that does not fit is carried
// to the next pass without blocking later, smaller ones. Every position lands
// in exactly one pass.
//
// Fails with "invalid per-tile address-window requirements" for tile_count 0,
// base >= limit, an alignment that is not a power of two or a tile at or
// above tile_count; with "address-window allocation overflow" when one
// requirement's regions stacked from `base` run past the 32-bit address
// space; with "one operation requires more than {} bytes in tile {} address
// window" when a requirement can never fit the window.
[[nodiscard]] Result<std::vector<WindowPass>> partition_address_window(
    const std::vector<WindowRequirement>& requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::WindowRequirement, "WindowRequirement", tile, regions);
