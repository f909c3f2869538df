/*
 * Plans a multi-layer MLP as a chain of blocked GEMMs with a GeLU step after each one, all merged
 * into one schedule. plan_blocked_mlp plans every layer's GEMM with its resident data and tensor
 * numbers stacked above the previous layer's. It then places the final activations above all of
 * them and appends the layers' schedules in layer order. Every layer but the last has its
 * evacuation phases cut, so the next GeLU reads its accumulators in place or from a transfer. Each
 * appended piece is shifted by the phases already present, so the appends must run in order.
 */
#include "qel/mlp/planner.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/compose/composition.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/append.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/arena.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

// Limit for 64-bit sums that must still fit a 32-bit address.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Each layer's resident data starts on a boundary its GEMM accepts.
constexpr std::uint32_t LAYER_DATA_ALIGNMENT = 32;
// The GEMM's evacuation exchange and copy phase, which forwarding drops.
constexpr std::size_t EVACUATION_PHASES = 2;
// Phases of one GeLU step: its exchange, then its compute.
constexpr std::size_t TRANSITION_PHASES = 2;

// rows x columns x element_bytes of a block, in 64 bits.
std::uint64_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  // Widening the first factor keeps the product from wrapping: 64 rows x 64 columns x 2 bytes
  // gives 8192.
  return std::uint64_t{block.rows} * block.columns * element_bytes;
}

// A block at `tensor`, `tile` and `address` that covers the grid position
// and element ranges of `position`, in its layout.
BlockPlacement at_position(TensorId tensor, std::uint16_t tile, std::uint32_t address, const BlockPlacement& position) {
  // Copying `position` keeps its block row, column, element ranges and layout; only the identity
  // and storage fields are replaced.
  BlockPlacement block = position;
  block.tensor = tensor;
  block.tile = tile;
  block.address = address;
  return block;
}

