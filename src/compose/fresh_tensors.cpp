#include "qel/compose/fresh_tensors.hpp"

#include <algorithm>

#include "qel/support/internal_error.hpp"

namespace qel {

TensorId next_fresh_tensor(const Schedule& schedule) {
  if (schedule.allocations.empty()) {
    return TensorId{1};
  }
  // The numbers alone: tensors mostly ascend along the list, so a maximum
  // kept as a whole allocation would be copied at nearly every step of this
  // scan, which every append makes.
  std::size_t largest = 0;
  for (const Allocation& a : schedule.allocations) {
    largest = std::max(largest, a.tensor.value);
  }
  if (largest == ALL_ONES) {
    internal_error("fresh tensor number beyond the machine word");
  }
  return TensorId{largest + 1};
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
