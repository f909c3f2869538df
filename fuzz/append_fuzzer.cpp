// Appended GEMM sequences with lifetime edits between them, through one
// cached memory policy: a schedule that starts with A16 row shards grows by
// up to six steps, each a GEMM appended behind its input placement (from the
// row shards or from A16 blocks), a blocked GeLU that turns the last C16
// output into A16 blocks, an appended-GEMM plan on its own, or a lifetime
// edit (ending the storage of the last output, blocks or input; making the
// last output resident).
//
// Every step runs twice, on two copies of the schedule: once through the
// shared policy, whose occupancy cache has seen every earlier step, once
// through an equal policy with an empty cache. Both must agree (results and
// schedules). A success must pass the shared schedule checks; a failure must
// be a CompileError, and where the entry point promises it, leave the
// schedule as it was.
//
// The input, little-endian, one byte a field: tile count, memory policy,
// resident tile assignment, input columns, shard count and heights, then per
// step an operation byte and its fields (GEMM: columns, block, inner block,
// row block, data type).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/gemm/append.hpp"
#include "qel/gemm/input_placement.hpp"
#include "qel/memory/policy.hpp"
#include "qel/rowwise/gelu.hpp"

namespace {

using qel::ALL_ONES;
using qel::BlockedGemmConfig;
using qel::BlockPlacement;
using qel::GemmDataType;
using qel::MemoryArena;
using qel::MemoryPolicy;
using qel::RowShardPlacement;
using qel::Schedule;
using qel::TensorId;
using qel::fuzz::fault;
using qel::fuzz::FieldReader;

// Activations that earlier operators left behind lie below the exchange
// window; the policies' arenas lie above it.
constexpr std::uint32_t INPUT_BASE = 0x10000;
constexpr std::uint32_t INPUT_LIMIT = 0x50000;

MemoryPolicy policy_of(std::uint8_t kind, bool fixed) {
  MemoryPolicy policy;
  switch (kind % 4) {
    case 0:
      policy = MemoryPolicy::contiguous(0xA0000, 0xE8000);
      break;
    case 1:
      policy = *MemoryPolicy::qel21(0x58000, 0xE8000, {qel::Qel21MemoryRegion::OrdinaryHigh},
                                    {qel::Qel21MemoryRegion::OrdinaryLow, qel::Qel21MemoryRegion::OrdinaryHigh});
      break;
    case 2:  // separate resident and transient arenas
      policy = MemoryPolicy{{MemoryArena::high(0xC0000, 0xE8000)},
                            {MemoryArena::low(0x88000, 0xC0000)},
                            qel::ResidentTileAssignment::Balanced,
                            {}};
      break;
    default:  // tight: appends soon run out of room
      policy = MemoryPolicy::contiguous(0xE0000, 0xE8000);
      break;
  }
  policy.resident_tile_assignment = fixed ? qel::ResidentTileAssignment::Fixed : qel::ResidentTileAssignment::Balanced;
  return policy;
}

// An equal policy with a cache of its own.
MemoryPolicy uncached(const MemoryPolicy& policy) {
  return MemoryPolicy{policy.resident, policy.transient, policy.resident_tile_assignment, {}};
}

// What the steps so far left behind for the next ones.
struct State {
  Schedule schedule;
  std::vector<RowShardPlacement> shards;
  std::vector<BlockPlacement> output;  // the last GEMM's C16 output
  std::vector<BlockPlacement> blocks;  // the last GeLU's A16 blocks
  std::size_t output_allocations{0};   // the allocation count before the last GEMM
};

// Stores the input row shards, resident, one after the other in rows, shard i
// on tile i mod the tile count.
std::vector<RowShardPlacement> store_shards(Schedule& schedule, FieldReader& input, std::uint16_t columns) {
  std::vector<RowShardPlacement> shards(1 + input.take<std::uint8_t>() % 4);
  std::vector<std::uint32_t> next_address(schedule.tile_count, INPUT_BASE);
  std::uint16_t row = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto rows = static_cast<std::uint16_t>(1 + input.take<std::uint8_t>() % 24);
    const auto tile = static_cast<std::uint16_t>(i % schedule.tile_count);
    const std::uint32_t bytes = std::uint32_t{rows} * columns * 2;
    const TensorId tensor = qel::next_fresh_tensor(schedule);
    schedule.allocations.push_back(
        qel::Allocation{tensor, tile, next_address[tile], bytes, 0, ALL_ONES, qel::AllocationKind::home()});
    shards[i] = RowShardPlacement{tile, row, rows, columns, tensor, next_address[tile]};
    next_address[tile] = (next_address[tile] + bytes + 31) / 32 * 32;
    row = static_cast<std::uint16_t>(row + rows);
  }
  if (std::ranges::any_of(next_address, [](std::uint32_t end) { return end > INPUT_LIMIT; })) {
    fault("the input shards outgrow their range");
  }
  return shards;
}

