#include "qel/gemm/planner.hpp"

#include <absl/container/btree_set.h>
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gemm/gemm_geometry.hpp"
#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace gemm_detail {
namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t MINIMUM_SHARD_ROWS = 12;
constexpr std::uint32_t SLOT_ALIGNMENT = 32;

// Inner blocks are whole numbers of the kernels' micro tiles.
std::uint32_t micro_dimension(GemmDataType type) {
  switch (type.kind()) {
    case GemmDataType::Kind::F16:
    case GemmDataType::Kind::F16F8Weights:
      return 16;
    case GemmDataType::Kind::F8F143:
      return 32;
    case GemmDataType::Kind::F32:
      return 8;
  }
  return 8;
}

bool supported_block_dimension(std::uint16_t block_dimension, GemmDataType type) {
  if (type.kind() == GemmDataType::Kind::F32) {
    return block_dimension == 64;
  }
  return block_dimension == 32 || block_dimension == 64 || block_dimension == 128;
}

// A 64-bit intermediate narrowed to 32 bits, or the given Memory error.
Result<std::uint32_t> fit_u32(std::uint64_t value, const char* message) {
  if (value > U32_MAX) {
    return memory_error(message);
  }
  return static_cast<std::uint32_t>(value);
}

// `value` rounded up to `alignment` and narrowed to 32 bits, or the given
// Memory error.
Result<std::uint32_t> fit_u32(std::uint64_t value, std::uint32_t alignment, const char* message) {
  const auto aligned = checked_round_up_u32(value, alignment);
  if (!aligned) {
    return memory_error(message);
  }
  return *aligned;
}

}  // namespace