KernelCommandHandle gelu_command(const BlockPlacement& source, const BlockPlacement& destination, std::size_t layer,
                                 GemmDataType data_type) {
  // Any type other than F32 takes the FP16 kernel and its panel-count argument.
  const bool fp32 = data_type.kind() == GemmDataType::Kind::F32;
  // The FP16 kernel is the blocked GeLU's: the same words, the C16 panel
  // count in the high half of word 1.
  std::vector<std::uint32_t> words =
      fp32 ? worker_split_arguments(source.rows)
           : worker_split_row_panel_arguments(
                 source.rows, static_cast<std::uint16_t>(panel_count(StorageLayout::C16, source.columns)));
  // The command runs on the destination tile and writes the destination tensor, while shape and
  // block coordinates come from the source. The caller has already checked that source and
  // destination have equal ranges.
  return CommandBuilder(destination.tile, fp32 ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16")
      .output(destination.tensor)
      .inputs({source.tensor, source.tensor})
      .arguments(std::move(words))
      .shape({source.rows, source.columns})
      .role(fmt::format("layer-{}", layer))
      .alignment(8)
      .metadata("columns", source.columns)
      .metadata("label", fmt::format("MLP layer {} GeLU", layer))
      .metadata("layer", layer)
      .metadata("output_block_column", source.block_column)
      .metadata("output_block_row", source.block_row)
      .metadata("rows", source.rows)
      .share();
}

// The end of the accumulators every layer keeps in the interleaved region.
std::uint32_t interleaved_scratch_end(const std::vector<BlockedGemmPlan>& layers) {
  // With no accumulator in the interleaved region, the result stays at its base, so the reserved
  // range is empty and the overlap check skips it.
  std::uint32_t end = QEL21_INTERLEAVED_BASE;
  for (const BlockedGemmPlan& plan : layers) {
    for (const Allocation& allocation : plan.schedule.allocations) {
      // Only allocations that start inside the interleaved region count.
      if (allocation.address >= QEL21_INTERLEAVED_BASE && allocation.address < QEL21_INTERLEAVED_LIMIT) {
        end = std::max(end, allocation.address + allocation.size);
      }
    }
  }
  return end;
}

// Output block i on tile i mod T, stacked per tile from `base`; the shape of
// the last layer's output block i. The blocks stay clear of the exchange
// window, where sent blocks land, and of the accumulators below
// `scratch_end`.
Result<std::vector<BlockPlacement>> place_output(const BlockedMlpConfig& config, const BlockedGemmPlan& last,
                                                 std::uint32_t base, std::size_t first_tensor,
                                                 std::uint32_t scratch_end) {
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  // The GeLU writes A16 activations; FP32 blocks have no panel layout.
  const std::optional<StorageLayout> activation_layout =
      config.data_type.kind() == GemmDataType::Kind::F32 ? std::nullopt : std::optional(StorageLayout::A16);
  // One stacking cursor per tile, so blocks on one tile sit end to end.
  std::vector<std::uint32_t> cursor(config.tile_count, base);
  std::vector<BlockPlacement> output;
  output.reserve(last.output.size());
  for (std::size_t i = 0; i < last.output.size(); ++i) {
    // Round-robin placement: with 4 tiles and 6 blocks, tiles 0 and 1 take two blocks each and
    // tiles 2 and 3 take one.
    const auto tile = checked_narrow<std::uint16_t>(i % config.tile_count);
    if (!tile) {
      return graph_error("MLP output tile overflow");
    }
    const std::uint32_t address = cursor[*tile];
    // The sum is done in 64 bits and then checked, so a wrapped 32-bit address is never stored.
    const std::uint64_t end = address + block_bytes(last.output[i], element_bytes);
    if (end > U32_MAX) {
      return memory_error("MLP output address overflow");
    }
    cursor[*tile] = static_cast<std::uint32_t>(end);
    // Output tensors are numbered consecutively from `first_tensor`, one per block.
    const auto tensor = checked_add(first_tensor, i);
    if (!tensor) {
      return graph_error("MLP tensor ID overflow");
    }
    BlockPlacement& block = output.emplace_back(at_position(TensorId{*tensor}, *tile, address, last.output[i]));
    block.layout = activation_layout;
  }
  // Checked after placement, so the error reports the tile's full final extent.
  for (std::size_t tile = 0; tile < cursor.size(); ++tile) {
    if (cursor[tile] > config.data_limit) {
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursor[tile],
                                      config.data_limit));
    }
  }
  const struct {
    const char* name;
    std::uint32_t base;
    std::uint32_t limit;
  } reserved[] = {{"exchange window", exchange::EXCHANGE_WINDOW_BASE, exchange::EXCHANGE_WINDOW_LIMIT},
                  {"interleaved scratch", QEL21_INTERLEAVED_BASE, scratch_end}};
  for (std::size_t tile = 0; tile < cursor.size(); ++tile) {
    for (const auto& region : reserved) {
      // A half-open interval test of [base, cursor) against [region.base, region.limit), applied
      // only to non-empty regions.
      if (region.base < region.limit && base < region.limit && region.base < cursor[tile]) {
        return memory_error(fmt::format("MLP output 0x{:x}..0x{:x} on tile {} overlaps the {} 0x{:x}..0x{:x}", base,
                                        cursor[tile], tile, region.name, region.base, region.limit));
      }
    }
  }
  return output;
}

}  // namespace

namespace mlp {

// Returns the highest end byte over the left, right and output blocks, which is where the next
// layer's data can begin. A plan with no blocks is refused.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  std::uint64_t end = 0;
  bool any = false;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      end = std::max(end, block.address + block_bytes(block, element_bytes));
      any = true;
    }
  }
  if (!any) {
    return graph_error("empty GEMM plan in MLP");
  }
  if (end > U32_MAX) {
    return memory_error("MLP resident range overflow");
  }
  return static_cast<std::uint32_t>(end);
}

void remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
  // Renumbering fails only when tensor numbers would pass the machine word, which the caller's
  // checked tensor bases are meant to prevent; that failure is reported as an internal error.
  if (!remap_gemm_tensors(plan, base)) {
    internal_error("MLP tensor renumbering passes the machine word");
  }
}

// Returns 0 when there are no allocations, so the next layer's base becomes 1.
std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  std::size_t largest = 0;
  for (const Allocation& allocation : plan.schedule.allocations) {
    largest = std::max(largest, allocation.tensor.value);
  }
  return largest;
}

