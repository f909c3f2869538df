// The generic graph compiler: every tensor split into 1 KiB shards over the
// first tiles, one compute phase per operation behind an exchange phase for
// operands held elsewhere, and first-fit, lifetime-aware SRAM placement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel/error.hpp"
#include "qel/exchange/error.hpp"
#include "qel/graph.hpp"
#include "qel/memory/arena.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// Bytes of one shard of a generic layout: tensors are cut into 1 KiB pieces,
// one per tile, until the tiles run out.
inline constexpr std::uint32_t COMPILE_SHARD_BYTES = 1024;
// Alignment of every generic layout, its home blocks and its landing buffers.
inline constexpr std::uint32_t COMPILE_ALIGNMENT = 16;

struct CompilerOptions {
  // Tiles the schedule may use: 0 .. tile_count - 1.
  std::uint16_t tile_count{64};
  // The exchange window, where landing buffers go.
  std::uint32_t exchange_base{exchange::EXCHANGE_WINDOW_BASE};
  std::uint32_t exchange_limit{exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES};
  // Arenas for tensor shards, in preference order; each is filled from its
  // bottom whatever its placement. The defaults leave the interleaved region
  // [0x80000, 0x88000) free.
  std::vector<MemoryArena> data_arenas{MemoryArena::high(0x58000, QEL21_INTERLEAVED_BASE),
                                       MemoryArena::low(QEL21_INTERLEAVED_LIMIT, 0xe0000)};

  bool operator==(const CompilerOptions&) const = default;
};

// Compiles `graph` into a schedule over `options.tile_count` tiles. Fails with
// the graph's validation error, "invalid compiler options", a transfer error
// or an SRAM placement error; nothing partial is returned. The schedule is not
// run through Schedule::validate_allocations.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options = CompilerOptions{});

// The generic layout of `tensor`: ceil(bytes / 1 KiB) shards clamped to
// [1, tile_count], on tiles 0, 1, ...; alignment 16. Sharding is a label:
// Columns for a rank-2 weight, else Heads above rank 2, Rows at rank 2 and
// Replicated below. A tensor too large to count in bytes takes every tile.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Bytes each tile of `layout` holds of `tensor`: ceil(bytes / tiles). Fails
// with a Memory error when that count, rounded up to the layout alignment,
// does not fit 32 bits.
[[nodiscard]] Result<std::uint32_t> local_bytes(const Tensor& tensor, const Layout& layout);

// Workers of the generic kernel writing `tensor`: 6 from 96 elements on, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);

// Lifetimes, home blocks and landing buffers for a compiled graph. Home
// blocks come first (tensor by tensor, tile by tile), then one landing buffer
// per (phase, tensor, destination) in the exchange window.
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                                          std::span<const Phase> phases,
                                                          const CompilerOptions& options);

// Positions of the allocations already placed on each tile, in creation order;
// indexed by tile number.
using AllocationsByTile = std::vector<std::vector<std::size_t>>;

// One block to place with allocate_region.
struct RegionRequest {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t size{0};
  std::size_t live_from{0};
  std::size_t live_until{0};
  std::uint32_t alignment{COMPILE_ALIGNMENT};  // must be positive
  AllocationKind kind;

  bool operator==(const RegionRequest&) const = default;
};

// First fit, lowest address: places `request` at the lowest aligned address
// of the first arena (in list order) where it overlaps no block of the tile
// whose lifetime overlaps its own, never spanning two arenas. On success the
// block is appended to `allocations` and to its tile's list in `by_tile`
// (which grows to cover the tile) and returned. Fails with "address overflow"
// when a candidate's end passes 32 bits, or "tile {} has no arena for {} bytes
// allocating {}" naming `label`.
[[nodiscard]] Result<Allocation> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                                                 const RegionRequest& request, std::span<const MemoryArena> arenas,
                                                 std::string_view label);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::CompilerOptions, "CompilerOptions", tile_count, exchange_base, exchange_limit, data_arenas);
QEL_DEBUG_FORMAT_NAMED(qel::RegionRequest, "RegionRequest", tensor, tile, size, live_from, live_until, alignment, kind);
