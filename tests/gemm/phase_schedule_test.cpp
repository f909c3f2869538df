// The wave schedule of the blocked GEMM planner: golden schedules worked out
// by hand, and the kernel conventions over larger plans.
#include <gtest/gtest.h>

#include "gemm/plan_checks.hpp"
#include "qel/gemm/planner.hpp"

namespace qel {
namespace {

const GemmDataType F16 = GemmDataType::f16();

BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                         std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type,
                         bool retain) {
  return BlockedGemmConfig{rows, inner, columns, block, inner_block, row_block, tiles, 0xA0000, 0xE8000, type, retain};
}

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                std::size_t until) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}
Allocation staged(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                  std::size_t phase) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}
Allocation alias(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                 std::size_t source) {
  return Allocation{
      TensorId{tensor}, tile, address, size, from, from + 1, AllocationKind::home_alias(TensorId{source})};
}
Transfer transfer(std::uint16_t from, std::uint16_t to, std::size_t tensor, std::uint32_t bytes) {
  return Transfer{from, to, TensorId{tensor}, bytes, std::nullopt};
}
std::vector<TensorId> ids(std::initializer_list<std::size_t> values) {
  std::vector<TensorId> out;
  for (const auto v : values) {
    out.push_back(TensorId{v});
  }
  return out;
}

const Phase::Compute& compute(const BlockedGemmPlan& plan, std::size_t phase) {
  return *plan.schedule.phases.at(phase).as_compute();
}
const Phase::Exchange& exchange_at(const BlockedGemmPlan& plan, std::size_t phase) {
  return *plan.schedule.phases.at(phase).as_exchange();
}

