/*
 * Tests plan_blocked_gemm directly. They check that invalid configurations fail with a specific
 * kind and message, in a fixed order of checks, and that values sitting exactly on each limit are
 * accepted. Other tests verify the exhaustion message against allocations measured from a roomier
 * plan, block counts and shard heights, size scaling by element type, tile choice for each block,
 * storage layouts, and debug text. Every configuration is built by the local config helper, which
 * defaults the data window and turns profile metadata off.
 */
#include "qel/gemm/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "qel/support/debug_format.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWith;

const GemmDataType F16 = GemmDataType::f16();
const GemmDataType F32 = GemmDataType::f32();

// Builds a config with the data window base..limit, defaulting to 0xA0000..0xE8000, and
// retain_profile_metadata false.
BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                         std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type,
                         std::uint32_t base = 0xA0000, std::uint32_t limit = 0xE8000) {
  return BlockedGemmConfig{rows, inner, columns, block, inner_block, row_block, tiles, base, limit, type, false};
}

// One expected failure: a reason shown when the test fails, the config, and the exact CompileError
// kind and message.
struct Rejection {
  const char* why;
  BlockedGemmConfig config;
  CompileError::Kind kind;
  const char* message;
};

constexpr auto GRAPH = CompileError::Kind::Graph;
constexpr auto MEMORY = CompileError::Kind::Memory;
// Many shape faults share this message, so it is named once.
constexpr const char* MICRO16 = "blocked GEMM requires a supported column block and inner blocks divisible by 16";

