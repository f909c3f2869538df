// The wave schedule of a blocked GEMM. Output blocks run in waves of at most
// one block per tile; a wave accumulates over the inner dimension one inner
// batch at a time (an exchange that fills the tile's exchange window with
// operand pairs, then a compute phase of GEMM kernels), then evacuates each
// accumulator to its owner tile and copies it into the block's storage.
//
// Address resolution, which lowering applies to every command: a command's
// output is the first Home or HomeAlias allocation of (tensor, tile); an input
// is the first ExchangeStaging allocation of (tensor, tile) whose lifetime
// satisfies live_from < phase <= live_until, else that same home allocation.
// Staged operands therefore live over [X, X + 1) and are read by the compute
// phase X + 1; evacuated chunks land in the exchange window over [E, E + 1)
// and are read by the copy phase E + 1, whose output is the chunk's alias
// inside the output block.
//
// With a single tile the owner and compute tile coincide and an exchange
// cannot deliver to its own tile. The evacuation exchange then carries no
// transfer; each chunk lists its destination alias first (so the copy writes
// the block), then an ExchangeStaging view of its accumulator bytes over
// [E, E + 1) (so the copy reads the accumulator), and the accumulator's own
// lifetime ends at E, where those views take over its bytes.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gemm/gemm_geometry.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/exchange/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel::gemm_detail {
namespace {

constexpr std::size_t MAX_CHUNKS = 2;  // tensor numbering reserves two per block

// One evacuated piece of an accumulator, remembered for the copy phase.
struct Chunk {
  std::size_t output_index;
  TensorId tensor;
  std::uint16_t owner;
  std::uint16_t row_offset;
  std::uint16_t rows;
  std::uint32_t bytes;
};

class WaveScheduler {
 public:
  WaveScheduler(const GemmGeometry& geometry, BlockedGemmPlan& plan)
      : g_(geometry),
        plan_(plan),
        schedule_(plan.schedule),
        tile_count_(geometry.config.tile_count),
        retained_(geometry.config.retain_profile_metadata),
        batches_(ceil_div(geometry.inner_grid, geometry.inner_batch_size)) {}

  Status build() {
    const std::size_t waves = ceil_div(g_.output_count, tile_count_);
    schedule_.phases.reserve(waves * (2 * batches_ + 2));
    // Upper bound: an accumulator, two staged operands per inner block, a
    // widened buffer per batch and three views per chunk.
    schedule_.allocations.reserve(schedule_.allocations.size() +
                                  g_.output_count * (1 + 2 * std::size_t{g_.inner_grid} + batches_ + 3 * MAX_CHUNKS));
    QEL_ASSIGN_OR_RETURN(evacuation_rows_, evacuation_row_limit());
    for (std::size_t w = 0; w < waves; ++w) {
      QEL_TRY(append_wave(w));
    }
    return {};
  }

 private:
  Result<std::uint16_t> evacuation_row_limit() const {
    const auto limit = checked_narrow<std::uint16_t>(
        exchange::MAX_TRANSFER_BYTES / (std::uint32_t{g_.config.block_dimension} * g_.output_element_bytes));
    if (!limit) {
      return graph_error("GEMM evacuation row limit overflow");
    }
    return *limit;
  }

  Status append_wave(std::size_t wave) {
    const std::size_t first = wave * tile_count_;
    const std::size_t end = std::min(first + tile_count_, g_.output_count);
    if (!checked_narrow<std::uint16_t>(end - first - 1)) {
      return graph_error("GEMM wave tile overflow");
    }
    const std::size_t start_phase = schedule_.phases.size();
    // The accumulator lives through the evacuation exchange, or up to it when
    // it is copied on its own tile (see the file comment).
    const std::size_t accumulator_until = start_phase + 2 * batches_ + (single_tile() ? 0 : 1);
    for (std::size_t i = first; i < end; ++i) {
      const BlockPlacement& block = plan_.output[i];
      add_allocation(g_.accumulator_tensor(i), compute_tile(i, first), QEL21_INTERLEAVED_BASE,
                     g_.output_block_bytes(block.rows), start_phase, accumulator_until, AllocationKind::home());
    }
    if (retained_) {
      wave_metadata(wave, first, end);
    }
    for (std::size_t j = 0; j < batches_; ++j) {
      const std::size_t first_inner = j * g_.inner_batch_size;
      const std::size_t end_inner = std::min<std::size_t>(first_inner + g_.inner_batch_size, g_.inner_grid);
      append_operand_exchange(first, end, first_inner, end_inner);
      append_products(wave, first, end, first_inner, end_inner);
    }
    append_evacuation(first, end);
    append_copies(wave);
    return {};
  }