// 24 x 128 x 128 with FP8 weights (scale -3) on two tiles, 64-wide blocks:
// one row shard, two inner blocks, two column blocks, one wave of one batch.
// Tensors: left 0-1, right 2-5, output 6-7, accumulators 8-9, widened 10-11,
// evacuation chunks 12-15.
TEST(BlockedGemmPhases, GoldenWideningPlanOnTwoTiles) {
  // 24 x 128 x 128 with FP8 weights at scale -3 on two tiles, 64-wide output and inner blocks and
  // a 24-row shard. Block sizes follow from it: a left block is 24 x 64 F16 = 3072 bytes, a right
  // block 64 x 64 FP8 = 4096, an output block 24 x 64 F16 = 3072, a widened block 64 x 64 F16 =
  // 8192. The home addresses therefore step 0xA0000, 0xA0C00 (+3072), 0xA1C00 (+4096), 0xA2C00
  // (+4096).
  const auto plan = plan_blocked_gemm(config(24, 128, 128, 64, 64, 24, 2, GemmDataType::f16_f8_weights(-3), true));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();

  // Left blocks fill both tiles (every tile multiplies them); right blocks go
  // to the tile that does not use them; outputs to the next tile.
  const std::vector<Allocation> expected_allocations{
      home(0, 0, 0xA0000, 3072, 0, ALL_ONES),
      home(1, 1, 0xA0000, 3072, 0, ALL_ONES),
      home(2, 1, 0xA0C00, 4096, 0, ALL_ONES),
      home(3, 0, 0xA0C00, 4096, 0, ALL_ONES),
      home(4, 1, 0xA1C00, 4096, 0, ALL_ONES),
      home(5, 0, 0xA1C00, 4096, 0, ALL_ONES),
      home(6, 1, 0xA2C00, 3072, 0, ALL_ONES),
      home(7, 0, 0xA2C00, 3072, 0, ALL_ONES),
      // Accumulators through the evacuation exchange (phase 2).
      home(8, 0, 0x80000, 3072, 0, 3),
      home(9, 1, 0x80000, 3072, 0, 3),
      // Slots of 7168 bytes: left at the slot start, right 3072 bytes in.
      staged(2, 0, 0x50C00, 4096, 0),
      staged(0, 1, 0x50000, 3072, 0),
      staged(3, 1, 0x50C00, 4096, 0),
      staged(1, 0, 0x51C00, 3072, 0),
      staged(4, 0, 0x52800, 4096, 0),
      staged(5, 1, 0x52800, 4096, 0),
      // Widened weights above the accumulator, empty lifetime.
      home(10, 0, 0x80C00, 8192, 1, 1),
      home(11, 1, 0x80C00, 8192, 1, 1),
      // One chunk per block: source, landing, destination.
      home(12, 0, 0x80000, 3072, 2, 2),
      staged(12, 1, 0x50000, 3072, 2),
      alias(12, 1, 0xA2C00, 3072, 3, 6),
      home(14, 1, 0x80000, 3072, 2, 2),
      staged(14, 0, 0x50000, 3072, 2),
      alias(14, 0, 0xA2C00, 3072, 3, 7),
  };
  // The comparison is on the whole vector, so the order of the allocations is checked as well as
  // their contents. The staging slots are 7168 (0x1C00) bytes apart: 0x50000 and 0x51C00. Each
  // slot's right block sits 0xC00 bytes in, at 0x50C00 and 0x52800.
  EXPECT_EQ(plan->schedule.allocations, expected_allocations);

  // Phases alternate: staging exchange 0, product compute 1, evacuation exchange 2, copy compute
  // 3.
  ASSERT_EQ(plan->schedule.phases.size(), 4U);
  // The transfers follow the same order as the staged allocations above. Each block goes from its
  // home tile to the tile that multiplies with it.
  EXPECT_EQ(exchange_at(*plan, 0).transfers,
            (std::vector<Transfer>{transfer(1, 0, 2, 4096), transfer(0, 1, 0, 3072), transfer(0, 1, 3, 4096),
                                   transfer(1, 0, 1, 3072), transfer(1, 0, 4, 4096), transfer(0, 1, 5, 4096)}));
  EXPECT_EQ(exchange_at(*plan, 2).transfers,
            (std::vector<Transfer>{transfer(0, 1, 12, 3072), transfer(1, 0, 14, 3072)}));

  // Both inputs name the same right tensor. The first argument is the FP8 block's 4096 bytes. The
  // "bytes" metadata is the widened size, 64 * 64 * 2 = 8192.
  auto expand = [](std::uint16_t tile, std::size_t widened, std::size_t right, std::size_t k) {
    return KernelCommand{tile,
                         TensorId{widened},
                         ids({right, right}),
                         {4096, 253},
                         {"expand_f8_f143_to_f16", {64, 64}, 6, "weight-expansion", 4},
                         {{"label", "expand FP8 weights to FP16"},
                          {"wave", "0"},
                          {"inner_block", std::to_string(k)},
                          {"bytes", "8192"}}};
  };
  // The first inner block initialises the accumulator and later blocks accumulate into it. Shape
  // is {rows, inner block, block}, here {24, 64, 64}. These product kernels take no arguments.
  auto gemm = [](std::uint16_t tile, std::size_t accumulator, std::size_t left, std::size_t widened, std::size_t c,
                 std::size_t k) {
    return KernelCommand{tile,
                         TensorId{accumulator},
                         ids({left, widened}),
                         {},
                         {k == 0 ? "gemm_f16_f8w_init_small_rows" : "gemm_f16_f8w_accumulate_small_rows",
                          {24, 64, 64},
                          6,
                          "blocked-gemm",
                          32},
                         {{"label", fmt::format("GEMM block (0, {}) inner block {}", c, k)},
                          {"wave", "0"},
                          {"output_block_row", "0"},
                          {"output_block_column", std::to_string(c)},
                          {"inner_block", std::to_string(k)},
                          {"row_start", "0"},
                          {"rows", "24"},
                          {"output_bytes", "3072"},
                          {"block_dimension", "64"},
                          {"inner_block_dimension", "64"}}};
  };
  // Right tensors are numbered inner-block-major: 2 = (k0, c0), 3 = (k0, c1), 4 = (k1, c0), 5 =
  // (k1, c1). Tile 0 computes column 0 and tile 1 column 1. For each inner block, each tile widens
  // its right block and then multiplies it with left block k.
  const std::vector<KernelCommand> products{expand(0, 10, 2, 0),     gemm(0, 8, 0, 10, 0, 0), expand(1, 11, 3, 0),
                                            gemm(1, 9, 0, 11, 1, 0), expand(0, 10, 4, 1),     gemm(0, 8, 1, 10, 0, 1),
                                            expand(1, 11, 5, 1),     gemm(1, 9, 1, 11, 1, 1)};
  const auto& product_phase = compute(*plan, 1);
  // In these plans the op id equals the phase index.
  EXPECT_EQ(product_phase.op, OpId{1});
  ASSERT_EQ(product_phase.commands.size(), products.size());
  for (std::size_t i = 0; i < products.size(); ++i) {
    // Streaming i names the failing command when one differs.
    EXPECT_EQ(*product_phase.commands[i], products[i]) << i;
  }

  // 3072 bytes copy as 384 u64 units. The arguments are units, units / 6 and units % 6: 384, 64,
  // 0.
  auto copy = [](std::uint16_t tile, std::size_t chunk, std::size_t c) {
    return KernelCommand{tile,
                         TensorId{chunk},
                         ids({chunk, chunk}),
                         {384, 64, 0},
                         {"copy_u64", {384}, 6, "output-wave-0-rows-0..24", 8},
                         {{"label", fmt::format("store GEMM block (0, {}) rows 0..24", c)},
                          {"wave", "0"},
                          {"output_block_row", "0"},
                          {"output_block_column", std::to_string(c)},
                          {"row_start", "0"},
                          {"rows", "24"},
                          {"bytes", "3072"}}};
  };
  const auto& copy_phase = compute(*plan, 3);
  EXPECT_EQ(copy_phase.op, OpId{3});
  ASSERT_EQ(copy_phase.commands.size(), 2U);
  // Tile 1 holds output block column 0 (tensor 6), so it copies chunk 12, which came over from
  // tile 0's accumulator. Tile 0 likewise copies chunk 14 into output 7.
  EXPECT_EQ(*copy_phase.commands[0], copy(1, 12, 0));
  EXPECT_EQ(*copy_phase.commands[1], copy(0, 14, 1));
  // The general plan checks from plan_checks run against the same config on top of the golden
  // comparison.
  EXPECT_TRUE(testing::check_blocked_gemm_plan(
      config(24, 128, 128, 64, 64, 24, 2, GemmDataType::f16_f8_weights(-3), true), *plan));
}

