// The fused operators and the composers on small fuzzed configurations. The
// first byte picks the operator; its fields follow, one byte each,
// little-endian where wider:
//   0 bias add on C16 blocks, then the blocked GeLU of the sums
//   1 residual add of row shards
//   2 layer norm: the stand-alone planner, and the fused residual add and
//     layer norm appended through a memory policy
//   3 row reblocking of C16 blocks or of A16 row shards
//   4 attention: the planner, and the append from A16 Q, K and V shards
//     followed by the gather into row shards
//   5 the blocked MLP
//   6 the transformer composer (one or two layers)
// Inputs an operator reads (blocks, shards) are stored by hand, resident, in
// [0x88000, 0xA0000) on each tile, with tiles and sizes from the bytes, so
// that mismatched layouts reach the operators' checks too.
//
// The contract of every planner and append: a value or a CompileError,
// never an abort; equal twice; every success passes the shared schedule
// checks; where an append promises it, a failure leaves the schedule as it
// was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "qel/attention/composition.hpp"
#include "qel/attention/flash_attention.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/gemm/bias.hpp"
#include "qel/memory/policy.hpp"
#include "qel/mlp/planner.hpp"
#include "qel/model/transformer.hpp"
#include "qel/rowwise/gelu.hpp"
#include "qel/rowwise/layer_norm.hpp"
#include "qel/rowwise/reblock.hpp"
#include "qel/rowwise/residual_add.hpp"

namespace {

using qel::ALL_ONES;
using qel::BlockPlacement;
using qel::MemoryArena;
using qel::RowShardPlacement;
using qel::Schedule;
using qel::TensorId;
using qel::fuzz::check_append;
using qel::fuzz::check_planner;
using qel::fuzz::FieldReader;

constexpr std::uint32_t STORE_BASE = 0x88000;
constexpr std::uint32_t STORE_LIMIT = 0xA0000;

// Arenas for the operators' outputs: the usual data range, a tight one, two
// arenas, and one that reaches into the exchange window (refused).
std::vector<MemoryArena> arenas_of(std::uint8_t kind) {
  switch (kind % 4) {
    case 0:
      return {MemoryArena::low(0xA0000, 0xE8000)};
    case 1:
      return {MemoryArena::low(0xE7000, 0xE8000)};
    case 2:
      return {MemoryArena::low(0x58000, 0x80000), MemoryArena::high(0xA0000, 0xE8000)};
    default:
      return {MemoryArena::low(0x48000, 0x60000)};
  }
}

// A schedule of `tiles` tiles whose inputs are stored by hand.
class Store {
 public:
  explicit Store(std::uint16_t tiles) : cursor_(tiles, STORE_BASE) { schedule.tile_count = tiles; }

  // Resident storage of `bytes` on `tile` (taken modulo the tile count);
  // nullopt once the store range is full.
  std::optional<std::pair<TensorId, std::uint32_t>> add(std::uint16_t& tile, std::uint32_t bytes) {
    tile = static_cast<std::uint16_t>(tile % schedule.tile_count);
    const std::uint32_t address = cursor_[tile];
    if (bytes > STORE_LIMIT - address) {
      return std::nullopt;
    }
    const TensorId tensor = qel::next_fresh_tensor(schedule);
    schedule.allocations.push_back(
        qel::Allocation{tensor, tile, address, bytes, 0, ALL_ONES, qel::AllocationKind::home()});
    cursor_[tile] = (address + bytes + 31) / 32 * 32;
    return std::pair{tensor, address};
  }

  // Row shards of the given heights one after another from row 0, shard i
  // on tile first_tile + i; those that no longer fit are left out.
  std::vector<RowShardPlacement> shards(const std::vector<std::uint16_t>& heights, std::uint16_t columns,
                                        std::uint16_t first_tile) {
    std::vector<RowShardPlacement> out;
    std::uint16_t row = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
      auto tile = static_cast<std::uint16_t>(first_tile + i);
      const auto stored = add(tile, std::uint32_t{heights[i]} * columns * 2);
      if (!stored) {
        break;
      }
      out.push_back(RowShardPlacement{tile, row, heights[i], columns, stored->first, stored->second});
      row = static_cast<std::uint16_t>(row + heights[i]);
    }
    return out;
  }

