/*
 * Appends an in-place FP16 bias add to the C16 output blocks of a GEMM already in the schedule.
 * The request is validated first. Then one bias row per column block is placed on the tile of that
 * column's first output block, with an allocation that spans the whole execution. Every output
 * block then gets an add_bias_f16_c16 kernel. A block on another tile first receives its row
 * through an exchange delivery into that tile's exchange window. The bias allocations and the pass
 * are added to the schedule only after every block has been set up.
 */
#include "qel/gemm/bias.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"

namespace qel {
namespace {

constexpr std::string_view ALIGNMENT_MESSAGE = "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
// Checked against the window's base and passed to the allocator as the alignment of every bias row
// address.
constexpr std::uint32_t BIAS_ALIGNMENT = 8;
// Marks a column block that no output block has claimed yet.
constexpr std::size_t NO_OWNER = ALL_ONES;

// One FP16 row of `columns` values.
std::uint32_t bias_bytes(std::uint16_t columns) { return storage_bytes(StorageLayout::C16, 1, columns); }

// Refuses, in order: an empty output, a misaligned or empty window, blocks whose columns are not
// whole C16 panels, blocks on tiles the schedule does not have, and arenas inside the exchange
// window.
Status validate_request(const Schedule& schedule, std::span<const BlockPlacement> output,
                        std::span<const MemoryArena> arenas, std::uint32_t data_base, std::uint32_t data_limit) {
  const bool unaligned_block = std::ranges::any_of(
      output, [](const BlockPlacement& block) { return !whole_panels(StorageLayout::C16, block.columns); });
  // An empty window is refused here: with no arenas both bounds come out as 0, and 0 >= 0 fails
  // the check.
  if (output.empty() || data_base % BIAS_ALIGNMENT != 0 || data_base >= data_limit || unaligned_block) {
    return graph_error(std::string(ALIGNMENT_MESSAGE));
  }
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 output block on tile {} is outside the schedule's {} tiles", block.tile,
                                     schedule.tile_count));
    }
  }
  // Rows land in the exchange window at offsets no allocation records, so a
  // bias row there could be overwritten.
  return refuse_exchange_window_arenas(arenas);
}

// The bias rows, one per column block in column order, with their resident
// allocations.
struct BiasRows {
  std::vector<BlockPlacement> blocks;
  std::vector<Allocation> allocations;
};

// Builds the rows in column order 0..last. Each row goes to the first output block, in input
// order, with that block_column. For example, block_columns {1, 0, 1} give owner = [1, 0]: column
// 0's row sits on output[1]'s tile and column 1's row on output[0]'s tile.
Result<BiasRows> place_bias_rows(const Schedule& schedule, std::span<const BlockPlacement> output,
                                 std::span<const MemoryArena> arenas, std::uint32_t data_base,
                                 std::uint32_t data_limit) {
  // The output is non-empty here because validate_request refused the empty case.
  const std::uint16_t last_column = std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;
  std::vector<std::size_t> owner(std::size_t{last_column} + 1, NO_OWNER);
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (owner[output[i].block_column] == NO_OWNER) {
      owner[output[i].block_column] = i;
    }
  }
  // Every address any allocation ever uses, dead storage included: the bias
  // is resident for the whole execution, before this operation as well. Only
  // the few tiles that take a row are asked, each once.
  std::vector<std::optional<OccupiedIntervals>> occupied(schedule.tile_count);
  const std::vector<MemoryArena> arena_list(arenas.begin(), arenas.end());
  FreshTensors fresh = FreshTensors::after(schedule);
  BiasRows rows;
  rows.blocks.reserve(owner.size());
  rows.allocations.reserve(owner.size());
  for (const std::size_t index : owner) {
    if (index == NO_OWNER) {
      // A gap, for example block_columns {0, 2}, leaves owner[1] unset and ends the placement.
      return graph_error("C16 output has a missing column block");
    }
    const BlockPlacement& first = output[index];
    const std::uint32_t size = bias_bytes(first.columns);
    // Indexing by tile relies on validate_request having refused tiles at or past tile_count.
    std::optional<OccupiedIntervals>& on_tile = occupied[first.tile];
    if (!on_tile) {
      on_tile = occupied_on_tile_from_phase(schedule, first.tile, 0, data_base, data_limit);
    }
    QEL_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied_arenas(*on_tile, size, arena_list, BIAS_ALIGNMENT));
    // A one-row C16 block with a fresh tensor id, copying the owning block's tile, grid position
    // and column span.
    const BlockPlacement bias{
        fresh.take(),       first.tile,    address,           first.block_row, first.block_column, 0, 1,
        first.column_start, first.columns, StorageLayout::C16};
    rows.blocks.push_back(bias);
    // The live range runs from phase 0 to ALL_ONES, matching the occupancy query, so no other
    // allocation on the tile can reuse these bytes.
    rows.allocations.push_back(home_allocation(
        bias.tensor, {.tile = bias.tile, .address = address, .size = size, .live_from = 0, .live_until = ALL_ONES}));
  }
  return rows;
}

