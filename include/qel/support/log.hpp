// Structured log events: a level, a target, a fixed message and named fields.
//
// The library is silent until a caller installs a sink. Field values are
// rendered to text only when an installed sink wants the event, so hot paths
// pay one atomic load when nobody listens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qel::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Targets used by the two libraries.
inline constexpr std::string_view COMPILER_TARGET = "qel_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "qel_exchange";

struct Field {
  std::string name;
  std::string value;

  bool operator==(const Field&) const = default;
};

struct Event {
  Level level{Level::Info};
  std::string target;
  std::string message;
  std::vector<Field> fields;

  bool operator==(const Event&) const = default;

  // The value of the named field, or nullptr.
  [[nodiscard]] const std::string* field(std::string_view name) const;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Whether events of this level and target should be built at all.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(const Event& event) = 0;
};

// Installs `sink` process-wide (nullptr silences the library) and returns the
// previous one.
std::shared_ptr<EventSink> set_event_sink(std::shared_ptr<EventSink> sink);

// The installed sink if it wants events of this level and target, else null.
[[nodiscard]] std::shared_ptr<EventSink> sink_for(Level level, std::string_view target);

// Installs a sink for the lifetime of the guard, restoring the previous one.
class ScopedEventSink {
 public:
  explicit ScopedEventSink(std::shared_ptr<EventSink> sink) : previous_(set_event_sink(std::move(sink))) {}
  ~ScopedEventSink() { set_event_sink(std::move(previous_)); }
  ScopedEventSink(const ScopedEventSink&) = delete;
  ScopedEventSink& operator=(const ScopedEventSink&) = delete;

 private:
  std::shared_ptr<EventSink> previous_;
};

// A named field whose value is formatted with fmt's "{}" only when the event
// is actually recorded.
template <typename T>
struct NamedValue {
  std::string_view name;
  const T& value;
};

template <typename T>
NamedValue<T> field(std::string_view name, const T& value) {
  return NamedValue<T>{name, value};
}

// Emits an event through the installed sink; does nothing (and formats
// nothing) when no sink wants it.
template <typename... T>
void emit(Level level, std::string_view target, std::string_view message, const NamedValue<T>&... fields) {
  auto sink = sink_for(level, target);
  if (!sink) {
    return;
  }
  Event event{level, std::string(target), std::string(message), {}};
  event.fields.reserve(sizeof...(T));
  (event.fields.push_back(Field{std::string(fields.name), fmt::format("{}", fields.value)}), ...);
  sink->record(event);
}

[[nodiscard]] std::string_view level_name(Level level);

}  // namespace qel::log
