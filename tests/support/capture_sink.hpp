// A capturing event sink for tests: install it with qel::log::ScopedEventSink
// and inspect the events the library emitted.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "qel/support/log.hpp"

namespace qel::testing {

class CaptureSink final : public log::EventSink {
 public:
  explicit CaptureSink(log::Level minimum = log::Level::Trace) : minimum_(minimum) {}

  [[nodiscard]] bool enabled(log::Level level, std::string_view) const override { return level >= minimum_; }
  void record(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  [[nodiscard]] std::vector<log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events with the given message, in emission order.
  [[nodiscard]] std::vector<log::Event> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<log::Event> found;
    for (const auto& e : events_) {
      if (e.message == message) {
        found.push_back(e);
      }
    }
    return found;
  }

 private:
  log::Level minimum_;
  mutable std::mutex mutex_;
  std::vector<log::Event> events_;
};

// Installs a fresh CaptureSink for the scope and exposes it.
class ScopedCapture {
 public:
  explicit ScopedCapture(log::Level minimum = log::Level::Trace)
      : sink_(std::make_shared<CaptureSink>(minimum)), guard_(sink_) {}
  [[nodiscard]] CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  log::ScopedEventSink guard_;
};

}  // namespace qel::testing
