/*
 * Splices a FlashAttention plan into an existing schedule whose queries, keys and values sit in
 * A16 row shards, and gathers the plan's per-head outputs back into A16 row shards. On the way in,
 * plan tensors get addresses around what the schedule keeps live and IDs past the schedule's own.
 * One pack pass each then fills the query, key and value blocks, and the plan's schedule is
 * appended with lifetimes widened to cover the packs. On the way out, tasks are grouped by batch
 * and query rows, one group per destination tile, and unpacked in passes sized to the exchange
 * window.
 */
#include "qel/attention/composition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qel/compose/composition.hpp"
#include "qel/compose/kernel_command.hpp"
#include "qel/compose/memory_forms.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/compose/schedule_fields.hpp"
#include "qel/exchange/error.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

// Columns in one A16 panel. A head's first column divided by this gives the panel it starts in,
// and the remainder gives its column inside that panel.
constexpr std::size_t PANEL_COLUMNS_A16 = panel_columns(StorageLayout::A16);
// Flattened row indices (batch times length plus row) must fit in 16 bits, as the gather stores
// shard starts in uint16_t. 65535 is the largest allowed.
constexpr std::uint32_t ROW_INDEX_LIMIT = std::numeric_limits<std::uint16_t>::max();
// The pack kernels take both block-local row offsets in one word, ten bits
// each.
constexpr std::uint32_t PACK_ROW_OFFSET_BITS = 10;
// Each offset may be at most 1023. A larger one would carry into the neighbouring field once the
// two are shifted and or-ed together.
constexpr std::uint32_t PACK_ROW_OFFSET_LIMIT = (1U << PACK_ROW_OFFSET_BITS) - 1;

// Row shards are whole A16 panels, so the attention's width must be too.
Status require_whole_panels(std::size_t columns) {
  // The width is checked against the 32-bit range before the cast, so an oversized value fails
  // here instead of being truncated into something that passes the panel test.
  if (columns > std::numeric_limits<std::uint32_t>::max() ||
      !whole_panels(StorageLayout::A16, static_cast<std::uint32_t>(columns))) {
    return graph_error(
        fmt::format("attention row shards need a hidden size that is a multiple of 16, not {}", columns));
  }
  return {};
}

// The smallest range that holds every arena.
std::pair<std::uint32_t, std::uint32_t> arena_span(std::span<const MemoryArena> arenas) {
  // Starting from an inverted range lets the first arena set both ends. Both callers here pass
  // non-empty lists, so the inverted pair is never returned.
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t limit = 0;
  for (const MemoryArena& arena : arenas) {
    base = std::min(base, arena.base);
    limit = std::max(limit, arena.limit);
  }
  return {base, limit};
}

// A block of the plan that a pack phase fills: rows [first_row, first_row +
// rows) of the flattened matrix, one head's columns.
struct PackDestination {
  // The packed tensor this block belongs to: a task's query, or a key/value entry's key or value
  // tensor.
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint16_t head{0};
  // Row in the flattened batch-major matrix: batch times the per-batch length, plus the block's
  // own row start.
  std::size_t first_row{0};
  std::uint16_t rows{0};
};

// Builds one destination per task for queries, or one per key/value entry for keys and values. The
// per-batch length is not read from the config but taken as the largest row start plus row count
// over the entries. Example: with length 128, batch 2 and row start 64, the block starts at
// flattened row 320.
Result<std::vector<PackDestination>> pack_destinations(const FlashAttentionPlan& plan, AttentionPackKind kind) {
  std::vector<PackDestination> destinations;
  if (kind == AttentionPackKind::Query) {
    std::size_t length = 0;
    for (const auto& task : plan.tasks) {
      length = std::max<std::size_t>(length, std::size_t{task.query_row_start} + task.query_rows);
    }
    destinations.reserve(plan.tasks.size());
    for (const auto& task : plan.tasks) {
      const std::size_t first = task.batch * length + task.query_row_start;
      // The bound is checked in size_t, before anything is narrowed.
      if (first > ROW_INDEX_LIMIT) {
        return graph_error("attention query row index overflow");
      }
      destinations.push_back({task.query, task.tile, task.head, first, task.query_rows});
    }
    return destinations;
  }
  std::size_t length = 0;
  for (const auto& kv : plan.key_values) {
    length = std::max<std::size_t>(length, std::size_t{kv.key_row_start} + kv.key_rows);
  }
  destinations.reserve(plan.key_values.size());
  for (const auto& kv : plan.key_values) {
    const std::size_t first = kv.batch * length + kv.key_row_start;
    if (first > ROW_INDEX_LIMIT) {
      return graph_error("attention key row index overflow");
    }
    // Keys and values share the entry's rows and tile, so only the tensor depends on the kind.
    destinations.push_back(
        {kind == AttentionPackKind::Key ? kv.key_tensor : kv.value_tensor, kv.tile, kv.head, first, kv.key_rows});
  }
  return destinations;
}

