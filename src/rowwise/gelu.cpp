/*
 * Appends one compute phase that applies GeLU to C16-layout blocks and writes each result as a new
 * A16-layout block on the same tile. The data-window entry point turns a base and limit into
 * arenas and hands them to the arena variant. The arena variant validates the request and reads
 * the schedule's occupancy at the new phase. It then allocates each output on its source tile,
 * records a home allocation for it, and builds one kernel command per block. The allocations and
 * the phase are added to the schedule only after every block has been placed. The outputs come
 * back in source order.
 */
#include "qel/rowwise/gelu.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"

namespace qel {
namespace {

constexpr std::uint32_t GELU_ALIGNMENT = 8;

Status validate_request(const Schedule& schedule, std::span<const BlockPlacement> source,
                        std::span<const MemoryArena> arenas) {
  // Arenas must start on an 8-byte boundary and be non-empty. Every source block must span whole
  // C16 panels.
  const bool bad_arena = std::ranges::any_of(
      arenas, [](const MemoryArena& arena) { return arena.base % GELU_ALIGNMENT != 0 || arena.base >= arena.limit; });
  const bool unaligned_block = std::ranges::any_of(
      source, [](const BlockPlacement& block) { return !whole_panels(StorageLayout::C16, block.columns); });
  // Empty input, no arenas, a bad arena and a partial panel all fail with the same message.
  if (source.empty() || arenas.empty() || bad_arena || unaligned_block) {
    return graph_error("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  }
  for (const BlockPlacement& block : source) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("blocked GeLU source block on tile {} is outside the schedule's {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }
  // Arenas that fall in the exchange window are refused last.
  return refuse_exchange_window_arenas(arenas);
}

KernelCommandHandle gelu_command(const BlockPlacement& block, TensorId output) {
  // The command lists the source tensor twice as its inputs.
  return CommandBuilder::panelled_block("gelu_f16_c16_to_a16", block)
      .output(output)
      .inputs({block.tensor, block.tensor})
      .role("blocked-gelu")
      .metadata("label", "blocked GeLU")
      .share();
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit) {
  return with_data_window(data_base, data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, arenas);
  });
}

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(Schedule& schedule,
                                                                                std::span<const BlockPlacement> source,
                                                                                std::span<const MemoryArena> arenas) {
  QEL_TRY(validate_request(schedule, source, arenas));
  // This is the phase count before this call appends. It is used both for the occupancy query and
  // as live_from of the outputs.
  const std::size_t phase = schedule.phases.size();
  // Occupancy is read over the span from the lowest arena base to the highest limit, including any
  // gaps between arenas.
  const std::uint32_t window_base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t window_limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  // Live source blocks are occupied, so no output overwrites its input.
  TileOccupancy occupied = occupied_from_phase(schedule, phase, window_base, window_limit);
  const std::vector<MemoryArena> arena_list(arenas.begin(), arenas.end());
  FreshTensors fresh = FreshTensors::after(schedule);

  std::vector<BlockPlacement> output;
  std::vector<Allocation> allocations;
  std::vector<KernelCommandHandle> commands;
  output.reserve(source.size());
  allocations.reserve(source.size());
  commands.reserve(source.size());
  for (const BlockPlacement& block : source) {
    const std::uint32_t bytes = storage_bytes(StorageLayout::A16, block.rows, block.columns);
    QEL_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied_arenas(occupied[block.tile], bytes, arena_list, GELU_ALIGNMENT));
    BlockPlacement result = block;
    result.tensor = fresh.take();
    result.address = address;
    result.layout = StorageLayout::A16;
    allocations.push_back(home_allocation(
        result.tensor,
        {.tile = block.tile, .address = address, .size = bytes, .live_from = phase, .live_until = ALL_ONES}));
    commands.push_back(gelu_command(block, result.tensor));
    output.push_back(result);
  }

  // The schedule is touched only here, after every allocation succeeded. A failed allocation
  // returns with the schedule unchanged.
  schedule.allocations.insert(schedule.allocations.end(), allocations.begin(), allocations.end());
  append_compute_phase(schedule, std::move(commands));
  return output;
}

}  // namespace qel