  [[nodiscard]] bool single_tile() const { return tile_count_ == 1; }

  // Position within the wave; below the tile count, so it fits 16 bits.
  static std::uint16_t compute_tile(std::size_t output_index, std::size_t wave_first) {
    return static_cast<std::uint16_t>(output_index - wave_first);
  }

  void add_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                      std::size_t live_from, std::size_t live_until, AllocationKind kind) {
    schedule_.allocations.push_back(Allocation{tensor, tile, address, size, live_from, live_until, kind});
  }

  // Address of slot `slot` plus `offset` in the exchange window; slots of one
  // batch fit the 32 KiB window, so this stays within 32 bits.
  [[nodiscard]] std::uint32_t slot_address(std::size_t slot, std::uint32_t offset) const {
    const std::uint64_t address =
        std::uint64_t{exchange::EXCHANGE_WINDOW_BASE} + offset + std::uint64_t{slot} * g_.slot_bytes;
    const auto narrow = checked_narrow<std::uint32_t>(address);
    if (!narrow) {
      internal_error("GEMM exchange slot address beyond 32 bits");
    }
    return *narrow;
  }

  void append_operand_exchange(std::size_t first, std::size_t end, std::size_t first_inner, std::size_t end_inner) {
    const std::size_t exchange_phase = schedule_.phases.size();
    std::vector<Transfer> transfers;
    transfers.reserve(2 * (end_inner - first_inner) * (end - first));
    for (std::size_t k = first_inner; k < end_inner; ++k) {
      const std::size_t slot = k - first_inner;
      for (std::size_t i = first; i < end; ++i) {
        const std::uint16_t tile = compute_tile(i, first);
        const BlockPlacement& block = plan_.output[i];
        const BlockPlacement& left = plan_.left[std::size_t{block.block_row} * g_.inner_grid + k];
        const BlockPlacement& right = plan_.right[k * g_.column_grid + block.block_column];
        // Operands resident on the compute tile are read in place.
        if (left.tile != tile) {
          const std::uint32_t bytes = g_.left_block_bytes(left.rows);
          transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes, std::nullopt});
          add_allocation(left.tensor, tile, slot_address(slot, 0), bytes, exchange_phase, exchange_phase + 1,
                         AllocationKind::exchange_staging(exchange_phase));
        }
        if (right.tile != tile) {
          transfers.push_back(Transfer{right.tile, tile, right.tensor, g_.right_block_bytes, std::nullopt});
          add_allocation(right.tensor, tile, slot_address(slot, g_.max_left_bytes), g_.right_block_bytes,
                         exchange_phase, exchange_phase + 1, AllocationKind::exchange_staging(exchange_phase));
        }
      }
    }
    schedule_.phases.push_back(Phase::exchange(std::move(transfers)));
  }

  void append_products(std::size_t wave, std::size_t first, std::size_t end, std::size_t first_inner,
                       std::size_t end_inner) {
    const std::size_t compute_phase = schedule_.phases.size();
    const bool widens = g_.config.data_type.expands_weights();
    if (widens) {
      // Empty lifetimes: the widened copy only gives the widening kernel an
      // address and lives within one command.
      for (std::size_t i = first; i < end; ++i) {
        add_allocation(g_.widened_tensor(i), compute_tile(i, first), g_.expanded_right_address,
                       g_.expanded_right_block_bytes, compute_phase, compute_phase, AllocationKind::home());
      }
    }
    std::vector<KernelCommandHandle> commands;
    commands.reserve((end_inner - first_inner) * (end - first) * (widens ? 2 : 1));
    for (std::size_t k = first_inner; k < end_inner; ++k) {
      for (std::size_t i = first; i < end; ++i) {
        const std::uint16_t tile = compute_tile(i, first);
        const BlockPlacement& block = plan_.output[i];
        const BlockPlacement& left = plan_.left[std::size_t{block.block_row} * g_.inner_grid + k];
        const BlockPlacement& right = plan_.right[k * g_.column_grid + block.block_column];
        TensorId right_operand = right.tensor;
        if (widens) {
          right_operand = g_.widened_tensor(i);
          commands.push_back(widening_command(wave, k, tile, right.tensor, right_operand));
        }
        commands.push_back(gemm_command(k, tile, i, block, left.tensor, right_operand));
      }
    }
    schedule_.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  }

  [[nodiscard]] KernelCommandHandle widening_command(std::size_t wave, std::size_t k, std::uint16_t tile,
                                                     TensorId right, TensorId widened) const {
    const auto& config = g_.config;
    CommandBuilder command(tile, "expand_f8_f143_to_f16");
    command.output(widened)
        .inputs({right, right})
        .arguments({std::uint32_t{config.inner_block_dimension} * config.block_dimension,
                    scale_argument_word(config.data_type.weight_scale())})
        .role("weight-expansion")
        .alignment(4);
    if (retained_) {
      command.shape({config.inner_block_dimension, config.block_dimension})
          .metadata("bytes", g_.expanded_right_block_bytes)
          .metadata("inner_block", k)
          .metadata("label", "expand FP8 weights to FP16")
          .metadata("wave", wave);
    }
    return command.share();
  }

  [[nodiscard]] KernelCommandHandle gemm_command(std::size_t k, std::uint16_t tile, std::size_t output_index,
                                                 const BlockPlacement& block, TensorId left, TensorId right) const {
    const auto& config = g_.config;
    CommandBuilder command(tile, std::string(config.data_type.kernel_operation(k == 0, block.rows == g_.base_rows)));
    command.output(g_.accumulator_tensor(output_index))
        .inputs({left, right})
        .shape({block.rows, config.inner_block_dimension, config.block_dimension})
        .role("blocked-gemm")
        .alignment(32);
    if (const auto product = config.data_type.product_scale()) {
      // The kernels take the product scale as a six-bit two's-complement field.
      command.arguments({static_cast<std::uint32_t>(static_cast<std::uint16_t>(*product)) & 0x3FU});
    }
    if (retained_) {
      CommandMetadata metadata = block_metadata_[output_index - wave_first_];
      metadata.emplace("inner_block", std::to_string(k));
      metadata.emplace("label",
                       fmt::format("GEMM block ({}, {}) inner block {}", block.block_row, block.block_column, k));
      command.all_metadata(std::move(metadata));
    }
    return command.share();
  }

  // What every product command of one output block of the wave says, all but
  // its inner block and label: built once per block, copied per inner block.
  void wave_metadata(std::size_t wave, std::size_t first, std::size_t end) {
    const auto& config = g_.config;
    wave_first_ = first;
    block_metadata_.clear();
    block_metadata_.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      const BlockPlacement& block = plan_.output[i];
      block_metadata_.push_back(CommandBuilder(0, std::string())
                                    .metadata("block_dimension", config.block_dimension)
                                    .metadata("inner_block_dimension", config.inner_block_dimension)
                                    .metadata("output_block_column", block.block_column)
                                    .metadata("output_block_row", block.block_row)
                                    .metadata("output_bytes", g_.output_block_bytes(block.rows))
                                    .metadata("row_start", block.row_start)
                                    .metadata("rows", block.rows)
                                    .metadata("wave", wave)
                                    .build()
                                    .metadata);
    }
  }

  void append_evacuation(std::size_t first, std::size_t end) {
    const std::size_t evacuation_phase = schedule_.phases.size();
    const std::uint32_t row_bytes = std::uint32_t{g_.config.block_dimension} * g_.output_element_bytes;
    chunks_.clear();
    std::vector<Transfer> transfers;
    transfers.reserve(MAX_CHUNKS * (end - first));
    for (std::size_t i = first; i < end; ++i) {
      const std::uint16_t tile = compute_tile(i, first);
      const BlockPlacement& block = plan_.output[i];
      const std::size_t chunk_count = ceil_div(block.rows, evacuation_rows_);
      if (chunk_count > MAX_CHUNKS) {
        internal_error("GEMM accumulator needs more than two evacuation transfers");
      }
      for (std::size_t n = 0; n < chunk_count; ++n) {
        const auto row_offset = static_cast<std::uint16_t>(n * evacuation_rows_);
        const auto rows = static_cast<std::uint16_t>(std::min<std::size_t>(evacuation_rows_, block.rows - row_offset));
        // Offsets and sizes stay within the accumulator (at most 32 KiB) and
        // within the block's resident storage (checked against 32 bits).
        const std::uint32_t offset = std::uint32_t{row_offset} * row_bytes;
        const std::uint32_t bytes = std::uint32_t{rows} * row_bytes;
        const TensorId tensor = g_.evacuation_tensor(i, n);
        const AllocationKind destination = AllocationKind::home_alias(block.tensor);
        if (single_tile()) {
          add_allocation(tensor, block.tile, block.address + offset, bytes, evacuation_phase + 1, evacuation_phase + 2,
                         destination);
          add_allocation(tensor, tile, QEL21_INTERLEAVED_BASE + offset, bytes, evacuation_phase, evacuation_phase + 1,
                         AllocationKind::exchange_staging(evacuation_phase));
        } else {
          add_allocation(tensor, tile, QEL21_INTERLEAVED_BASE + offset, bytes, evacuation_phase, evacuation_phase,
                         AllocationKind::home());
          add_allocation(tensor, block.tile, exchange::EXCHANGE_WINDOW_BASE + offset, bytes, evacuation_phase,
                         evacuation_phase + 1, AllocationKind::exchange_staging(evacuation_phase));
          add_allocation(tensor, block.tile, block.address + offset, bytes, evacuation_phase + 1, evacuation_phase + 2,
                         destination);
          transfers.push_back(Transfer{tile, block.tile, tensor, bytes, std::nullopt});
        }
        chunks_.push_back(Chunk{i, tensor, block.tile, row_offset, rows, bytes});
      }
    }
    schedule_.phases.push_back(Phase::exchange(std::move(transfers)));
  }

  void append_copies(std::size_t wave) {
    const std::size_t copy_phase = schedule_.phases.size();
    std::vector<KernelCommandHandle> commands;
    commands.reserve(chunks_.size());
    for (const Chunk& chunk : chunks_) {
      const BlockPlacement& block = plan_.output[chunk.output_index];
      const auto row_end = static_cast<std::size_t>(chunk.row_offset) + chunk.rows;
      CommandBuilder command = CommandBuilder::copy_u64(chunk.owner, chunk.tensor, chunk.tensor, chunk.bytes);
      if (retained_) {
        command.shape({chunk.bytes / COPY_UNIT_BYTES})
            .role(fmt::format("output-wave-{}-rows-{}..{}", wave, chunk.row_offset, row_end))
            .metadata("bytes", chunk.bytes)
            .metadata("label", fmt::format("store GEMM block ({}, {}) rows {}..{}", block.block_row, block.block_column,
                                           chunk.row_offset, row_end))
            .metadata("output_block_column", block.block_column)
            .metadata("output_block_row", block.block_row)
            .metadata("row_start", std::size_t{block.row_start} + chunk.row_offset)
            .metadata("rows", chunk.rows)
            .metadata("wave", wave);
      } else {
        command.role("gemm-output");
      }
      commands.push_back(command.share());
    }
    schedule_.phases.push_back(Phase::compute(OpId{copy_phase}, std::move(commands)));
  }

  const GemmGeometry& g_;
  BlockedGemmPlan& plan_;
  Schedule& schedule_;
  std::size_t tile_count_;
  bool retained_;
  std::size_t batches_;
  std::uint16_t evacuation_rows_{0};
  std::vector<Chunk> chunks_;
  std::size_t wave_first_{0};
  std::vector<CommandMetadata> block_metadata_;  // per output block of the wave
};

}  // namespace

Status build_blocked_gemm_phases(const GemmGeometry& geometry, BlockedGemmPlan& plan) {
  return WaveScheduler(geometry, plan).build();
}

}  // namespace qel::gemm_detail
