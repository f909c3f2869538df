// Every tensor number and every tile number a schedule holds, visited by one
// walker, and the two whole-schedule edits built on it: renumbering tensors
// above a parent's and rotating tiles. An operator's own placement records
// (blocks, tasks, shards) join the walk through a `records` callback, so each
// operator's renumbering and rotation is a thin wrapper.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel/error.hpp"
#include "qel/schedule.hpp"

namespace qel {

// A field callback that ignores its field.
struct IgnoreField {
  template <typename T>
  void operator()(T&& /*field*/) const {}
};

// A `records` callback for schedules without placement records.
struct NoRecords {
  template <typename Visit>
  void operator()(Visit&& /*visit*/) const {}
};

// Calls on_tensor on every TensorId field and on_tile on every 16-bit tile
// field of the schedule, in one fixed order: layouts (tensor, tiles),
// allocations (tensor, alias source, tile), transfers (tensor, source and
// destination tile), commands (output, inputs, tile). With a const schedule
// the callbacks receive const references and commands are read in place;
// with a mutable one they receive mutable references and every command is
// reached through edit_command, so a command shared with another holder is
// copied first. Empty command handles are skipped. The peak_sram keys are
// not visited (map keys cannot be edited in place; rotate_tiles rebuilds
// them).
template <typename S, typename OnTensor, typename OnTile = IgnoreField>
requires std::is_same_v<std::remove_const_t<S>, Schedule>
void walk_schedule_fields(S& schedule, OnTensor&& on_tensor, OnTile&& on_tile = {}) {
  constexpr bool EDITING = !std::is_const_v<S>;
  for (auto& layout : schedule.layouts) {
    on_tensor(layout.tensor);
    for (auto& tile : layout.tiles) {
      on_tile(tile);
    }
  }
  for (auto& allocation : schedule.allocations) {
    on_tensor(allocation.tensor);
    if (allocation.kind.is_home_alias()) {
      on_tensor(allocation.kind.source);
    }
    on_tile(allocation.tile);
  }
  for (auto& phase : schedule.phases) {
    if (auto* exchange = phase.as_exchange()) {
      for (auto& transfer : exchange->transfers) {
        on_tensor(transfer.tensor);
        on_tile(transfer.source_tile);
        on_tile(transfer.destination_tile);
      }
    } else if (auto* compute = phase.as_compute()) {
      for (auto& handle : compute->commands) {
        if (!handle) {
          continue;
        }
        auto& command = [&]() -> auto& {
          if constexpr (EDITING) {
            return edit_command(handle);
          } else {
            return *handle;
          }
        }
        ();
        on_tensor(command.output);
        for (auto& input : command.inputs) {
          on_tensor(input);
        }
        on_tile(command.tile);
      }
    }
  }
}

// The largest tensor number that the schedule or `records` holds, or nullopt
// when they hold none. `records(visit)` calls visit(TensorId&) on each of the
// operator's own tensor fields.
template <typename Records = NoRecords>
[[nodiscard]] std::optional<std::size_t> largest_tensor(const Schedule& schedule, Records&& records = {}) {
  std::optional<std::size_t> largest;
  const auto see = [&largest](const TensorId& tensor) {
    largest = largest ? std::max(*largest, tensor.value) : tensor.value;
  };
  walk_schedule_fields(schedule, see);
  records(see);
  return largest;
}

// Adds `base` to every tensor number of the schedule and of `records`
// (commands copy-on-write). A base of 0 changes nothing and copies no
// command. Fails with Graph `overflow_message`, before changing anything,
// when a number would pass the machine word.
template <typename Records = NoRecords>
[[nodiscard]] Status renumber_tensors(Schedule& schedule, std::size_t base, std::string_view overflow_message,
                                      Records&& records = {}) {
  if (base == 0) {
    return {};
  }
  if (const auto largest = largest_tensor(schedule, records); largest && *largest > ALL_ONES - base) {
    return graph_error(std::string(overflow_message));
  }
  const auto shift = [base](TensorId& tensor) { tensor.value += base; };
  walk_schedule_fields(schedule, shift);
  records(shift);
  return {};
}

// Moves every tile number t of the schedule and of `records` to (t +
// rotation) mod the schedule's tile count (commands copy-on-write) and
// rebuilds peak_sram under the moved keys. A rotation that is a multiple of
// the tile count, or a schedule of zero tiles, changes nothing and copies no
// command. Fails with Graph `duplicate_peak_message`, before changing
// anything, when two peak entries would land on one tile (a tile number at or
// above the tile count can collide with one below it).
template <typename Records = NoRecords>
[[nodiscard]] Status rotate_tiles(Schedule& schedule, std::uint16_t rotation, std::string_view duplicate_peak_message,
                                  Records&& records = {}) {
  const std::uint32_t tile_count = schedule.tile_count;
  if (tile_count == 0 || rotation % tile_count == 0) {
    return {};
  }
  const auto rotated = [&](std::uint16_t tile) {
    return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tile_count);
  };
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    if (!peak.emplace(rotated(tile), bytes).second) {
      return graph_error(std::string(duplicate_peak_message));
    }
  }
  const auto rotate = [&](std::uint16_t& tile) { tile = rotated(tile); };
  walk_schedule_fields(schedule, IgnoreField{}, rotate);
  records(rotate);
  schedule.peak_sram = std::move(peak);
  return {};
}

}  // namespace qel
