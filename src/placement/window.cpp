#include "qel/placement/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// align_up on 64-bit running ends, which cannot overflow here: every end
// starts at or below a 32-bit limit and the walk stops once it passes it.
std::uint64_t align_up_wide(std::uint64_t value, std::uint32_t alignment) {
  return *checked_round_up(value, alignment);
}

// Where the requirement's regions end when stacked from `start`, or nullopt
// once they pass `limit`.
std::optional<std::uint64_t> stacked_end(const WindowRequirement& requirement, std::uint64_t start, std::uint64_t limit,
                                         std::uint32_t alignment) {
  std::uint64_t end = start;
  for (const std::uint32_t size : requirement.regions) {
    end = align_up_wide(end + size, alignment);
    if (end > limit) {
      return std::nullopt;
    }
  }
  return end;
}

}  // namespace

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  if (!is_power_of_two(alignment)) {
    internal_error(fmt::format("align_up with alignment {}, not a power of two", alignment));
  }
  const auto aligned = checked_round_up_u32(value, alignment);
  if (!aligned) {
    internal_error(fmt::format("align_up({}, {}) exceeds 32 bits", value, alignment));
  }
  return *aligned;
}

Result<std::vector<WindowPass>> partition_address_window(const std::vector<WindowRequirement>& requirements,
                                                         std::uint16_t tile_count, std::uint32_t base,
                                                         std::uint32_t limit, std::uint32_t alignment) {
  const bool tiles_in_range = std::ranges::all_of(
      requirements, [tile_count](const WindowRequirement& requirement) { return requirement.tile < tile_count; });
  if (tile_count == 0 || base >= limit || !is_power_of_two(alignment) || !tiles_in_range) {
    return memory_error("invalid per-tile address-window requirements");
  }
  // A requirement whose regions run past the 32-bit address space even from
  // the window base can never be placed. One that passes 32 bits only because
  // earlier requirements already filled part of its tile's window merely
  // does not fit this pass, so the walk below defers it like any other.
  constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  for (const WindowRequirement& requirement : requirements) {
    if (!stacked_end(requirement, base, ADDRESS_SPACE_END - 1, alignment)) {
      return memory_error("address-window allocation overflow");
    }
  }

  std::vector<std::size_t> pending(requirements.size());
  std::iota(pending.begin(), pending.end(), std::size_t{0});
  std::vector<WindowPass> passes;
  // Per-tile cursors; only the tiles a pass touched are reset for the next.
  std::vector<std::uint64_t> cursor(tile_count, base);
  std::vector<std::uint16_t> touched;
  std::vector<std::size_t> deferred;
  while (!pending.empty()) {
    WindowPass accepted;
    deferred.clear();
    for (const std::size_t position : pending) {
      const WindowRequirement& requirement = requirements[position];
      const auto end = stacked_end(requirement, cursor[requirement.tile], limit, alignment);
      if (!end) {
        deferred.push_back(position);
        continue;
      }
      if (*end != cursor[requirement.tile]) {
        if (cursor[requirement.tile] == base) {
          touched.push_back(requirement.tile);
        }
        cursor[requirement.tile] = *end;
      }
      accepted.push_back(position);
    }
    if (accepted.empty()) {
      return memory_error(fmt::format("one operation requires more than {} bytes in tile {} address window",
                                      limit - base, requirements[deferred.front()].tile));
    }
    passes.push_back(std::move(accepted));
    for (const std::uint16_t tile : touched) {
      cursor[tile] = base;
    }
    touched.clear();
    pending.swap(deferred);
  }
  return passes;
}

}  // namespace qel
