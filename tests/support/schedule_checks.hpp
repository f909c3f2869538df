// Checks that every planner's output must pass, stated without any planner's
// own arithmetic: allocations on existing tiles and inside 32 bits, no live
// overlap, every alias backed by storage of its source; the phase pattern
// (compute phases carry their own index as op, exchange and compute
// alternate); transfers that are real tile-to-tile moves within one exchange
// transfer, each tensor delivered once per tile and phase, landing inside the
// exchange window (in a recorded ExchangeStaging buffer or at a word-aligned,
// non-overlapping transfer-owned address), from storage that holds the bytes
// while they are sent; command outputs and inputs that resolve to live
// storage under the lowering rules; then schedule validation, lowering on the
// m731 board, the program verifier on the lowered programs, and planning twice
// to equal results.
//
// The verifier follows data from what the loader places: storage live from
// phase 0, and every allocation of a tensor whose role is input or weight. A
// fixture that stands in for the producer of a tensor live from a later
// phase names it as an input (input_roles) instead of writing it.
//
// Known limits: the overlap and alias checks are local re-statements, not a
// second allocator; kernel argument words and metadata are each operator's
// own and are checked by its suite.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"
#include "qel/verify/verifier.hpp"
#include "support/board.hpp"

namespace qel::testing {

// Allocation lookup by (tensor, tile) in list order, with the lowering rules.
class ResolvedAddresses {
 public:
  explicit ResolvedAddresses(const Schedule& schedule) : schedule_(schedule) {
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
      const auto& a = schedule.allocations[i];
      by_location_[key(a.tensor, a.tile)].push_back(i);
    }
  }
  // The first Home or HomeAlias allocation of the pair.
  [[nodiscard]] const Allocation* home(TensorId tensor, std::uint16_t tile) const {
    for (const std::size_t i : at(tensor, tile)) {
      if (schedule_.allocations[i].kind.has_home_address()) {
        return &schedule_.allocations[i];
      }
    }
    return nullptr;
  }
  // Whether a Home or HomeAlias allocation of the pair holds at least `bytes`
  // bytes in phase p, or binds an address for it through an empty Home
  // lifetime.
  [[nodiscard]] bool live_home(TensorId tensor, std::uint16_t tile, std::size_t p, std::uint32_t bytes = 0) const {
    return std::ranges::any_of(at(tensor, tile), [&](std::size_t i) {
      const auto& a = schedule_.allocations[i];
      const bool binding = a.kind.is_home() && a.live_from == a.live_until;
      return a.kind.has_home_address() && a.size >= bytes && ((a.live_from <= p && p < a.live_until) || binding);
    });
  }
  // A staged copy valid at compute phase c, else the home allocation.
  [[nodiscard]] const Allocation* input(TensorId tensor, std::uint16_t tile, std::size_t c) const {
    for (const std::size_t i : at(tensor, tile)) {
      const auto& a = schedule_.allocations[i];
      if (a.kind.is_exchange_staging() && a.live_from < c && c <= a.live_until) {
        return &a;
      }
    }
    return home(tensor, tile);
  }
  [[nodiscard]] const Allocation* staging(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
    for (const std::size_t i : at(tensor, tile)) {
      const auto& a = schedule_.allocations[i];
      if (a.kind.is_exchange_staging() && a.kind.phase == phase) {
        return &a;
      }
    }
    return nullptr;
  }
  [[nodiscard]] const std::vector<std::size_t>& at(TensorId tensor, std::uint16_t tile) const {
    static const std::vector<std::size_t> none;
    const auto found = by_location_.find(key(tensor, tile));
    return found == by_location_.end() ? none : found->second;
  }

 private:
  static std::uint64_t key(TensorId tensor, std::uint16_t tile) {
    return (static_cast<std::uint64_t>(tensor.value) << 16U) | tile;
  }
  const Schedule& schedule_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_location_;
};

