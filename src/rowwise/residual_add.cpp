/*
 * Adds one set of FP16 row shards into another in place, pairing each destination shard with the
 * source shard that covers the same rows. SourceIndex finds each pair by row range, and sources on
 * another tile are delivered over the exchange. Every add kernel goes into a single operator pass
 * that is appended at the end. The destination placements are returned as given, since the sums
 * overwrite their tensors.
 */
#include "qel/rowwise/residual_add.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "qel/compose/kernel_command.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/exchange/error.hpp"
#include "qel/layout/storage.hpp"

namespace qel {
namespace {

// FP16 values move and add as 32-bit words, two at a time.
constexpr std::uint32_t WORD_BYTES = 4;

// The first source shard of each row range, for lookups.
class SourceIndex {
 public:
  // try_emplace keeps the first source for each row range, so any later duplicate is never used.
  explicit SourceIndex(std::span<const RowShardPlacement> source) : source_(source) {
    first_.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      first_.try_emplace(key(source[i]), i);
    }
  }
  // Matches on row start and row count only; the caller checks tiles and columns.
  [[nodiscard]] const RowShardPlacement* find(const RowShardPlacement& destination) const {
    const auto found = first_.find(key(destination));
    return found == first_.end() ? nullptr : &source_[found->second];
  }

 private:
  static std::uint32_t key(const RowShardPlacement& shard) {
    // Row start goes in the high 16 bits and row count in the low 16, so distinct ranges never
    // share a key: rows 32..48 give 0x00200010.
    return (std::uint32_t{shard.row_start} << 16U) | shard.rows;
  }
  std::span<const RowShardPlacement> source_;
  std::unordered_map<std::uint32_t, std::size_t> first_;
};

Status check_tile(const Schedule& schedule, const RowShardPlacement& shard) {
  if (shard.tile >= schedule.tile_count) {
    return graph_error(fmt::format("row-sharded add shard on tile {} is outside the schedule's {} tiles", shard.tile,
                                   schedule.tile_count));
  }
  return {};
}

KernelCommandHandle add_command(const RowShardPlacement& destination, const RowShardPlacement& source,
                                std::uint32_t bytes) {
  // The destination is both the output and the first input, so the sum replaces it; the work is
  // split over bytes / WORD_BYTES words.
  return CommandBuilder(destination.tile, "add_f16")
      .output(destination.tensor)
      .inputs({destination.tensor, source.tensor})
      .arguments(worker_split_arguments(bytes / WORD_BYTES))
      .shape({destination.rows, destination.columns})
      .role("row-sharded-residual")
      .alignment(WORD_BYTES)
      .metadata("columns", destination.columns)
      .metadata("label", "row-sharded residual add")
      .metadata("row_start", destination.row_start)
      .metadata("rows", destination.rows)
      .share();
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source) {
  if (destination.empty() || destination.size() != source.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  const SourceIndex sources(source);
  OperatorPass pass(schedule);
  ExchangeDeliveries deliveries(schedule.tile_count);
  for (const RowShardPlacement& d : destination) {
    const RowShardPlacement* s = sources.find(d);
    if (s == nullptr) {
      return graph_error("row-sharded add source is missing");
    }
    // An even column count lets FP16 pairs fill whole 32-bit words, which add_command counts as
    // bytes / WORD_BYTES.
    if (s->columns != d.columns || d.columns % 2 != 0) {
      return graph_error("row-sharded add inputs have incompatible columns");
    }
    QEL_TRY(check_tile(schedule, d));
    QEL_TRY(check_tile(schedule, *s));
    const std::uint32_t bytes = storage_bytes(StorageLayout::A16, d.rows, d.columns);
    // Empty shards get no delivery and no launch, but they are still returned.
    if (bytes == 0) {
      continue;
    }
    // A source on the destination's tile is read where it lies; any other source must fit in one
    // exchange transfer.
    if (s->tile != d.tile) {
      if (bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("row-sharded add source of {} bytes exceeds one exchange transfer of {} bytes",
                                       bytes, exchange::MAX_TRANSFER_BYTES));
      }
      if (!deliveries.deliver(pass, s->tile, d.tile, s->tensor, bytes)) {
        // A source of at most one transfer cannot pass 32 bits from the
        // window base, so the window itself is what ran out.
        return graph_error("row-sharded add source exceeds the exchange window");
      }
    }
    pass.launch(add_command(d, *s, bytes));
  }
  // Every delivery and add goes into this single pass.
  pass.append_to(schedule);
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace qel