  Schedule schedule;

 private:
  std::vector<std::uint32_t> cursor_;
};

std::uint8_t byte(FieldReader& input) { return input.take<std::uint8_t>(); }
std::uint16_t tiles_of(FieldReader& input) { return static_cast<std::uint16_t>(1 + byte(input) % 32); }
std::uint16_t sixteens(FieldReader& input, unsigned most) {
  return static_cast<std::uint16_t>(16 * (1 + byte(input) % most));
}

std::vector<std::uint16_t> heights_of(FieldReader& input, unsigned most_rows) {
  std::vector<std::uint16_t> heights(1 + byte(input) % 6);
  for (auto& height : heights) {
    height = static_cast<std::uint16_t>(byte(input) % (most_rows + 1));
  }
  return heights;
}

// A grid of block_rows x block_columns C16 blocks, block (r, c) on tile
// (r x columns + c + shift); heights from the bytes, widths 16 to 128 (one
// per column, or now and then per block).
std::vector<BlockPlacement> c16_blocks(Store& store, FieldReader& input) {
  const std::size_t block_rows = 1 + byte(input) % 3;
  const std::size_t block_columns = 1 + byte(input) % 3;
  const std::uint16_t shift = byte(input);
  const bool ragged = (byte(input) % 8) == 0;
  std::vector<std::uint16_t> widths(block_columns);
  for (auto& width : widths) {
    width = sixteens(input, 8);
  }
  std::vector<BlockPlacement> blocks;
  std::uint16_t row = 0;
  for (std::size_t r = 0; r < block_rows; ++r) {
    const auto rows = static_cast<std::uint16_t>(1 + byte(input) % 32);
    std::uint16_t column = 0;
    for (std::size_t c = 0; c < block_columns; ++c) {
      const std::uint16_t width = ragged ? sixteens(input, 8) : widths[c];
      auto tile = static_cast<std::uint16_t>(r * block_columns + c + shift);
      const auto stored = store.add(tile, std::uint32_t{rows} * width * 2);
      if (!stored) {
        return blocks;
      }
      blocks.push_back(BlockPlacement{stored->first, tile, stored->second, static_cast<std::uint16_t>(r),
                                      static_cast<std::uint16_t>(c), row, rows, column, width,
                                      qel::StorageLayout::C16});
      column = static_cast<std::uint16_t>(column + width);
    }
    row = static_cast<std::uint16_t>(row + rows);
  }
  return blocks;
}

void bias_then_gelu(FieldReader& input) {
  Store store(tiles_of(input));
  const std::vector<BlockPlacement> blocks = c16_blocks(store, input);
  const std::vector<MemoryArena> arenas = arenas_of(byte(input));
  const auto biased = check_append(store.schedule, true, [&](Schedule& schedule, int) {
    return qel::append_bias_f16_c16_in_arenas(schedule, blocks, arenas);
  });
  if (biased) {
    static_cast<void>(check_append(store.schedule, true, [&](Schedule& schedule, int) {
      return qel::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, arenas);
    }));
  }
}

void residual_add(FieldReader& input) {
  Store store(tiles_of(input));
  const std::uint16_t columns = static_cast<std::uint16_t>(2 * (1 + byte(input) % 64));
  const std::vector<std::uint16_t> heights = heights_of(input, 24);
  const std::vector<RowShardPlacement> destination = store.shards(heights, columns, byte(input));
  std::vector<RowShardPlacement> source = store.shards(heights, columns, byte(input));
  if ((byte(input) & 1) != 0 && !source.empty()) {
    std::swap(source.front(), source.back());  // the sources need not come in order
  }
  static_cast<void>(check_append(store.schedule, true, [&](Schedule& schedule, int) {
    return qel::append_add_f16_row_shards_in_place(schedule, destination, source);
  }));
}

