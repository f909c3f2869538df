/*
 * Appends FP16 affine layer norm over row shards, either plain or fused with a residual add, as
 * kernel launches in a schedule. The public entry points narrow step by step. A base and limit
 * become arenas, and arenas become a MemoryPolicy. The policy reaches append_layer_norm with the
 * plain kernel, or with the fused kernel after each residual shard is paired with its right-hand
 * twin. append_layer_norm picks an anchor tile and stores gamma and beta there for the whole run.
 * It sends both once to every other shard tile, allocates each output, launches one kernel per
 * shard, and then appends the pass. The planner builds a fresh schedule with one shard per tile
 * and runs the plain append on it.
 */
#include "qel/rowwise/layer_norm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

constexpr std::uint32_t LAYER_NORM_ALIGNMENT = 8;
// The epsilon is passed to the kernel in fixed point. For example, 1e-5 times 2^30 rounds to
// 10737.
constexpr float EPSILON_WORD_SCALE = 1073741824.0F;  // 2^30
// The largest single-precision value below 2^32.
constexpr float LARGEST_WORD_FLOAT = 4294967040.0F;

constexpr const char* APPEND_MESSAGE = "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
constexpr const char* FUSED_MESSAGE = "fused residual LayerNorm requires matching colocated row shards";
constexpr const char* PLANNER_MESSAGE =
    "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM";

// The two kernels differ only in these.
struct LayerNormKernel {
  const char* operation;
  const char* role;
  const char* label;
};
constexpr LayerNormKernel PLAIN_KERNEL{"layer_norm_affine_f16", "normalize", "affine LayerNorm"};
constexpr LayerNormKernel FUSED_KERNEL{"add_layer_norm_affine_f16", "add-and-normalize",
                                       "fused residual add and LayerNorm"};

// Bytes of one row of `columns` FP16 values: gamma and beta each take one.
std::uint32_t affine_row_bytes(std::uint16_t columns) { return storage_bytes(StorageLayout::A16, 1, columns); }

// Every shard must have the first shard's column count, in whole A16 panels and at most
// LAYER_NORM_MAX_COLUMNS. Every shard must also sit on a scheduled tile at an 8-aligned address.
// The data window must be aligned and non-empty. Epsilon must be finite with a word in (0,
// LAYER_NORM_EPSILON_WORD_LIMIT), so an epsilon of 1e-10, about 0.107 after scaling, rounds to 0
// and is refused.
bool shards_fit_the_append(const Schedule& schedule, std::span<const RowShardPlacement> input,
                           const AppendAffineLayerNormConfig& config, std::uint32_t epsilon_word) {
  if (input.empty()) {
    return false;
  }
  const std::uint16_t columns = input.front().columns;
  if (!whole_panels(StorageLayout::A16, columns) || columns > LAYER_NORM_MAX_COLUMNS) {
    return false;
  }
  const bool shards_fit = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.columns == columns && shard.tile < schedule.tile_count && shard.address % LAYER_NORM_ALIGNMENT == 0;
  });
  const bool finite = std::isfinite(std::bit_cast<float>(config.epsilon_bits));
  return shards_fit && config.data_base % LAYER_NORM_ALIGNMENT == 0 && config.data_base < config.data_limit && finite &&
         epsilon_word != 0 && epsilon_word < LAYER_NORM_EPSILON_WORD_LIMIT;
}

// The input tile with the least resident data (allocations live before the
// layer norm, starting in a resident arena), the lower tile among equals.
std::uint16_t anchor_tile(const Schedule& schedule, std::span<const RowShardPlacement> input,
                          const std::vector<MemoryArena>& resident) {
  const std::vector<std::uint64_t> load = bytes_in_arenas_by_tile(schedule, schedule.phases.size() + 1, resident);
  // Comparing (load, tile) pairs breaks ties toward the lower tile. For example, tiles 3 and 1
  // both holding 64 bytes give tile 1. The anchor is always one of the input tiles.
  const auto anchor = std::ranges::min_element(
      input, {}, [&](const RowShardPlacement& shard) { return std::pair(load[shard.tile], shard.tile); });
  return anchor->tile;
}