// Tags every kernel command in the layer's compute phases with the layer number and prefixes any
// existing label. Null handles and non-compute phases are skipped.
void annotate_layer(Schedule& schedule, std::size_t layer) {
  const std::string layer_text = std::to_string(layer);
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (KernelCommandHandle& handle : compute->commands) {
      if (!handle) {
        continue;
      }
      KernelCommand& command = edit_command(handle);
      command.metadata.insert_or_assign("layer", layer_text);
      if (const auto label = command.metadata.find("label"); label != command.metadata.end()) {
        label->second = fmt::format("MLP layer {}: {}", layer, label->second);
      }
    }
  }
}

// Cuts a GEMM's final evacuation phases and returns blocks that name its accumulators at their
// home addresses, so the next GeLU reads them directly. This needs a single wave, with at most one
// output block per tile and the accumulator compute phase directly before the two evacuation
// phases. For example, with 10 phases the evacuation starts at 8, the products are in phase 7 and
// the accumulators must stay live until 10.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  const std::size_t count = plan.output.size();
  if (count > schedule.tile_count || schedule.phases.size() < 1 + EVACUATION_PHASES) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  const std::size_t evacuation = schedule.phases.size() - EVACUATION_PHASES;
  const auto* products = schedule.phases[evacuation - 1].as_compute();
  if (products == nullptr || products->commands.size() != count ||
      std::ranges::any_of(products->commands, [](const KernelCommandHandle& handle) { return !handle; })) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }

  // The first Home allocation of each (tensor, tile), in list order.
  absl::flat_hash_map<std::pair<std::size_t, std::uint16_t>, std::size_t> first_home;
  first_home.reserve(schedule.allocations.size());
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (allocation.kind.is_home()) {
      // try_emplace keeps the earliest index when a (tensor, tile) pair appears again.
      first_home.try_emplace(std::pair{allocation.tensor.value, allocation.tile}, i);
    }
  }

  std::vector<BlockPlacement> forwarded;
  forwarded.reserve(count);
  std::vector<std::size_t> accumulators;
  accumulators.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const KernelCommand& command = *products->commands[i];
    const auto home = first_home.find(std::pair{command.output.value, command.tile});
    if (home == first_home.end()) {
      return graph_error("MLP accumulator has no home allocation");
    }
    accumulators.push_back(home->second);
    forwarded.push_back(
        at_position(command.output, command.tile, schedule.allocations[home->second].address, plan.output[i]));
  }

  // The GeLU step after this GEMM sends each accumulator in its exchange
  // phase (the evacuation's index) or reads it in place in its compute phase
  // right after; the accumulator must hold its bytes through both. The next
  // layer's accumulators start one phase later, so this touches them without
  // overlap.
  const std::size_t read_until = evacuation + TRANSITION_PHASES;
  // Lifetimes are extended through the stored indices before the erase below, which would
  // invalidate them.
  for (const std::size_t index : accumulators) {
    Allocation& accumulator = schedule.allocations[index];
    accumulator.live_until = std::max(accumulator.live_until, read_until);
  }

  absl::flat_hash_set<TensorId> stored;
  stored.reserve(count);
  for (const BlockPlacement& block : plan.output) {
    stored.insert(block.tensor);
  }
  // This drops everything allocated for the evacuation phases, along with the output blocks, which
  // are never written once those phases are gone.
  std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
    return allocation.live_from >= evacuation || stored.contains(allocation.tensor);
  });
  // The truncated schedule ends where the GeLU's exchange phase will be appended, which is what
  // `read_until` assumes.
  schedule.phases.resize(evacuation);
  return forwarded;
}