// The block's tensor is both the output and the first input, so the bias is added in place.
KernelCommandHandle bias_command(const BlockPlacement& block, const BlockPlacement& bias) {
  return CommandBuilder::panelled_block("add_bias_f16_c16", block)
      .output(block.tensor)
      .inputs({block.tensor, bias.tensor})
      .role("blocked-bias")
      .metadata("label", "blocked bias add")
      .share();
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  // Turns the data window into arenas and defers to the arena form.
  return with_data_window(data_base, data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_bias_f16_c16_in_arenas(schedule, output, arenas);
  });
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas) {
  // The window bounds are the lowest arena base and the highest arena limit. For example, arenas
  // [256, 512) and [1024, 2048) give 256 and 2048.
  const std::uint32_t data_base = arenas.empty() ? 0 : std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t data_limit = arenas.empty() ? 0 : std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  QEL_TRY(validate_request(schedule, output, arenas, data_base, data_limit));
  QEL_ASSIGN_OR_RETURN(BiasRows bias, place_bias_rows(schedule, output, arenas, data_base, data_limit));

  OperatorPass pass(schedule);
  ExchangeDeliveries deliveries(schedule.tile_count);
  for (const BlockPlacement& block : output) {
    // Indexing by block_column works because place_bias_rows pushed exactly one row per column, in
    // column order.
    const BlockPlacement& row = bias.blocks[block.block_column];
    // Each row copies its owner's column span, so every other block of that column must have the
    // same span.
    if (block.column_start != row.column_start || block.columns != row.columns) {
      return graph_error(fmt::format("C16 output blocks of column block {} differ in their columns", row.block_column));
    }
    // Only a block on another tile than its row needs a transfer. The row must fit one transfer
    // and a free stretch of that tile's exchange window.
    if (row.tile != block.tile) {
      const std::uint32_t bytes = bias_bytes(row.columns);
      if (bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("C16 bias row of {} bytes exceeds one exchange transfer of {} bytes", bytes,
                                       exchange::MAX_TRANSFER_BYTES));
      }
      const auto landed = deliveries.deliver(pass, row.tile, block.tile, row.tensor, bytes);
      if (!landed) {
        switch (landed.error()) {
          case StagingFailure::AddressOverflow:
            return memory_error("C16 bias staging address overflow");
          case StagingFailure::WindowExhausted:
            return memory_error(fmt::format("C16 bias staging exhausts tile {} exchange window", block.tile));
        }
      }
    }
    pass.launch(bias_command(block, row));
  }

  // Reached only when every block was set up, so a failure above adds no bias allocations.
  schedule.allocations.insert(schedule.allocations.end(), bias.allocations.begin(), bias.allocations.end());
  pass.append_to(schedule);
  return std::move(bias.blocks);
}

}  // namespace qel
