#include "qel/gemm/input_placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qel/compose/composition.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/gemm/reblock_arguments.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/placement/window.hpp"
#include "qel/support/internal_error.hpp"

namespace qel {
namespace {

// What the two families (row shards, A16 blocks) say differently.
struct InputForm {
  bool row_shards{false};
  std::string_view fp16_required;
  std::string_view role;
  std::string_view quantizing_role;
  std::string_view label;
  std::string_view staging_exhausted;  // {} = the tile
};

constexpr InputForm ROW_SHARD_FORM{
    .row_shards = true,
    .fp16_required = "A16 composition requires an FP16 GEMM",
    .role = "row-sharded A16 GEMM input placement",
    .quantizing_role = "row-sharded A16 to native FP8 GEMM input placement",
    .label = "place row-sharded GEMM input",
    .staging_exhausted = "A16 GEMM input staging exhausts tile {} exchange window",
};

constexpr InputForm BLOCK_FORM{
    .row_shards = false,
    .fp16_required = "A16 block composition requires an FP16 GEMM",
    .role = "distributed A16 GEMM input placement",
    .quantizing_role = "distributed A16 to native FP8 GEMM input placement",
    .label = "place distributed GEMM input",
    .staging_exhausted = "distributed A16 GEMM input staging exhausts tile {} exchange window",
};

// One input piece in A16 layout, whichever family it came from: rows
// [row_start, row_start + rows) of columns [column_start, column_start +
// columns), panels `rows` high. A row shard holds columns from 0.
struct InputPiece {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t address{0};
  std::uint16_t row_start{0};
  std::uint16_t rows{0};
  std::uint16_t column_start{0};
  std::uint16_t columns{0};

  [[nodiscard]] std::uint32_t row_end() const { return std::uint32_t{row_start} + rows; }
  // Pieces of one column range may feed the same left blocks.
  [[nodiscard]] std::pair<std::uint16_t, std::uint16_t> column_range() const { return {column_start, columns}; }
};

// What one piece contributes to one left block: `copy_rows` rows from its
// row `source_row_start` on, landing at the block's row
// `destination_row_start`; the bytes carrying them across the block's panels
// start at `source_address` on the piece's tile.
struct Fragment {
  std::size_t piece{0};
  std::uint16_t source_row_start{0};
  std::uint16_t destination_row_start{0};
  std::uint16_t copy_rows{0};
  std::uint32_t source_address{0};
  std::uint32_t source_bytes{0};
  bool remote{false};
  std::optional<std::uint32_t> staging_address;  // remote fragments, once staged
  KernelCommand command;                         // all but the inputs, which name the view
};

// The prelude of one append, planned in full before the schedule is touched.
class PreludePlanner {
 public:
  PreludePlanner(const InputForm& form, std::vector<InputPiece> pieces, const BlockedGemmConfig& config,
                 const BlockedGemmPlan& plan)
      : form_(form), pieces_(std::move(pieces)), config_(config), plan_(plan) {}

  Status plan() {
    QEL_TRY(check_address_ranges());
    QEL_TRY(sort_and_check_overlaps());
    fragments_.resize(plan_.left.size());
    for (std::size_t b = 0; b < plan_.left.size(); ++b) {
      QEL_TRY(build_fragments(b));
    }
    return stage();
  }

  // Appends the prelude's passes and views; cannot fail.
  void append_to(Schedule& schedule, FreshTensors& fresh) {
    for (const WindowPass& positions : passes_) {
      OperatorPass pass(schedule);
      for (const std::size_t b : positions) {
        const BlockPlacement& block = plan_.left[b];
        for (Fragment& fragment : fragments_[b]) {
          const InputPiece& piece = pieces_[fragment.piece];
          const TensorId view = add_home_alias(schedule, fresh, piece.tensor,
                                               {.tile = piece.tile,
                                                .address = fragment.source_address,
                                                .size = fragment.source_bytes,
                                                .live_from = pass.exchange_phase(),
                                                .live_until = pass.compute_phase() + 1});
          if (fragment.remote) {
            pass.send(Transfer{piece.tile, block.tile, view, fragment.source_bytes, fragment.staging_address});
          }
          fragment.command.inputs = {view, view};
          pass.launch(std::move(fragment.command));
        }
      }
      pass.append_to(schedule);
    }
  }

 private:
  // A piece's bytes must lie inside 32 bits for its views to be addressable;
  // past that every offset below would wrap.
  Status check_address_ranges() const {
    for (const InputPiece& piece : pieces_) {
      const auto bytes = checked_storage_bytes(StorageLayout::A16, piece.rows, piece.columns);
      if (!bytes || !checked_add(piece.address, *bytes)) {
        return memory_error(fmt::format("A16 input piece of tensor {} on tile {} passes the 32-bit address space",
                                        piece.tensor, piece.tile));
      }
    }
    return {};
  }

