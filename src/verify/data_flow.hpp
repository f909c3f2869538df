// The verifier's data flow: per tile, which write put which tensor's bytes at
// which addresses, followed phase by phase through loads, deliveries and
// kernel outputs (the rules are listed in qel/verify/verifier.hpp).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "program_view.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/validation.hpp"
#include "qel/verify/fabric_replay.hpp"
#include "qel/verify/violation.hpp"

namespace qel::verify_detail {

struct TrailingRead;

class DataFlow {
 public:
  DataFlow(const ProgramView& view, const AllocationIndex& index);

  // What the loader writes before the first phase.
  [[nodiscard]] std::optional<Violation> load();
  // The sends and landings of one replayed epoch of `phase`; `tensors` gives
  // the tensor each receive delivers, by receive.
  [[nodiscard]] std::optional<Violation> exchange(const EpochReplay& replay, std::span<const TensorId> tensors);
  // One kernel launch of compute phase `phase` on `tile`.
  [[nodiscard]] std::optional<Violation> compute(std::size_t phase, std::uint16_t tile,
                                                 const LoweredComputeCommand& command);
  // The end of the program after `phase_count` phases.
  [[nodiscard]] std::optional<Violation> finish(std::size_t phase_count) const;

  [[nodiscard]] std::size_t kernel_inputs() const { return kernel_inputs_; }

 private:
  enum class Origin : std::uint8_t { Loaded, Delivered, Written };

  // One write: `named` as the writer named it, `tensor` the storage it
  // belongs to (aliases resolved on the tile).
  struct Record {
    TensorId tensor;
    TensorId named;
    std::uint16_t tile{0};
    std::uint32_t address{0};
    std::uint64_t end{0};
    std::size_t phase{0};
    Origin origin{Origin::Loaded};
    // The sending tile of a delivery.
    std::uint16_t from_tile{0};
    // The writing kernel.
    const KernelCommand* command{nullptr};
    bool read{false};
    // The allocation written into; none for a landing at a transfer's own
    // staging address.
    const Allocation* storage{nullptr};
  };

  // Bytes [address, end) of a tile hold what record `record` wrote there.
  struct Segment {
    std::uint64_t address{0};
    std::uint64_t end{0};
    std::size_t record{0};
  };

  // Who reads, for messages.
  struct Reader {
    const KernelCommand* command{nullptr};
    std::uint16_t tile{0};
    std::uint32_t cycle{0};
  };

  [[nodiscard]] TensorId root(TensorId tensor, std::uint16_t tile) const;
  [[nodiscard]] std::optional<Violation> write(std::size_t phase, Record record);
  // Reads `tensor` on `tile` from `address`: up to `end` when given, else as
  // far as the write of its first byte reaches.
  // `first`, when given, receives the record that wrote the first byte.
  [[nodiscard]] std::optional<Violation> read(std::size_t phase, const Reader& reader, TensorId tensor,
                                              std::uint16_t tile, std::uint32_t address,
                                              std::optional<std::uint64_t> end, const Record** first = nullptr);
  [[nodiscard]] bool read_as_view(TensorId tensor, TensorId holder, std::uint16_t tile, std::uint32_t address,
                                  std::optional<std::uint64_t> end) const;
  [[nodiscard]] const Allocation* storage_at(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                             std::size_t phase) const;
  [[nodiscard]] std::optional<Violation> check_input_storage(std::size_t phase, std::uint16_t tile,
                                                             const KernelCommand& command, TensorId tensor,
                                                             std::uint32_t address, const Record* record) const;
  // The bytes a kernel reads after input `named` at `address` (`trailing`).
  [[nodiscard]] std::optional<Violation> read_trailing(std::size_t phase, std::uint16_t tile,
                                                       const KernelCommand& command, const TrailingRead& trailing,
                                                       TensorId named, std::uint32_t address);
  [[nodiscard]] std::string describe(const Record& record) const;
  [[nodiscard]] static std::string describe(const Reader& reader);
  [[nodiscard]] std::optional<TensorRole> role(TensorId tensor) const;

  const ProgramView& view_;
  const AllocationIndex& index_;
  std::vector<Record> records_;
  // Per tile, sorted by address and disjoint.
  std::vector<std::vector<Segment>> memory_;
  // The source of a tensor's first alias allocation on a tile.
  absl::flat_hash_map<TensorTile, TensorId, TensorTileHash> alias_source_;
  std::size_t kernel_inputs_{0};
};

}  // namespace qel::verify_detail
