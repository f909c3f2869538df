/*
 * Checks the two packers of row-reblocking argument words against hand-computed words and their
 * failure messages. pack_reblock_row_pair puts its first value in bits 0-9 and its second in bits
 * 10-19. pack_a16_reblock_count puts the copy count in bits 0-9, the low six bits of an optional
 * scale in bits 10-15, and the panel count from bit 16 upward, as the table words show.
 */
#include "qel/gemm/reblock_arguments.hpp"

#include <gtest/gtest.h>

#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;

TEST(PackReblockRowPair, PacksTenBitFields) {
  struct Row {
    std::uint16_t first, second;
    std::uint32_t word;
  };
  const Row rows[] = {
      {0, 0, 0x00000000},    {1023, 1023, 0x000FFFFF},  // bits 0-9 and 10-19 full, 20-31 clear
      {1023, 0, 0x000003FF}, {0, 1023, 0x000FFC00},    {17, 5, 0x00001411},
  };
  // Worked example for {17, 5}: 5 shifted left by 10 is 0x1400, and adding 17 (0x11) gives 0x1411.
  for (const auto& row : rows) {
    const auto word = pack_reblock_row_pair(row.first, row.second);
    ASSERT_TRUE(word.has_value());
    // The streamed pair names the failing row when a word differs.
    EXPECT_EQ(*word, row.word) << row.first << ", " << row.second;
  }
}

TEST(PackReblockRowPair, RejectsValuesOfTenBitsOrMore) {
  const char* message = "row reblocking supports per-shard dimensions and offsets below 1024";
  EXPECT_TRUE(FailsWithGraph(pack_reblock_row_pair(1024, 0), message));
  EXPECT_TRUE(FailsWithGraph(pack_reblock_row_pair(0, 1024), message));
  // Here both fields are far past the limit, and the call fails with the same single message.
  EXPECT_TRUE(FailsWithGraph(pack_reblock_row_pair(65535, 65535), message));
}

TEST(PackA16ReblockCount, PacksRowsScaleAndPanels) {
  struct Row {
    std::uint16_t copy_rows, columns;
    std::optional<std::int8_t> scale;
    std::uint32_t word;
  };
  // Panels are columns / 16 without a scale and columns / 32 with one. For -4: the scale bits 0x3C
  // shifted by 10 give 0xF000, 4 panels give 0x40000, and 17 rows add 0x11.
  const Row rows[] = {
      {17, 128, std::nullopt, 0x00080011},  // 17 rows, 8 panels of 16 columns
      {17, 128, -4, 0x0004F011},            // 17 rows, scale bits 0x3C, 4 panels of 32 columns
      {1023, 16, std::nullopt, 0x000103FF},
      {0, 65520, std::nullopt, 0x0FFF0000},  // 4095 panels
      {1, 32, -32, 0x00018001},              // -32 keeps only its low six bits: 0x20
      {1, 32, 31, 0x00017C01},
      {1, 32, -1, 0x0001FC01},
  };
  for (const auto& row : rows) {
    const auto word = pack_a16_reblock_count(row.copy_rows, row.columns, row.scale);
    // gtest evaluates the streamed error only when the assertion fails, so error() is read only
    // when there is no word.
    ASSERT_TRUE(word.has_value()) << word.error().to_string();
    EXPECT_EQ(*word, row.word) << row.copy_rows << " rows, " << row.columns << " columns";
  }
}

TEST(PackA16ReblockCount, RejectsInOrder) {
  EXPECT_TRUE(
      FailsWithGraph(pack_a16_reblock_count(1024, 16, std::nullopt), "row reblocking supports copy counts below 1024"));
  // The copy count is checked before the columns.
  EXPECT_TRUE(
      FailsWithGraph(pack_a16_reblock_count(1024, 15, std::nullopt), "row reblocking supports copy counts below 1024"));
  // With a scale, 80 columns are two and a half 32-column panels and fail, although 80 passes the
  // 16-column rule checked below.
  EXPECT_TRUE(FailsWithGraph(pack_a16_reblock_count(17, 80, -4), "A16 reblocking requires columns divisible by 32"));
  // Zero columns are rejected under either rule even though 0 divides evenly, so an empty width
  // never packs.
  EXPECT_TRUE(
      FailsWithGraph(pack_a16_reblock_count(17, 0, std::nullopt), "A16 reblocking requires columns divisible by 16"));
  EXPECT_TRUE(FailsWithGraph(pack_a16_reblock_count(17, 0, 1), "A16 reblocking requires columns divisible by 32"));
  EXPECT_TRUE(
      FailsWithGraph(pack_a16_reblock_count(17, 24, std::nullopt), "A16 reblocking requires columns divisible by 16"));
  // 80 columns are five A16 panels.
  EXPECT_EQ(pack_a16_reblock_count(17, 80, std::nullopt), 0x00050011U);
}

}  // namespace
}  // namespace qel
