// The blocked GEMM planner with fuzzed small configurations: a plan or a
// CompileError, never an abort; equal plans when planned twice; every plan
// validates, lowers on the m731 board and passes the program verifier.
//
// The input is the configuration, little-endian: rows, inner dimension,
// columns, block, inner block, row block and tile count as 16-bit numbers
// (the dimensions taken modulo small caps, the tile count modulo the board's
// 1473), data base and limit as 32-bit numbers, then one byte each: the data
// type (F16, F16 with FP8 weights, F8, F32), the input scale and the weight
// scale (signed), and the profile-metadata switch.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "qel/gemm/planner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::FieldReader input(std::span(data, size));
  const auto capped = [&](std::uint16_t cap) {
    return static_cast<std::uint16_t>(input.take<std::uint16_t>() % (cap + 1));
  };
  qel::BlockedGemmConfig config;
  config.rows = capped(160);
  config.inner_dimension = capped(160);
  config.columns = capped(256);
  config.block_dimension = capped(256);
  config.inner_block_dimension = capped(256);
  config.row_block_dimension = capped(160);
  config.tile_count = capped(1472);
  config.data_base = input.take<std::uint32_t>();
  config.data_limit = input.take<std::uint32_t>();
  const auto type = input.take<std::uint8_t>() % 4;
  const auto input_scale = input.take<std::int8_t>();
  const auto weight_scale = input.take<std::int8_t>();
  constexpr qel::GemmDataType F16 = qel::GemmDataType::f16();
  config.data_type = type == 0   ? F16
                     : type == 1 ? qel::GemmDataType::f16_f8_weights(weight_scale)
                     : type == 2 ? qel::GemmDataType::f8_f143(input_scale, weight_scale)
                                 : qel::GemmDataType::f32();
  config.retain_profile_metadata = (input.take<std::uint8_t>() & 1) != 0;
  qel::fuzz::check_planner([&] { return qel::plan_blocked_gemm(config); },
                           [](const qel::BlockedGemmPlan& plan) -> const qel::Schedule& { return plan.schedule; });
  return 0;
}
