// Resident row shards: an activation already on the board when a schedule
// starts (a model's input, or Q, K and V a caller hands over), placed as A16
// row shards stacked upward from a base address on each tile and live for
// the whole schedule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/rowwise/row_shard.hpp"
#include "qel/schedule.hpp"

namespace qel {

class ResidentRowShards {
 public:
  // Shards go into [base, limit) of every tile of `schedule`, which must
  // outlive this object; base is rounded up to 32 bytes.
  ResidentRowShards(Schedule& schedule, std::uint32_t base, std::uint32_t limit);

  // Shards of the given heights, one after another in row order from row 0,
  // on tiles first_tile, first_tile + 1, ... (modulo the tile count), each a
  // fresh tensor above the schedule's with a Home allocation live over
  // [0, all ones) of rows x columns x 2 bytes (8 for an empty shard),
  // 32-byte aligned, above the shards placed before on its tile.
  //
  // Fails, changing nothing, with Graph "resident row shards need a schedule
  // with tiles", "resident row shards need columns in whole 16-column panels,
  // not {}", "resident row shards hold {} rows, more than 65535", or Memory
  // "resident row shard of {} bytes on tile {} does not fit below 0x{:x}".
  [[nodiscard]] Result<std::vector<RowShardPlacement>> place(std::span<const std::uint16_t> heights,
                                                             std::uint16_t columns, std::uint16_t first_tile = 0);

  // `rows` rows cut into `count` balanced shards (heights differing by at
  // most one, the taller first), placed as `place` does.
  [[nodiscard]] Result<std::vector<RowShardPlacement>> balanced(std::uint16_t rows, std::uint16_t columns,
                                                                std::size_t count, std::uint16_t first_tile = 0);

 private:
  Schedule& schedule_;
  std::uint32_t limit_;
  std::vector<std::uint32_t> cursor_;
};

}  // namespace qel