// The shards that overlap a row range, in list order. Shards are swept in
// order of their first row; the running largest end lets the sweep stop at
// the first shard before which nothing reaches the range.
class ShardRows {
 public:
  // Indices are sorted instead of the shards themselves, so the original list positions survive to
  // be returned by overlapping.
  explicit ShardRows(std::span<const RowShardPlacement> shards) : shards_(shards) {
    order_.resize(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
      order_[i] = i;
    }
    // Stable, so shards with the same first row stay in list order.
    std::ranges::stable_sort(order_, {}, [&](std::size_t i) { return shards[i].row_start; });
    reach_.reserve(order_.size());
    std::size_t reach = 0;
    for (const std::size_t i : order_) {
      // reach_ never decreases along the sorted order, which is what lets overlapping stop early.
      reach = std::max(reach, end(i));
      reach_.push_back(reach);
    }
  }

  // Returns the indices of shards with at least one row in [first, last). Example: shards at rows
  // 0, 64 and 128, each 64 rows, queried with [64, 128). The partition point is 2. Position 1 ends
  // at 128 and is taken. Position 0 has reach 64, which is not past 64, so the walk stops and
  // returns {1}.
  [[nodiscard]] std::vector<std::size_t> overlapping(std::size_t first, std::size_t last) const {
    std::vector<std::size_t> found;
    const auto starts_before =
        std::ranges::partition_point(order_, [&](std::size_t i) { return shards_[i].row_start < last; });
    for (auto j = static_cast<std::size_t>(starts_before - order_.begin()); j-- > 0 && reach_[j] > first;) {
      const std::size_t i = order_[j];
      // Empty shards are skipped even when their start falls inside the range. The own-end test is
      // still needed, since reach_ may come from an earlier shard.
      if (shards_[i].rows != 0 && end(i) > first) {
        found.push_back(i);
      }
    }
    // The backward walk yields descending sort positions, so the result is sorted back into list
    // order.
    std::ranges::sort(found);
    return found;
  }

 private:
  // Widened to size_t before adding, so the end cannot wrap in the fields' own type.
  [[nodiscard]] std::size_t end(std::size_t i) const { return std::size_t{shards_[i].row_start} + shards_[i].rows; }

  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> reach_;  // the largest shard end up to each sorted position
};

// One pack command's piece: `count` rows of shard `shard` into a block.
struct PackFragment {
  // Index into the destinations list.
  std::size_t destination{0};
  // Index into the source shard span.
  std::size_t shard{0};
  // First flattened row this piece carries.
  std::size_t first_row{0};
  std::uint32_t count{0};
  // Row inside the shard where the piece starts. It is packed with destination_offset into one
  // kernel argument.
  std::uint32_t source_offset{0};
  // Row inside the block where the piece lands.
  std::uint32_t destination_offset{0};
  // Start of the shard's bytes from the head's first panel onward. view_bytes covers every shard
  // row of those panels.
  std::uint32_t view_address{0};
  std::uint32_t view_bytes{0};
  std::optional<std::uint32_t> landing;  // on the block's tile, when the shard is elsewhere
};

// Maps the pack kind to its kernel's operation name. The return after the switch covers values
// outside the three enumerators.
std::string_view pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "attention_pack_query_f16";
    case AttentionPackKind::Key:
      return "attention_pack_key_f16";
    case AttentionPackKind::Value:
      return "attention_pack_value_f16";
  }
  return "?";
}

// Rows covered by the union of [first, end) ranges.
std::size_t covered_rows(std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  std::ranges::sort(ranges);
  std::size_t covered = 0;
  std::size_t reach = 0;
  for (const auto& [first, end] : ranges) {
    const std::size_t from = std::max(first, reach);
    if (end > from) {
      covered += end - from;
      reach = end;
    }
  }
  return covered;
}

