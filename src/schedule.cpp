/*
 * Rounds values up to an alignment with overflow checks, gives copy-on-write access to shared
 * kernel commands, and checks one epoch's exchange transfers. The transfer check rejects
 * self-sends, empty sends, repeated deliveries of a tensor to one tile, and overlapping staging
 * ranges on one tile. Broken invariants abort through internal_error, while bad transfers come
 * back as errors.
 */
#include "qel/schedule.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "qel/support/internal_error.hpp"

namespace qel {

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) {
    internal_error("align_u32 with zero alignment");
  }
  // Rounds up in 64 bits so a value near the top of the range cannot wrap before the check:
  // align_u32(13, 8) gives (13 + 7) / 8 * 8 = 16, and align_u32(16, 8) stays 16.
  const std::uint64_t aligned = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
  if (aligned > std::numeric_limits<std::uint32_t>::max()) {
    internal_error(fmt::format("align_u32({}, {}) exceeds 32 bits", value, alignment));
  }
  return static_cast<std::uint32_t>(aligned);
}

KernelCommand& edit_command(KernelCommandHandle& handle) {
  if (!handle) {
    internal_error("edit_command on an empty command handle");
  }
  // A handle shared with other holders is first replaced by a private copy, so the edit is not
  // seen through the other handles.
  if (handle.use_count() != 1) {
    handle = std::make_shared<KernelCommand>(*handle);
  }
  // Every command is created non-const (make_command, or the copy above), and
  // this holder is now its only owner.
  return const_cast<KernelCommand&>(*handle);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

Status validate_transfers(std::span<const Transfer> transfers) {
  struct StagingRange {
    std::uint16_t tile;
    std::uint32_t start;
    std::uint32_t end;

    auto operator<=>(const StagingRange&) const = default;
  };
  std::vector<StagingRange> staged;
  // (tensor, destination tile) pairs already delivered; for membership only.
  absl::flat_hash_set<std::pair<std::size_t, std::uint16_t>> delivered;
  delivered.reserve(transfers.size());
  for (const auto& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (transfer.staging_address) {
      const std::uint32_t address = *transfer.staging_address;
      if (address % 4 != 0) {
        return graph_error("exchange staging address is not word aligned");
      }
      const auto end = checked_add(address, transfer.bytes);
      if (!end) {
        return memory_error("exchange staging address overflow");
      }
      staged.push_back(StagingRange{transfer.destination_tile, address, *end});
    }
    // Keyed by tensor and destination only, so two sends of one tensor to one tile are rejected
    // even when they come from different source tiles.
    if (!delivered.emplace(transfer.tensor.value, transfer.destination_tile).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  // Sorting by (tile, start, end) places each tile's ranges side by side in start order, so
  // comparing neighbours finds an overlap: on one tile [0, 16) then [8, 24) fails because 8 < 16,
  // while [16, 32) after [0, 16) passes because ends are exclusive.
  std::ranges::sort(staged);
  for (std::size_t i = 1; i < staged.size(); ++i) {
    if (staged[i].tile == staged[i - 1].tile && staged[i].start < staged[i - 1].end) {
      return memory_error("direct exchange staging regions overlap on one tile");
    }
  }
  return {};
}

bool Phase::Compute::operator==(const Compute& other) const {
  return op == other.op && std::ranges::equal(commands, other.commands, [](const auto& a, const auto& b) {
           return a == b || (a && b && *a == *b);
         });
}

std::size_t ScheduleIdentity::next() noexcept {
  static std::atomic<std::size_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void qel_debug_write(fmt::appender& out, const AllocationKind& kind) {
  switch (kind.tag) {
    case AllocationKind::Tag::Home:
      fmt::format_to(out, "Home");
      return;
    case AllocationKind::Tag::HomeAlias:
      fmt::format_to(out, "HomeAlias {{ source: TensorId({}) }}", kind.source.value);
      return;
    case AllocationKind::Tag::ExchangeStaging:
      fmt::format_to(out, "ExchangeStaging {{ phase: {} }}", kind.phase);
      return;
  }
}

}  // namespace qel
