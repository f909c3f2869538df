// The transfer-owned landings that the exchange phases since the last compute
// phase have made, by (tensor, destination tile). They hold their bytes until
// a kernel has run: the next compute phase reads its inputs there, and a later
// exchange phase before it forwards them from there.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>

#include "qel/schedule.hpp"
#include "qel/validation.hpp"

namespace qel::lowering_detail {

// Where one transfer-owned landing lies: [address, address + bytes).
struct DirectLanding {
  std::uint32_t address{0};
  std::uint32_t bytes{0};
};

class DirectLandings {
 public:
  // Records the landings of one exchange phase whose transfers passed
  // validate_transfers. A transfer with its own staging address replaces any
  // earlier landing of its tensor on its destination; one without drops it,
  // for the tensor now lands in a landing buffer. `replaced` sees every
  // earlier landing that is replaced or dropped, before it goes.
  template <typename Replaced>
  void record(std::span<const Transfer> transfers, Replaced&& replaced) {
    for (const Transfer& transfer : transfers) {
      if (landings_.empty() && !transfer.staging_address) {
        continue;
      }
      const TensorTile location{transfer.tensor, transfer.destination_tile};
      const auto earlier = landings_.find(location);
      if (earlier != landings_.end()) {
        replaced(location, earlier->second);
      }
      if (transfer.staging_address) {
        landings_.insert_or_assign(location, DirectLanding{*transfer.staging_address, transfer.bytes});
      } else if (earlier != landings_.end()) {
        landings_.erase(earlier);
      }
    }
  }
  void record(std::span<const Transfer> transfers) {
    record(transfers, [](const TensorTile&, const DirectLanding&) {});
  }

  // A compute phase has run: its kernels were the landings' last readers.
  void clear() {
    if (!landings_.empty()) {
      landings_.clear();
    }
  }

  [[nodiscard]] const DirectLanding* find(const TensorTile& location) const {
    if (landings_.empty()) {
      return nullptr;
    }
    const auto found = landings_.find(location);
    return found == landings_.end() ? nullptr : &found->second;
  }
  [[nodiscard]] bool empty() const { return landings_.empty(); }

 private:
  // For lookups only; never iterated.
  absl::flat_hash_map<TensorTile, DirectLanding, TensorTileHash> landings_;
};

}  // namespace qel::lowering_detail