// One tile: no exchange can deliver to its own tile, so the evacuation
// carries no transfer and the copy reads the accumulator in place.
TEST(BlockedGemmPhases, GoldenSingleTilePlanCopiesLocally) {
  // 24 x 64 x 64 in plain F16 on one tile with retain false. Left is 3072 bytes, right 64 x 64 x 2
  // = 8192 and output 3072, giving homes at 0xA0000, 0xA0C00 and 0xA2C00. With no widened tensors,
  // the chunk here is tensor 5.
  const auto plan = plan_blocked_gemm(config(24, 64, 64, 64, 64, 24, 1, F16, false));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const std::vector<Allocation> expected_allocations{
      home(0, 0, 0xA0000, 3072, 0, ALL_ONES),
      home(1, 0, 0xA0C00, 8192, 0, ALL_ONES),
      home(2, 0, 0xA2C00, 3072, 0, ALL_ONES),
      // The accumulator ends where its chunk views take over its bytes.
      home(3, 0, 0x80000, 3072, 0, 2),
      // Destination first: the copy's output resolves to the block.
      alias(5, 0, 0xA2C00, 3072, 3, 2),
      // Then the accumulator bytes as the chunk's staged input for phase 3.
      staged(5, 0, 0x80000, 3072, 2),
  };
  EXPECT_EQ(plan->schedule.allocations, expected_allocations);
  ASSERT_EQ(plan->schedule.phases.size(), 4U);
  // Both exchange phases are still present, each with an empty transfer list.
  EXPECT_TRUE(exchange_at(*plan, 0).transfers.empty());
  EXPECT_TRUE(exchange_at(*plan, 2).transfers.empty());
  ASSERT_EQ(compute(*plan, 1).commands.size(), 1U);
  // Compared with the retained golden plan above, these commands carry empty metadata, and the
  // copy has an empty shape and the generic "gemm-output" role.
  EXPECT_EQ(
      *compute(*plan, 1).commands[0],
      (KernelCommand{
          0, TensorId{3}, ids({0, 1}), {}, {"gemm_f16_init_small_rows", {24, 64, 64}, 6, "blocked-gemm", 32}, {}}));
  ASSERT_EQ(compute(*plan, 3).commands.size(), 1U);
  EXPECT_EQ(*compute(*plan, 3).commands[0],
            (KernelCommand{0, TensorId{5}, ids({5, 5}), {384, 64, 0}, {"copy_u64", {}, 6, "gemm-output", 8}, {}}));

  // Under the lowering rules the copy writes the block and reads the
  // accumulator.
  const testing::ResolvedAddresses resolve(plan->schedule);
  EXPECT_EQ(resolve.home(TensorId{5}, 0)->address, 0xA2C00U);
  // The chunk's input address at the copy phase is the accumulator's own address, so no bytes move
  // before the copy.
  EXPECT_EQ(resolve.input(TensorId{5}, 0, 3)->address, 0x80000U);
}