// Restores the schedule's phase and allocation lists to their lengths at
// construction unless the append succeeded, so a failed append leaves no
// trace.
class AppendRollback {
 public:
  // Records the list lengths, so it must be constructed before the first append it guards.
  explicit AppendRollback(Schedule& schedule)
      : schedule_(schedule), phases_(schedule.phases.size()), allocations_(schedule.allocations.size()) {}
  AppendRollback(const AppendRollback&) = delete;
  AppendRollback& operator=(const AppendRollback&) = delete;
  ~AppendRollback() {
    if (!committed_) {
      // Only the phase and allocation lists are truncated back. forget_live_occupancy is then
      // called on the shortened schedule.
      schedule_.phases.resize(phases_);
      schedule_.allocations.resize(allocations_);
      forget_live_occupancy(schedule_);
    }
  }
  void commit() { committed_ = true; }

 private:
  Schedule& schedule_;
  std::size_t phases_;
  std::size_t allocations_;
  bool committed_{false};
};

// A query block of the gather's output: the tasks of every head for one
// batch and query rows, in head order.
struct GatherGroup {
  std::uint16_t batch{0};
  std::uint16_t query_row_start{0};
  std::uint16_t rows{0};
  // Indices into plan.tasks. After the completeness check, position h holds the task for head h.
  std::vector<std::size_t> tasks;
};

}  // namespace

// Gives each plan tensor a new address on its tile, avoiding what the parent holds live from its
// end onward. Scores are placed first, one per task as it is visited, and may use the low
// interleaved region as well as the given arenas. Queries, accumulators, weights, outputs, keys
// and values are then placed largest first from the given arenas only. Finally, the plan's home
// allocations are rewritten to the new addresses.
Status relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                   std::span<const MemoryArena> arenas) {
  if (arenas.empty()) {
    return memory_error("attention relocation requires an SRAM arena");
  }
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  const std::vector<MemoryArena> given(arenas.begin(), arenas.end());
  // Scratch arenas: the interleaved region first, then each given arena not already in the list.
  std::vector<MemoryArena> scratch{MemoryArena::low(QEL21_INTERLEAVED_BASE, QEL21_INTERLEAVED_LIMIT)};
  for (const MemoryArena& arena : arenas) {
    if (std::ranges::find(scratch, arena) == scratch.end()) {
      scratch.push_back(arena);
    }
  }
  const auto [base, limit] = arena_span(scratch);
  // Occupancy inside the span of all scratch arenas, counted from the phase at which the plan will
  // be appended.
  TileOccupancy occupied = occupied_from_phase(parent, parent.phases.size(), base, limit);

  std::unordered_map<std::size_t, std::uint32_t> moved;
  // Five tensors per task and two per key/value entry.
  moved.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);
  struct Request {
    TensorId tensor;
    std::uint16_t tile{0};
    std::uint64_t size{0};
    std::uint32_t* address{nullptr};
  };
  std::vector<Request> requests;
  requests.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  const auto place = [&](const Request& request, const std::vector<MemoryArena>& in) -> Status {
    // Request sizes come from 64-bit byte calculations, while addresses and arena allocation work
    // in 32 bits.
    const auto size = checked_narrow<std::uint32_t>(request.size);
    if (!size) {
      internal_error("attention tensor larger than 32 bits");
    }
    // The address is written through the request's pointer, straight into the plan's task or
    // key/value field.
    QEL_ASSIGN_OR_RETURN(*request.address,
                         allocate_from_occupied_arenas(occupied[request.tile], *size, in, ATTENTION_ALIGNMENT));
    // insert_or_assign keeps the latest address if a tensor ID is placed twice.
    moved.insert_or_assign(request.tensor.value, *request.address);
    return {};
  };
  for (auto& task : plan.tasks) {
    const AttentionTaskBytes bytes =
        attention_task_bytes(task.query_rows, plan.head_dimension, plan.key_block_columns, plan.padded_head_dimension);
    QEL_TRY(place({task.scores, task.tile, bytes.scores, &task.scores_address}, scratch));
    requests.push_back({task.query, task.tile, bytes.query, &task.query_address});
    requests.push_back({task.accumulator, task.tile, bytes.accumulator, &task.accumulator_address});
    requests.push_back({task.weights, task.tile, bytes.weights, &task.weights_address});
    requests.push_back({task.output, task.tile, bytes.output, &task.output_address});
  }
  for (auto& kv : plan.key_values) {
    requests.push_back({kv.key_tensor, kv.tile, kv.matrix_size, &kv.key_address});
    requests.push_back({kv.value_tensor, kv.tile, kv.matrix_size, &kv.value_address});
  }
  // Descending by size. Stable, so equal sizes keep task order, then key/value order.
  std::ranges::stable_sort(requests, std::greater<>{}, &Request::size);
  for (const Request& request : requests) {
    QEL_TRY(place(request, given));
  }
  // Only home allocations follow the moved tensors. Other kinds keep their addresses.
  for (Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home()) {
      if (const auto found = moved.find(allocation.tensor.value); found != moved.end()) {
        allocation.address = found->second;
      }
    }
  }
  // Peak figures were computed for the old addresses, so they are dropped instead of being left
  // describing them.
  plan.schedule.peak_sram.clear();
  return {};
}