void layer_norm(FieldReader& input) {
  const qel::AffineLayerNormConfig config{.rows = static_cast<std::uint16_t>(byte(input) % 97),
                                          .columns = sixteens(input, 16),
                                          .row_block_dimension = static_cast<std::uint16_t>(byte(input) % 33),
                                          .tile_count = tiles_of(input),
                                          .data_base = 0xA0000U + 8U * (byte(input) % 3U),
                                          .data_limit = 0xE8000,
                                          .epsilon_bits = qel::TRANSFORMER_DEFAULT_EPSILON_BITS};
  check_planner([&] { return qel::plan_affine_layer_norm_f16(config); },
                [](const qel::AffineLayerNormPlan& plan) -> const Schedule& { return plan.schedule; });

  // The fused form on stored shards: the residual and its right-hand side
  // colocated (unless the bytes say otherwise).
  Store store(tiles_of(input));
  const std::uint16_t columns = sixteens(input, 8);
  const std::vector<std::uint16_t> heights = heights_of(input, 24);
  const std::vector<RowShardPlacement> residual = store.shards(heights, columns, 0);
  const std::vector<RowShardPlacement> right = store.shards(heights, columns, byte(input) % 2);
  const std::vector<MemoryArena> arenas = arenas_of(byte(input));
  const qel::MemoryPolicy policy{arenas, arenas, qel::ResidentTileAssignment::Balanced, {}};
  const std::array<std::uint32_t, 4> epsilons = {qel::TRANSFORMER_DEFAULT_EPSILON_BITS, 0, 0x7fc00000, 0x3f800000};
  const qel::AppendAffineLayerNormConfig append{arenas.front().base, arenas.front().limit,
                                                epsilons[byte(input) % epsilons.size()]};
  static_cast<void>(check_append(store.schedule, true, [&](Schedule& schedule, int) {
    return qel::append_add_affine_layer_norm_f16_with_memory_policy(schedule, residual, right, append, policy);
  }));
}

void reblock(FieldReader& input) {
  Store store(tiles_of(input));
  const bool from_blocks = (byte(input) & 1) != 0;
  const auto row_block = static_cast<std::uint16_t>(byte(input) % 49);
  const std::vector<MemoryArena> arenas = arenas_of(byte(input));
  if (from_blocks) {
    const std::vector<BlockPlacement> blocks = c16_blocks(store, input);
    std::uint16_t columns = 0;
    for (const BlockPlacement& b : blocks) {
      columns = std::max<std::uint16_t>(columns, static_cast<std::uint16_t>(b.column_start + b.columns));
    }
    static_cast<void>(check_append(store.schedule, true, [&](Schedule& schedule, int) {
      return qel::append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, columns, row_block, arenas);
    }));
    return;
  }
  const std::vector<RowShardPlacement> shards = store.shards(heights_of(input, 40), sixteens(input, 8), byte(input));
  static_cast<void>(check_append(store.schedule, true, [&](Schedule& schedule, int) {
    return qel::append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, shards, row_block, arenas);
  }));
}