// Appends one exchange phase and one compute phase that apply GeLU to each source block and write
// it into the matching destination block. The two spans are paired by index.
Status append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                    std::span<const BlockPlacement> source, std::span<const BlockPlacement> destination,
                                    std::size_t layer, GemmDataType data_type) {
  if (source.size() != destination.size()) {
    return graph_error("MLP activation block counts differ between layers");
  }
  // The indices are absolute, because they are taken from the merged phase list before the two
  // phases are pushed.
  const std::size_t exchange_phase = phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::uint32_t element_bytes = data_type.element_bytes();

  std::vector<Transfer> transfers;
  std::vector<KernelCommandHandle> commands;
  commands.reserve(source.size());
  // Every sent block lands at the window's base, so a tile takes one.
  absl::flat_hash_set<std::uint16_t> receiving;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& s = source[i];
    const BlockPlacement& d = destination[i];
    if (s.row_start != d.row_start || s.rows != d.rows || s.column_start != d.column_start || s.columns != d.columns) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    // A block already on its destination tile is read in place and needs no transfer or staging.
    if (s.tile != d.tile) {
      // A failed insert means a second block is bound for this tile's window and would overwrite
      // the first.
      if (!receiving.insert(d.tile).second) {
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      }
      // A block travels whole: lowering cannot split one transfer.
      const std::uint64_t bytes = block_bytes(s, element_bytes);
      if (bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("MLP activation block of {} bytes exceeds one exchange transfer of {} bytes",
                                       bytes, exchange::MAX_TRANSFER_BYTES));
      }
      const auto size = static_cast<std::uint32_t>(bytes);
      transfers.push_back(Transfer{s.tile, d.tile, s.tensor, size, std::nullopt});
      // The staging allocation sits at the destination tile's window base for the exchange phase,
      // where the transferred block lands.
      allocations.push_back(
          exchange_staging_allocation(s.tensor, d.tile, exchange::EXCHANGE_WINDOW_BASE, size, exchange_phase));
    }
    commands.push_back(gelu_command(s, d, layer, data_type));
  }
  // The exchange phase is pushed even when it has no transfers, so every transition takes exactly
  // two phases, as the callers' counts assume.
  phases.push_back(Phase::exchange(std::move(transfers)));
  phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return {};
}

Status append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule) {
  // The schedule's phase-relative values are moved past the phases already merged, so its internal
  // references stay correct after concatenation. Each overflow kind reports its own message.
  QEL_TRY(shift_schedule_phases(schedule, phases.size(),
                                {.allocation = "MLP allocation phase overflow",
                                 .staging = "MLP staging phase overflow",
                                 .operation = "MLP operation ID overflow"}));
  allocations.insert(allocations.end(), std::make_move_iterator(schedule.allocations.begin()),
                     std::make_move_iterator(schedule.allocations.end()));
  phases.insert(phases.end(), std::make_move_iterator(schedule.phases.begin()),
                std::make_move_iterator(schedule.phases.end()));
  // The moved-from vectors are cleared, leaving the layer's schedule empty rather than partly
  // moved.
  schedule.layouts.clear();
  schedule.phases.clear();
  schedule.allocations.clear();
  schedule.peak_sram.clear();
  return {};
}

}  // namespace mlp