// Renumbers the plan's schedule tensors from base. It also visits every tensor ID held by the
// tasks and key/value entries, so those fields are renumbered together with the schedule.
Status remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  return renumber_tensors(plan.schedule, base, "attention tensor ID overflow", [&plan](auto&& visit) {
    for (auto& task : plan.tasks) {
      visit(task.query);
      visit(task.accumulator);
      visit(task.scores);
      visit(task.weights);
      visit(task.output);
    }
    for (auto& kv : plan.key_values) {
      visit(kv.key_tensor);
      visit(kv.value_tensor);
    }
  });
}

// Appends one operator pass that copies source shard rows into the plan's blocks of one kind. A
// first loop clips each overlapping shard to each block and checks offsets, transfer size, address
// range and staging space. It also confirms that every block row has a source. Only after that is
// the schedule touched. Each piece then becomes a home alias of the shard, a transfer when the
// shard lies on another tile, and one pack kernel on the block's tile.
Status append_attention_pack_phase(Schedule& schedule, FreshTensors& fresh, std::span<const RowShardPlacement> source,
                                   const FlashAttentionPlan& plan, AttentionPackKind kind) {
  QEL_ASSIGN_OR_RETURN(const std::vector<PackDestination> destinations, pack_destinations(plan, kind));
  const std::size_t d = plan.head_dimension;
  const ShardRows shard_rows(source);
  // Shared by every piece of this pass, so each tile's landings all come from one running
  // position.
  ExchangeStagingCursors cursors(schedule.tile_count);
  std::vector<PackFragment> fragments;
  fragments.reserve(destinations.size());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t index = 0; index < destinations.size(); ++index) {
    const PackDestination& destination = destinations[index];
    const std::size_t block_end = destination.first_row + destination.rows;
    // Whole panels from the one holding the head's first column.
    const std::size_t first_column = destination.head * d;
    const std::size_t first_panel = first_column / PANEL_COLUMNS_A16;
    // Rounds the head's columns, offset within its first panel, up to whole panels. Example, if a
    // panel is 16 columns: d = 24 and head 1 give first column 24, first panel 1 and offset 8.
    // Then 8 + 24 = 32 columns, which is two panels.
    const std::size_t view_columns = *checked_round_up(first_column % PANEL_COLUMNS_A16 + d, PANEL_COLUMNS_A16);
    ranges.clear();
    for (const std::size_t s : shard_rows.overlapping(destination.first_row, block_end)) {
      const RowShardPlacement& shard = source[s];
      // Clips the shard to the block. The count and both offsets follow from this [first, end).
      const std::size_t first = std::max<std::size_t>(destination.first_row, shard.row_start);
      const std::size_t end = std::min<std::size_t>(block_end, std::size_t{shard.row_start} + shard.rows);
      PackFragment fragment{.destination = index,
                            .shard = s,
                            .first_row = first,
                            .count = static_cast<std::uint32_t>(end - first),
                            .source_offset = static_cast<std::uint32_t>(first - shard.row_start),
                            .destination_offset = static_cast<std::uint32_t>(first - destination.first_row),
                            .view_address = 0,
                            .view_bytes = 0,
                            .landing = std::nullopt};
      if (fragment.source_offset > PACK_ROW_OFFSET_LIMIT || fragment.destination_offset > PACK_ROW_OFFSET_LIMIT) {
        return graph_error("attention pack block-local row offset exceeds 10-bit ABI");
      }
      // The view spans all of the shard's rows over the needed panels, not just this piece's rows,
      // because the whole view is what the transfer sends.
      const std::uint64_t bytes = std::uint64_t{shard.rows} * view_columns * element_bytes(StorageLayout::A16);
      if (bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("attention source shard is {} bytes, larger than one exchange transfer", bytes));
      }
      fragment.view_bytes = static_cast<std::uint32_t>(bytes);
      // The formula lays a shard's panels one after another, each shard.rows times PANEL_ROW_BYTES
      // bytes. Skipping first_panel of them reaches the head's first column.
      const std::uint64_t address = shard.address + std::uint64_t{shard.rows} * PANEL_ROW_BYTES * first_panel;
      if (address + bytes > std::numeric_limits<std::uint32_t>::max()) {
        return memory_error("attention source address overflow");
      }
      fragment.view_address = static_cast<std::uint32_t>(address);
      // Pieces whose shard already sits on the block's tile get no landing and are read in place.
      if (shard.tile != destination.tile) {
        const auto landing = cursors.stage(destination.tile, fragment.view_bytes);
        if (!landing) {
          // The two staging failures get distinct messages.
          return landing.error() == StagingFailure::AddressOverflow
                     ? memory_error("attention staging address overflow")
                     : memory_error(
                           fmt::format("attention packing exhausts tile {} exchange window", destination.tile));
        }
        fragment.landing = *landing;
      }
      ranges.emplace_back(first, end);
      fragments.push_back(fragment);
    }
    // Shards that overlap one another count their common rows once.
    if (const std::size_t covered = covered_rows(ranges); covered != destination.rows) {
      // Pieces are clipped to the block, so coverage can only fall short. Example: shards [0, 64)
      // and [32, 96) for a 128-row block cover 96 rows and fail.
      return graph_error(
          fmt::format("attention rows {}..{} have only {} source rows", destination.first_row, block_end, covered));
    }
  }

  OperatorPass pass(schedule);
  const std::size_t P = pass.exchange_phase();
  const std::string_view operation = pack_operation(kind);
  for (const PackFragment& fragment : fragments) {
    const PackDestination& destination = destinations[fragment.destination];
    const RowShardPlacement& shard = source[fragment.shard];
    // The alias names only the panel slice, so the transfer and the kernel address just those
    // bytes of the shard.
    const TensorId view = add_home_alias(schedule, fresh, shard.tensor,
                                         {shard.tile, fragment.view_address, fragment.view_bytes, P, P + 2});
    if (fragment.landing) {
      pass.send(Transfer{shard.tile, destination.tile, view, fragment.view_bytes, fragment.landing});
    }
    // Column of the head inside its first panel: the same remainder used for view_columns.
    const std::uint32_t within_panel = static_cast<std::uint32_t>((destination.head * d) % PANEL_COLUMNS_A16);
    // Arguments, in order: the shard's row count, the head's column in the panel, both row offsets
    // in one word, the piece's rows, and the block's rows. Example: source offset 5 and
    // destination offset 3 pack as 5 | 3 << 10 = 3077.
    pass.launch(CommandBuilder(destination.tile, std::string(operation))
                    .output(destination.tensor)
                    .inputs({view, view})
                    .arguments({shard.rows, within_panel,
                                fragment.source_offset | (fragment.destination_offset << PACK_ROW_OFFSET_BITS),
                                fragment.count, destination.rows})
                    .shape({shard.rows, fragment.source_offset, fragment.count, destination.rows, d})
                    .role(fmt::format("head-{}-rows-{}..{}", destination.head, fragment.first_row,
                                      fragment.first_row + fragment.count))
                    .alignment(ATTENTION_ALIGNMENT)
                    .metadata("destination_row_start", fragment.destination_offset)
                    .metadata("head", destination.head)
                    .metadata("row_start", fragment.first_row)
                    .metadata("rows", fragment.count)
                    .share());
  }
  // The pass has collected every send and launch above. They reach the schedule only here.
  pass.append_to(schedule);
  return {};
}

