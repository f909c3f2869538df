// SRAM arenas: address ranges of a tile that planners may fill, from the
// bottom (Low) or from the top (High).
#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "qel/support/debug_format.hpp"

namespace qel {

// The QEL21 interleaved region: a fixed 32 KiB window that holds GEMM
// accumulators and attention scores. Ordinary regions lie below and above it.
inline constexpr std::uint32_t QEL21_INTERLEAVED_BASE = 0x80000;
inline constexpr std::uint32_t QEL21_INTERLEAVED_LIMIT = 0x88000;

// A tile's data memory [QEL21_DATA_BASE, QEL21_DATA_LIMIT): the receive
// window, the interleaved region and the ordinary regions all lie within it.
// Below it the tile keeps its program and runtime state; above it there is no
// memory. A range that planners may fill must lie inside it.
inline constexpr std::uint32_t QEL21_DATA_BASE = 0x4c000;
inline constexpr std::uint32_t QEL21_DATA_LIMIT = 0xe8000;

enum class MemoryPlacement : std::uint8_t {
  Low,   // the lowest fitting address wins
  High,  // the highest fitting address wins
};

[[nodiscard]] constexpr std::string_view qel_enum_name(MemoryPlacement value) {
  switch (value) {
    case MemoryPlacement::Low:
      return "Low";
    case MemoryPlacement::High:
      return "High";
  }
  return "?";
}

struct MemoryArena {
  std::uint32_t base{0};   // first byte address
  std::uint32_t limit{0};  // first byte address past the arena; usable only if base < limit
  MemoryPlacement placement{MemoryPlacement::Low};

  bool operator==(const MemoryArena&) const = default;

  static constexpr MemoryArena low(std::uint32_t base, std::uint32_t limit) {
    return MemoryArena{base, limit, MemoryPlacement::Low};
  }
  static constexpr MemoryArena high(std::uint32_t base, std::uint32_t limit) {
    return MemoryArena{base, limit, MemoryPlacement::High};
  }
  static constexpr MemoryArena with_placement(MemoryArena arena, MemoryPlacement placement) {
    return MemoryArena{arena.base, arena.limit, placement};
  }
};

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::MemoryArena, "MemoryArena", base, limit, placement);
