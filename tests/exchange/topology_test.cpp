/*
 * Checks the m731 numbering from logical to physical tiles: worked values of the rule, that the
 * 1472-entry table from Topology::m731 is a permutation with a lane-pair, column-half and
 * serpentine-row layout, and that physical() is bounded by the table's own length. It also checks
 * how tile_position and column_fold read a physical number. The structural checks read positions
 * back through tile_position, so they rely on its field decoding.
 */
#include "qel/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "exchange_test_support.hpp"
#include "qel/support/debug_format.hpp"

namespace qel::exchange {
namespace {

using testing::FailsWithExchange;

TEST(Topology, M731NumberingWorkedValues) {
  // The last two cases lie past the 1472-tile board: the free function maps every uint16, while
  // Topology::physical is the bounded lookup.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},
      {1, 2},
      {2, 64},
      {3, 66},
      {44, 1408},
      {45, 1410},
      {46, 1409},
      {47, 1411},
      {91, 3},
      {92, 4},
      {93, 6},
      {1470, 61},
      {1471, 63},
      // Outside the board the rule still yields a number.
      {1472, 64},
      {65535, 3810},
  };
  for (const auto& [logical, physical] : cases) {
    EXPECT_EQ(m731_logical_to_physical(logical), physical) << logical;
  }
}

TEST(Topology, M731IsAPermutationOfTheBoard) {
  const Topology topology = Topology::m731();
  ASSERT_EQ(topology.tile_count(), 1472U);
  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  // Sorting and then requiring sorted[i] == i proves each physical number from 0 to 1471 occurs
  // exactly once.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    ASSERT_EQ(sorted[i], i);
  }
  EXPECT_EQ(Topology::m731(), topology);
}

// Pairs 2k, 2k + 1 are lane neighbours; 46 consecutive tiles fill one column
// half over all 23 rows, and each group of 23 pairs reverses its direction.
TEST(Topology, M731Structure) {
  const Topology topology = Topology::m731();
  for (std::size_t k = 0; k < 736; ++k) {
    const auto even = tile_position(topology.logical_to_physical[2 * k]);
    const auto odd = tile_position(topology.logical_to_physical[2 * k + 1]);
    ASSERT_EQ(even.lane, 0);
    ASSERT_EQ(odd.lane, 1);
    // Adding 2 sets only the lane field of a lane-0 tile. For logical 0 and 1 this gives physical
    // 0 and 2.
    ASSERT_EQ(topology.logical_to_physical[2 * k + 1], topology.logical_to_physical[2 * k] + 2);
  }
  // 32 groups of 46 cover all 1472 tiles. group / 2 is the column and group % 2 the half, and
  // columns 8 to 15 are side 1. Group 3, for example, is column 1, half 1.
  for (std::size_t group = 0; group < 32; ++group) {
    std::set<std::uint16_t> rows;
    for (std::size_t i = 0; i < 46; ++i) {
      const auto position = tile_position(topology.logical_to_physical[46 * group + i]);
      ASSERT_EQ(position.column, group / 2);
      ASSERT_EQ(position.half, group % 2);
      ASSERT_EQ(position.side, group / 2 >= 8 ? 1 : 0);
      rows.insert(position.row);
      // The serpentine: even groups climb, odd groups descend.
      const std::uint16_t pair_in_group = static_cast<std::uint16_t>(i / 2);
      // Group 1 starts at row 22, which is why logical 46 maps to physical 1409 = 22 * 64 + 1.
      ASSERT_EQ(position.row, group % 2 == 0 ? pair_in_group : 22 - pair_in_group);
    }
    ASSERT_EQ(rows.size(), 23U);
  }
}

TEST(Topology, PhysicalLookup) {
  const Topology topology = Topology::m731();
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {{0, 0}, {1, 2}, {46, 1409}, {1471, 63}};
  for (const auto& [logical, physical] : cases) {
    const auto result = topology.physical(logical);
    ASSERT_TRUE(result.has_value()) << logical;
    EXPECT_EQ(*result, physical);
  }
  // The first tile past the table and the largest uint16 both fail with a tile error naming the
  // logical number.
  for (const std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{65535}}) {
    EXPECT_TRUE(FailsWithExchange(topology.physical(logical), ExchangeError::tile(logical),
                                  fmt::format("logical tile {} is out of range", logical)));
  }
  // Any table is a topology: its own length bounds it.
  const Topology small{{7, 9}};
  EXPECT_EQ(small.tile_count(), 2U);
  EXPECT_EQ(small.physical(1).value(), 9);
  EXPECT_TRUE(FailsWithExchange(small.physical(2), ExchangeError::tile(2), "logical tile 2 is out of range"));
  EXPECT_TRUE(FailsWithExchange(Topology{}.physical(0), ExchangeError::tile(0), "logical tile 0 is out of range"));
  EXPECT_NE(small, Topology::m731());
}

TEST(Topology, TilePositionReadsTheFields) {
  struct Case {
    std::uint16_t physical;
    TilePosition position;  // row, column, side, lane, half
  };
  // Read from these cases: bit 0 is the half, bit 1 the lane, bits 2 to 5 the column with side
  // following bit 5, and bits 6 to 10 the row. 63 sets every low field to its top value, and 32 is
  // column 8, side 1.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0}},  {1409, {22, 0, 0, 0, 1}},   {1410, {22, 0, 0, 1, 0}},  {63, {0, 15, 1, 1, 1}},
      {32, {0, 8, 1, 0, 0}}, {0x7FF, {31, 15, 1, 1, 1}}, {0xF800, {0, 0, 0, 0, 0}},  // bits above 10 are no field
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tile_position(c.physical), c.position) << c.physical;
  }
  EXPECT_EQ(debug::to_string(tile_position(1409)), "TilePosition { row: 22, column: 0, side: 0, lane: 0, half: 1 }");
  // column_fold leaves columns 0 to 7 as they are and mirrors 8 to 15 as 15 minus the column, so
  // 12 folds to 3.
  const std::pair<std::uint32_t, std::uint32_t> folds[] = {{0, 0}, {7, 7}, {8, 7}, {15, 0}, {12, 3}};
  for (const auto& [column, fold] : folds) {
    EXPECT_EQ(column_fold(column), fold) << column;
  }
}

}  // namespace
}  // namespace qel::exchange