// Builds a plan from config and splices it into the schedule, fed from the given Q, K and V row
// shards. The checks run first. Exchange-window arenas are refused, Q and K must be non-empty, and
// there must be one value shard per key shard. Row totals must equal batch times length, and every
// shard must be hidden_size wide. The plan is relocated and renumbered before anything is
// appended. The rollback then undoes the packs and child append if a later step fails.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config, std::span<const MemoryArena> arenas) {
  QEL_TRY(refuse_exchange_window_arenas(arenas));
  if (query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards");
  }
  QEL_TRY(require_whole_panels(config.hidden_size));
  const std::size_t query_length =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  std::size_t query_rows = 0;
  for (const auto& shard : query) {
    query_rows += shard.rows;
  }
  std::size_t key_rows = 0;
  for (const auto& shard : key) {
    key_rows += shard.rows;
  }
  const bool query_columns =
      std::ranges::all_of(query, [&](const RowShardPlacement& shard) { return shard.columns == config.hidden_size; });
  if (query_rows != config.batch_size * query_length ||
      key_rows != std::size_t{config.batch_size} * config.sequence_length || !query_columns) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  // Keys and values are paired by list position, so each key shard's row range must equal its
  // value shard's.
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }

  QEL_ASSIGN_OR_RETURN(FlashAttentionPlan plan, plan_flash_attention(config));
  // Relocation sees the schedule as it stands, so plan storage avoids whatever is still live where
  // the plan begins.
  QEL_TRY(relocate_appended_attention(schedule, plan, arenas));
  // Plan tensors are renumbered from the schedule's next ID, and the fresh counter skips past
  // them. This way, aliases made by the packs cannot reuse a plan tensor's ID.
  QEL_TRY(remap_attention_tensors(plan, next_fresh_tensor(schedule).value));
  FreshTensors fresh = FreshTensors::after(schedule);
  fresh.skip_past(plan.schedule);

  // Created only here because relocation and renumbering changed the plan alone. The schedule is
  // first modified by the packs below.
  AppendRollback rollback(schedule);
  // Taken before the packs append anything: one past the current phase count.
  const std::size_t first_pack_compute = schedule.phases.size() + 1;
  // Queries, then keys, then values, each in its own pass.
  for (const auto& [kind, shards] : {std::pair{AttentionPackKind::Query, query}, std::pair{AttentionPackKind::Key, key},
                                     std::pair{AttentionPackKind::Value, value}}) {
    QEL_TRY(append_attention_pack_phase(schedule, fresh, shards, plan, kind));
  }

  std::unordered_set<std::size_t> packed;
  std::unordered_set<std::size_t> outputs;
  packed.reserve(plan.tasks.size() + plan.key_values.size() * 2);
  outputs.reserve(plan.tasks.size());
  for (const auto& task : plan.tasks) {
    packed.insert(task.query.value);
    outputs.insert(task.output.value);
  }
  for (const auto& kv : plan.key_values) {
    packed.insert(kv.key_tensor.value);
    packed.insert(kv.value_tensor.value);
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) {
      continue;
    }
    // Storage is live from the plan's first compute phase; the outputs stay
    // until the gather has read them.
    if (allocation.live_from == 0) {
      allocation.live_from = 1;
    }
    if (outputs.contains(allocation.tensor.value)) {
      // Left open-ended here. The gather later shortens open-ended outputs to its own end.
      allocation.live_until = ALL_ONES;
    }
  }
  // Counted after the pack aliases, so the loop below starts past them.
  const std::size_t plan_allocations = schedule.allocations.size();
  QEL_TRY(append_child_schedule(schedule, plan.schedule));
  // The pack phases write the queries, keys and values.
  for (std::size_t i = plan_allocations; i < schedule.allocations.size(); ++i) {
    Allocation& allocation = schedule.allocations[i];
    if (allocation.kind.is_home() && packed.contains(allocation.tensor.value)) {
      // Moved back to the first pack's phase, so the storage is reserved while the packs write it,
      // not only once the plan's own phases begin.
      allocation.live_from = first_pack_compute;
    }
  }
  // Reached only if every step succeeded. Otherwise the rollback truncates the lists when the
  // function returns.
  rollback.commit();
  return plan;
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config) {
  // Same as the arena form, with arenas made by with_data_window from the config's data_base and
  // data_limit.
  return with_data_window(config.data_base, config.data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config, arenas);
  });
}

