/*
 * Keeps one process-wide event sink. set_event_sink swaps it under the mutex and returns the
 * previous one. sink_for first tests the installed flag without locking, so a lookup costs one
 * atomic load while no sink is set. It then copies the pointer under the lock and returns it only
 * if the sink enables the level and target.
 */
#include "qel/support/log.hpp"

#include <atomic>
#include <mutex>

namespace qel::log {
namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<EventSink> sink;
  // Fast path: the library stays silent without taking the lock.
  std::atomic<bool> installed{false};
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) {
      return &f.value;
    }
  }
  return nullptr;
}

std::shared_ptr<EventSink> set_event_sink(std::shared_ptr<EventSink> sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  auto previous = std::move(s.sink);
  s.sink = std::move(sink);
  // Release pairs with the acquire in sink_for; installing a null sink clears the flag.
  s.installed.store(s.sink != nullptr, std::memory_order_release);
  return previous;
}

std::shared_ptr<EventSink> sink_for(Level level, std::string_view target) {
  auto& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) {
    return nullptr;
  }
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(s.mutex);
    // Copying the shared pointer under the lock keeps the sink alive for the caller even if
    // another thread swaps it out.
    sink = s.sink;
  }
  if (sink && sink->enabled(level, target)) {
    return sink;
  }
  return nullptr;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "unknown";
}

}  // namespace qel::log