TEST(PlanBlockedGemm, RejectsConfigurationsInOrder) {
  // Several configurations break more than one rule, so the expected message pins down the order
  // of checks. For example, "product scale 32" also has a zero row block, yet the scale is
  // reported. Block sizes are rows x columns x 2 for F16: 128 x 128 x 2 = 32768 and 87 x 96 x 2 =
  // 16704 both exceed one transfer. For F32, 65 x 64 x 4 + 64 x 64 x 4 = 33024 exceeds the 32768 a
  // pair may use.
  const Rejection rejections[] = {
      {"no rows", config(0, 64, 64, 64, 64, 24, 4, F16), GRAPH, MICRO16},
      {"no inner dimension", config(24, 0, 64, 64, 64, 24, 4, F16), GRAPH, MICRO16},
      {"no columns", config(24, 64, 0, 64, 64, 24, 4, F16), GRAPH, MICRO16},
      {"48-column blocks", config(24, 64, 96, 48, 64, 24, 4, F16), GRAPH, MICRO16},
      {"zero-column blocks", config(24, 64, 64, 0, 64, 24, 4, F16), GRAPH, MICRO16},
      {"F32 with 32-column blocks", config(24, 64, 64, 32, 64, 24, 4, F32), GRAPH,
       "blocked GEMM requires a supported column block and inner blocks divisible by 8"},
      {"F8 inner blocks of 16", config(24, 64, 64, 64, 16, 24, 4, GemmDataType::f8_f143(0, 0)), GRAPH,
       "blocked GEMM requires a supported column block and inner blocks divisible by 32"},
      {"inner block of 24", config(24, 48, 64, 64, 24, 24, 4, F16), GRAPH, MICRO16},
      {"columns not whole blocks", config(24, 64, 96, 64, 64, 24, 4, F16), GRAPH, MICRO16},
      {"inner dimension not whole blocks", config(24, 96, 64, 64, 64, 24, 4, F16), GRAPH, MICRO16},
      {"zero inner block", config(24, 64, 64, 64, 0, 24, 4, F16), GRAPH, MICRO16},
      {"empty data range", config(24, 64, 64, 64, 64, 24, 4, F16, 0xA0000, 0xA0000), GRAPH, MICRO16},
      // The shape is checked before the scale and the row block.
      {"shape before scale", config(24, 64, 64, 48, 64, 0, 4, GemmDataType::f8_f143(-30, -30)), GRAPH,
       "blocked GEMM requires a supported column block and inner blocks divisible by 32"},
      {"product scale -33", config(24, 64, 64, 64, 64, 24, 4, GemmDataType::f8_f143(-20, -13)), GRAPH,
       "native FP8 GEMM product scale is outside the hardware's signed six-bit range"},
      {"product scale 32", config(24, 64, 64, 64, 64, 0, 4, GemmDataType::f8_f143(16, 16)), GRAPH,
       "native FP8 GEMM product scale is outside the hardware's signed six-bit range"},
      {"zero row block", config(24, 64, 64, 64, 64, 0, 4, F16), GRAPH,
       "blocked GEMM requires a nonzero row block dimension"},
      {"11-row shards", config(22, 64, 64, 64, 64, 11, 4, F16), GRAPH,
       "blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"65535 one-row shards", config(65535, 64, 64, 64, 64, 1, 4, F16), GRAPH,
       "blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"32 KiB right blocks", config(24, 128, 128, 128, 128, 24, 4, F16), GRAPH,
       "32768-byte GEMM blocks exceed one exchange transfer"},
      {"deepest inner block", config(24, 65520, 64, 32, 65520, 24, 4, F16), GRAPH,
       "4193280-byte GEMM blocks exceed one exchange transfer"},
      {"pair beyond the exchange window", config(65, 64, 64, 64, 64, 65, 4, F32), MEMORY,
       "one GEMM operand pair and its scratch do not fit on a tile"},
      {"65535-row shard", config(65535, 16, 32, 32, 16, 65535, 4, F16, 0xA0000, 0xFFFFFFFF), MEMORY,
       "one GEMM operand pair and its scratch do not fit on a tile"},
      {"data end past 32 bits", config(24, 64, 64, 64, 64, 24, 4, F16, 0xFFFFFF00, 0xFFFFFFFF), MEMORY,
       "GEMM per-tile data address overflow"},
      {"operands run into the interleaved window", config(24, 64, 64, 64, 64, 24, 4, F16, 0x7F000, 0xE8000), MEMORY,
       "GEMM operands do not fit their required QEL21 memory elements"},
      {"unaligned data base", config(24, 64, 64, 64, 64, 24, 4, F16, 0xA0010, 0xE8000), MEMORY,
       "GEMM operands do not fit their required QEL21 memory elements"},
      {"one pair beyond data limit", config(24, 64, 64, 64, 64, 24, 4, F16, 0xA0000, 0xA2BE0), MEMORY,
       "GEMM operands do not fit their required QEL21 memory elements"},
      {"accumulator plus widened weights beyond 0x88000",
       config(128, 64, 128, 128, 16, 128, 4, GemmDataType::f16_f8_weights(0)), MEMORY,
       "GEMM operands do not fit their required QEL21 memory elements"},
      {"left block beyond one transfer", config(87, 96, 32, 32, 96, 87, 4, F16), GRAPH,
       "16704-byte GEMM blocks exceed one exchange transfer"},
      {"left block that travels between two tiles", config(160, 64, 32, 32, 64, 160, 2, F16), GRAPH,
       "20480-byte GEMM blocks exceed one exchange transfer"},
      {"no tiles", config(24, 64, 64, 64, 64, 24, 0, F16), GRAPH, "GEMM has no operand storage tile"},
      // Ranges a tile cannot hold, checked after the shape.
      {"data range below tile memory", config(24, 64, 64, 64, 64, 24, 1, F16, 0, 0x50000), MEMORY,
       "GEMM data range 0x0..0x50000 lies outside the tile's data memory 0x4c000..0xe8000"},
      {"data range just below tile memory", config(24, 64, 64, 64, 64, 24, 1, F16, 0x4BFE0, 0x50000), MEMORY,
       "GEMM data range 0x4bfe0..0x50000 lies outside the tile's data memory 0x4c000..0xe8000"},
      {"data limit past tile memory", config(24, 64, 64, 64, 64, 24, 1, F16, 0xA0000, 0xE8001), MEMORY,
       "GEMM data range 0xa0000..0xe8001 lies outside the tile's data memory 0x4c000..0xe8000"},
      {"data range above tile memory", config(24, 64, 64, 64, 64, 24, 1, F16, 0x200000, 0x300000), MEMORY,
       "GEMM data range 0x200000..0x300000 lies outside the tile's data memory 0x4c000..0xe8000"},
      {"data range near 32 bits", config(128, 128, 128, 64, 64, 128, 1, F16, 0xFFFF0000, 0xFFFFFFFF), MEMORY,
       "GEMM data range 0xffff0000..0xffffffff lies outside the tile's data memory 0x4c000..0xe8000"},
      {"resident data exhausts a tile", config(24, 64, 64, 64, 64, 24, 1, F16, 0xA0000, 0xA3000), MEMORY,
       "GEMM resident data exhausts tile 0: 0xa3800 exceeds 0xa3000"},
      {"resident data runs into the exchange window", config(24, 64, 64, 64, 64, 24, 1, F16, 0x4F000, 0xE8000), MEMORY,
       "GEMM resident data 0x4f000..0x52800 on tile 0 overlaps the exchange window 0x50000..0x58000"},
      {"resident data runs into the accumulators", config(24, 64, 64, 64, 64, 24, 1, F16, 0x7D000, 0xE8000), MEMORY,
       "GEMM resident data 0x7d000..0x80800 on tile 0 overlaps the interleaved scratch 0x80000..0x80c00"},
  };
  for (const auto& r : rejections) {
    // FailsWith compares both the error kind and the full message, and r.why labels any mismatch.
    EXPECT_TRUE(FailsWith(plan_blocked_gemm(r.config), r.kind, r.message)) << r.why;
  }
}