// Appends passes that copy each task's output head into new A16 row shards. There is one shard per
// group of tasks sharing batch and query rows, and group g goes to tile g. All checks run before
// the schedule changes: arenas, head coverage, tile and row ranges, window and transfer sizes, and
// output lifetimes through the whole gather. Shard storage is then allocated. Each pass stages up
// to per_pass heads per shard and unpacks them into their column ranges.
Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  // Each arena must start on the attention alignment and hold at least one byte.
  const bool aligned_arenas = !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % ATTENTION_ALIGNMENT == 0 && arena.base < arena.limit;
  });
  if (plan.tasks.empty() || !aligned_arenas) {
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  }
  QEL_TRY(refuse_exchange_window_arenas(arenas));
  const std::size_t d = plan.head_dimension;
  std::size_t heads = 0;
  std::size_t length = 0;
  for (const auto& task : plan.tasks) {
    // Heads count as the largest head index plus one, and length as the largest query end. Gaps
    // are caught by the coverage check below.
    heads = std::max<std::size_t>(heads, std::size_t{task.head} + 1);
    length = std::max<std::size_t>(length, std::size_t{task.query_row_start} + task.query_rows);
  }
  const std::size_t columns = heads * d;
  // Shard widths are stored as 16-bit column counts.
  if (columns > std::numeric_limits<std::uint16_t>::max()) {
    return graph_error("attention hidden size overflow");
  }
  QEL_TRY(require_whole_panels(columns));

  std::vector<std::size_t> order(plan.tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  // Sorting by batch, query rows and head brings each group's tasks together, in head order.
  std::ranges::stable_sort(order, {}, [&](std::size_t i) {
    const auto& task = plan.tasks[i];
    return std::tuple{task.batch, task.query_row_start, task.query_rows, task.head};
  });
  std::vector<GatherGroup> groups;
  for (const std::size_t i : order) {
    const auto& task = plan.tasks[i];
    // A new group starts whenever batch, row start or row count changes. Tasks with the same start
    // but different row counts therefore form separate groups.
    if (groups.empty() || groups.back().batch != task.batch || groups.back().query_row_start != task.query_row_start ||
        groups.back().rows != task.query_rows) {
      groups.push_back({task.batch, task.query_row_start, task.query_rows, {}});
    }
    groups.back().tasks.push_back(i);
  }

  // Every check runs before anything is appended.
  std::vector<std::uint16_t> first_rows;
  first_rows.reserve(groups.size());
  std::uint64_t largest_head_bytes = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const GatherGroup& group = groups[g];
    // A group is complete only with exactly one task per head, in order 0 to heads - 1. A missing
    // or repeated head fails.
    bool complete = group.tasks.size() == heads;
    for (std::size_t h = 0; complete && h < heads; ++h) {
      complete = plan.tasks[group.tasks[h]].head == h;
    }
    if (!complete) {
      return graph_error("attention output has incomplete head coverage");
    }
    if (g > std::numeric_limits<std::uint16_t>::max()) {
      return graph_error("attention destination tile overflow");
    }
    // Group g lands on tile g, so there can be no more groups than tiles.
    if (g >= schedule.tile_count) {
      return graph_error("attention output needs more row-shard destination tiles");
    }
    const std::size_t first_row = group.batch * length + group.query_row_start;
    if (first_row > ROW_INDEX_LIMIT) {
      return graph_error("attention output row index overflow");
    }
    first_rows.push_back(static_cast<std::uint16_t>(first_row));
    largest_head_bytes =
        std::max(largest_head_bytes, std::uint64_t{group.rows} * d * element_bytes(StorageLayout::A16));
  }
  // Heads gathered per pass, bounded so that one pass's staged heads fit side by side in the
  // window. Example: if the window holds 3.5 of the largest head and there are 8 heads, per_pass
  // is 3 and the gather takes 3 passes.
  const std::size_t per_pass = std::min<std::size_t>(exchange::EXCHANGE_WINDOW_BYTES / largest_head_bytes, heads);
  if (per_pass == 0) {
    return graph_error(
        fmt::format("one attention head row shard is {} bytes, larger than the exchange window", largest_head_bytes));
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint64_t head_bytes = std::uint64_t{groups[g].rows} * d * element_bytes(StorageLayout::A16);
    for (const std::size_t t : groups[g].tasks) {
      // Only heads that move to another tile must fit one transfer.
      if (plan.tasks[t].tile != g && head_bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(
            fmt::format("one attention head row shard is {} bytes, larger than one exchange transfer", head_bytes));
      }
    }
  }

  // Each task output must stay live from the gather's first phase through
  // its last compute phase.
  const std::size_t start = schedule.phases.size();
  // The formula counts two phases per pass. With 3 passes, end is start + 6.
  const std::size_t end = start + 2 * ceil_div(heads, per_pass);
  std::unordered_map<std::size_t, std::size_t> task_of_output;
  task_of_output.reserve(plan.tasks.size());
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    task_of_output.emplace(plan.tasks[t].output.value, t);
  }
  // The last such allocation of each output counts. The outputs were
  // appended recently, so the scan runs from the end and stops once every
  // output has its storage.
  std::vector<std::optional<std::size_t>> output_storage(plan.tasks.size());
  std::size_t unfound = plan.tasks.size();
  // i-- > 0 walks down to index 0 without wrapping.
  for (std::size_t i = schedule.allocations.size(); i-- > 0 && unfound > 0;) {
    const Allocation& allocation = schedule.allocations[i];
    const auto found = task_of_output.find(allocation.tensor.value);
    // A candidate must be a home allocation on the task's tile whose lifetime spans start through
    // end. The first match found from the end is the one used.
    if (found != task_of_output.end() && !output_storage[found->second] && allocation.kind.is_home() &&
        allocation.tile == plan.tasks[found->second].tile && allocation.live_from <= start &&
        allocation.live_until >= end) {
      output_storage[found->second] = i;
      --unfound;
    }
  }
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    if (!output_storage[t]) {
      return memory_error(fmt::format("attention output {} on tile {} is not live through the gather",
                                      plan.tasks[t].output.value, plan.tasks[t].tile));
    }
  }

  // Destinations go around everything live from the first unpack on,
  // the task outputs included.
  const std::vector<MemoryArena> arena_list(arenas.begin(), arenas.end());
  const auto [base, limit] = arena_span(arenas);
  TileOccupancy occupied = occupied_from_phase(schedule, start + 1, base, limit);
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each shard holds its group's rows across all heads' columns.
    const std::uint32_t size = storage_bytes(StorageLayout::A16, groups[g].rows, static_cast<std::uint32_t>(columns));
    QEL_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied_arenas(occupied[g], size, arena_list, ATTENTION_ALIGNMENT));
    // Tensor IDs are assigned below, only after storage for every group has succeeded.
    shards.push_back(RowShardPlacement{static_cast<std::uint16_t>(g), first_rows[g], groups[g].rows,
                                       static_cast<std::uint16_t>(columns), TensorId{}, address});
  }

  FreshTensors fresh = FreshTensors::after(schedule);
  for (auto& shard : shards) {
    shard.tensor = fresh.take();
    // Result shards stay live open-ended from start + 1, since they are what the function returns.
    schedule.allocations.push_back(home_allocation(
        shard.tensor, {shard.tile, shard.address, storage_bytes(StorageLayout::A16, shard.rows, shard.columns),
                       start + 1, ALL_ONES}));
  }
  for (std::size_t first_head = 0; first_head < heads; first_head += per_pass) {
    OperatorPass pass(schedule);
    const std::size_t exchange_phase = pass.exchange_phase();
    // The last pass may carry fewer heads.
    const std::size_t last_head = std::min(first_head + per_pass, heads);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const RowShardPlacement& shard = shards[g];
      const std::uint32_t head_bytes = storage_bytes(StorageLayout::A16, shard.rows, static_cast<std::uint32_t>(d));
      const std::uint32_t shard_bytes = storage_bytes(StorageLayout::A16, shard.rows, shard.columns);
      for (std::size_t head = first_head; head < last_head; ++head) {
        // groups[g].tasks[head] is the task for that head, which the completeness check
        // guarantees.
        const AttentionTaskPlacement& task = plan.tasks[groups[g].tasks[head]];
        if (task.tile != shard.tile) {
          // The transfer carries no landing. The staging allocation reserves slot head -
          // first_head of the shard tile's window, head_bytes wide, for the exchange phase.
          pass.send(Transfer{task.tile, shard.tile, task.output, head_bytes, std::nullopt});
          schedule.allocations.push_back(exchange_staging_allocation(
              task.output, shard.tile,
              exchange::EXCHANGE_WINDOW_BASE + static_cast<std::uint32_t>(head - first_head) * head_bytes, head_bytes,
              exchange_phase));
        }
        // An address binding of the whole shard, outside the overlap rule.
        const TensorId view = fresh.take();
        // Lives only in this pass's compute phase. A fresh alias per head lets every unpack write
        // into the same shard bytes.
        schedule.allocations.push_back(home_allocation(
            view, {shard.tile, shard.address, shard_bytes, pass.compute_phase(), pass.compute_phase()}));
        pass.launch(CommandBuilder(shard.tile, "attention_unpack_head_f16")
                        .output(view)
                        .inputs({task.output, task.output})
                        .arguments({shard.rows, static_cast<std::uint32_t>(head * d)})
                        .shape({shard.rows, d})
                        .role(fmt::format("head-{}-rows-{}", head, shard.row_start))
                        .alignment(ATTENTION_ALIGNMENT)
                        .metadata("head", head)
                        .metadata("label", "gather attention heads")
                        .metadata("row_start", shard.row_start)
                        .metadata("rows", shard.rows)
                        .share());
      }
    }
    pass.append_to(schedule);
  }
  // Open-ended outputs end with the gather; resident ones stay.
  for (const auto& index : output_storage) {
    // Every entry is set, as checked before the passes.
    Allocation& allocation = schedule.allocations[*index];
    if (allocation.live_until == ALL_ONES && allocation.live_from != 0) {
      allocation.live_until = end;
    }
  }
  return shards;
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(Schedule& schedule,
                                                                                const FlashAttentionPlan& plan,
                                                                                std::uint32_t data_base,
                                                                                std::uint32_t data_limit) {
  // Arenas come from with_data_window over data_base and data_limit. Otherwise this works as the
  // arena form.
  return with_data_window(data_base, data_limit, [&](std::span<const MemoryArena> arenas) {
    return append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, arenas);
  });
}

}  // namespace qel
