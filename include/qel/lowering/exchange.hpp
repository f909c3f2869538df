// Exchange lowering: a schedule's exchange phases as epochs of encoded, timed
// per-tile instruction streams, with the multicast groups they carry and a cost
// estimate per phase.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/exchange/words.hpp"
#include "qel/graph.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// How the rows of a lowered group address SRAM. Every group this lowering
// builds holds absolute byte addresses.
enum class ExchangeAddressing : std::uint8_t { Relative, Absolute };

// What one exchange phase costs. All zeros for a phase that moves nothing.
struct ExchangeCost {
  // Exchange launches: 1 for a phase that moves anything, else 0.
  std::uint32_t launches{0};
  // The phase's horizon: the cycle at which every tile's stream ends.
  std::uint64_t estimated_cycles{0};
  // Words sent, summed over groups; a group sent to several tiles counts once.
  std::uint64_t payload_words{0};

  bool operator==(const ExchangeCost&) const = default;
};

// One sender and its destinations, encoded.
struct LoweredExchangeGroup {
  std::uint16_t source_tile{0};
  // Ascending, without repeats.
  std::vector<std::uint16_t> destination_tiles;
  TensorId tensor;
  // Bytes per destination.
  std::uint32_t bytes{0};
  ExchangeAddressing addressing{ExchangeAddressing::Absolute};
  // The sender's final row: offset to its slot and address-patched.
  exchange::Row sender{};
  // One final row per destination, in `destination_tiles` order.
  std::vector<exchange::Row> receivers;

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// All the slots of one exchange phase, laid out on one timeline.
struct LoweredExchangeEpoch {
  // In slot order (the order slots run in), and within a slot in group order.
  std::vector<LoweredExchangeGroup> groups;
  // The finished stream of every tile that takes part, by logical tile; tiles
  // without a role in the epoch have no entry.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  bool operator==(const LoweredExchangeEpoch&) const = default;

  // A copy of the tile's stream, or the nine-word idle row for a tile without
  // a role in the epoch.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;
};

// One exchange phase of a schedule, lowered.
struct LoweredExchangePhase {
  // Index of the exchange phase in Schedule::phases.
  std::size_t phase{0};
  // One epoch for a phase with at least one transfer, none for an empty one.
  std::vector<LoweredExchangeEpoch> epochs;
  // The epoch's cost, or all zeros without an epoch.
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// A group while its phase is being lowered: the transfers of one source tile
// that send the same bytes of one tensor, merged.
struct PendingGroup {
  std::uint16_t source{0};
  TensorId tensor;
  std::uint32_t bytes{0};
  // Destination tile and the staging address its transfer carries, if any.
  std::vector<std::pair<std::uint16_t, std::optional<std::uint32_t>>> destinations;

  bool operator==(const PendingGroup&) const = default;
};

}  // namespace qel

namespace qel {
[[nodiscard]] constexpr std::string_view qel_enum_name(ExchangeAddressing value) {
  switch (value) {
    case ExchangeAddressing::Relative:
      return "Relative";
    case ExchangeAddressing::Absolute:
      return "Absolute";
  }
  return "?";
}
}  // namespace qel
QEL_DEBUG_FORMAT_NAMED(qel::ExchangeCost, "ExchangeCost", launches, estimated_cycles, payload_words);
QEL_DEBUG_FORMAT_NAMED(qel::LoweredExchangeGroup, "LoweredExchangeGroup", source_tile, destination_tiles, tensor, bytes,
                       addressing, sender, receivers);
QEL_DEBUG_FORMAT_NAMED(qel::LoweredExchangeEpoch, "LoweredExchangeEpoch", groups, tile_rows, cost);
QEL_DEBUG_FORMAT_NAMED(qel::LoweredExchangePhase, "LoweredExchangePhase", phase, epochs, cost);
QEL_DEBUG_FORMAT_NAMED(qel::PendingGroup, "PendingGroup", source, tensor, bytes, destinations);