// No two live, non-alias, non-empty allocations share bytes on a tile, and
// every alias lies inside a home allocation of its source on its tile.
inline std::vector<std::string> allocation_faults(const Schedule& schedule) {
  std::vector<std::string> faults;
  std::vector<std::vector<const Allocation*>> per_tile(schedule.tile_count);
  for (const auto& a : schedule.allocations) {
    if (a.tile >= schedule.tile_count) {
      faults.push_back(fmt::format("allocation of tensor {} on tile {} outside the schedule", a.tensor.value, a.tile));
      continue;
    }
    if (std::uint64_t{a.address} + a.size > 0xFFFFFFFFULL + 1) {
      faults.push_back(fmt::format("allocation of tensor {} passes 32 bits", a.tensor.value));
    }
    if (a.size == 0 || a.live_until <= a.live_from || a.kind.is_home_alias()) {
      continue;
    }
    per_tile[a.tile].push_back(&a);
  }
  for (const auto& a : schedule.allocations) {
    if (!a.kind.is_home_alias() || a.size == 0 || a.live_until <= a.live_from) {
      continue;
    }
    const bool backed = std::ranges::any_of(schedule.allocations, [&](const Allocation& s) {
      return s.tensor == a.kind.source && s.tile == a.tile && s.kind.has_home_address() && s.address <= a.address &&
             std::uint64_t{a.address} + a.size <= std::uint64_t{s.address} + s.size && s.live_from <= a.live_from &&
             s.live_until >= a.live_until;
    });
    if (!backed) {
      faults.push_back(fmt::format("alias of tensor {} on tile {} is not backed", a.tensor.value, a.tile));
    }
  }
  for (std::size_t tile = 0; tile < per_tile.size(); ++tile) {
    auto& list = per_tile[tile];
    std::ranges::sort(list, [](const Allocation* x, const Allocation* y) { return x->address < y->address; });
    std::vector<const Allocation*> active;
    for (const Allocation* a : list) {
      std::erase_if(active, [&](const Allocation* b) { return std::uint64_t{b->address} + b->size <= a->address; });
      for (const Allocation* b : active) {
        if (lifetimes_overlap(a->live_from, a->live_until, b->live_from, b->live_until)) {
          faults.push_back(fmt::format("tensors {} and {} overlap on tile {} at 0x{:x}", a->tensor.value,
                                       b->tensor.value, tile, a->address));
        }
      }
      active.push_back(a);
    }
  }
  return faults;
}

// What a schedule's phase pattern must look like.
struct PhasePattern {
  // Phases from `first_phase` on alternate exchange, compute, exchange, ...
  // (false for schedules with compute-only passes, such as the blocked GeLU).
  bool alternating{true};
  std::size_t first_phase{0};
};

// Every compute phase's op is its own index; with `alternating`, phase p >=
// first_phase is an exchange phase exactly when p - first_phase is even.
inline std::vector<std::string> phase_pattern_faults(const Schedule& schedule, const PhasePattern& pattern = {}) {
  std::vector<std::string> faults;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute != nullptr && compute->op.value != p) {
      faults.push_back(fmt::format("compute phase {} carries op {}", p, compute->op.value));
    }
    if (pattern.alternating && p >= pattern.first_phase &&
        ((p - pattern.first_phase) % 2 == 0) != (compute == nullptr)) {
      faults.push_back(fmt::format("phase {} breaks the exchange/compute pattern", p));
    }
  }
  return faults;
}

