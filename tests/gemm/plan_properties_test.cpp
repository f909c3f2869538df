// One property suite over many GEMM configurations: every data type, even and
// uneven row splits, one and several waves, 1 to 1472 tiles.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gemm/plan_checks.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/support/debug_format.hpp"
#include "support/gemm_config.hpp"

namespace qel {
namespace {

struct PropertyCase {
  const char* name;
  BlockedGemmConfig config;
};

// This is the shared test configuration, with profile metadata retained unless a case passes
// false.
BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                         std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type,
                         bool retain = true) {
  return testing::gemm_config(rows, inner, columns, block, inner_block, row_block, tiles, type, retain);
}

const GemmDataType F16 = GemmDataType::f16();
const GemmDataType F32 = GemmDataType::f32();
const GemmDataType F8W = GemmDataType::f16_f8_weights(-3);
const GemmDataType F8 = GemmDataType::f8_f143(-6, -9);

// The case names state the features each configuration exercises. The comments above each group
// say which split, wave count or tile count they reach.
const PropertyCase PROPERTY_CASES[] = {
    // One tile: everything computed where it is stored; several waves.
    {"f16_one_tile_two_waves", config(96, 128, 64, 64, 64, 48, 1, F16)},
    {"f16_one_tile_two_chunk_evacuation", config(128, 128, 128, 128, 16, 128, 1, F16)},
    {"f8_one_tile_uneven", config(101, 256, 64, 64, 64, 32, 1, F8, false)},
    {"f32_one_tile", config(64, 64, 64, 64, 32, 64, 1, F32)},
    {"f8w_one_tile", config(64, 128, 64, 64, 64, 32, 1, F8W)},
    // One tile with left blocks beyond one exchange transfer: they never
    // travel, so they may be as large as the exchange slot allows.
    {"f16_one_tile_20k_left_blocks", config(160, 64, 32, 32, 64, 160, 1, F16)},
    {"f16_one_tile_24k_left_blocks_two_waves", config(192, 128, 64, 32, 64, 192, 1, F16)},
    {"f8_one_tile_22k_left_blocks", config(176, 128, 32, 32, 128, 176, 1, F8, false)},
    // Four tiles: several waves of four.
    {"f16_four_tiles_even", config(96, 128, 128, 32, 64, 24, 4, F16)},
    {"f16_four_tiles_two_chunks", config(256, 64, 256, 128, 16, 128, 4, F16, false)},
    {"f32_four_tiles_three_waves", config(200, 256, 128, 64, 64, 40, 4, F32)},
    {"f8w_four_tiles_uneven", config(320, 64, 64, 64, 64, 64, 4, F8W)},
    {"f8w_four_tiles_no_metadata", config(130, 128, 128, 64, 32, 40, 4, F8W, false)},
    {"f8_four_tiles", config(128, 128, 128, 64, 64, 64, 4, F8)},
    // 64 tiles.
    {"f16_64_tiles_uneven_1000_rows", config(1000, 128, 128, 64, 64, 64, 64, F16)},
    {"f8w_64_tiles_batches_of_two", config(64, 256, 128, 128, 64, 64, 64, F8W)},
    {"f8_64_tiles_uneven_waves", config(500, 256, 256, 64, 64, 40, 64, F8, false)},
    {"f32_64_tiles", config(160, 128, 512, 64, 32, 20, 64, F32)},
    // The full board.
    {"f32_1472_tiles_one_wave", config(128, 128, 128, 64, 32, 64, 1472, F32)},
    {"f16_1472_tiles_two_waves", config(1458, 128, 4096, 64, 64, 54, 1472, F16, false)},
    {"f32_1472_tiles_three_waves_uneven", config(1001, 64, 4096, 64, 32, 20, 1472, F32)},
    {"f8w_1472_tiles", config(729, 256, 1152, 64, 64, 19, 1472, F8W)},
    {"f8_1472_tiles_uneven", config(1000, 128, 2048, 64, 64, 32, 1472, F8, false)},
};

class BlockedGemmProperties : public ::testing::TestWithParam<PropertyCase> {};

// Each configuration is planned twice and the two plans compared for equality, then the first plan
// runs through the full property checker.
TEST_P(BlockedGemmProperties, PlansDeterministicallyAndSoundly) {
  const BlockedGemmConfig& c = GetParam().config;
  SCOPED_TRACE(debug::to_string(c));
  const auto plan = plan_blocked_gemm(c);
  // On failure, the planner's error text is shown so a rejected configuration explains itself.
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto again = plan_blocked_gemm(c);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*plan == *again);
  EXPECT_TRUE(testing::check_blocked_gemm_plan(c, *plan));
}