// The shared procedure: `right` is empty for the plain layer norm.
Result<AppendedAffineLayerNorm> append_layer_norm(Schedule& schedule, std::span<const RowShardPlacement> input,
                                                  std::span<const RowShardPlacement> right,
                                                  const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory,
                                                  const LayerNormKernel& kernel) {
  QEL_TRY(memory.validate());
  // The broadcast lands at fixed offsets of the window, which no allocation
  // records.
  QEL_TRY(refuse_exchange_window_arenas(memory));
  // The word is computed once and passed to every launch as its third argument.
  const std::uint32_t epsilon_word = layer_norm_epsilon_word(config.epsilon_bits);
  if (!shards_fit_the_append(schedule, input, config, epsilon_word)) {
    return graph_error(APPEND_MESSAGE);
  }
  const std::uint16_t columns = input.front().columns;
  const std::uint32_t row_bytes = affine_row_bytes(columns);
  FreshTensors fresh = FreshTensors::after(schedule);
  OperatorPass pass(schedule);

  const std::uint16_t anchor = anchor_tile(schedule, input, memory.resident);
  // Gamma and beta stay for the whole execution: clear of every byte the
  // anchor ever holds.
  OccupiedIntervals anchor_history =
      occupied_on_tile_from_phase(schedule, anchor, 0, std::ranges::min(memory.resident, {}, &MemoryArena::base).base,
                                  std::ranges::max(memory.resident, {}, &MemoryArena::limit).limit);
  // One block of 2 * row_bytes is taken so that beta sits directly after gamma, matching the
  // offsets used for the broadcast below.
  QEL_ASSIGN_OR_RETURN(
      const std::uint32_t gamma_address,
      allocate_from_occupied_arenas(anchor_history, 2 * row_bytes, memory.resident, LAYER_NORM_ALIGNMENT));
  const TensorId gamma = fresh.take();
  const TensorId beta = fresh.take();
  const std::uint32_t beta_address = gamma_address + row_bytes;
  // live_from is left at its default. live_until of ALL_ONES keeps gamma and beta live to the end.
  schedule.allocations.push_back(
      home_allocation(gamma, {.tile = anchor, .address = gamma_address, .size = row_bytes, .live_until = ALL_ONES}));
  schedule.allocations.push_back(
      home_allocation(beta, {.tile = anchor, .address = beta_address, .size = row_bytes, .live_until = ALL_ONES}));
  AppendedAffineLayerNorm appended;
  // Gamma and beta are reported as rows 0 and 1 of a one-row-each table on the anchor.
  appended.affine = {
      RowShardPlacement{
          .tile = anchor, .row_start = 0, .rows = 1, .columns = columns, .tensor = gamma, .address = gamma_address},
      RowShardPlacement{
          .tile = anchor, .row_start = 1, .rows = 1, .columns = columns, .tensor = beta, .address = beta_address},
  };

  // Outputs are written in the compute phase: storage that has ended by then
  // is free for them.
  TileOccupancy occupied = occupied_from_phase(schedule, pass.compute_phase(),
                                               std::ranges::min(memory.transient, {}, &MemoryArena::base).base,
                                               std::ranges::max(memory.transient, {}, &MemoryArena::limit).limit);

  // Each tile receives gamma and beta once, whatever number of shards it
  // holds: a second delivery of a tensor to one tile in one phase is refused
  // by the exchange, and every kernel on the tile reads the same landed copy.
  std::vector<bool> receives_affine(schedule.tile_count, false);
  // The anchor already holds gamma and beta, so it is marked as served and never sends to itself.
  receives_affine[anchor] = true;
  appended.output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& shard = input[i];
    const std::uint32_t bytes = storage_bytes(StorageLayout::A16, shard.rows, columns);
    const TensorId output = fresh.take();
    QEL_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        allocate_from_occupied_arenas(occupied[shard.tile], bytes, memory.transient, LAYER_NORM_ALIGNMENT));
    if (!receives_affine[shard.tile]) {
      receives_affine[shard.tile] = true;
      // Gamma lands at the window base and beta row_bytes after it, the same spacing as on the
      // anchor.
      for (const auto& [tensor, offset] : {std::pair(gamma, 0U), std::pair(beta, row_bytes)}) {
        pass.send(Transfer{.source_tile = anchor,
                           .destination_tile = shard.tile,
                           .tensor = tensor,
                           .bytes = row_bytes,
                           .staging_address = exchange::EXCHANGE_WINDOW_BASE + offset});
      }
    }
    appended.output.push_back(RowShardPlacement{.tile = shard.tile,
                                                .row_start = shard.row_start,
                                                .rows = shard.rows,
                                                .columns = columns,
                                                .tensor = output,
                                                .address = address});
    schedule.allocations.push_back(home_allocation(output, {.tile = shard.tile,
                                                            .address = address,
                                                            .size = bytes,
                                                            .live_from = pass.compute_phase(),
                                                            .live_until = ALL_ONES}));
    // The plain kernel reads the shard and gamma. The fused kernel also reads the matching
    // right-hand shard between them, since right[i] is input[i]'s twin.
    std::vector<TensorId> inputs = {shard.tensor, gamma};
    if (!right.empty()) {
      inputs = {shard.tensor, right[i].tensor, gamma};
    }
    pass.launch(CommandBuilder(shard.tile, kernel.operation)
                    .output(output)
                    .inputs(std::move(inputs))
                    .arguments({shard.rows, columns, epsilon_word})
                    .shape({shard.rows, columns})
                    .role(kernel.role)
                    .alignment(LAYER_NORM_ALIGNMENT)
                    .metadata("columns", columns)
                    .metadata("label", kernel.label)
                    .metadata("row_start", shard.row_start)
                    .metadata("rows", shard.rows)
                    .share());
  }
  // The pass's phases are added only after every shard has been placed and launched.
  pass.append_to(schedule);
  return appended;
}

}  // namespace