  // Orders the pieces that hold rows by column range, then first row, and
  // refuses two of one column range that share a row: the coverage check
  // counts rows, so overlapping pieces could pass it with rows missing, and
  // two fragments would write the same rows of a block.
  Status sort_and_check_overlaps() {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (pieces_[i].rows != 0) {
        order_.push_back(i);
      }
    }
    std::ranges::sort(order_, {}, [&](std::size_t i) {
      const InputPiece& piece = pieces_[i];
      return std::tuple{piece.column_start, piece.columns, piece.row_start, i};
    });
    for (std::size_t k = 1; k < order_.size(); ++k) {
      const InputPiece& earlier = pieces_[order_[k - 1]];
      const InputPiece& later = pieces_[order_[k]];
      if (earlier.column_range() != later.column_range() || earlier.row_end() <= later.row_start) {
        continue;
      }
      const std::uint32_t overlap_end = std::min(earlier.row_end(), later.row_end());
      if (form_.row_shards) {
        return graph_error(fmt::format("A16 input row shards of tensors {} and {} overlap in rows {}..{}",
                                       earlier.tensor, later.tensor, later.row_start, overlap_end));
      }
      return graph_error(fmt::format("A16 input blocks of tensors {} and {} overlap in rows {}..{} of columns {}..{}",
                                     earlier.tensor, later.tensor, later.row_start, overlap_end, later.column_start,
                                     std::uint32_t{later.column_start} + later.columns));
    }
    return {};
  }

  // The pieces of one column range that share rows with the left block, in
  // row order: a binary search to the first piece that ends after the
  // block's first row, then a sweep. Pieces of one range do not overlap, so
  // their ends rise with their starts.
  Status build_fragments(std::size_t b) {
    const BlockPlacement& block = plan_.left[b];
    const std::pair<std::uint16_t, std::uint16_t> range =
        form_.row_shards ? std::pair<std::uint16_t, std::uint16_t>{0, config_.inner_dimension}
                         : std::pair{block.column_start, block.columns};
    const std::uint32_t block_end = std::uint32_t{block.row_start} + block.rows;
    const auto first = std::ranges::lower_bound(
        order_, std::tuple{range.first, range.second, std::uint32_t{block.row_start} + 1}, {}, [&](std::size_t i) {
          const InputPiece& piece = pieces_[i];
          return std::tuple{piece.column_start, piece.columns, piece.row_end()};
        });
    std::vector<Fragment>& fragments = fragments_[b];
    std::uint32_t covered = 0;
    for (auto at = first; at != order_.end(); ++at) {
      const InputPiece& piece = pieces_[*at];
      if (piece.column_range() != range || piece.row_start >= block_end) {
        break;
      }
      const std::uint32_t start = std::max<std::uint32_t>(block.row_start, piece.row_start);
      const std::uint32_t end = std::min(block_end, piece.row_end());
      Fragment fragment;
      fragment.piece = *at;
      fragment.source_row_start = static_cast<std::uint16_t>(start - piece.row_start);
      fragment.destination_row_start = static_cast<std::uint16_t>(start - block.row_start);
      fragment.copy_rows = static_cast<std::uint16_t>(end - start);
      covered += fragment.copy_rows;
      fragments.push_back(std::move(fragment));
    }
    if (form_.row_shards) {
      // Row shards contribute in input order.
      std::ranges::sort(fragments, {}, &Fragment::piece);
    }
    if (covered != block.rows) {
      if (form_.row_shards) {
        return graph_error(
            fmt::format("GEMM row block {}..{} has only {} A16 source rows", block.row_start, block_end, covered));
      }
      return graph_error(fmt::format("GEMM input block ({}, {}) has only {} source rows", block.block_row,
                                     block.block_column, covered));
    }
    const bool exact = fragments.size() == 1 && fragments[0].copy_rows == block.rows &&
                       fragments[0].source_row_start == 0 && pieces_[fragments[0].piece].rows == block.rows;
    for (Fragment& fragment : fragments) {
      QEL_TRY(describe(block, exact, fragment));
    }
    return {};
  }