TEST(PlanBlockedGemm, AcceptsTheLimitsItself) {
  // Each entry sits exactly on a boundary that a rejection above crosses. The 64-row F32 pair is
  // 16384 + 16384 = 32768 bytes, and the one-tile F16 case uses 24 x 64 x 2 + 64 x 64 x 2 + 24 x
  // 64 x 2 = 0x3800 bytes.
  const BlockedGemmConfig accepted[] = {
      // Product scales at both ends of the six-bit range.
      config(24, 64, 64, 64, 64, 24, 4, GemmDataType::f8_f143(-16, -16)),
      config(24, 64, 64, 64, 64, 24, 4, GemmDataType::f8_f143(15, 16)),
      // Exactly 12-row shards; 16592-byte right blocks are not possible, but an
      // F32 accumulator of exactly 32 KiB (128 rows x 64 x 4) is.
      config(24, 64, 64, 64, 64, 12, 4, F16),
      config(128, 32, 64, 64, 32, 128, 4, F32),
      // An operand pair filling the exchange window exactly (16384 + 16384).
      config(64, 64, 64, 64, 64, 64, 4, F32),
      // Resident data ending exactly at the data limit (one tile: 0x3800 bytes).
      config(24, 64, 64, 64, 64, 24, 1, F16, 0xA0000, 0xA3800),
      // Data below the exchange window and between the windows, and the
      // whole data memory.
      config(24, 64, 64, 64, 64, 24, 1, F16, 0x4C800, 0x50000),
      config(24, 64, 64, 64, 64, 24, 1, F16, 0x4C000, 0x50000),
      config(24, 64, 64, 64, 64, 24, 1, F16, 0xE0000, 0xE8000),
      config(24, 64, 64, 64, 64, 24, 1, F16, 0x58000, 0x80000),
  };
  for (const auto& c : accepted) {
    const auto plan = plan_blocked_gemm(c);
    EXPECT_TRUE(plan.has_value()) << debug::to_string(c) << ": " << plan.error().to_string();
  }
}

