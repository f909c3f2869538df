// Residual add of row shards: a source row-sharded FP16 matrix added into a
// destination of the same rows, in place, shard by shard.
#pragma once

#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"

namespace qel {

// Adds `source` into `destination` in place and returns a copy of
// `destination` (same order), whose shards now hold the sums.
//
// Each destination shard reads the first source shard with its row_start and
// rows. A source on another tile lands in the destination tile's exchange
// window: the first at the window base, further ones on the same tile at
// successive 32-byte-aligned offsets, and a source that several destination
// shards on one tile read lands there once. A colocated source is read where
// it lies. Shards of no bytes have nothing to add and get neither a transfer
// nor a command.
//
// Appends an exchange phase P and a compute phase P + 1 with one "add_f16"
// command per (non-empty) destination shard, in destination order, and no
// allocation.
//
// Fails with Graph, before the schedule is touched:
// - "row-sharded add requires matching non-empty inputs" (empty destination,
//   or lists of different lengths);
// - "row-sharded add source is missing";
// - "row-sharded add inputs have incompatible columns" (columns differ or
//   are odd);
// - "row-sharded add shard on tile {} is outside the schedule's {} tiles";
// - "row-sharded add source of {} bytes exceeds one exchange transfer of
//   16592 bytes" (a remote source moves in one transfer);
// - "row-sharded add source exceeds the exchange window" (the remote sources
//   of one tile do not fit its window together).
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source);

}  // namespace qel