BlockedGemmConfig gemm_config(FieldReader& input, std::uint16_t rows, std::uint16_t inner, std::uint16_t tiles) {
  const auto sixteens = [&](unsigned most) {
    return static_cast<std::uint16_t>(16 * (1 + input.take<std::uint8_t>() % most));
  };
  BlockedGemmConfig config;
  config.rows = rows;
  config.inner_dimension = inner;
  config.columns = sixteens(8);
  config.block_dimension = sixteens(8);
  config.inner_block_dimension = sixteens(8);
  config.row_block_dimension = static_cast<std::uint16_t>(1 + input.take<std::uint8_t>() % 48);
  config.tile_count = tiles;
  config.data_base = 0xA0000;
  config.data_limit = 0xE8000;
  const std::uint8_t type = input.take<std::uint8_t>() % 4;
  config.data_type = type == 0   ? GemmDataType::f16()
                     : type == 1 ? GemmDataType::f16_f8_weights(-3)
                     : type == 2 ? GemmDataType::f8_f143(-4, -7)
                                 : GemmDataType::f32();
  return config;
}

std::vector<TensorId> tensors_of(std::span<const BlockPlacement> blocks) {
  std::vector<TensorId> tensors;
  for (const BlockPlacement& block : blocks) {
    tensors.push_back(block.tensor);
  }
  return tensors;
}

// Runs `step` through check_append: the first run on the growing schedule
// with the shared policy, whose cache has seen every earlier step, the second
// on a copy with an equal policy of a fresh cache.
template <typename Step>
auto run_twice(State& state, const MemoryPolicy& shared, bool unchanged_on_failure, Step&& step) {
  const MemoryPolicy fresh = uncached(shared);
  return qel::fuzz::check_append(state.schedule, unchanged_on_failure, [&](Schedule& schedule, int run) {
    return step(schedule, run == 0 ? shared : fresh);
  });
}

void append_gemm(State& state, FieldReader& input, const MemoryPolicy& policy, bool from_blocks) {
  if (from_blocks ? state.blocks.empty() : state.shards.empty()) {
    return;
  }
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  if (from_blocks) {
    for (const BlockPlacement& b : state.blocks) {
      rows = std::max<std::uint16_t>(rows, static_cast<std::uint16_t>(b.row_start + b.rows));
      inner = std::max<std::uint16_t>(inner, static_cast<std::uint16_t>(b.column_start + b.columns));
    }
  } else {
    for (const RowShardPlacement& s : state.shards) {
      rows = std::max<std::uint16_t>(rows, static_cast<std::uint16_t>(s.row_start + s.rows));
      inner = s.columns;
    }
  }
  const BlockedGemmConfig config = gemm_config(input, rows, inner, state.schedule.tile_count);
  const std::size_t start = state.schedule.allocations.size();
  const auto appended = run_twice(state, policy, true, [&](Schedule& schedule, const MemoryPolicy& memory) {
    return from_blocks
               ? qel::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, state.blocks, config, memory)
               : qel::append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, state.shards, config, memory);
  });
  if (appended) {
    state.output = appended->output;
    state.output_allocations = start;
  }
}

void append_gelu(State& state, const MemoryPolicy& policy) {
  if (state.output.empty()) {
    return;
  }
  const auto blocks = run_twice(state, policy, true, [&](Schedule& schedule, const MemoryPolicy& memory) {
    return qel::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, state.output, memory.transient);
  });
  if (blocks) {
    state.blocks = *blocks;
  }
}

