// Balanced distribution: `total` items over `parts` parts, base = total /
// parts items each and one more for the first total mod parts parts, in
// ascending order. Row shards, query tasks, key blocks and GEMM row blocks
// are all cut this way.
#pragma once

#include <cstddef>
#include <vector>

#include "qel/support/debug_format.hpp"

namespace qel {

// Part `index` of a balanced distribution: its first item and item count.
struct PartitionRange {
  std::size_t start{0};
  std::size_t count{0};

  bool operator==(const PartitionRange&) const = default;
};

// Part `index` of `total` items over `parts` parts: count = base + 1 when
// index < rest, else base; start = index x base + min(index, rest), with base
// = total / parts and rest = total mod parts. `parts` must be positive and
// `index` below it (internal error otherwise).
[[nodiscard]] PartitionRange balanced_partition(std::size_t total, std::size_t parts, std::size_t index);

// Every part's item count, in ascending part order.
[[nodiscard]] std::vector<std::size_t> balanced_partition(std::size_t total, std::size_t parts);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::PartitionRange, "PartitionRange", start, count);
