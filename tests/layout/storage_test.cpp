// The A16/A32/C16 table and its offsets, balanced partitions, and rounding.
#include "qel/layout/storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/layout/partition.hpp"
#include "qel/support/rounding.hpp"

namespace qel {
namespace {

TEST(StorageLayout, TableGivesPanelColumnsAndElementBytes) {
  EXPECT_EQ(storage_layout_info(StorageLayout::A16), (StorageLayoutInfo{16, 2}));
  EXPECT_EQ(storage_layout_info(StorageLayout::A32), (StorageLayoutInfo{32, 1}));
  EXPECT_EQ(storage_layout_info(StorageLayout::C16), (StorageLayoutInfo{16, 2}));
  EXPECT_EQ(exchange::MAX_TRANSFER_BYTES, 16592U);
  EXPECT_EQ(exchange::EXCHANGE_WINDOW_LIMIT, 0x58000U);
}

TEST(StorageLayout, PanelsSizesAndOffsets) {
  EXPECT_TRUE(whole_panels(StorageLayout::A16, 48));
  EXPECT_FALSE(whole_panels(StorageLayout::A32, 48));
  EXPECT_FALSE(whole_panels(StorageLayout::C16, 0));
  EXPECT_EQ(panel_count(StorageLayout::A16, 64), 4U);
  EXPECT_EQ(panel_count(StorageLayout::A32, 64), 2U);
  EXPECT_EQ(panel_count(StorageLayout::A16, 40), 3U);

  EXPECT_EQ(storage_bytes(StorageLayout::A16, 13, 64), 1664U);
  EXPECT_EQ(storage_bytes(StorageLayout::A32, 13, 64), 832U);
  EXPECT_EQ(checked_storage_bytes(StorageLayout::A16, 65535, 65535), std::nullopt);

  // Panel p of a piece of r rows starts r x 32 x p bytes in.
  EXPECT_EQ(panel_offset(10, 0), 0U);
  EXPECT_EQ(panel_offset(10, 3), 960U);
  // A16: column 32 of a 10-row shard is 10 x 32 x 2 bytes in; row 5 is 160
  // bytes into its panel. A32 panels hold 32 columns.
  EXPECT_EQ(element_offset(StorageLayout::A16, 10, 0, 32), 640U);
  EXPECT_EQ(element_offset(StorageLayout::A16, 10, 5, 0), 160U);
  EXPECT_EQ(element_offset(StorageLayout::A32, 10, 5, 32), 480U);
  // A head's columns starting inside a panel: the panel that holds them.
  EXPECT_EQ(element_offset(StorageLayout::A16, 6, 0, 22), 192U);

  // Five rows out of 10-row panels across four panels: 3 x 320 + 5 x 32.
  EXPECT_EQ(panel_span_bytes(10, 4, 5), 1120U);
  // Whole panels: the piece itself.
  EXPECT_EQ(panel_span_bytes(10, 4, 10), storage_bytes(StorageLayout::A16, 10, 64));
}

TEST(BalancedPartition, FirstPartsTakeTheRemainder) {
  struct Row {
    std::size_t total, parts, index;
    PartitionRange expected;
  };
  const Row rows[] = {
      {0, 3, 0, {0, 0}},        {0, 3, 2, {0, 0}},         {7, 1, 0, {0, 7}},        {10, 4, 0, {0, 3}},
      {10, 4, 1, {3, 3}},       {10, 4, 2, {6, 2}},        {10, 4, 3, {8, 2}},       {1000, 16, 7, {441, 63}},
      {1000, 16, 8, {504, 62}}, {1000, 16, 15, {938, 62}}, {256, 11, 10, {233, 23}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(balanced_partition(row.total, row.parts, row.index), row.expected)
        << row.total << " over " << row.parts << ", part " << row.index;
  }
  EXPECT_EQ(balanced_partition(10, 4), (std::vector<std::size_t>{3, 3, 2, 2}));
  EXPECT_EQ(balanced_partition(2, 3), (std::vector<std::size_t>{1, 1, 0}));
  // The ranges tile the items without gaps.
  std::size_t next = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const PartitionRange part = balanced_partition(1000, 16, i);
    EXPECT_EQ(part.start, next);
    next = part.start + part.count;
  }
  EXPECT_EQ(next, 1000U);
}

TEST(Rounding, RoundsUpAndReportsOverflow) {
  EXPECT_EQ(ceil_div(0, 6), 0U);
  EXPECT_EQ(ceil_div(12, 6), 2U);
  EXPECT_EQ(ceil_div(13, 6), 3U);
  EXPECT_EQ(ceil_div(SIZE_MAX, 2), SIZE_MAX / 2 + 1);
  EXPECT_EQ(checked_round_up(100, 16), 112U);
  EXPECT_EQ(checked_round_up(112, 16), 112U);
  EXPECT_EQ(checked_round_up(UINT64_MAX, 16), std::nullopt);
  EXPECT_EQ(checked_round_up_u32(0xFFFFFFE0U, 32), 0xFFFFFFE0U);
  EXPECT_EQ(checked_round_up_u32(0xFFFFFFE1U, 32), std::nullopt);
}

}  // namespace
}  // namespace qel
