// Schedule records: layouts, exchange and compute phases, kernel commands and
// SRAM allocations. Every path through the library ends in a Schedule.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qel/error.hpp"
#include "qel/graph.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {
struct Topology;
}  // namespace qel::exchange

namespace qel {

class AllocationIndex;
struct LoweredExchangePhase;
struct LoweredTileProgram;

// The machine word with all bits set. As a `live_until` it means "until the
// end of the schedule and of anything appended later"; [0, ALL_ONES) marks
// storage resident for the whole schedule. As an index it means "none".
inline constexpr std::size_t ALL_ONES = std::numeric_limits<std::size_t>::max();

// True exactly when the half-open lifetimes [a_start, a_end) and
// [b_start, b_end) share a phase. Touching lifetimes overlap nothing, and an
// empty or inverted lifetime (end <= start) holds no phase, so it overlaps
// nothing either, whatever the other lifetime is.
[[nodiscard]] constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                                               std::size_t b_end) {
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// The smallest multiple of `alignment` (positive) that is >= `value`. A result
// beyond 32 bits, or a zero alignment, is an internal error.
[[nodiscard]] std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment);

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// Where one tensor lives.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // in shard order
  Sharding sharding{Sharding::Replicated};
  std::uint32_t alignment{0};

  bool operator==(const Layout&) const = default;
};

[[nodiscard]] constexpr std::string_view qel_enum_name(Sharding value) {
  switch (value) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  return "?";
}

// The key under which a device kernel variant is selected.
struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count{0};
  std::string role;
  std::uint32_t alignment{0};

  bool operator==(const SpecializationKey&) const = default;
};

// One kernel launch on one tile.
struct KernelCommand {
  std::uint16_t tile{0};
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;

  bool operator==(const KernelCommand&) const = default;
};

// Commands are immutable once built and shared between phases and lowered
// programs; edits go through edit_command.
using KernelCommandHandle = std::shared_ptr<const KernelCommand>;

[[nodiscard]] inline KernelCommandHandle make_command(KernelCommand command) {
  return std::make_shared<KernelCommand>(std::move(command));
}

// Copy-on-write access: when the handle is shared, the command is copied
// first, so only this holder sees the change.
KernelCommand& edit_command(KernelCommandHandle& handle);

// One tile-to-tile copy inside an exchange phase.
struct Transfer {
  std::uint16_t source_tile{0};
  std::uint16_t destination_tile{0};
  TensorId tensor;
  std::uint32_t bytes{0};
  // Where the bytes land on the destination (word aligned); when absent, the
  // landing address comes from the tensor's ExchangeStaging allocation there.
  std::optional<std::uint32_t> staging_address;

  bool operator==(const Transfer&) const = default;
};

// Checks the transfers of one exchange phase: no transfer to its own tile or
// of 0 bytes, transfer-owned staging addresses word aligned and inside 32
// bits, at most one transfer of a tensor to each destination tile, and no two
// transfer-owned staging ranges overlapping on one tile. What the transfers
// land on besides each other is checked by exchange lowering, which knows the
// allocations.
[[nodiscard]] Status validate_transfers(std::span<const Transfer> transfers);

struct Phase {
  struct Compute {
    OpId op;
    std::vector<KernelCommandHandle> commands;  // in launch order

    // Commands compare by value.
    bool operator==(const Compute& other) const;
  };
  struct Exchange {
    std::vector<Transfer> transfers;

    bool operator==(const Exchange&) const = default;
  };

  std::variant<Compute, Exchange> value;

  bool operator==(const Phase&) const = default;

  static Phase compute(OpId op, std::vector<KernelCommandHandle> commands) {
    return Phase{Compute{op, std::move(commands)}};
  }
  static Phase exchange(std::vector<Transfer> transfers) { return Phase{Exchange{std::move(transfers)}}; }

  [[nodiscard]] const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] Compute* as_compute() { return std::get_if<Compute>(&value); }
  [[nodiscard]] const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] Exchange* as_exchange() { return std::get_if<Exchange>(&value); }
};

struct AllocationKind {
  enum class Tag : std::uint8_t {
    Home,             // the tensor's own storage on the tile
    HomeAlias,        // a view inside the storage of `source` on the same tile
    ExchangeStaging,  // a landing buffer for the transfers of exchange phase `phase`
  };

  Tag tag{Tag::Home};
  TensorId source{};     // HomeAlias only
  std::size_t phase{0};  // ExchangeStaging only

  bool operator==(const AllocationKind&) const = default;

  static constexpr AllocationKind home() { return AllocationKind{Tag::Home, TensorId{}, 0}; }
  static constexpr AllocationKind home_alias(TensorId source) { return AllocationKind{Tag::HomeAlias, source, 0}; }
  static constexpr AllocationKind exchange_staging(std::size_t phase) {
    return AllocationKind{Tag::ExchangeStaging, TensorId{}, phase};
  }