// Transfers: real tile-to-tile moves within one exchange transfer, each
// tensor delivered once per tile and phase, landing in the exchange window,
// from storage that holds the bytes while they are sent (or an address
// binding).
inline std::vector<std::string> transfer_faults(const Schedule& schedule) {
  std::vector<std::string> faults;
  const ResolvedAddresses resolve(schedule);
  constexpr std::uint64_t WINDOW = exchange::EXCHANGE_WINDOW_BASE;
  constexpr std::uint64_t WINDOW_END = exchange::EXCHANGE_WINDOW_LIMIT;
  const std::uint16_t T = schedule.tile_count;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    std::vector<std::pair<std::size_t, std::uint16_t>> delivered;
    std::vector<std::tuple<std::uint16_t, std::uint64_t, std::uint64_t>> owned;  // tile, start, end
    for (const auto& t : exchange->transfers) {
      if (t.bytes == 0 || t.bytes > exchange::MAX_TRANSFER_BYTES || t.bytes % 4 != 0) {
        faults.push_back(fmt::format("phase {}: transfer of {} bytes", p, t.bytes));
      }
      if (t.source_tile == t.destination_tile || t.source_tile >= T || t.destination_tile >= T) {
        faults.push_back(
            fmt::format("phase {}: transfer {} -> {} is not a remote delivery", p, t.source_tile, t.destination_tile));
        continue;
      }
      delivered.emplace_back(t.tensor.value, t.destination_tile);
      if (t.staging_address) {
        const std::uint64_t start = *t.staging_address;
        if (start % 4 != 0 || start < WINDOW || start + t.bytes > WINDOW_END) {
          faults.push_back(fmt::format("phase {}: tensor {} lands at 0x{:x}, outside the window or unaligned", p,
                                       t.tensor.value, start));
        }
        owned.emplace_back(t.destination_tile, start, start + t.bytes);
      } else {
        const Allocation* landing = resolve.staging(t.tensor, t.destination_tile, p);
        if (landing == nullptr || landing->size < t.bytes || landing->live_from > p || landing->live_until < p + 1 ||
            landing->address < WINDOW || std::uint64_t{landing->address} + landing->size > WINDOW_END) {
          faults.push_back(fmt::format("phase {}: tensor {} has no landing buffer in the window", p, t.tensor.value));
        }
      }
      if (!resolve.live_home(t.tensor, t.source_tile, p, t.bytes)) {
        faults.push_back(fmt::format("phase {}: tensor {} has no source storage of {} bytes live when sent", p,
                                     t.tensor.value, t.bytes));
      }
    }
    std::ranges::sort(delivered);
    if (std::ranges::adjacent_find(delivered) != delivered.end()) {
      faults.push_back(fmt::format("phase {}: a tensor is delivered twice to one tile", p));
    }
    std::ranges::sort(owned);
    for (std::size_t i = 1; i < owned.size(); ++i) {
      if (std::get<0>(owned[i]) == std::get<0>(owned[i - 1]) && std::get<1>(owned[i]) < std::get<2>(owned[i - 1])) {
        faults.push_back(fmt::format("phase {}: staged ranges overlap on tile {}", p, std::get<0>(owned[i])));
      }
    }
  }
  return faults;
}

// Every command runs on an existing tile, writes home storage (Home or
// HomeAlias) of its output there that is live in its phase (or an address
// binding with an empty lifetime), and reads inputs that resolve to storage
// live in its phase: a transfer-owned landing of the exchange right before,
// a staged copy (live_from < p <= live_until), a home live at p, or an
// address binding with an empty lifetime.
inline std::vector<std::string> command_address_faults(const Schedule& schedule) {
  std::vector<std::string> faults;
  const ResolvedAddresses resolve(schedule);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) {
      continue;
    }
    std::map<std::pair<std::size_t, std::uint16_t>, std::uint32_t> landed;
    if (p > 0) {
      if (const auto* exchange = schedule.phases[p - 1].as_exchange()) {
        for (const auto& t : exchange->transfers) {
          if (t.staging_address) {
            landed.emplace(std::pair{t.tensor.value, t.destination_tile}, *t.staging_address);
          }
        }
      }
    }
    for (const auto& handle : compute->commands) {
      const KernelCommand& cmd = *handle;
      const std::string& op = cmd.specialization.operation;
      if (cmd.tile >= schedule.tile_count) {
        faults.push_back(fmt::format("phase {}: {} on tile {} outside the schedule", p, op, cmd.tile));
        continue;
      }
      if (!resolve.live_home(cmd.output, cmd.tile, p)) {
        faults.push_back(fmt::format("phase {}: {} output {} has no home live in its phase", p, op, cmd.output.value));
      }
      for (const TensorId input : cmd.inputs) {
        if (landed.contains(std::pair{input.value, cmd.tile})) {
          continue;
        }
        const Allocation* a = resolve.input(input, cmd.tile, p);
        const bool live = a != nullptr && ((a->live_from <= p && p < a->live_until) ||
                                           (a->kind.is_exchange_staging() && a->live_from < p && p <= a->live_until) ||
                                           (a->kind.is_home() && a->live_until == a->live_from));
        if (!live) {
          faults.push_back(fmt::format("phase {}: {} input {} on tile {} does not resolve to live storage", p, op,
                                       input.value, cmd.tile));
        }
      }
    }
  }
  return faults;
}

