/*
 * Gathers one operator's transfers and kernel commands and appends them to a schedule as an
 * exchange phase followed by a compute phase. Each delivered tensor is staged in its destination
 * tile's exchange window. ExchangeDeliveries stages each tensor/destination pair once through
 * ExchangeStagingCursors. That class moves an aligned per-tile cursor up from the window base.
 * ExchangeDeliveries also records the matching transfer on the pass.
 */
#include "qel/compose/operator_pass.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qel/support/internal_error.hpp"
#include "qel/support/rounding.hpp"

namespace qel {

void OperatorPass::append_to(Schedule& schedule) {
  // exchange_phase_ must equal the phase count when the pass is appended. If other phases were
  // pushed in the meantime, this pass's phases would land at indices other than the ones it
  // expected.
  if (schedule.phases.size() != exchange_phase_) {
    internal_error("operator pass appended to a schedule that gained phases");
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers_)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase()}, std::move(commands_)));
  // Moved-from vectors are valid but unspecified, so clearing them makes the pass's buffers empty
  // for the next use.
  transfers_.clear();
  commands_.clear();
}

std::size_t append_compute_phase(Schedule& schedule, std::vector<KernelCommandHandle> commands) {
  const std::size_t phase = schedule.phases.size();
  schedule.phases.push_back(Phase::compute(OpId{phase}, std::move(commands)));
  return phase;
}

TensorId add_home_alias(Schedule& schedule, FreshTensors& fresh, TensorId source, const TileStorage& storage) {
  const TensorId view = fresh.take();
  schedule.allocations.push_back(home_alias_allocation(view, source, storage));
  return view;
}

bool ExchangeStagingCursors::fits(std::uint16_t tile, std::uint32_t bytes) const {
  // The sum is widened to 64 bits so a cursor near the top of the 32-bit range plus a large size
  // cannot wrap and appear to fit.
  return std::uint64_t{cursor(tile)} + bytes <= exchange::EXCHANGE_WINDOW_LIMIT;
}

std::expected<std::uint32_t, StagingFailure> ExchangeStagingCursors::stage(std::uint16_t tile, std::uint32_t bytes) {
  const std::uint32_t address = cursor(tile);
  const std::uint64_t end = std::uint64_t{address} + bytes;
  if (end > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StagingFailure::AddressOverflow);
  }
  // The next cursor is the end rounded up to ALIGNMENT, so every staged block starts aligned. If
  // the rounding overflows or passes the window limit, the call fails and the cursor stays where
  // it was.
  const auto next = checked_round_up_u32(end, ALIGNMENT);
  if (!next || *next > exchange::EXCHANGE_WINDOW_LIMIT) {
    return std::unexpected(StagingFailure::WindowExhausted);
  }
  cursors_[tile] = *next;
  return address;
}

std::uint32_t ExchangeStagingCursors::cursor(std::uint16_t tile) const {
  if (tile >= cursors_.size()) {
    internal_error("staging cursor of a tile outside the schedule");
  }
  return cursors_[tile];
}

std::expected<std::uint32_t, StagingFailure> ExchangeDeliveries::deliver(OperatorPass& pass, std::uint16_t source_tile,
                                                                         std::uint16_t destination_tile,
                                                                         TensorId tensor, std::uint32_t bytes) {
  const Key key{tensor, destination_tile};
  // A repeat delivery reuses the first landing address and sends nothing new. A later request for
  // fewer bytes is accepted because the landed block already covers it.
  if (const auto found = landed_.find(key); found != landed_.end()) {
    if (found->second.source_tile != source_tile || found->second.bytes < bytes) {
      internal_error("one tensor delivered to a tile from two sources or with two sizes");
    }
    return found->second.address;
  }
  const auto address = cursors_.stage(destination_tile, bytes);
  // On a staging failure nothing is recorded or sent, and the StagingFailure goes back to the
  // caller unchanged.
  if (address) {
    landed_.emplace(key, Landing{source_tile, bytes, *address});
    pass.send(Transfer{source_tile, destination_tile, tensor, bytes, *address});
  }
  return address;
}

std::size_t ExchangeDeliveries::KeyHash::operator()(const Key& key) const noexcept {
  constexpr std::size_t MIX = 0x9E3779B97F4A7C15ULL;
  // Multiplying the tile by a large odd constant spreads its bits before the XOR. This keeps one
  // tensor delivered to neighbouring tiles from hashing to nearby values.
  return std::hash<TensorId>{}(key.tensor) ^ (std::size_t{key.tile} * MIX);
}

void ExchangeStagingCursors::reset() { std::ranges::fill(cursors_, exchange::EXCHANGE_WINDOW_BASE); }

}  // namespace qel