// Only a nonzero layer count is accepted, and FP8 is limited to one layer. Layer l's GEMM maps the
// batch from width to width and reads the previous GeLU's output as its left blocks.
Result<BlockedMlpPlan> plan_blocked_mlp(BlockedMlpConfig config) {
  if (config.layers == 0) {
    return graph_error("blocked MLP requires at least one layer");
  }
  if (config.layers > 1 && config.data_type.kind() == GemmDataType::Kind::F8F143) {
    return graph_error(
        "native FP8 blocked MLP supports a single layer: GeLU between layers writes FP16 activations, not FP8 input "
        "blocks");
  }
  const std::uint32_t element_bytes = config.data_type.element_bytes();

  // Every layer's GEMM, its resident blocks above the previous layer's on
  // every tile and its tensors above the previous layer's.
  std::vector<BlockedGemmPlan> layers;
  layers.reserve(config.layers);
  std::uint32_t data_base = config.data_base;
  std::size_t tensor_base = 0;
  // data_base and tensor_base carry each layer's end into the next layer's configuration, so
  // resident blocks and tensor numbers never collide across layers.
  for (std::size_t l = 0; l < config.layers; ++l) {
    QEL_ASSIGN_OR_RETURN(BlockedGemmPlan plan,
                         plan_blocked_gemm(BlockedGemmConfig{.rows = config.batch,
                                                             .inner_dimension = config.width,
                                                             .columns = config.width,
                                                             .block_dimension = config.block_dimension,
                                                             .inner_block_dimension = config.inner_block_dimension,
                                                             .row_block_dimension = config.row_block_dimension,
                                                             .tile_count = config.tile_count,
                                                             .data_base = data_base,
                                                             .data_limit = config.data_limit,
                                                             .data_type = config.data_type,
                                                             .retain_profile_metadata = true}));
    QEL_ASSIGN_OR_RETURN(const std::uint32_t end, mlp::resident_end(plan, element_bytes));
    // Leaving 31 bytes of headroom lets the round-up below succeed, so its result is dereferenced
    // without a check. For example, 0x1005 rounds to 0x1020.
    if (end > U32_MAX - (LAYER_DATA_ALIGNMENT - 1)) {
      return memory_error("MLP data arena alignment overflow");
    }
    data_base = *checked_round_up_u32(end, LAYER_DATA_ALIGNMENT);
    mlp::remap_tensors(plan, tensor_base);
    // The next layer's numbers start one above this layer's largest allocated tensor.
    const auto next = checked_add(mlp::maximum_tensor(plan), std::size_t{1});
    if (!next) {
      return graph_error("MLP tensor ID overflow");
    }
    tensor_base = *next;
    layers.push_back(std::move(plan));
  }

  BlockedMlpPlan result;
  // The final activations go above every layer's data and take tensor numbers above every layer's
  // tensors.
  QEL_ASSIGN_OR_RETURN(result.output,
                       place_output(config, layers.back(), data_base, tensor_base, interleaved_scratch_end(layers)));
  result.input = layers.front().left;
  result.weights.reserve(layers.size());
  for (const BlockedGemmPlan& plan : layers) {
    result.weights.push_back(plan.right);
  }

  std::vector<Phase>& phases = result.schedule.phases;
  std::vector<Allocation>& allocations = result.schedule.allocations;
  // There are layers.size() transitions: one between each pair of layers and one after the last.
  std::size_t phase_bound = TRANSITION_PHASES * layers.size();
  // This bound counts the output home allocations and the final transition's staging; earlier
  // transitions are covered by each layer's left-block count.
  std::size_t allocation_bound = 2 * result.output.size();
  for (const BlockedGemmPlan& plan : layers) {
    phase_bound += plan.schedule.phases.size();
    allocation_bound += plan.schedule.allocations.size() + plan.left.size();
  }
  phases.reserve(phase_bound);
  allocations.reserve(allocation_bound);

  std::vector<BlockPlacement> pending;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    BlockedGemmPlan& plan = layers[l];
    // Every layer except the last forwards its accumulators.
    const bool forwards = l + 1 < layers.size();
    mlp::annotate_layer(plan.schedule, l);
    std::vector<BlockPlacement> forwarded;
    if (forwards) {
      QEL_ASSIGN_OR_RETURN(forwarded, mlp::defer_single_wave_output(plan));
    }
    // The GeLU from the previous layer's result is appended before this layer's schedule, so it
    // fills the phases that the previous layer's evacuation used to take.
    if (l > 0) {
      QEL_TRY(mlp::append_activation_transition(phases, allocations, pending, plan.left, l - 1, config.data_type));
    }
    QEL_TRY(mlp::append_schedule(phases, allocations, plan.schedule));
    // The last layer keeps its evacuation, so its stored output blocks feed the final GeLU.
    pending = forwards ? std::move(forwarded) : plan.output;
  }
  for (const BlockPlacement& block : result.output) {
    // Sizes were checked against 32 bits when the blocks were placed.
    allocations.push_back(
        home_allocation(block.tensor, {.tile = block.tile,
                                       .address = block.address,
                                       .size = static_cast<std::uint32_t>(block_bytes(block, element_bytes)),
                                       .live_from = 0,
                                       .live_until = ALL_ONES}));
  }
  // The last GeLU writes into the placed output blocks and is tagged with the last layer's index.
  QEL_TRY(mlp::append_activation_transition(phases, allocations, pending, result.output, layers.size() - 1,
                                            config.data_type));
  result.schedule.tile_count = config.tile_count;
  return result;
}

}  // namespace qel
