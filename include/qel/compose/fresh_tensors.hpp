// Fresh tensor numbers for what an operator adds to a growing schedule: one
// more than the largest tensor number among the schedule's allocations, then
// upward in the order the operator takes them.
#pragma once

#include "qel/graph.hpp"
#include "qel/schedule.hpp"

namespace qel {

// One more than the largest tensor number among the schedule's allocations
// (their `tensor` fields); TensorId{1} when it has none. A largest number of
// ALL_ONES is an internal error.
[[nodiscard]] TensorId next_fresh_tensor(const Schedule& schedule);

// A counter of fresh tensor numbers.
class FreshTensors {
 public:
  explicit FreshTensors(TensorId next) : next_(next) {}
  // Starts at next_fresh_tensor(schedule).
  [[nodiscard]] static FreshTensors after(const Schedule& schedule) {
    return FreshTensors(next_fresh_tensor(schedule));
  }

  // The next number, which the counter then passes. Passing ALL_ONES is an
  // internal error.
  [[nodiscard]] TensorId take();
  // The number take() would return.
  [[nodiscard]] TensorId peek() const { return next_; }
  // Moves the counter past every tensor of the schedule's allocations, if it
  // is not past them already (for a plan appended after the counter started).
  void skip_past(const Schedule& schedule);

 private:
  TensorId next_;
};

}  // namespace qel