TEST(PlanBlockedGemm, ExhaustionNamesTheFirstOverfullTileAndItsCursor) {
  // Plan with room to spare, measure each tile's resident end, then shrink the
  // limit below the fullest tiles.
  auto roomy = config(200, 256, 128, 64, 64, 40, 4, F32);
  const auto plan = plan_blocked_gemm(roomy);
  ASSERT_TRUE(plan.has_value());
  // end maps each tile to the highest end of its resident allocations, those alive from 0 to
  // ALL_ONES.
  std::map<std::uint16_t, std::uint32_t> end;
  for (const auto& a : plan->schedule.allocations) {
    if (a.live_from == 0 && a.live_until == ALL_ONES) {
      end[a.tile] = std::max(end[a.tile], a.address + a.size);
    }
  }
  // The limit is lowered to the smallest tile end, so every tile that ends higher overflows.
  std::uint32_t smallest = 0xFFFFFFFF;
  for (const auto& [tile, e] : end) {
    smallest = std::min(smallest, e);
  }
  auto tight = roomy;
  tight.data_limit = smallest;
  std::uint16_t first_over = 0;
  // first_over becomes the lowest-numbered tile whose resident data passes the new limit. The
  // planner's message must name that tile and its end.
  while (end[first_over] <= smallest) {
    ++first_over;
  }
  EXPECT_TRUE(FailsWith(plan_blocked_gemm(tight), MEMORY,
                        fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", first_over,
                                    end[first_over], smallest)));
}

TEST(PlanBlockedGemm, WorkedF32PlanStoresOutputsInTheDataWindow) {
  // Here there are 128 / 64 = 2 row shards, 128 / 32 = 4 inner blocks and 128 / 64 = 2 column
  // blocks. That gives 2 x 4 = 8 left blocks, 4 x 2 = 8 right blocks and 2 x 2 = 4 outputs.
  const auto plan = plan_blocked_gemm(config(128, 128, 128, 64, 32, 64, 1472, F32));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->left.size(), 8U);
  EXPECT_EQ(plan->right.size(), 8U);
  EXPECT_EQ(plan->output.size(), 4U);
  for (const auto& block : plan->output) {
    // Each F32 output of 64 x 64 x 4 bytes must lie wholly inside the default data window.
    EXPECT_GE(block.address, 0xA0000U);
    EXPECT_LE(block.address + 64U * 64 * 4, 0xE8000U);
  }
}

TEST(PlanBlockedGemm, EvenAndUnevenRowShards) {
  // 96 rows in blocks of 24 make 4 shards, and 128 columns in blocks of 32 make 4 column blocks,
  // giving 16 outputs of 24 x 32.
  const auto even = plan_blocked_gemm(config(96, 128, 128, 32, 64, 24, 4, F16));
  ASSERT_TRUE(even.has_value());
  EXPECT_EQ(even->output.size(), 16U);
  for (const auto& block : even->output) {
    EXPECT_EQ(block.rows, 24);
    EXPECT_EQ(block.columns, 32);
    EXPECT_EQ(block.row_start, block.block_row * 24);
  }

  // 1000 rows in blocks of at most 64: 16 shards, eight of 63 then eight of 62.
  const auto uneven = plan_blocked_gemm(config(1000, 128, 128, 64, 64, 64, 64, F16));
  ASSERT_TRUE(uneven.has_value());
  std::uint16_t next = 0;
  for (const auto& block : uneven->output) {
    // Only the first column block of each row shard is checked, to walk the row starts once per
    // shard.
    if (block.block_column != 0) {
      continue;
    }
    EXPECT_EQ(block.rows, block.block_row < 8 ? 63 : 62);
    EXPECT_EQ(block.row_start, next);
    next = static_cast<std::uint16_t>(block.row_start + block.rows);
  }
  EXPECT_EQ(next, 1000);

  // For every row count, balanced heights differ by at most one.
  for (std::uint16_t rows = 12; rows < 700; rows = static_cast<std::uint16_t>(rows + 7)) {
    const auto plan = plan_blocked_gemm(config(rows, 64, 64, 64, 64, 40, 1472, F16));
    ASSERT_TRUE(plan.has_value()) << rows;
    // The left blocks are compared by height alone, through the rows projection.
    const auto [low, high] = std::ranges::minmax_element(plan->left, {}, &BlockPlacement::rows);
    EXPECT_LE(high->rows - low->rows, 1) << rows;
  }
}

