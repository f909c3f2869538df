/*
 * Splits `total` items into `parts` runs whose sizes differ by at most one, the first `total %
 * parts` runs taking one extra; one overload gives a single run's start and length, the other
 * every run's size.
 */
#include "qel/layout/partition.hpp"

#include <algorithm>

#include "qel/support/internal_error.hpp"

namespace qel {

PartitionRange balanced_partition(std::size_t total, std::size_t parts, std::size_t index) {
  // With zero parts any index fails here, so the division below never sees zero.
  if (index >= parts) {
    internal_error("balanced partition index outside its parts");
  }
  // For 10 over 3 parts: base 3, rest 1, so part 1 starts at 3 + 1 = 4 with length 3.
  const std::size_t base = total / parts;
  const std::size_t rest = total % parts;
  // index x base + min(index, rest) <= total, so no overflow.
  return PartitionRange{index * base + std::min(index, rest), base + (index < rest ? 1 : 0)};
}

std::vector<std::size_t> balanced_partition(std::size_t total, std::size_t parts) {
  if (parts == 0) {
    internal_error("balanced partition over zero parts");
  }
  const std::size_t base = total / parts;
  const std::size_t rest = total % parts;
  std::vector<std::size_t> counts(parts, base);
  // Gives {4, 3, 3} for 10 over 3.
  std::fill_n(counts.begin(), rest, base + 1);
  return counts;
}

}  // namespace qel
