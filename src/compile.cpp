#include "qel/compile.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "qel/support/internal_error.hpp"
#include "qel/support/log.hpp"
#include "qel/support/rounding.hpp"
#include "qel/validation.hpp"

namespace qel {
namespace {

// The tensor's element count, or nullopt when it does not fit a machine
// word. Tensor::elements treats that overflow as a bug; here it is a request
// too large for the machine, reported by local_bytes. Any zero extent makes
// the count 0, whatever the other extents are.
std::optional<std::size_t> checked_elements(const Tensor& tensor) {
  if (std::ranges::find(tensor.shape, std::size_t{0}) != tensor.shape.end()) {
    return 0;
  }
  std::size_t elements = 1;
  for (auto extent : tensor.shape) {
    auto product = checked_mul(elements, extent);
    if (!product) {
      return std::nullopt;
    }
    elements = *product;
  }
  return elements;
}

// The tensor's size in bytes, or nullopt when it does not fit a machine word.
std::optional<std::size_t> checked_tensor_bytes(const Tensor& tensor) {
  const auto elements = checked_elements(tensor);
  return elements ? checked_mul(*elements, dtype_size(tensor.dtype)) : std::nullopt;
}

Status validate_options(const CompilerOptions& options) {
  auto invalid = [] { return graph_error("invalid compiler options"); };
  if (options.tile_count == 0) {
    return invalid();
  }
  if (options.exchange_base < exchange::EXCHANGE_WINDOW_BASE ||
      options.exchange_limit > exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES ||
      options.exchange_base >= options.exchange_limit) {
    return invalid();
  }
  if (options.data_arenas.empty()) {
    return invalid();
  }
  for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
    const auto& arena = options.data_arenas[i];
    if (arena.base >= arena.limit || arena.base < options.exchange_limit) {
      return invalid();
    }
    // Strictly increasing bases and no overlap; adjacent arenas may touch.
    if (i > 0 && options.data_arenas[i - 1].limit > arena.base) {
      return invalid();
    }
  }
  return {};
}

// Builds the exchange and compute phases, one compute phase per op in op
// order, preceded by an exchange phase when an operand must move.
Result<std::vector<Phase>> build_phases(const Graph& graph, std::span<const Layout> layouts,
                                        std::span<const std::uint32_t> tensor_local_bytes) {
  std::vector<Phase> phases;
  phases.reserve(graph.ops.size() * 2);
  std::vector<TensorId> moved;
  for (const auto& op : graph.ops) {
    const Layout& out = layouts[op.output.value];
    std::vector<Transfer> transfers;
    moved.clear();
    for (TensorId input : op.inputs) {
      // A tensor used twice as an operand moves once: a second copy to the
      // same tile would be rejected as a duplicate send.
      if (std::ranges::find(moved, input) != moved.end()) {
        continue;
      }
      moved.push_back(input);
      const Layout& in = layouts[input.value];
      if (in.tiles == out.tiles && in.sharding == out.sharding) {
        continue;
      }
      for (std::size_t i = 0; i < out.tiles.size(); ++i) {
        const std::uint16_t destination = out.tiles[i];
        const std::uint16_t source = in.tiles[i % in.tiles.size()];
        if (source != destination) {
          transfers.push_back(Transfer{source, destination, input, tensor_local_bytes[input.value], std::nullopt});
        }
      }
    }
    if (!transfers.empty()) {
      QEL_TRY(validate_transfers(transfers));
      phases.push_back(Phase::exchange(std::move(transfers)));
    }

    const Tensor& output = graph.tensor(op.output);
    const std::string_view operation = operation_name(op.kind);
    const std::uint8_t workers = worker_count(output);
    std::vector<KernelCommandHandle> commands;
    commands.reserve(out.tiles.size());
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      const bool last = i + 1 == out.tiles.size();
      commands.push_back(make_command(KernelCommand{
          out.tiles[i],
          op.output,
          op.inputs,
          {},
          SpecializationKey{std::string(operation), output.shape, workers, last ? "tail" : "body", out.alignment},
          {},
      }));
    }
    phases.push_back(Phase::compute(op.id, std::move(commands)));
  }
  return phases;
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  std::size_t shards = tile_count;
  if (auto bytes = checked_tensor_bytes(tensor)) {
    shards = *bytes / COMPILE_SHARD_BYTES + (*bytes % COMPILE_SHARD_BYTES != 0 ? 1 : 0);
    shards = std::clamp<std::size_t>(shards, 1, std::max<std::size_t>(tile_count, 1));
  }
  shards = std::max<std::size_t>(shards, 1);
  Layout layout{tensor.id, {}, Sharding::Replicated, COMPILE_ALIGNMENT};
  layout.tiles.reserve(shards);
  for (std::size_t tile = 0; tile < shards; ++tile) {
    layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  return layout;
}

Result<std::uint32_t> local_bytes(const Tensor& tensor, const Layout& layout) {
  auto too_large = [&] { return memory_error(fmt::format("tensor {} shard size exceeds 32 bits", tensor.name)); };
  const auto bytes = checked_tensor_bytes(tensor);
  if (!bytes) {
    return too_large();
  }
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  // Each tile holds whole elements: ceil(elements / tiles) of them. Dividing
  // the byte count instead could leave a shard that is not a whole number of
  // words, which no exchange can move.
  const std::size_t elements = *checked_elements(tensor);
  const std::size_t local = ceil_div(elements, tiles) * dtype_size(tensor.dtype);
  // Blocks and landing buffers round the count up to the alignment, so that
  // rounded size must fit too.
  if (!checked_round_up_u32(local, std::max<std::uint32_t>(layout.alignment, 1))) {
    return too_large();
  }
  return static_cast<std::uint32_t>(local);
}

std::uint8_t worker_count(const Tensor& tensor) {
  // An element count past a machine word is "many".
  const std::size_t elements = checked_elements(tensor).value_or(std::numeric_limits<std::size_t>::max());
  return elements >= 96 ? 6 : 1;
}

Result<Allocation> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                                   const RegionRequest& request, std::span<const MemoryArena> arenas,
                                   std::string_view label) {
  if (request.alignment == 0) {
    internal_error("allocate_region with zero alignment");
  }
  if (by_tile.size() <= request.tile) {
    by_tile.resize(std::size_t{request.tile} + 1);
  }
  auto& tile_blocks = by_tile[request.tile];

  // The blocks that can conflict: live at the same time, with bytes. Sorted
  // by address, one sweep per arena finds the lowest aligned gap. Every
  // address skipped lies inside a conflicting block, so the sweep lands where
  // the first-fit walk over creation order does.
  struct Block {
    std::uint32_t start;
    std::uint32_t end;
  };
  // A zero-size request overlaps nothing, so it needs no blocks.
  std::vector<Block> blocks;
  if (request.size > 0) {
    for (std::size_t position : tile_blocks) {
      const Allocation& placed = allocations[position];
      if (placed.size > 0 &&
          lifetimes_overlap(placed.live_from, placed.live_until, request.live_from, request.live_until)) {
        blocks.push_back(Block{placed.address, placed.end_saturated()});
      }
    }
    std::ranges::sort(blocks, [](const Block& a, const Block& b) { return a.start < b.start; });
  }

  for (const auto& arena : arenas) {
    auto candidate = checked_round_up_u32(arena.base, request.alignment);
    std::size_t next = 0;
    while (candidate && *candidate < arena.limit) {
      const auto end = checked_add(*candidate, request.size);
      if (!end) {
        return memory_error("address overflow");
      }
      if (*end > arena.limit) {
        break;
      }
      // Blocks ending at or below the candidate never conflict again: the
      // candidate only grows.
      while (next < blocks.size() && blocks[next].start < *end && blocks[next].end <= *candidate) {
        ++next;
      }
      if (next == blocks.size() || blocks[next].start >= *end) {
        const Allocation placed{request.tensor,    request.tile,       *candidate,  request.size,
                                request.live_from, request.live_until, request.kind};
        tile_blocks.push_back(allocations.size());
        allocations.push_back(placed);
        return placed;
      }
      candidate = checked_round_up_u32(blocks[next].end, request.alignment);
      ++next;
    }
  }
  return memory_error(
      fmt::format("tile {} has no arena for {} bytes allocating {}", request.tile, request.size, label));
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options) {
  if (layouts.size() != graph.tensors.size()) {
    internal_error(fmt::format("plan_memory given {} layouts for {} tensors", layouts.size(), graph.tensors.size()));
  }

  // Lifetimes [live_from, live_until) per tensor.
  std::vector<std::size_t> live_from(graph.tensors.size(), 0);
  std::vector<std::size_t> live_until(graph.tensors.size(), 0);
  auto extend = [&](TensorId tensor, std::size_t until) {
    live_until[tensor.value] = std::max(live_until[tensor.value], until);
  };
  auto known_tensor = [&](TensorId tensor) {
    if (tensor.value >= graph.tensors.size()) {
      internal_error(fmt::format("plan_memory: tensor {} is not in the {}-tensor graph", tensor, graph.tensors.size()));
    }
    return tensor;
  };
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* compute = phases[p].as_compute()) {
      if (compute->op.value >= graph.ops.size()) {
        internal_error(
            fmt::format("plan_memory: phase {} carries op {} of a {}-op graph", p, compute->op, graph.ops.size()));
      }
      const Op& op = graph.ops[compute->op.value];
      live_from[op.output.value] = p;
      // The kernel's write must be protected even when nothing reads the
      // result later: it lives at least through its own phase.
      extend(op.output, p + 1);
      for (TensorId input : op.inputs) {
        extend(input, p + 1);
      }
    } else if (const auto* exchange = phases[p].as_exchange()) {
      // The source copy must survive the exchange.
      for (const auto& transfer : exchange->transfers) {
        extend(known_tensor(transfer.tensor), p + 1);
      }
    }
  }
  for (TensorId output : graph.outputs) {
    live_until[known_tensor(output).value] = phases.size();
  }

  std::vector<Allocation> allocations;
  AllocationsByTile by_tile(options.tile_count);

  for (const auto& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    QEL_ASSIGN_OR_RETURN(const std::uint32_t local, local_bytes(tensor, layout));
    const std::uint32_t size = align_u32(local, layout.alignment);
    for (std::uint16_t tile : layout.tiles) {
      const RegionRequest request{tensor.id,
                                  tile,
                                  size,
                                  live_from[tensor.id.value],
                                  live_until[tensor.id.value],
                                  layout.alignment,
                                  AllocationKind::home()};
      QEL_TRY(allocate_region(allocations, by_tile, request, options.data_arenas, tensor.name));
    }
  }

  const MemoryArena window[] = {MemoryArena::low(options.exchange_base, options.exchange_limit)};
  absl::flat_hash_set<TensorTile, TensorTileHash> staged;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    staged.clear();
    for (const auto& transfer : exchange->transfers) {
      if (!staged.insert(TensorTile{transfer.tensor, transfer.destination_tile}).second) {
        continue;
      }
      const auto size = checked_round_up_u32(transfer.bytes, COMPILE_ALIGNMENT);
      if (!size) {
        return memory_error(fmt::format("tensor {} shard size exceeds 32 bits", graph.tensor(transfer.tensor).name));
      }
      const RegionRequest request{transfer.tensor,   transfer.destination_tile,          *size, p, p + 1,
                                  COMPILE_ALIGNMENT, AllocationKind::exchange_staging(p)};
      QEL_TRY(allocate_region(allocations, by_tile, request, window,
                              fmt::format("tensor {} exchange staging", transfer.tensor)));
    }
  }
  return allocations;
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  log::emit(log::Level::Info, log::COMPILER_TARGET, "compiling graph", log::field("operations", graph.ops.size()),
            log::field("tensors", graph.tensors.size()), log::field("tiles", options.tile_count));
  QEL_TRY(graph.validate());
  QEL_TRY(validate_options(options));

  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  std::vector<std::uint32_t> tensor_local_bytes;
  tensor_local_bytes.reserve(graph.tensors.size());
  for (const auto& tensor : graph.tensors) {
    layouts.push_back(choose_layout(tensor, options.tile_count));
    QEL_ASSIGN_OR_RETURN(const std::uint32_t local, local_bytes(tensor, layouts.back()));
    tensor_local_bytes.push_back(local);
  }

  QEL_ASSIGN_OR_RETURN(std::vector<Phase> phases, build_phases(graph, layouts, tensor_local_bytes));
  QEL_ASSIGN_OR_RETURN(std::vector<Allocation> allocations, plan_memory(graph, layouts, phases, options));

  // Peak extent per tile, measured from the lowest byte compile may use.
  const std::uint32_t base = std::min(options.data_arenas.front().base, options.exchange_base);
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  for (const auto& allocation : allocations) {
    auto& peak = peak_sram[allocation.tile];
    peak = std::max(peak, allocation.end_saturated() - base);
  }
  std::uint32_t peak_bytes = 0;
  for (const auto& [tile, bytes] : peak_sram) {
    peak_bytes = std::max(peak_bytes, bytes);
  }

  Schedule schedule;
  schedule.layouts = std::move(layouts);
  schedule.phases = std::move(phases);
  schedule.allocations = std::move(allocations);
  schedule.tile_count = options.tile_count;
  schedule.peak_sram = std::move(peak_sram);

  log::emit(log::Level::Debug, log::COMPILER_TARGET, "planned tile SRAM", log::field("peak_bytes", peak_bytes));
  log::emit(log::Level::Info, log::COMPILER_TARGET, "graph compilation completed",
            log::field("phases", schedule.phases.size()), log::field("allocations", schedule.allocations.size()),
            log::field("peak_bytes", peak_bytes));
  return schedule;
}

}  // namespace qel