// A tensor table that gives each of `tensors` the input role: the loader
// writes them before the first phase.
inline TensorTable input_roles(const std::vector<TensorId>& tensors) {
  TensorTable table;
  table.reserve(tensors.size());
  for (const TensorId tensor : tensors) {
    table.push_back(TensorInfo{tensor, {}, TensorRole::Input});
  }
  return table;
}

// Every fault above, then schedule validation and, when the schedule fits
// the m731 board, lowering to tile programs and verifying them; `tensors`
// gives the roles the verifier's loader knows.
inline std::vector<std::string> schedule_faults(const Schedule& schedule, const PhasePattern& pattern = {},
                                                const TensorTable& tensors = {}) {
  std::vector<std::string> faults = allocation_faults(schedule);
  const auto add = [&faults](std::vector<std::string> more) {
    faults.insert(faults.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  add(phase_pattern_faults(schedule, pattern));
  add(transfer_faults(schedule));
  add(command_address_faults(schedule));
  if (auto valid = schedule.validate_allocations(); !valid) {
    faults.push_back(fmt::format("validate_allocations: {}", valid.error().to_string()));
  }
  if (schedule.tile_count <= m731_board().tile_count()) {
    const auto lowered = lower_schedule(schedule, m731_board());
    if (!lowered) {
      faults.push_back(fmt::format("lower_tile_programs: {}", lowered.error().to_string()));
    } else if (lowered->programs.size() != schedule.tile_count) {
      faults.push_back(fmt::format("{} tile programs for {} tiles", lowered->programs.size(), schedule.tile_count));
    } else if (auto verified = verify_lowered_schedule(schedule, *lowered, m731_board(), tensors); !verified) {
      faults.push_back(fmt::format("verifier: {}", verified.error().to_string()));
    }
  }
  return faults;
}

// The faults as an assertion result, at most `limit` of them listed.
inline ::testing::AssertionResult no_faults(const std::vector<std::string>& faults, std::size_t limit = 20) {
  if (faults.empty()) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure();
  for (std::size_t i = 0; i < faults.size() && i < limit; ++i) {
    failure << faults[i] << "\n";
  }
  return failure;
}

inline ::testing::AssertionResult check_schedule(const Schedule& schedule, const PhasePattern& pattern = {},
                                                 const TensorTable& tensors = {}) {
  return no_faults(schedule_faults(schedule, pattern, tensors));
}

// No tensor roles beyond what the schedule's lifetimes say.
struct NoRoles {
  template <typename Plan>
  TensorTable operator()(const Plan& /*plan*/) const {
    return {};
  }
};

// The property every planner's suite states: `plan()` (a callable returning
// a Result of a plan) succeeds, a second call returns an equal plan, and the
// schedule that `schedule_of(plan)` names passes check_schedule with the
// roles `roles_of(plan)` gives.
template <typename Plan, typename ScheduleOf, typename RolesOf = NoRoles>
::testing::AssertionResult plans_deterministically_and_soundly(Plan&& plan, ScheduleOf&& schedule_of,
                                                               const PhasePattern& pattern = {},
                                                               RolesOf&& roles_of = {}) {
  const auto first = plan();
  if (!first) {
    return ::testing::AssertionFailure() << "planning failed: " << first.error().to_string();
  }
  const auto second = plan();
  if (!second || !(*first == *second)) {
    return ::testing::AssertionFailure() << "planning twice gave different results";
  }
  return check_schedule(schedule_of(*first), pattern, roles_of(*first));
}

}  // namespace qel::testing
