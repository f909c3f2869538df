// The allocation index, which finds where a tensor lives on a tile and where
// a compute phase reads it, and the location key shared by every map keyed
// by (tensor, tile). Schedule::validate_allocations is defined beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "qel/error.hpp"
#include "qel/graph.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"

namespace qel {

// A tensor's piece on one tile: the key of location maps.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile{0};

  bool operator==(const TensorTile&) const = default;
  auto operator<=>(const TensorTile&) const = default;
};

// A fixed, seedless hash of a location, so that every run and every process
// hashes alike. Use it explicitly with hash maps, e.g.
// absl::flat_hash_map<TensorTile, V, TensorTileHash>.
struct TensorTileHash {
  [[nodiscard]] std::size_t operator()(const TensorTile& key) const noexcept {
    // Two rounds of the 64-bit murmur finaliser: the tensor number spread
    // over all bits, then the tile folded in.
    static_assert(sizeof(std::size_t) == 8, "TensorTileHash mixes 64-bit words");
    return mix(mix(key.tensor.value) + key.tile);
  }

  static constexpr std::size_t mix(std::size_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
};

// The allocations of one (tensor, tile) pair, in list order. It is both the
// iterator and the range: `for (const Allocation& a : index.at(t, tile))`.
class AllocationCandidates {
 public:
  using value_type = Allocation;
  using difference_type = std::ptrdiff_t;
  using reference = const Allocation&;
  using pointer = const Allocation*;
  using iterator_category = std::input_iterator_tag;

  AllocationCandidates() = default;
  // Walks `allocations` at `positions`, which must be ascending.
  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> positions)
      : allocations_(allocations), positions_(positions) {}

  // Position of the current allocation in the list; ALL_ONES when exhausted.
  [[nodiscard]] std::size_t position() const { return exhausted() ? ALL_ONES : positions_.front(); }
  [[nodiscard]] bool exhausted() const { return positions_.empty(); }

  const Allocation& operator*() const { return allocations_[positions_.front()]; }
  const Allocation* operator->() const { return &allocations_[positions_.front()]; }
  AllocationCandidates& operator++() {
    positions_ = positions_.subspan(1);
    return *this;
  }
  AllocationCandidates operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(std::default_sentinel_t) const { return exhausted(); }

  [[nodiscard]] AllocationCandidates begin() const { return *this; }
  [[nodiscard]] std::default_sentinel_t end() const { return std::default_sentinel; }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::size_t> positions_;
};

// Where each tensor lives on each tile, over a borrowed allocation list (the
// list must outlive the index and stay unchanged). The positions ordered by
// (tensor, tile, position), a counting sort by tensor then a sort of each
// tensor's run by tile, with a table of where each tensor's run starts. Tensor numbers index that table directly
// when they are dense enough, else through their sorted list. A lookup is a
// binary search over the tiles of one tensor.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);
  // The index borrows its list; a temporary would dangle.
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // The allocations of `tensor` on `tile`, in list order (none if absent).
  [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

  // Address of the pair's first allocation with a home address (Home or
  // HomeAlias). Fails with "missing home allocation for tensor {} on tile {}".
  [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // Where compute phase `phase` reads `tensor` on `tile`: the pair's first
  // landing buffer with live_from < phase <= live_until (filled by an exchange
  // before the phase and still valid at it), else the home address.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::size_t phase) const;

  [[nodiscard]] std::span<const Allocation> allocations() const { return allocations_; }

 private:
  struct Locations;

  std::span<const Allocation> allocations_;
  // Immutable once built; shared so that copies of the index stay cheap.
  std::shared_ptr<const Locations> by_location_;
};

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::TensorTile, "TensorTile", tensor, tile);
