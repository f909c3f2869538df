#include "qel/compose/fresh_tensors.hpp"

#include <algorithm>

#include "qel/support/internal_error.hpp"

namespace qel {

TensorId next_fresh_tensor(const Schedule& schedule) {
  if (schedule.allocations.empty()) {
    return TensorId{1};
  }
  const auto largest = std::ranges::max(schedule.allocations, {}, [](const Allocation& a) { return a.tensor.value; });
  if (largest.tensor.value == ALL_ONES) {
    internal_error("fresh tensor number beyond the machine word");
  }
  return TensorId{largest.tensor.value + 1};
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
