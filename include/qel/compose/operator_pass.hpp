// The phase pattern and the storage records every operator appends: an
// exchange phase followed by a compute phase whose op is its own index,
// Home, HomeAlias (view) and ExchangeStaging allocations, and per-tile cursors
// that stack transfer-owned landing ranges in the exchange window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/exchange/error.hpp"
#include "qel/graph.hpp"
#include "qel/schedule.hpp"

namespace qel {

// One exchange-then-compute pass. Built against a schedule of P phases, it
// appends Phase::Exchange at P (also when it carries no transfer) and
// Phase::Compute at P + 1 with op OpId{P + 1}. The indices are known before
// anything is appended, so lifetimes can name them.
class OperatorPass {
 public:
  explicit OperatorPass(const Schedule& schedule) : exchange_phase_(schedule.phases.size()) {}

  [[nodiscard]] std::size_t exchange_phase() const { return exchange_phase_; }
  [[nodiscard]] std::size_t compute_phase() const { return exchange_phase_ + 1; }

  void send(const Transfer& transfer) { transfers_.push_back(transfer); }
  void launch(KernelCommand command) { commands_.push_back(make_command(std::move(command))); }
  void launch(KernelCommandHandle command) { commands_.push_back(std::move(command)); }

  [[nodiscard]] const std::vector<Transfer>& transfers() const { return transfers_; }
  [[nodiscard]] const std::vector<KernelCommandHandle>& commands() const { return commands_; }

  // Appends the two phases, moving the transfers and commands out. The
  // schedule must still have P phases (internal error otherwise).
  void append_to(Schedule& schedule);

 private:
  std::size_t exchange_phase_;
  std::vector<Transfer> transfers_;
  std::vector<KernelCommandHandle> commands_;
};

// Appends a compute phase without an exchange before it (the blocked GeLU's
// form); its op is its own index, which is returned.
std::size_t append_compute_phase(Schedule& schedule, std::vector<KernelCommandHandle> commands);

// Where a block of storage is and when it is in use: [address, address +
// size) on `tile` over phases [live_from, live_until).
struct TileStorage {
  std::uint16_t tile{0};
  std::uint32_t address{0};
  std::uint32_t size{0};
  std::size_t live_from{0};
  std::size_t live_until{0};

  bool operator==(const TileStorage&) const = default;
};

// The tensor's own storage.
[[nodiscard]] constexpr Allocation home_allocation(TensorId tensor, const TileStorage& storage) {
  return Allocation{tensor,
                    storage.tile,
                    storage.address,
                    storage.size,
                    storage.live_from,
                    storage.live_until,
                    AllocationKind::home()};
}

// A view: `view` names a sub-range of the storage of `source` on the same
// tile. Validation requires an allocation of `source` there that holds the
// range and the lifetime; aliases are exempt from the overlap rule.
[[nodiscard]] constexpr Allocation home_alias_allocation(TensorId view, TensorId source, const TileStorage& storage) {
  return Allocation{view,
                    storage.tile,
                    storage.address,
                    storage.size,
                    storage.live_from,
                    storage.live_until,
                    AllocationKind::home_alias(source)};
}

// A landing buffer for the transfers of exchange phase `phase`, live over
// [phase, phase + 1): the compute phase right after the exchange reads it.
[[nodiscard]] constexpr Allocation exchange_staging_allocation(TensorId tensor, std::uint16_t tile,
                                                               std::uint32_t address, std::uint32_t size,
                                                               std::size_t phase) {
  return Allocation{tensor, tile, address, size, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

// Takes a fresh tensor, records a view of `source` over `storage` in the
// schedule and returns the view's tensor.
TensorId add_home_alias(Schedule& schedule, FreshTensors& fresh, TensorId source, const TileStorage& storage);

// Why a landing range could not be staged.
enum class StagingFailure : std::uint8_t {
  AddressOverflow,  // the range would pass 32 bits
  WindowExhausted,  // the range would pass the end of the exchange window
};

// Per-tile cursors over the exchange window [0x50000, 0x58000), all starting
// at its base: each staged range starts at its tile's cursor, and the cursor
// then moves to the range's end rounded up to 32 bytes. Operators use them
// for transfer-owned staging addresses, which no allocation records.
class ExchangeStagingCursors {
 public:
  static constexpr std::uint32_t ALIGNMENT = 32;

  explicit ExchangeStagingCursors(std::uint16_t tile_count) : cursors_(tile_count, exchange::EXCHANGE_WINDOW_BASE) {}

  // Whether `bytes` more fit the tile's window now. The tile must be below
  // the tile count (internal error otherwise), as for every member.
  [[nodiscard]] bool fits(std::uint16_t tile, std::uint32_t bytes) const;
  // The staging address of the next `bytes` on the tile; the cursor moves
  // past them. Nothing moves on failure.
  [[nodiscard]] std::expected<std::uint32_t, StagingFailure> stage(std::uint16_t tile, std::uint32_t bytes);
  // The tile's cursor.
  [[nodiscard]] std::uint32_t cursor(std::uint16_t tile) const;
  // Every cursor back at the window base, for the next pass.
  void reset();

 private:
  std::vector<std::uint32_t> cursors_;
};

// The transfer-owned deliveries of one exchange phase. Exchange validation
// refuses a second delivery of a tensor to a tile in one phase, so each
// tensor lands on a tile once and every command there reads that copy: the
// first request for a (tensor, destination) pair stages the bytes and sends
// the transfer, later requests return the same landing and send nothing.
class ExchangeDeliveries {
 public:
  explicit ExchangeDeliveries(std::uint16_t tile_count) : cursors_(tile_count) {}

  // The landing address of `bytes` bytes of `tensor` from `source_tile` on
  // `destination_tile`. On the first request the range is staged at the
  // destination's cursor and the Transfer is sent through `pass`; a failure
  // to stage (ExchangeStagingCursors::stage) sends nothing. A later request
  // for the pair must name the same source tile and at most the staged bytes
  // (internal error otherwise: one tensor has one home and one size).
  [[nodiscard]] std::expected<std::uint32_t, StagingFailure> deliver(OperatorPass& pass, std::uint16_t source_tile,
                                                                     std::uint16_t destination_tile, TensorId tensor,
                                                                     std::uint32_t bytes);

 private:
  struct Key {
    TensorId tensor;
    std::uint16_t tile{0};

    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Landing {
    std::uint16_t source_tile{0};
    std::uint32_t bytes{0};
    std::uint32_t address{0};
  };

  ExchangeStagingCursors cursors_;
  std::unordered_map<Key, Landing, KeyHash> landed_;  // lookups only
};

}  // namespace qel