Result<GemmGeometry> validate_blocked_gemm(const BlockedGemmConfig& config) {
  const GemmDataType type = config.data_type;
  const std::uint32_t micro = micro_dimension(type);
  const bool unsupported =
      config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 ||
      !supported_block_dimension(config.block_dimension, type) || config.inner_block_dimension % micro != 0 ||
      config.columns % config.block_dimension != 0 || config.inner_block_dimension == 0 ||
      config.inner_dimension % config.inner_block_dimension != 0 || config.data_base >= config.data_limit;
  if (unsupported) {
    return graph_error(
        fmt::format("blocked GEMM requires a supported column block and inner blocks divisible by {}", micro));
  }
  if (const auto product = type.product_scale(); product && (*product < -32 || *product > 31)) {
    return graph_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }

  GemmGeometry g;
  g.config = config;
  g.input_element_bytes = type.input_element_bytes();
  g.weight_element_bytes = type.weight_element_bytes();
  g.output_element_bytes = type.output_element_bytes();

  // Grids and balanced shards. Every quotient below is at most a 16-bit
  // operand, so the narrowing casts are exact.
  if (config.row_block_dimension == 0) {
    return graph_error("blocked GEMM requires a nonzero row block dimension");
  }
  g.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  g.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  g.row_grid = static_cast<std::uint16_t>(ceil_div(config.rows, config.row_block_dimension));
  g.base_rows = static_cast<std::uint16_t>(config.rows / g.row_grid);
  g.larger_shards = static_cast<std::uint16_t>(config.rows % g.row_grid);
  g.maximum_rows = static_cast<std::uint16_t>(g.base_rows + (g.larger_shards > 0 ? 1 : 0));
  if (g.base_rows < MINIMUM_SHARD_ROWS) {
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", MINIMUM_SHARD_ROWS));
  }
  g.output_count = std::size_t{g.row_grid} * g.column_grid;

  QEL_ASSIGN_OR_RETURN(g.right_block_bytes, fit_u32(std::uint64_t{config.inner_block_dimension} *
                                                        config.block_dimension * g.weight_element_bytes,
                                                    "GEMM block size overflow"));
  QEL_ASSIGN_OR_RETURN(g.expanded_right_block_bytes, fit_u32(std::uint64_t{config.inner_block_dimension} *
                                                                 config.block_dimension * g.output_element_bytes,
                                                             "expanded GEMM block size overflow"));
  if (g.right_block_bytes > exchange::MAX_TRANSFER_BYTES) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
  }

  QEL_ASSIGN_OR_RETURN(g.max_left_bytes,
                       fit_u32(std::uint64_t{g.maximum_rows} * config.inner_block_dimension * g.input_element_bytes,
                               "GEMM left block size overflow"));
  QEL_ASSIGN_OR_RETURN(g.max_output_bytes,
                       fit_u32(std::uint64_t{g.maximum_rows} * config.block_dimension * g.output_element_bytes,
                               "GEMM output block size overflow"));
  QEL_ASSIGN_OR_RETURN(g.slot_bytes, fit_u32(std::uint64_t{g.max_left_bytes} + g.right_block_bytes, SLOT_ALIGNMENT,
                                             "GEMM exchange slot overflow"));
  const std::uint64_t batch =
      std::min<std::uint64_t>(exchange::EXCHANGE_WINDOW_BYTES / g.slot_bytes, std::uint64_t{g.inner_grid});
  const auto narrow_batch = checked_narrow<std::uint16_t>(batch);
  if (!narrow_batch) {
    return graph_error("GEMM inner batch size overflow");
  }
  g.inner_batch_size = *narrow_batch;

  QEL_ASSIGN_OR_RETURN(g.tile_data_end,
                       fit_u32(std::uint64_t{config.data_base} + g.max_left_bytes + g.right_block_bytes,
                               "GEMM per-tile data address overflow"));
  QEL_ASSIGN_OR_RETURN(g.output_end, fit_u32(std::uint64_t{QEL21_INTERLEAVED_BASE} + g.max_output_bytes,
                                             "GEMM output address overflow"));
  QEL_ASSIGN_OR_RETURN(g.expanded_right_address, fit_u32(g.output_end, SLOT_ALIGNMENT, "GEMM output address overflow"));
  if (g.inner_batch_size == 0) {
    return memory_error("one GEMM operand pair and its scratch do not fit on a tile");
  }
  if (type.expands_weights()) {
    QEL_ASSIGN_OR_RETURN(g.interleaved_scratch_end,
                         fit_u32(std::uint64_t{g.expanded_right_address} + g.expanded_right_block_bytes,
                                 "expanded GEMM scratch overflow"));
  } else {
    g.interleaved_scratch_end = g.output_end;
  }

  const bool misplaced = config.data_base % SLOT_ALIGNMENT != 0 || g.tile_data_end > config.data_limit ||
                         g.interleaved_scratch_end > QEL21_INTERLEAVED_LIMIT ||
                         (config.data_base < g.output_end && QEL21_INTERLEAVED_BASE < g.tile_data_end);
  if (misplaced) {
    return memory_error("GEMM operands do not fit their required QEL21 memory elements");
  }
  // A left block travels to the tiles that multiply it, so the tallest must
  // fit one transfer as the right blocks must. On more than one tile every
  // left block is sent: it is stored away from its consumers, or, when every
  // tile consumes it, on one of them and sent to the rest. On a single tile
  // it never leaves and is read in place.
  if (config.tile_count > 1 && g.max_left_bytes > exchange::MAX_TRANSFER_BYTES) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.max_left_bytes));
  }
  // Addresses outside a tile's data memory would land on its program or on
  // nothing at all.
  if (config.data_base < QEL21_DATA_BASE || config.data_limit > QEL21_DATA_LIMIT) {
    return memory_error(fmt::format("GEMM data range 0x{:x}..0x{:x} lies outside the tile's data memory 0x{:x}..0x{:x}",
                                    config.data_base, config.data_limit, QEL21_DATA_BASE, QEL21_DATA_LIMIT));
  }
  return g;
}

namespace {

// Resident placement: one bump cursor per tile from data_base, operands kept
// away from the tiles that multiply them.
class ResidentPlacer {
 public:
  ResidentPlacer(const GemmGeometry& geometry, BlockedGemmPlan& plan)
      : g_(geometry),
        plan_(plan),
        tile_count_(geometry.config.tile_count),
        cursor_(tile_count_, geometry.config.data_base),
        consumer_stamp_(tile_count_, 0) {
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      by_cursor_.insert(by_cursor_.end(), std::pair{geometry.config.data_base, static_cast<std::uint16_t>(tile)});
    }
  }

