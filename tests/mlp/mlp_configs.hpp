// Blocked MLP configurations and schedule queries shared by the MLP suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qel/gemm/data_type.hpp"
#include "qel/mlp/planner.hpp"
#include "qel/schedule.hpp"

namespace qel::testing {

inline const GemmDataType MLP_F16 = GemmDataType::f16();
inline const GemmDataType MLP_F32 = GemmDataType::f32();
inline const GemmDataType MLP_F8W = GemmDataType::f16_f8_weights(-3);
inline const GemmDataType MLP_F8 = GemmDataType::f8_f143(-6, -9);

// An MLP in the data range [0xA0000, 0xE8000) unless another is given.
inline BlockedMlpConfig mlp_config(std::uint16_t batch, std::uint16_t width, std::uint16_t layers, std::uint16_t block,
                                   std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles,
                                   GemmDataType type, std::uint32_t base = 0xA0000, std::uint32_t limit = 0xE8000) {
  return BlockedMlpConfig{.batch = batch,
                          .width = width,
                          .layers = layers,
                          .block_dimension = block,
                          .inner_block_dimension = inner_block,
                          .row_block_dimension = row_block,
                          .tile_count = tiles,
                          .data_base = base,
                          .data_limit = limit,
                          .data_type = type};
}

// The indices of the compute phases whose first command runs `operation`.
inline std::vector<std::size_t> phases_led_by(const Schedule& schedule, std::string_view operation) {
  std::vector<std::size_t> found;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute != nullptr && !compute->commands.empty() &&
        compute->commands.front()->specialization.operation == operation) {
      found.push_back(p);
    }
  }
  return found;
}

}  // namespace qel::testing