TEST(PlanBlockedGemm, SizesScaleWithTheElementTypes) {
  const auto f16 = plan_blocked_gemm(config(128, 128, 128, 64, 32, 64, 1472, F16));
  const auto f32 = plan_blocked_gemm(config(128, 128, 128, 64, 32, 64, 1472, F32));
  ASSERT_TRUE(f16.has_value() && f32.has_value());
  const auto& a = f16->schedule.allocations;
  const auto& b = f32->schedule.allocations;
  // F16 and F32 plans must allocate the same tensors on the same tiles in the same order,
  // differing only in byte size.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].tensor, b[i].tensor) << i;
    EXPECT_EQ(a[i].tile, b[i].tile) << i;
    // Every F32 allocation is exactly twice the size of its F16 counterpart.
    EXPECT_EQ(2 * a[i].size, b[i].size) << i;
  }

  const auto f8 = plan_blocked_gemm(config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f8_f143(-6, -9)));
  ASSERT_TRUE(f8.has_value());
  // Returns the size of the first allocation for the block's tensor on its tile, or 0 when none
  // matches.
  auto resident_size = [&](const BlockPlacement& block) {
    for (const auto& alloc : f8->schedule.allocations) {
      if (alloc.tensor == block.tensor && alloc.tile == block.tile) {
        return alloc.size;
      }
    }
    return 0U;
  };
  // Native FP8 stores left and right blocks at one byte per element, and outputs at two.
  for (const auto* list : {&f8->left, &f8->right}) {
    for (const auto& block : *list) {
      EXPECT_EQ(resident_size(block), std::uint32_t{block.rows} * block.columns);
    }
  }
  for (const auto& block : f8->output) {
    EXPECT_EQ(resident_size(block), std::uint32_t{block.rows} * block.columns * 2);
  }
}

TEST(PlanBlockedGemm, OperandsAvoidTheirConsumersAndBalanceTheTiles) {
  // One row shard, two column blocks on four tiles: outputs are computed on
  // tiles 0 and 1 and owned by tiles 1 and 2.
  const auto plan = plan_blocked_gemm(config(24, 64, 128, 64, 64, 24, 4, F16));
  ASSERT_TRUE(plan.has_value());
  // Left (0, 0), tensor 0: consumers 0 and 1; from tile 0 the first unused
  // tile is 2.
  EXPECT_EQ(plan->left[0], (BlockPlacement{TensorId{0}, 2, 0xA0000, 0, 0, 0, 24, 0, 64, StorageLayout::A16}));
  // Right (0, 0), tensor 1: consumer 0; tiles 1 and 3 tie, 1 is reached first.
  EXPECT_EQ(plan->right[0], (BlockPlacement{TensorId{1}, 1, 0xA0000, 0, 0, 0, 64, 0, 64}));
  // Right (0, 1), tensor 2: consumer 1; tile 2 is fuller, 3 and 0 tie.
  EXPECT_EQ(plan->right[1], (BlockPlacement{TensorId{2}, 3, 0xA0000, 0, 1, 0, 64, 64, 64}));
  // Output 0 lands on tile 1 after right[0], whose 64 x 64 x 2 = 0x2000 bytes start at 0xA0000,
  // giving 0xA2000.
  EXPECT_EQ(plan->output[0], (BlockPlacement{TensorId{3}, 1, 0xA2000, 0, 0, 0, 24, 0, 64, StorageLayout::C16}));
  // Output 1 lands on tile 2 after left[0], whose 24 x 64 x 2 = 0xC00 bytes start at 0xA0000,
  // giving 0xA0C00.
  EXPECT_EQ(plan->output[1], (BlockPlacement{TensorId{4}, 2, 0xA0C00, 0, 1, 0, 24, 64, 64, StorageLayout::C16}));

  // On two tiles the left block has no free tile: the least-filled, lowest
  // numbered tile takes it.
  const auto two = plan_blocked_gemm(config(24, 64, 128, 64, 64, 24, 2, F16));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->left[0].tile, 0);
  EXPECT_EQ(two->right[0].tile, 1);
  EXPECT_EQ(two->right[1].tile, 0);
  EXPECT_EQ(two->output[0].tile, 1);
  EXPECT_EQ(two->output[1].tile, 0);
}

