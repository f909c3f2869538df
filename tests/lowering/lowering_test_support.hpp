// Helpers for the lowering tests: small hand-built schedules, and the checks
// every lowered epoch must pass, written with literal word formats rather than
// the exchange library's field table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "exchange/exchange_test_support.hpp"
#include "qel/lowering/exchange.hpp"
#include "qel/schedule.hpp"

namespace qel::testing {

inline constexpr std::uint32_t ENTRY = 0x41800003;
inline constexpr std::uint32_t RETURN = 0x43A00000;
inline constexpr std::uint32_t HOME_ADDRESS = 0x62000;
inline constexpr std::uint32_t STAGING_ADDRESS = 0x52000;

inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor, std::uint32_t bytes,
                         std::optional<std::uint32_t> staging = std::nullopt) {
  return Transfer{source, destination, TensorId{tensor}, bytes, staging};
}

// Builds schedules by hand; allocations are appended in call order.
struct ScheduleBuilder {
  Schedule schedule;

  explicit ScheduleBuilder(std::uint16_t tiles) { schedule.tile_count = tiles; }

  ScheduleBuilder& home(std::size_t tensor, std::uint16_t tile, std::uint32_t address = HOME_ADDRESS,
                        std::size_t from = 0, std::size_t until = 2, std::uint32_t size = 256) {
    schedule.allocations.push_back(
        Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()});
    return *this;
  }
  ScheduleBuilder& staging(std::size_t tensor, std::uint16_t tile, std::size_t phase,
                           std::uint32_t address = STAGING_ADDRESS, std::size_t from = 0, std::size_t until = 2,
                           std::uint32_t size = 256) {
    schedule.allocations.push_back(
        Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::exchange_staging(phase)});
    return *this;
  }
  ScheduleBuilder& exchange(std::vector<Transfer> transfers) {
    schedule.phases.push_back(Phase::exchange(std::move(transfers)));
    return *this;
  }
  ScheduleBuilder& compute(std::size_t op, std::vector<KernelCommandHandle> commands) {
    schedule.phases.push_back(Phase::compute(OpId{op}, std::move(commands)));
    return *this;
  }
};

// One exchange phase over `tiles` tiles: every source holds its tensor at
// HOME_ADDRESS and every destination without its own staging address has a
// landing buffer for phase 0 at STAGING_ADDRESS, each holding the transfer (at
// least 256 bytes), all live over [0, 2).
inline Schedule single_exchange(std::uint16_t tiles, const std::vector<Transfer>& transfers) {
  ScheduleBuilder builder(tiles);
  auto has = [&](const TensorId tensor, std::uint16_t tile, bool staging) {
    return std::ranges::any_of(builder.schedule.allocations, [&](const Allocation& a) {
      return a.tensor == tensor && a.tile == tile && a.kind.is_exchange_staging() == staging;
    });
  };
  for (const Transfer& t : transfers) {
    if (!has(t.tensor, t.source_tile, false)) {
      builder.home(t.tensor.value, t.source_tile, HOME_ADDRESS, 0, 2, std::max<std::uint32_t>(256, t.bytes));
    }
  }
  for (const Transfer& t : transfers) {
    if (!t.staging_address && !has(t.tensor, t.destination_tile, true)) {
      builder.staging(t.tensor.value, t.destination_tile, 0, STAGING_ADDRESS, 0, 2,
                      std::max<std::uint32_t>(256, t.bytes));
    }
  }
  builder.exchange(transfers);
  return std::move(builder.schedule);
}

inline std::size_t count_of(const std::vector<std::uint32_t>& words, std::uint32_t word) {
  return static_cast<std::size_t>(std::ranges::count(words, word));
}

// Every stream starts with the entry word, ends with the return word, holds
// each exactly once, and advances exactly to the epoch's horizon; the horizon
// is the largest total advance.
inline void expect_epoch_invariants(const LoweredExchangeEpoch& epoch) {
  std::uint64_t largest = 0;
  for (const auto& [tile, stream] : epoch.tile_rows) {
    ASSERT_GE(stream.size(), 2U) << "tile " << tile;
    EXPECT_EQ(stream.front(), ENTRY) << "tile " << tile;
    EXPECT_EQ(stream.back(), RETURN) << "tile " << tile;
    EXPECT_EQ(count_of(stream, ENTRY), 1U) << "tile " << tile;
    EXPECT_EQ(count_of(stream, RETURN), 1U) << "tile " << tile;
    const std::uint64_t total = exchange::testing::reference_total(stream);
    EXPECT_EQ(total, epoch.cost.estimated_cycles) << "tile " << tile;
    largest = std::max(largest, total);
  }
  EXPECT_EQ(largest, epoch.cost.estimated_cycles);
}

}  // namespace qel::testing
