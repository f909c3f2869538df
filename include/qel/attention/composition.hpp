// Attention in a growing schedule: Q, K and V arrive as A16 row shards of
// all batches stacked (row b x length + i is row i of batch b) with every
// head's columns side by side; each head's columns are packed into a planned
// flash attention, and its per-task outputs are gathered back into A16 row
// shards in the same flattened row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel/attention/flash_attention.hpp"
#include "qel/compose/fresh_tensors.hpp"
#include "qel/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Which of the plan's inputs a pack phase fills.
enum class AttentionPackKind : std::uint8_t { Query = 0, Key = 1, Value = 2 };

[[nodiscard]] constexpr std::string_view qel_enum_name(AttentionPackKind value) {
  switch (value) {
    case AttentionPackKind::Query:
      return "Query";
    case AttentionPackKind::Key:
      return "Key";
    case AttentionPackKind::Value:
      return "Value";
  }
  return "?";
}

// Moves every tensor of a stand-alone plan into free SRAM of `parent`,
// clear of the parent's storage live from its current phase count on: each
// task's scores into the interleaved region [0x80000, 0x88000) or else the
// first arena with room, then the query, accumulator, weights, output, key
// and value blocks, largest first, into `arenas` (alignment 8). Updates the
// task and key block addresses and the plan's Home allocations and clears
// its peak_sram.
//
// Fails with Memory "attention relocation requires an SRAM arena" for no
// arena, or with the placement search's error unchanged.
[[nodiscard]] Status relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                                 std::span<const MemoryArena> arenas);

// Adds `base` to every tensor number of the plan: the five tensors of every
// task, the key and value tensors, allocation tensors and alias sources,
// transfer tensors and command operands. Fails with Graph "attention tensor
// ID overflow", changing nothing, when a number would pass the machine word.
[[nodiscard]] Status remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

// Appends one exchange and one compute phase that cut each head's columns
// out of the row shards `source` into the plan's query blocks (Query) or key
// or value blocks (Key, Value), one "attention_pack_*_f16" command per
// fragment (block x overlapping shard). A fragment carries the whole 16-column
// panels of its shard that hold the head, through a view of the shard live
// over the two phases; a shard on another tile than the block travels into
// the block tile's exchange window. `fresh` gives the views' tensors.
//
// Fails with Graph "attention query row index overflow" / "attention key row
// index overflow", "attention pack block-local row offset exceeds 10-bit
// ABI", "attention source shard is {} bytes, larger than one exchange
// transfer", "attention rows {}..{} have only {} source rows" (a block whose
// rows the shards do not all cover), or Memory "attention packing exhausts
// tile {} exchange window". The checks run before anything is appended.
[[nodiscard]] Status append_attention_pack_phase(Schedule& schedule, FreshTensors& fresh,
                                                 std::span<const RowShardPlacement> source,
                                                 const FlashAttentionPlan& plan, AttentionPackKind kind);

// Plans the attention for `config` and appends it behind `schedule`, its
// tensors relocated into `arenas` and renumbered above the schedule's: three
// pack phase pairs (queries, keys, values), then the plan's phases. The query,
// key and value storage is live from the first pack compute phase, the rest
// of the plan's storage from its first compute phase; the task outputs stay
// live (open-ended) until a gather ends them. Returns the plan with final
// tensors and addresses; its own schedule is left empty.
//
// Fails, leaving the schedule unchanged, with Graph "SRAM arena 0x{}..0x{}
// overlaps the exchange window 0x50000..0x58000"; "row-sharded
// FlashAttention composition requires matching non-empty Q/K/V shards";
// "attention row shards need a hidden size that is a multiple of 16, not {}";
// "row-sharded query layout does not match the attention configuration" (row
// totals or query columns); "row-sharded K/V layouts do not match the
// attention configuration"; "composed schedules have different tile counts";
// the planner's, relocation's and pack phases' errors.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config, std::span<const MemoryArena> arenas);
// The same with the single Low arena [data_base, data_limit) of the
// configuration.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                                             std::span<const RowShardPlacement> query,
                                                                             std::span<const RowShardPlacement> key,
                                                                             std::span<const RowShardPlacement> value,
                                                                             const FlashAttentionConfig& config);

// Gathers the task outputs of an appended plan into A16 row shards of heads x
// d columns: one shard per query block (batch, query rows), on tiles 0, 1,
// ... in flattened row order, each placed in `arenas` around the storage
// live from the gather on (the task outputs included), live to the end.
// Heads travel in passes of as many as fit the exchange window; each pass
// is an exchange and a compute phase of "attention_unpack_head_f16"
// commands. The task outputs must be live when the gather starts; their
// open-ended storage ends after the last pass.
//
// Fails, leaving the schedule unchanged, with Graph "attention output gather
// requires tasks and an aligned SRAM arena"; the window refusal above;
// "attention hidden size overflow"; "attention row shards need a hidden size
// that is a multiple of 16, not {}"; "attention output has incomplete head
// coverage"; "attention destination tile overflow"; "attention output needs
// more row-shard destination tiles"; "attention output row index overflow";
// "one attention head row shard is {} bytes, larger than the exchange
// window"; "one attention head row shard is {} bytes, larger than one
// exchange transfer"; Memory "attention output {} on tile {} is not live
// through the gather"; or the placement search's error.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);
// The same with the single Low arena [data_base, data_limit).
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace qel