TEST(PlanBlockedGemm, BlocksStateTheirLayout) {
  // Left blocks are A16, or A32 for native FP8; FP16 results C16. FP32 blocks
  // and weights are in no panel layout a consumer could read.
  struct Case {
    GemmDataType type;
    std::optional<StorageLayout> left;
    std::optional<StorageLayout> output;
  };
  // Each data type is paired with its expected left and output layouts. Right blocks are expected
  // to have no layout for every type.
  for (const Case& c : {Case{F16, StorageLayout::A16, StorageLayout::C16},
                        Case{GemmDataType::f16_f8_weights(-3), StorageLayout::A16, StorageLayout::C16},
                        Case{GemmDataType::f8_f143(-6, -9), StorageLayout::A32, StorageLayout::C16},
                        Case{GemmDataType::f32(), std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(debug::to_string(c.type));
    const auto plan = plan_blocked_gemm(config(64, 128, 128, 64, 64, 32, 4, c.type));
    ASSERT_TRUE(plan.has_value());
    for (const BlockPlacement& block : plan->left) {
      EXPECT_EQ(block.layout, c.left);
    }
    for (const BlockPlacement& block : plan->right) {
      EXPECT_EQ(block.layout, std::nullopt);
    }
    for (const BlockPlacement& block : plan->output) {
      EXPECT_EQ(block.layout, c.output);
    }
  }
}

TEST(PlanBlockedGemm, DebugForms) {
  // The debug form prints fields in declaration order and addresses in decimal, so 0xA2000 appears
  // as 663552.
  EXPECT_EQ(debug::to_string(BlockPlacement{TensorId{3}, 1, 0xA2000, 0, 0, 0, 24, 0, 64, StorageLayout::C16}),
            "BlockPlacement { tensor: TensorId(3), tile: 1, address: 663552, block_row: 0, block_column: 0, "
            "row_start: 0, rows: 24, column_start: 0, columns: 64, layout: Some(C16) }");
  // Here the default window 0xA0000..0xE8000 prints as 655360..950272.
  EXPECT_EQ(debug::to_string(config(24, 64, 128, 64, 64, 24, 4, GemmDataType::f16_f8_weights(-3))),
            "BlockedGemmConfig { rows: 24, inner_dimension: 64, columns: 128, block_dimension: 64, "
            "inner_block_dimension: 64, row_block_dimension: 24, tile_count: 4, data_base: 655360, "
            "data_limit: 950272, data_type: F16F8Weights { scale: -3 }, retain_profile_metadata: false }");
  const auto plan = plan_blocked_gemm(config(24, 64, 64, 64, 64, 24, 1, F16));
  ASSERT_TRUE(plan.has_value());
  const auto text = debug::to_string(*plan);
  // On one tile nothing travels, so the plan opens with an exchange phase with no transfers,
  // followed by a compute phase on tile 0.
  EXPECT_TRUE(
      text.starts_with("BlockedGemmPlan { schedule: Schedule { layouts: [], phases: [Exchange { transfers: "
                       "[] }, Compute { op: OpId(1), commands: [KernelCommand { tile: 0"))
      << text;
  // With one left and one right block, holding tensors 0 and 1, the first output is tensor 2.
  EXPECT_NE(text.find("output: [BlockPlacement { tensor: TensorId(2)"), std::string::npos) << text;
}

}  // namespace
}  // namespace qel
