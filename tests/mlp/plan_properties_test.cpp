// One property suite over blocked MLPs: every data type, one tile to the
// whole board, one to eight layers, blocks read in place and sent.
#include <gtest/gtest.h>

#include "mlp/mlp_configs.hpp"
#include "qel/mlp/planner.hpp"
#include "qel/support/debug_format.hpp"
#include "support/schedule_checks.hpp"

namespace qel {
namespace {

using testing::mlp_config;
using testing::MLP_F16;
using testing::MLP_F32;
using testing::MLP_F8;
using testing::MLP_F8W;

struct PropertyCase {
  const char* name;
  BlockedMlpConfig config;
};

const PropertyCase PROPERTY_CASES[] = {
    // One tile: every accumulator read in place, the evacuation copies locally.
    {"f32_one_tile_three_layers", mlp_config(12, 64, 3, 64, 64, 12, 1, MLP_F32)},
    {"f16_two_tiles_two_layers_uneven", mlp_config(25, 64, 2, 64, 64, 13, 2, MLP_F16)},
    // Two tiles: one accumulator in place, one sent.
    {"f32_two_tiles_two_layers", mlp_config(12, 128, 2, 64, 64, 12, 2, MLP_F32)},
    // Inner batches of two blocks, the last of one.
    {"f16_eight_tiles_three_inner_blocks", mlp_config(24, 192, 3, 64, 64, 24, 8, MLP_F16)},
    {"f16_eight_tiles_uneven_rows", mlp_config(50, 64, 4, 64, 64, 13, 8, MLP_F16)},
    {"f16_64_tiles_five_inner_blocks", mlp_config(100, 320, 3, 64, 64, 25, 64, MLP_F16)},
    {"f32_64_tiles_two_layers", mlp_config(60, 256, 2, 64, 64, 15, 64, MLP_F32)},
    // Single layers in the types that cannot forward.
    {"f16_f8_weights_one_layer", mlp_config(48, 128, 1, 64, 64, 12, 8, MLP_F8W)},
    {"f8_one_layer", mlp_config(24, 256, 1, 128, 128, 12, 4, MLP_F8)},
    {"f16_one_layer_block_per_tile", mlp_config(48, 128, 1, 32, 64, 12, 16, MLP_F16)},
    // The whole board.
    {"f32_1472_tiles_eight_layers", mlp_config(512, 2048, 8, 64, 64, 13, 1472, MLP_F32)},
    {"f16_1472_tiles_two_layers", mlp_config(240, 1024, 2, 64, 64, 16, 1472, MLP_F16)},
};

class BlockedMlpProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(BlockedMlpProperties, PlansDeterministicallyAndSoundly) {
  const BlockedMlpConfig& c = GetParam().config;
  SCOPED_TRACE(debug::to_string(c));
  EXPECT_TRUE(testing::plans_deterministically_and_soundly(
      [&] { return plan_blocked_mlp(c); },
      [](const BlockedMlpPlan& plan) -> const Schedule& { return plan.schedule; }));
}

INSTANTIATE_TEST_SUITE_P(Configurations, BlockedMlpProperties, ::testing::ValuesIn(PROPERTY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