  // The fragment's bytes, whether it travels, and its kernel.
  Status describe(const BlockPlacement& block, bool exact, Fragment& fragment) const {
    const InputPiece& piece = pieces_[fragment.piece];
    // Inside the piece, whose bytes fit 32 bits: the block's first panel,
    // then the fragment's first row.
    fragment.source_address = piece.address + element_offset(StorageLayout::A16, piece.rows, fragment.source_row_start,
                                                             block.column_start - piece.column_start);
    const std::uint32_t panels = panel_count(StorageLayout::A16, block.columns);
    fragment.source_bytes = panel_span_bytes(piece.rows, panels, fragment.copy_rows);
    fragment.remote = piece.tile != block.tile;
    // The span grows with the piece's panel height, not the block's, so a
    // tall piece can need more than one transfer carries; lowering would
    // refuse it long after the append reported success.
    if (fragment.remote && fragment.source_bytes > exchange::MAX_TRANSFER_BYTES) {
      return memory_error(
          fmt::format("{}-byte A16 GEMM input fragment for tile {} exceeds one exchange transfer of {} bytes",
                      fragment.source_bytes, block.tile, exchange::MAX_TRANSFER_BYTES));
    }

    const std::optional<std::int8_t> scale = config_.data_type.input_scale();
    std::string_view operation;
    std::vector<std::uint32_t> arguments;
    if (exact && !scale) {
      operation = "copy_u64";
      arguments = copy_u64_arguments(fragment.source_bytes);
    } else if (exact) {
      operation = "quantize_a16_to_a32_f143";
      arguments = {block.rows, block.columns, scale_argument_word(*scale)};
    } else {
      operation = scale ? "quantize_reblock_a16_to_a32_f143" : "reblock_f16_a16_to_a16";
      QEL_ASSIGN_OR_RETURN(const std::uint32_t heights, pack_reblock_row_pair(piece.rows, block.rows));
      QEL_ASSIGN_OR_RETURN(const std::uint32_t offsets, pack_reblock_row_pair(0, fragment.destination_row_start));
      QEL_ASSIGN_OR_RETURN(const std::uint32_t count, pack_a16_reblock_count(fragment.copy_rows, block.columns, scale));
      arguments = {heights, offsets, count};
    }
    std::vector<std::size_t> shape;
    if (!form_.row_shards) {
      shape = {piece.rows, block.rows, fragment.copy_rows, block.columns};
    } else if (exact) {
      shape = {block.rows, block.columns};
    } else {
      shape = {piece.rows, block.rows, fragment.copy_rows};
    }
    fragment.command = CommandBuilder(block.tile, std::string(operation))
                           .output(block.tensor)
                           .arguments(std::move(arguments))
                           .shape(std::move(shape))
                           .role(std::string(scale ? form_.quantizing_role : form_.role))
                           .alignment(scale ? 16 : COPY_UNIT_BYTES)
                           .metadata("column_start", block.column_start)
                           .metadata("copy_rows", fragment.copy_rows)
                           .metadata("label", std::string(form_.label))
                           .metadata("row_start", block.row_start)
                           .build();
    return {};
  }

  // Spreads the left blocks over passes so that the remote fragments landing
  // on a tile in one pass fit its exchange window, and gives every remote
  // fragment its landing address, stacked from the window's base in each
  // pass exactly as the partition stacked them.
  Status stage() {
    std::vector<WindowRequirement> requirements(plan_.left.size());
    for (std::size_t b = 0; b < plan_.left.size(); ++b) {
      requirements[b].tile = plan_.left[b].tile;
      for (const Fragment& fragment : fragments_[b]) {
        if (fragment.remote) {
          requirements[b].regions.push_back(fragment.source_bytes);
        }
      }
    }
    QEL_ASSIGN_OR_RETURN(passes_,
                         partition_address_window(requirements, config_.tile_count, exchange::EXCHANGE_WINDOW_BASE,
                                                  exchange::EXCHANGE_WINDOW_LIMIT, ExchangeStagingCursors::ALIGNMENT));
    ExchangeStagingCursors cursors(config_.tile_count);
    for (const WindowPass& pass : passes_) {
      cursors.reset();
      for (const std::size_t b : pass) {
        const std::uint16_t tile = plan_.left[b].tile;
        for (Fragment& fragment : fragments_[b]) {
          if (!fragment.remote) {
            continue;
          }
          const auto staged = cursors.stage(tile, fragment.source_bytes);
          if (!staged) {
            switch (staged.error()) {
              case StagingFailure::AddressOverflow:
                return memory_error("A16 staging address overflow");
              case StagingFailure::WindowExhausted:
                return memory_error(fmt::format(fmt::runtime(form_.staging_exhausted), tile));
            }
          }
          fragment.staging_address = *staged;
        }
      }
    }
    return {};
  }

