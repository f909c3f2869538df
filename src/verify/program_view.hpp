// What the verifier reads, whether it comes from a program file or from a
// schedule and its lowering: borrowed steps and tables, and the transfers of
// every exchange phase with the addresses their deliveries must use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel/exchange/words.hpp"
#include "qel/graph.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"

namespace qel::verify_detail {

// A transfer with the addresses known for it before any row is read.
struct IntendedTransfer {
  std::size_t phase{0};
  std::uint16_t source_tile{0};
  std::uint16_t destination_tile{0};
  TensorId tensor;
  std::uint32_t bytes{0};
  // Where a program file says the sender reads; none from a schedule.
  std::optional<std::uint32_t> source_address;
  // The transfer's own staging address, else the landing buffer of its phase,
  // else what a program file says; none when nothing says.
  std::optional<std::uint32_t> landing_address;
};

struct PhaseView {
  bool exchange{false};
  // One horizon per epoch of an exchange phase.
  std::vector<std::uint64_t> horizons;
  // The phase's transfers: [first, last) of ProgramView::transfers.
  std::size_t first_transfer{0};
  std::size_t last_transfer{0};
};

struct ProgramView {
  std::uint16_t tile_count{0};
  // Without tables (a version-1 file) only the streams are replayed.
  bool has_tables{true};
  std::span<const Allocation> allocations;
  // Roles by tensor, ascending.
  std::vector<std::pair<TensorId, TensorRole>> roles;
  std::vector<IntendedTransfer> transfers;
  std::vector<PhaseView> phases;
  // One per tile.
  std::vector<std::span<const LoweredTileStep>> programs;
  // The physical tile each program claims to be loaded on; empty when the
  // programs make no claim.
  std::vector<std::uint16_t> physical;
  exchange::Row idle_row{exchange::IDLE_ROW};
};

}  // namespace qel::verify_detail