void plan_alone(State& state, FieldReader& input, const MemoryPolicy& policy) {
  if (state.shards.empty()) {
    return;
  }
  std::uint16_t rows = 0;
  for (const RowShardPlacement& s : state.shards) {
    rows = std::max<std::uint16_t>(rows, static_cast<std::uint16_t>(s.row_start + s.rows));
  }
  const BlockedGemmConfig config = gemm_config(input, rows, state.shards.front().columns, state.schedule.tile_count);
  const auto shared = qel::plan_appended_blocked_gemm_with_memory_policy(state.schedule, config, policy);
  const auto fresh = qel::plan_appended_blocked_gemm_with_memory_policy(state.schedule, config, uncached(policy));
  if (shared.has_value() != fresh.has_value() || (shared && !(*shared == *fresh)) ||
      (!shared && !(shared.error() == fresh.error()))) {
    fault("an appended GEMM plan through the cached policy differs from one through a fresh policy");
  }
  if (shared) {
    qel::fuzz::check_schedule(shared->schedule);
  }
}

// Wraps a Status so that run_twice can compare it like a Result.
struct Done {
  bool operator==(const Done&) const = default;
};

template <typename Edit>
qel::Result<Done> as_result(Edit&& edit) {
  if (qel::Status status = edit(); !status) {
    return std::unexpected(status.error());
  }
  return Done{};
}

void end_lifetimes(State& state, FieldReader& input, const MemoryPolicy& policy) {
  std::vector<TensorId> tensors;
  switch (input.take<std::uint8_t>() % 3) {
    case 0:
      tensors = tensors_of(state.output);
      break;
    case 1:
      tensors = tensors_of(state.blocks);
      break;
    default:
      for (const RowShardPlacement& s : state.shards) {
        tensors.push_back(s.tensor);
      }
      break;
  }
  const auto ended = run_twice(state, policy, true, [&](Schedule& schedule, const MemoryPolicy&) {
    return as_result([&] { return qel::end_tensor_lifetimes(schedule, tensors); });
  });
  if (ended) {
    std::erase_if(state.output, [&](const BlockPlacement& b) { return std::ranges::count(tensors, b.tensor) > 0; });
    std::erase_if(state.blocks, [&](const BlockPlacement& b) { return std::ranges::count(tensors, b.tensor) > 0; });
    // Ended storage is no input for later steps.
    std::erase_if(state.shards, [&](const RowShardPlacement& s) { return std::ranges::count(tensors, s.tensor) > 0; });
  }
}

void make_output_resident(State& state, const MemoryPolicy& policy) {
  const std::vector<TensorId> tensors = tensors_of(state.output);
  static_cast<void>(run_twice(state, policy, false, [&](Schedule& schedule, const MemoryPolicy&) {
    return as_result([&] { return qel::make_tensors_resident_since(schedule, state.output_allocations, tensors); });
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FieldReader input(std::span(data, size));
  State state;
  state.schedule.tile_count = static_cast<std::uint16_t>(1 + input.take<std::uint8_t>() % 8);
  const std::uint8_t policy_kind = input.take<std::uint8_t>();
  const MemoryPolicy policy = policy_of(policy_kind, (input.take<std::uint8_t>() & 1) != 0);
  const auto columns = static_cast<std::uint16_t>(16 * (1 + input.take<std::uint8_t>() % 8));
  state.shards = store_shards(state.schedule, input, columns);
  for (int step = 0; step < 6; ++step) {
    switch (input.take<std::uint8_t>() % 7) {
      case 0:
        append_gemm(state, input, policy, false);
        break;
      case 1:
        append_gemm(state, input, policy, true);
        break;
      case 2:
        append_gelu(state, policy);
        break;
      case 3:
        plan_alone(state, input, policy);
        break;
      case 4:
        end_lifetimes(state, input, policy);
        break;
      case 5:
        make_output_resident(state, policy);
        break;
      default:
        return 0;
    }
  }
  return 0;
}