// Test instances are named after each case, so a failure names its configuration.
INSTANTIATE_TEST_SUITE_P(Configurations, BlockedGemmProperties, ::testing::ValuesIn(PROPERTY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The checker must reject plans with the faults it exists to catch, or the
// property suite above proves nothing.
struct Corruption {
  const char* name;
  BlockedGemmConfig config;
  // The corruption edits a plan that already passed, in place.
  void (*corrupt)(BlockedGemmPlan&);
};

// Returns the first allocation the predicate accepts, or nullptr when none does.
Allocation* find_allocation(BlockedGemmPlan& plan, bool (*match)(const Allocation&)) {
  for (auto& a : plan.schedule.allocations) {
    if (match(a)) {
      return &a;
    }
  }
  return nullptr;
}

// Returns the first exchange phase that has at least one transfer. Throws std::logic_error when no
// phase qualifies.
Phase::Exchange& first_nonempty_exchange(BlockedGemmPlan& plan) {
  for (auto& phase : plan.schedule.phases) {
    if (auto* exchange = phase.as_exchange(); exchange != nullptr && !exchange->transfers.empty()) {
      return *exchange;
    }
  }
  throw std::logic_error("no transfers");
}

const Corruption CORRUPTIONS[] = {
    {"single_tile_copy_reads_its_own_destination", config(96, 128, 64, 64, 64, 48, 1, F16),
     [](BlockedGemmPlan& plan) {
       // Drop the staged view of the accumulator: the copy then reads the
       // block it writes.
       std::erase_if(plan.schedule.allocations, [](const Allocation& a) {
         // All staging allocations in or above the interleaved window are erased, leaving the
         // single-tile copy to resolve to its own output block.
         return a.kind.is_exchange_staging() && a.address >= QEL21_INTERLEAVED_BASE;
       });
     }},
    {"single_tile_accumulator_outlives_its_handover", config(96, 128, 64, 64, 64, 48, 1, F16),
     [](BlockedGemmPlan& plan) {
       // The accumulator's home, the one with a nonempty lifetime at the interleaved base, is kept
       // alive one phase longer.
       find_allocation(plan, [](const Allocation& a) {
         return a.kind.is_home() && a.address == QEL21_INTERLEAVED_BASE && a.live_until > a.live_from;
       })->live_until += 1;
     }},
    {"oversized_transfer", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) { first_nonempty_exchange(plan).transfers[0].bytes = 16596; }},
    {"self_transfer", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) {
       // The first transfer now starts and ends on the same tile.
       auto& t = first_nonempty_exchange(plan).transfers[0];
       t.source_tile = t.destination_tile;
     }},
    {"duplicate_delivery", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) {
       auto& transfers = first_nonempty_exchange(plan).transfers;
       // A copy of the first transfer is appended, so the same tensor lands twice on the same tile
       // in one phase.
       transfers.push_back(transfers[0]);
     }},
    {"staged_operands_overlap", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) {
       // Land two operands of one exchange on one tile at the same address.
       auto& allocations = plan.schedule.allocations;
       // Finds the first pair of staging allocations of the same kind on the same tile and moves
       // the second onto the first one's address.
       for (std::size_t a = 0; a < allocations.size(); ++a) {
         for (std::size_t b = a + 1; b < allocations.size(); ++b) {
           if (allocations[a].kind.is_exchange_staging() && allocations[b].kind == allocations[a].kind &&
               allocations[b].tile == allocations[a].tile) {
             allocations[b].address = allocations[a].address;
             return;
           }
         }
       }
     }},
    {"accumulate_kernel_initialises", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) {
       // This configuration has 24-row shards only, so its accumulating commands use the
       // small-rows kernel. The first of them is renamed to the initialising kernel.
       for (auto& phase : plan.schedule.phases) {
         if (auto* compute = phase.as_compute()) {
           for (auto& handle : compute->commands) {
             if (handle->specialization.operation == "gemm_f16_accumulate_small_rows") {
               edit_command(handle).specialization.operation = "gemm_f16_init_small_rows";
               return;
             }
           }
         }
       }
     }},
    {"missing_phase", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) { plan.schedule.phases.pop_back(); }},
    {"unbacked_destination_alias", config(96, 128, 128, 32, 64, 24, 4, F16),
     [](BlockedGemmPlan& plan) {
       // The first home alias is shifted by 8 bytes, so it no longer matches any backing storage.
       find_allocation(plan, [](const Allocation& a) { return a.kind.is_home_alias(); })->address += 8;
     }},
};

class BlockedGemmCheckerRejects : public ::testing::TestWithParam<Corruption> {};

TEST_P(BlockedGemmCheckerRejects, CorruptedPlan) {
  const auto& c = GetParam();
  auto plan = plan_blocked_gemm(c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // The plan must pass before it is corrupted, so the failure expected below can only come from
  // the corruption.
  ASSERT_TRUE(testing::check_blocked_gemm_plan(c.config, *plan));
  c.corrupt(*plan);
  EXPECT_FALSE(testing::check_blocked_gemm_plan(c.config, *plan));
}

INSTANTIATE_TEST_SUITE_P(Faults, BlockedGemmCheckerRejects, ::testing::ValuesIn(CORRUPTIONS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