std::uint32_t layer_norm_epsilon_word(std::uint32_t epsilon_bits) {
  const float scaled = std::round(std::bit_cast<float>(epsilon_bits) * EPSILON_WORD_SCALE);
  // This comparison is false for NaN as well as for zero and negative values, so all of them give
  // 0.
  if (!(scaled > 0.0F)) {
    return 0;
  }
  if (scaled > LARGEST_WORD_FLOAT) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  // Rejects zero rows, zero block size, zero tiles, columns that do not fill whole A16 panels, and
  // an empty or unaligned data window.
  if (config.rows == 0 || config.row_block_dimension == 0 || config.tile_count == 0 ||
      !whole_panels(StorageLayout::A16, config.columns) || config.data_base >= config.data_limit ||
      config.data_base % LAYER_NORM_ALIGNMENT != 0) {
    return graph_error(PLANNER_MESSAGE);
  }
  // For example, 100 rows in blocks of 32 give 4 shards, the last holding 100 - 96 = 4 rows.
  const std::size_t shards = ceil_div(config.rows, config.row_block_dimension);
  if (shards > config.tile_count) {
    return graph_error(fmt::format("FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
                                   shards, config.tile_count));
  }
  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.input.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    const std::size_t row_start = i * config.row_block_dimension;
    const auto rows =
        static_cast<std::uint16_t>(std::min<std::size_t>(config.row_block_dimension, config.rows - row_start));
    const auto bytes = checked_storage_bytes(StorageLayout::A16, rows, config.columns);
    // The size check can fail on its own. The sum is widened to 64 bits so a large shard cannot
    // wrap past the limit check.
    if (!bytes || std::uint64_t{config.data_base} + *bytes > config.data_limit) {
      return memory_error(fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", i, config.data_limit));
    }
    // Shard i lives on tile i with tensor id i. All shards share data_base because each is on its
    // own tile.
    const RowShardPlacement shard{.tile = static_cast<std::uint16_t>(i),
                                  .row_start = static_cast<std::uint16_t>(row_start),
                                  .rows = rows,
                                  .columns = config.columns,
                                  .tensor = TensorId{i},
                                  .address = config.data_base};
    plan.input.push_back(shard);
    plan.schedule.allocations.push_back(home_allocation(
        shard.tensor, {.tile = shard.tile, .address = shard.address, .size = *bytes, .live_until = ALL_ONES}));
  }
  // The append then runs on this freshly built schedule, using the same data window and epsilon.
  QEL_ASSIGN_OR_RETURN(
      AppendedAffineLayerNorm appended,
      append_affine_layer_norm_f16(
          plan.schedule, plan.input,
          {.data_base = config.data_base, .data_limit = config.data_limit, .epsilon_bits = config.epsilon_bits}));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config) {
  return with_data_window(config.data_base, config.data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_affine_layer_norm_f16_in_arenas(schedule, input, config, arenas);
  });
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       std::span<const RowShardPlacement> input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       std::span<const MemoryArena> affine_arenas) {
  MemoryPolicy memory;
  // The given arenas hold gamma and beta, the data window holds the outputs, and resident
  // placement is balanced.
  memory.resident.assign(affine_arenas.begin(), affine_arenas.end());
  memory.transient = data_window_arenas(config.data_base, config.data_limit);
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  return append_layer_norm(schedule, input, {}, config, memory, PLAIN_KERNEL);
}

Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  // The residual and right-hand lists must both be non-empty and of equal length.
  if (residual.empty() || residual.size() != right.size()) {
    return graph_error(FUSED_MESSAGE);
  }
  // Each residual shard's twin: the first right-hand shard with its tile,
  // row_start, rows and columns, found in a sorted index.
  using Key = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::size_t>;
  // The index is the key's last field, so sorting orders equal shards by position. lower_bound
  // with index 0 then finds the first right-hand shard matching all four fields. For example,
  // matches at indices 5 and 1 pick 1.
  const auto key = [](const RowShardPlacement& shard, std::size_t index) {
    return Key{shard.tile, shard.row_start, shard.rows, shard.columns, index};
  };
  std::vector<Key> index;
  index.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    index.push_back(key(right[i], i));
  }
  std::ranges::sort(index);
  std::vector<RowShardPlacement> twins;
  twins.reserve(residual.size());
  for (const RowShardPlacement& shard : residual) {
    const auto found = std::ranges::lower_bound(index, key(shard, 0));
    if (found == index.end() || std::get<0>(*found) != shard.tile || std::get<1>(*found) != shard.row_start ||
        std::get<2>(*found) != shard.rows || std::get<3>(*found) != shard.columns) {
      return graph_error(FUSED_MESSAGE);
    }
    // Twins follow residual order, so append_layer_norm can pair input[i] with right[i]. Two
    // identical residual shards get the same twin.
    twins.push_back(right[std::get<4>(*found)]);
  }
  return append_layer_norm(schedule, residual, twins, config, memory, FUSED_KERNEL);
}

}  // namespace qel