TEST(BlockedGemmPhases, TallBlocksEvacuateInTwoChunks) {
  // The same plan runs on one tile (no transfers) and on two tiles (transfers to the other tile).
  for (const std::uint16_t tiles : {1, 2}) {
    // A 128-row F16 block of 128 columns: 256 bytes a row, 64 rows a transfer.
    const auto c = config(128, 32, 128, 128, 16, 128, tiles, F16, true);
    const auto plan = plan_blocked_gemm(c);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_TRUE(testing::check_blocked_gemm_plan(c, *plan));
    // The evacuation exchange is the second-to-last phase and its copy phase the last.
    const std::size_t evacuation = plan->schedule.phases.size() - 2;
    // Tensors: left 0-1, right 2-3, output 4, accumulator 5, widened 6, chunks 7-8.
    if (tiles == 2) {
      EXPECT_EQ(exchange_at(*plan, evacuation).transfers,
                (std::vector<Transfer>{transfer(0, 1, 7, 16384), transfer(0, 1, 8, 16384)}));
    } else {
      EXPECT_TRUE(exchange_at(*plan, evacuation).transfers.empty());
    }
    const auto& copies = compute(*plan, evacuation + 1).commands;
    ASSERT_EQ(copies.size(), 2U);
    for (std::size_t n = 0; n < 2; ++n) {
      EXPECT_EQ(copies[n]->output, TensorId{7 + n});
      // 16384 bytes are 2048 u64 units; 2048 / 6 = 341 and 2048 % 6 = 2.
      EXPECT_EQ(copies[n]->arguments, (std::vector<std::uint32_t>{2048, 341, 2}));
      EXPECT_EQ(copies[n]->specialization.role, n == 0 ? "output-wave-0-rows-0..64" : "output-wave-0-rows-64..128");
      EXPECT_EQ(copies[n]->metadata.at("row_start"), n == 0 ? "0" : "64");
      EXPECT_EQ(copies[n]->metadata.at("rows"), "64");
      EXPECT_EQ(copies[n]->metadata.at("bytes"), "16384");
    }
    const testing::ResolvedAddresses resolve(plan->schedule);
    const std::uint16_t owner = plan->output[0].tile;
    // The second chunk's destination starts at row 64, which is 64 * 256 = 16384 bytes into the
    // output block.
    EXPECT_EQ(resolve.home(TensorId{8}, owner)->address, plan->output[0].address + 16384);
    // On one tile the second chunk is read in place at 0x80000 + 16384 = 0x84000. On two tiles it
    // is read from the landing area at 0x50000 + 16384 = 0x54000.
    EXPECT_EQ(resolve.input(TensorId{8}, owner, evacuation + 1)->address, tiles == 1 ? 0x84000U : 0x54000U);
  }
}