  [[nodiscard]] constexpr bool is_home() const { return tag == Tag::Home; }
  [[nodiscard]] constexpr bool is_home_alias() const { return tag == Tag::HomeAlias; }
  [[nodiscard]] constexpr bool is_exchange_staging() const { return tag == Tag::ExchangeStaging; }
  // True for Home and HomeAlias.
  [[nodiscard]] constexpr bool has_home_address() const { return tag != Tag::ExchangeStaging; }
};

// One block of SRAM on one tile, reserved for one tensor over [live_from,
// live_until).
struct Allocation {
  TensorId tensor;
  std::uint16_t tile{0};
  std::uint32_t address{0};
  std::uint32_t size{0};
  std::size_t live_from{0};
  std::size_t live_until{0};
  AllocationKind kind;

  bool operator==(const Allocation&) const = default;

  // address + size, saturated at the 32-bit maximum.
  [[nodiscard]] constexpr std::uint32_t end_saturated() const {
    const std::uint64_t end = std::uint64_t{address} + size;
    return end > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(end);
  }
};

// Identity of a Schedule object for caches keyed by schedule. Every
// construction and every assignment takes a fresh, never reused number, so two
// distinct schedules never share one, even when one is destroyed and another
// is built at the same address. It takes no part in equality.
class ScheduleIdentity {
 public:
  ScheduleIdentity() : value_(next()) {}
  ScheduleIdentity(const ScheduleIdentity&) : value_(next()) {}
  ScheduleIdentity(ScheduleIdentity&&) noexcept : value_(next()) {}
  ScheduleIdentity& operator=(const ScheduleIdentity&) {
    value_ = next();
    return *this;
  }
  ScheduleIdentity& operator=(ScheduleIdentity&&) noexcept {
    value_ = next();
    return *this;
  }
  ~ScheduleIdentity() = default;

  [[nodiscard]] std::size_t value() const { return value_; }
  bool operator==(const ScheduleIdentity&) const { return true; }

 private:
  static std::size_t next() noexcept;
  std::size_t value_;
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;  // creation order is significant
  std::uint16_t tile_count{0};
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  ScheduleIdentity identity{};

  bool operator==(const Schedule&) const = default;

  // Checks that every allocation lies on an existing tile and inside 32 bits,
  // that no two live blocks share bytes on a tile, and that every alias lies
  // inside storage of its source.
  [[nodiscard]] Status validate_allocations() const;

  // Lowers every exchange phase into encoded, timed per-tile streams.
  [[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology) const;
  [[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
      const exchange::Topology& topology, const AllocationIndex& index) const;

  // Lowers the schedule into one step program per tile.
  [[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(const exchange::Topology& topology) const;
  [[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const exchange::Topology& topology,
                                                                                 bool include_idle_compute) const;
};

// Debug form of an allocation kind: Home, HomeAlias { source: TensorId(n) }
// or ExchangeStaging { phase: n }.
void qel_debug_write(fmt::appender& out, const AllocationKind& kind);

}  // namespace qel

template <>
struct fmt::formatter<qel::AllocationKind> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qel::AllocationKind& kind, fmt::format_context& ctx) const {
    auto out = ctx.out();
    qel::qel_debug_write(out, kind);
    return out;
  }
};
QEL_DEBUG_FORMAT_NAMED(qel::Layout, "Layout", tensor, tiles, sharding, alignment);
QEL_DEBUG_FORMAT_NAMED(qel::SpecializationKey, "SpecializationKey", operation, shape, worker_count, role, alignment);
QEL_DEBUG_FORMAT_NAMED(qel::KernelCommand, "KernelCommand", tile, output, inputs, arguments, specialization, metadata);
QEL_DEBUG_FORMAT_NAMED(qel::Transfer, "Transfer", source_tile, destination_tile, tensor, bytes, staging_address);
QEL_DEBUG_FORMAT_NAMED(qel::Phase::Compute, "Compute", op, commands);
QEL_DEBUG_FORMAT_NAMED(qel::Phase::Exchange, "Exchange", transfers);
template <>
struct fmt::formatter<qel::Phase> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qel::Phase& phase, fmt::format_context& ctx) const {
    auto out = ctx.out();
    qel::debug::write(out, phase.value);
    return out;
  }
};
QEL_DEBUG_FORMAT_NAMED(qel::Allocation, "Allocation", tensor, tile, address, size, live_from, live_until, kind);
QEL_DEBUG_FORMAT_NAMED(qel::Schedule, "Schedule", layouts, phases, allocations, tile_count, peak_sram);