  const InputForm& form_;
  std::vector<InputPiece> pieces_;
  const BlockedGemmConfig& config_;
  const BlockedGemmPlan& plan_;
  std::vector<std::size_t> order_;                // pieces with rows, by column range and first row
  std::vector<std::vector<Fragment>> fragments_;  // per left block
  std::vector<WindowPass> passes_;
};

// The policy form of both families: plan the GEMM against the parent, plan
// the prelude, then append the prelude and the GEMM.
Result<AppendedBlockedGemm> append_with_input(Schedule& schedule, const InputForm& form, std::vector<InputPiece> pieces,
                                              const BlockedGemmConfig& config, const MemoryPolicy& memory,
                                              const Status& input_check) {
  if (config.data_type.kind() == GemmDataType::Kind::F32) {
    return graph_error(std::string(form.fp16_required));
  }
  QEL_TRY(memory.validate());
  // Remote fragments land at fixed offsets of the exchange window that no
  // allocation records.
  QEL_TRY(refuse_exchange_window_arenas(memory));
  QEL_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory));
  QEL_TRY(remap_gemm_tensors(plan, next_fresh_tensor(schedule).value));
  FreshTensors fresh = FreshTensors::after(plan.schedule);
  QEL_TRY(input_check);

  const std::size_t phase_count = schedule.phases.size();
  const std::size_t allocation_count = schedule.allocations.size();
  const std::size_t first_compute_phase = phase_count + 1;
  PreludePlanner prelude(form, std::move(pieces), config, plan);
  QEL_TRY(prelude.plan());
  prelude.append_to(schedule, fresh);

  prepare_appended_gemm_lifetimes(plan);
  std::unordered_set<TensorId> left_tensors;
  left_tensors.reserve(plan.left.size());
  for (const BlockPlacement& block : plan.left) {
    left_tensors.insert(block.tensor);
  }
  const std::size_t gemm_allocations = schedule.allocations.size();
  if (Status appended = append_child_schedule(schedule, plan.schedule); !appended) {
    // Leave the parent as it was: drop the prelude.
    schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phase_count), schedule.phases.end());
    schedule.allocations.resize(allocation_count);
    forget_live_occupancy(schedule);
    return std::unexpected(std::move(appended).error());
  }
  set_appended_gemm_left_start(std::span(schedule.allocations).subspan(gemm_allocations), left_tensors,
                               first_compute_phase);
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

Status check_shard_columns(std::span<const RowShardPlacement> input, const BlockedGemmConfig& config) {
  for (const RowShardPlacement& shard : input) {
    if (shard.columns != config.inner_dimension) {
      return graph_error(fmt::format("A16 input columns do not all match {}", config.inner_dimension));
    }
  }
  return {};
}

// Only A16 bytes can be read as A16: GEMM results are C16, native FP8 left
// blocks A32.
Status check_block_layouts(std::span<const BlockPlacement> input) {
  for (const BlockPlacement& block : input) {
    if (block.layout != StorageLayout::A16) {
      const std::string layout = block.layout ? std::string(qel_enum_name(*block.layout)) : "an unstated layout";
      return graph_error(
          fmt::format("A16 block composition requires A16 blocks, not {} (tensor {})", layout, block.tensor));
    }
  }
  return {};
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  std::vector<InputPiece> pieces;
  pieces.reserve(input.size());
  for (const RowShardPlacement& shard : input) {
    pieces.push_back(
        InputPiece{shard.tensor, shard.tile, shard.address, shard.row_start, shard.rows, 0, shard.columns});
  }
  return append_with_input(schedule, ROW_SHARD_FORM, std::move(pieces), config, memory,
                           check_shard_columns(input, config));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(Schedule& schedule,
                                                                             std::span<const RowShardPlacement> input,
                                                                             const BlockedGemmConfig& config,
                                                                             std::span<const MemoryArena> arenas) {
  return with_arenas(arenas, [&](const MemoryPolicy& memory) {
    return append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, input, config, memory);
  });
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(Schedule& schedule,
                                                                   std::span<const RowShardPlacement> input,
                                                                   const BlockedGemmConfig& config) {
  return with_data_window(config.data_base, config.data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_blocked_gemm_f16_with_a16_input_in_arenas(schedule, input, config, arenas);
  });
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  std::vector<InputPiece> pieces;
  pieces.reserve(input.size());
  for (const BlockPlacement& block : input) {
    pieces.push_back(InputPiece{block.tensor, block.tile, block.address, block.row_start, block.rows,
                                block.column_start, block.columns});
  }
  return append_with_input(schedule, BLOCK_FORM, std::move(pieces), config, memory, check_block_layouts(input));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& schedule,
                                                                              std::span<const BlockPlacement> input,
                                                                              const BlockedGemmConfig& config,
                                                                              std::span<const MemoryArena> arenas) {
  return with_arenas(arenas, [&](const MemoryPolicy& memory) {
    return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, memory);
  });
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config) {
  return with_data_window(config.data_base, config.data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, arenas);
  });
}

}  // namespace qel