TEST(BlockedGemmPhases, F32PlanOnTheBoardFollowsTheKernelConventions) {
  // F32 on 1472 tiles: 128 rows in 64-row shards and 128 inner in 32-wide blocks, so four inner
  // blocks.
  const auto c = config(128, 128, 128, 64, 32, 64, 1472, GemmDataType::f32(), true);
  const auto plan = plan_blocked_gemm(c);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(testing::check_blocked_gemm_plan(c, *plan));
  const auto& phases = plan->schedule.phases;
  // Two batches of two inner blocks, then evacuation and copy.
  ASSERT_EQ(phases.size(), 6U);
  // The exchange before the final compute is the evacuation; the last phase holds the copies.
  EXPECT_NE(phases[phases.size() - 2].as_exchange(), nullptr);
  for (const auto& phase : phases) {
    if (const auto* step = phase.as_compute()) {
      for (const auto& command : step->commands) {
        // Every compute command, product or copy, has exactly two inputs; copies name their chunk
        // twice.
        EXPECT_EQ(command->inputs.size(), 2U);
        const auto& key = command->specialization;
        if (key.operation.starts_with("gemm_f32_")) {
          EXPECT_TRUE(command->arguments.empty());
        } else {
          ASSERT_EQ(key.operation, "copy_u64");
          // For a copy, shape[0] is the u64 unit count, from which the three arguments derive. For
          // example, 384 gives 384, 64, 0.
          const std::uint32_t units = static_cast<std::uint32_t>(key.shape.at(0));
          EXPECT_EQ(command->arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
        }
      }
    }
  }
}

TEST(BlockedGemmPhases, WideningPairsPerInnerBlockInBatchesOfTwo) {
  // 64 x 256 x 128 with FP8 weights at scale 0 on 64 tiles. There is one row shard and one
  // 128-wide output block, and 256 / 64 gives four inner blocks.
  const auto c = config(64, 256, 128, 128, 64, 64, 64, GemmDataType::f16_f8_weights(0), true);
  const auto plan = plan_blocked_gemm(c);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(testing::check_blocked_gemm_plan(c, *plan));
  // Four inner blocks in batches of two: two product phases, then evacuation.
  ASSERT_EQ(plan->schedule.phases.size(), 6U);
  for (const std::size_t p : {1, 3}) {
    const auto& commands = compute(*plan, p).commands;
    ASSERT_EQ(commands.size(), 4U);  // one output block, two inner blocks, pairs
    // Commands come in pairs. Each expand runs on the same tile as the following product, and the
    // product's second input is the expand's output.
    for (std::size_t i = 0; i < commands.size(); i += 2) {
      EXPECT_EQ(commands[i]->specialization.operation, "expand_f8_f143_to_f16");
      EXPECT_TRUE(commands[i + 1]->specialization.operation.starts_with("gemm_f16_f8w_"));
      EXPECT_EQ(commands[i]->tile, commands[i + 1]->tile);
      EXPECT_EQ(commands[i]->output, commands[i + 1]->inputs[1]);
    }
  }
  // The widened copies sit in the interleaved window, FP16-sized.
  const std::size_t first_widened = plan->left.size() + plan->right.size() + 2 * plan->output.size();
  std::size_t widened = 0;
  for (const auto& a : plan->schedule.allocations) {
    if (a.tensor.value >= first_widened && a.tensor.value < first_widened + plan->output.size()) {
      // A widened block is 64 inner rows by 128 columns of F16, 16384 bytes. The accumulator below
      // it is also 64 x 128 x 2 bytes, so the window runs from 0x84000 up to 0x88000.
      EXPECT_EQ(a.size, 64U * 128 * 2);
      EXPECT_GE(a.address, 0x80000U + 64 * 128 * 2);  // above the accumulator
      EXPECT_LE(a.address + a.size, 0x88000U);
      // As in the golden plan, widened allocations have an empty lifetime (live_from ==
      // live_until).
      EXPECT_EQ(a.live_from, a.live_until);
      ++widened;
    }
  }
  // This counts allocations, not tensor ids.
  EXPECT_EQ(widened, 2U);  // one per product phase
}

TEST(BlockedGemmPhases, NativeF8KernelsTakeTheSixBitProductScale) {
  // Native FP8 with scales -6 and -9, whose product scale is -15. Two row shards, two column
  // blocks and two inner blocks give 4 * 2 product commands.
  const auto c = config(128, 128, 128, 64, 64, 64, 16, GemmDataType::f8_f143(-6, -9), false);
  const auto plan = plan_blocked_gemm(c);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(testing::check_blocked_gemm_plan(c, *plan));
  std::size_t products = 0;
  for (const auto& phase : plan->schedule.phases) {
    if (const auto* step = phase.as_compute()) {
      for (const auto& command : step->commands) {
        // Copies are skipped; every other compute command must be a native FP8 GEMM.
        if (command->specialization.operation != "copy_u64") {
          EXPECT_TRUE(command->specialization.operation.starts_with("gemm_f8_"));
          EXPECT_EQ(command->arguments, std::vector<std::uint32_t>{49});  // -15 in six bits
          ++products;
        }
      }
    }
  }
  EXPECT_EQ(products, 4U * 2);
}

TEST(BlockedGemmPhases, KernelHeightsAndPasses) {
  // 50 rows in shards of at most 20: 17, 17 and 16 rows.
  const auto plan = plan_blocked_gemm(config(50, 128, 64, 64, 64, 20, 4, F16, false));
  ASSERT_TRUE(plan.has_value());
  std::vector<std::string> kernels;
  for (const auto& command : compute(*plan, 1).commands) {
    kernels.push_back(command->specialization.operation + "/" + std::to_string(command->specialization.shape[0]));
  }
  // All three shards initialise on the first inner block, then accumulate on the second. The
  // 17-row shards get the large-row kernels and the 16-row shard the small-row ones.
  EXPECT_EQ(kernels,
            (std::vector<std::string>{"gemm_f16_init_large_rows/17", "gemm_f16_init_large_rows/17",
                                      "gemm_f16_init_small_rows/16", "gemm_f16_accumulate_large_rows/17",
                                      "gemm_f16_accumulate_large_rows/17", "gemm_f16_accumulate_small_rows/16"}));
  // An even split uses the small-row kernels throughout.
  const auto even = plan_blocked_gemm(config(96, 64, 64, 32, 64, 24, 4, F16, false));
  ASSERT_TRUE(even.has_value());
  for (const auto& command : compute(*even, 1).commands) {
    EXPECT_EQ(command->specialization.operation, "gemm_f16_init_small_rows");
    EXPECT_EQ(command->specialization.shape, (std::vector<std::size_t>{24, 64, 32}));
  }
}

}  // namespace
}  // namespace qel
