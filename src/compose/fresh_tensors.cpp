#include "qel/compose/fresh_tensors.hpp"

#include <algorithm>
#include <optional>

#include "qel/memory/live_occupancy.hpp"
#include "qel/support/internal_error.hpp"

namespace qel {

TensorId next_fresh_tensor(const Schedule& schedule) {
  // The schedule's occupancy index keeps the largest number, so a growing
  // schedule pays for its new allocations only.
  const std::optional<std::size_t> largest = largest_allocated_tensor(schedule);
  if (!largest) {
    return TensorId{1};
  }
  if (*largest == ALL_ONES) {
    internal_error("fresh tensor number beyond the machine word");
  }
  return TensorId{*largest + 1};
}

TensorId FreshTensors::take() {
  if (next_.value == ALL_ONES) {
    internal_error("fresh tensor number beyond the machine word");
  }
  return TensorId{next_.value++};
}

void FreshTensors::skip_past(const Schedule& schedule) {
  next_.value = std::max(next_.value, next_fresh_tensor(schedule).value);
}

}  // namespace qel