  Status place_all() {
    const auto& config = g_.config;
    plan_.left.reserve(g_.left_count());
    plan_.right.reserve(g_.right_count());
    plan_.output.reserve(g_.output_count);
    plan_.schedule.allocations.reserve(g_.left_count() + g_.right_count() + g_.output_count);

    for (std::size_t r = 0; r < g_.row_grid; ++r) {
      for (std::size_t k = 0; k < g_.inner_grid; ++k) {
        // The compute tiles of the row's output blocks; consecutive blocks sit
        // on consecutive tiles, so min(CG, T) of them cover every consumer.
        begin_consumers();
        const std::size_t first_output = r * g_.column_grid;
        for (std::size_t c = 0; c < std::min<std::size_t>(g_.column_grid, tile_count_); ++c) {
          mark_consumer((first_output + c) % tile_count_);
        }
        const TensorId tensor = g_.left_tensor(r, k);
        QEL_ASSIGN_OR_RETURN(const std::uint16_t tile, storage_tile(tensor.value));
        const std::uint16_t rows = g_.shard_rows(r);
        QEL_ASSIGN_OR_RETURN(const std::uint32_t address, reserve(tensor, tile, g_.left_block_bytes(rows)));
        plan_.left.push_back(BlockPlacement{tensor, tile, address, static_cast<std::uint16_t>(r),
                                            static_cast<std::uint16_t>(k), g_.shard_row_start(r), rows,
                                            column_offset(k, config.inner_block_dimension),
                                            config.inner_block_dimension, config.data_type.input_layout()});
      }
    }
    for (std::size_t k = 0; k < g_.inner_grid; ++k) {
      for (std::size_t c = 0; c < g_.column_grid; ++c) {
        begin_consumers();
        for (std::size_t r = 0; r < g_.row_grid; ++r) {
          mark_consumer((r * g_.column_grid + c) % tile_count_);
        }
        const TensorId tensor = g_.right_tensor(k, c);
        QEL_ASSIGN_OR_RETURN(const std::uint16_t tile, storage_tile(tensor.value));
        QEL_ASSIGN_OR_RETURN(const std::uint32_t address, reserve(tensor, tile, g_.right_block_bytes));
        plan_.right.push_back(
            BlockPlacement{tensor, tile, address, static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(c),
                           column_offset(k, config.inner_block_dimension), config.inner_block_dimension,
                           column_offset(c, config.block_dimension), config.block_dimension,
                           std::nullopt});  // weights are in the kernels' own order
      }
    }
    for (std::size_t i = 0; i < g_.output_count; ++i) {
      const std::size_t r = i / g_.column_grid;
      const std::size_t c = i % g_.column_grid;
      const TensorId tensor = g_.output_tensor(i);
      const auto owner = static_cast<std::uint16_t>((i + 1) % tile_count_);
      const std::uint16_t rows = g_.shard_rows(r);
      QEL_ASSIGN_OR_RETURN(const std::uint32_t address, reserve(tensor, owner, g_.output_block_bytes(rows)));
      plan_.output.push_back(BlockPlacement{
          tensor, owner, address, static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c), g_.shard_row_start(r),
          rows, column_offset(c, config.block_dimension), config.block_dimension, config.data_type.output_layout()});
    }
    return check_extents();
  }

 private:
  // Element offset of block `index` along a dimension of at most 65535.
  static std::uint16_t column_offset(std::size_t index, std::uint16_t width) {
    return static_cast<std::uint16_t>(index * width);
  }

  void begin_consumers() {
    ++stamp_;
    if (stamp_ == 0) {  // wrapped: forget every old mark
      std::fill(consumer_stamp_.begin(), consumer_stamp_.end(), 0);
      stamp_ = 1;
    }
  }
  void mark_consumer(std::size_t tile) { consumer_stamp_[tile] = stamp_; }
  [[nodiscard]] bool is_consumer(std::size_t tile) const { return consumer_stamp_[tile] == stamp_; }

  // The least-filled tile that does not multiply the block, searched from
  // `preferred` mod T onwards (ties to the first reached); when every tile
  // multiplies it, the least-filled tile, ties to the lowest number.
  Result<std::uint16_t> storage_tile(std::size_t preferred) const {
    if (tile_count_ == 0) {
      return graph_error("GEMM has no operand storage tile");
    }
    // The lowest cursor among the tiles that do not consume the block, the
    // first from `preferred` onward (wrapping) among equals; the lowest
    // cursor, lowest tile, when every tile consumes it. Tiles of one cursor
    // are visited from `preferred` on, so the search passes only consumers.
    const auto start = static_cast<std::uint16_t>(preferred % tile_count_);
    for (auto group = by_cursor_.begin(); group != by_cursor_.end();) {
      const std::uint32_t cursor = group->first;
      const auto group_end = by_cursor_.upper_bound(std::pair{cursor, std::numeric_limits<std::uint16_t>::max()});
      for (auto it = by_cursor_.lower_bound(std::pair{cursor, start}); it != group_end; ++it) {
        if (!is_consumer(it->second)) {
          return it->second;
        }
      }
      for (auto it = group; it != group_end && it->second < start; ++it) {
        if (!is_consumer(it->second)) {
          return it->second;
        }
      }
      group = group_end;
    }
    return by_cursor_.begin()->second;
  }

  // Takes `size` bytes at the tile's cursor, resident for the whole schedule.
  Result<std::uint32_t> reserve(TensorId tensor, std::uint16_t tile, std::uint32_t size) {
    const std::uint32_t address = cursor_[tile];
    const auto end = checked_add(address, size);
    if (!end) {
      return memory_error("GEMM data address overflow");
    }
    by_cursor_.erase(std::pair{address, tile});
    by_cursor_.insert(std::pair{*end, tile});
    cursor_[tile] = *end;
    plan_.schedule.allocations.push_back(Allocation{tensor, tile, address, size, 0, ALL_ONES, AllocationKind::home()});
    return address;
  }

  // Resident data must end within data_limit and stay clear of the windows
  // that every tile's exchanges and accumulators use.
  Status check_extents() const {
    const auto& config = g_.config;
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      if (cursor_[tile] > config.data_limit) {
        return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                        cursor_[tile], config.data_limit));
      }
    }
    const std::uint32_t window_end = exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES;
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      const std::uint32_t start = config.data_base;
      const std::uint32_t end = cursor_[tile];
      if (start < window_end && exchange::EXCHANGE_WINDOW_BASE < end) {
        return memory_error(
            fmt::format("GEMM resident data 0x{:x}..0x{:x} on tile {} overlaps the exchange window 0x{:x}..0x{:x}",
                        start, end, tile, exchange::EXCHANGE_WINDOW_BASE, window_end));
      }
      if (start < g_.interleaved_scratch_end && QEL21_INTERLEAVED_BASE < end) {
        return memory_error(
            fmt::format("GEMM resident data 0x{:x}..0x{:x} on tile {} overlaps the interleaved scratch 0x{:x}..0x{:x}",
                        start, end, tile, QEL21_INTERLEAVED_BASE, g_.interleaved_scratch_end));
      }
    }
    return {};
  }

  const GemmGeometry& g_;
  BlockedGemmPlan& plan_;
  std::size_t tile_count_;
  std::vector<std::uint32_t> cursor_;
  absl::btree_set<std::pair<std::uint32_t, std::uint16_t>> by_cursor_;  // (cursor, tile) of every tile
  std::vector<std::uint32_t> consumer_stamp_;
  std::uint32_t stamp_{0};
};

}  // namespace
}  // namespace gemm_detail

Result<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config) {
  QEL_ASSIGN_OR_RETURN(const gemm_detail::GemmGeometry geometry, gemm_detail::validate_blocked_gemm(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  QEL_TRY(gemm_detail::ResidentPlacer(geometry, plan).place_all());
  QEL_TRY(gemm_detail::build_blocked_gemm_phases(geometry, plan));
  return plan;
}

}  // namespace qel