void attention(FieldReader& input) {
  qel::FlashAttentionConfig config;
  config.batch_size = static_cast<std::uint16_t>(1 + byte(input) % 2);
  config.sequence_length = static_cast<std::uint16_t>(byte(input) % 49);
  config.query_sequence_length = (byte(input) % 4) == 0 ? static_cast<std::uint16_t>(byte(input) % 49) : 0;
  config.attention_heads = static_cast<std::uint16_t>(1 + byte(input) % 4);
  config.hidden_size = static_cast<std::uint16_t>(config.attention_heads * 2 * (1 + byte(input) % 32));
  config.query_block_rows = static_cast<std::uint16_t>(byte(input) % 4 == 0 ? byte(input) % 49 : 0);
  config.key_block_rows = static_cast<std::uint16_t>(byte(input) % 4 == 0 ? byte(input) % 49 : 0);
  config.tile_count = tiles_of(input);
  config.data_base = 0x58000;
  config.data_limit = 0x80000;
  check_planner([&] { return qel::plan_flash_attention(config); },
                [](const qel::FlashAttentionPlan& plan) -> const Schedule& { return plan.schedule; });

  // Appended from stored Q, K and V shards, then gathered into row shards.
  Store store(config.tile_count);
  const std::uint16_t queries =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  const auto shard_rows = static_cast<std::uint16_t>(1 + byte(input) % 16);
  const auto split = [&](std::uint16_t rows) {
    std::vector<std::uint16_t> heights;
    for (std::uint16_t row = 0; row < rows; row = static_cast<std::uint16_t>(row + shard_rows)) {
      heights.push_back(std::min<std::uint16_t>(shard_rows, static_cast<std::uint16_t>(rows - row)));
    }
    return heights;
  };
  const auto query =
      store.shards(split(static_cast<std::uint16_t>(config.batch_size * queries)), config.hidden_size, 0);
  const auto keys = split(static_cast<std::uint16_t>(config.batch_size * config.sequence_length));
  const auto key = store.shards(keys, config.hidden_size, byte(input));
  const auto value = store.shards(keys, config.hidden_size, byte(input));
  const auto plan = check_append(store.schedule, true, [&](Schedule& schedule, int) {
    return qel::append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
  });
  if (plan) {
    static_cast<void>(check_append(store.schedule, true, [&](Schedule& schedule, int) {
      return qel::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xA0000, 0xE8000);
    }));
  }
}

void mlp(FieldReader& input) {
  const auto type = byte(input) % 3;
  const qel::BlockedMlpConfig config{.batch = static_cast<std::uint16_t>(byte(input) % 65),
                                     .width = sixteens(input, 8),
                                     .layers = static_cast<std::uint16_t>(byte(input) % 4),
                                     .block_dimension = static_cast<std::uint16_t>(32 << (byte(input) % 3)),
                                     .inner_block_dimension = sixteens(input, 8),
                                     .row_block_dimension = static_cast<std::uint16_t>(byte(input) % 65),
                                     .tile_count = tiles_of(input),
                                     .data_base = 0xA0000,
                                     .data_limit = (byte(input) & 1) != 0 ? 0xE8000U : 0xA8000U,
                                     .data_type = type == 0   ? qel::GemmDataType::f16()
                                                  : type == 1 ? qel::GemmDataType::f16_f8_weights(-3)
                                                              : qel::GemmDataType::f8_f143(-4, -7)};
  check_planner([&] { return qel::plan_blocked_mlp(config); },
                [](const qel::BlockedMlpPlan& plan) -> const Schedule& { return plan.schedule; });
}

void transformer(FieldReader& input) {
  qel::TransformerConfig config;
  config.layers = static_cast<std::uint16_t>(1 + byte(input) % 2);
  config.hidden = static_cast<std::uint16_t>(64 * (1 + byte(input) % 2));
  config.heads = static_cast<std::uint16_t>(1 + byte(input) % 4);
  config.feed_forward = static_cast<std::uint16_t>(64 * (1 + byte(input) % 4));
  config.sequence = static_cast<std::uint16_t>(byte(input) % 49);
  config.tile_count = static_cast<std::uint16_t>(4 + byte(input) % 29);
  config.weights = (byte(input) & 1) != 0 ? qel::TransformerWeights::F8 : qel::TransformerWeights::F16;
  check_planner([&] { return qel::compose_transformer_encoder(config); },
                [](const qel::TransformerEncoder& encoder) -> const Schedule& { return encoder.schedule; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FieldReader input(std::span(data, size));
  switch (byte(input) % 7) {
    case 0:
      bias_then_gelu(input);
      break;
    case 1:
      residual_add(input);
      break;
    case 2:
      layer_norm(input);
      break;
    case 3:
      reblock(input);
      break;
    case 4:
      attention(input);
      break;
    case 5:
      mlp(input);
      break;
    default:
      transformer(input);
      break;
  }
  return 0;
}
