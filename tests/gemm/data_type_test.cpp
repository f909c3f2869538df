/*
 * Checks GemmDataType for each mode: operand byte widths, weight expansion, the scales and their
 * sum, equality, debug strings, the kernel name picked by pass and row height, and how a signed
 * scale becomes an argument word. Each test is a table or a list of direct expectations with no
 * shared state.
 */
#include "qel/gemm/data_type.hpp"

#include <gtest/gtest.h>

#include "qel/support/debug_format.hpp"

namespace qel {
namespace {

// f8_f143 takes the input scale first and the weight scale second; product_scale is their sum
// widened to 16 bits, so 127 + 127 = 254 and -128 + -128 = -256 stay representable. In these rows
// only F8F143 has an input or product scale.
TEST(GemmDataType, PropertiesPerMode) {
  struct Row {
    GemmDataType type;
    std::uint32_t input, weight, output;
    bool expands;
    std::int8_t weight_scale;
    std::optional<std::int8_t> input_scale;
    std::optional<std::int16_t> product_scale;
  };
  const Row rows[] = {
      {GemmDataType::f16(), 2, 2, 2, false, 0, std::nullopt, std::nullopt},
      {GemmDataType::f16_f8_weights(-7), 2, 1, 2, true, -7, std::nullopt, std::nullopt},
      {GemmDataType::f8_f143(-6, -9), 1, 1, 2, false, -9, -6, -15},
      {GemmDataType::f8_f143(127, 127), 1, 1, 2, false, 127, 127, 254},
      {GemmDataType::f8_f143(-128, -128), 1, 1, 2, false, -128, -128, -256},
      {GemmDataType::f32(), 4, 4, 4, false, 0, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}", row.type));
    EXPECT_EQ(row.type.input_element_bytes(), row.input);
    EXPECT_EQ(row.type.weight_element_bytes(), row.weight);
    EXPECT_EQ(row.type.output_element_bytes(), row.output);
    // element_bytes matches the output width in every mode listed.
    EXPECT_EQ(row.type.element_bytes(), row.output);
    // Only f16_f8_weights expands weights: 2-byte inputs against 1-byte weights.
    EXPECT_EQ(row.type.expands_weights(), row.expands);
    EXPECT_EQ(row.type.weight_scale(), row.weight_scale);
    EXPECT_EQ(row.type.input_scale(), row.input_scale);
    EXPECT_EQ(row.type.product_scale(), row.product_scale);
  }
}

TEST(GemmDataType, ComparesModeAndScales) {
  // A default-constructed type is the plain FP16 mode.
  EXPECT_EQ(GemmDataType{}, GemmDataType::f16());
  EXPECT_EQ(GemmDataType::f8_f143(-6, -9), GemmDataType::f8_f143(-6, -9));
  // Swapping the two scales changes the value, so equality compares the scales field by field, not
  // just the mode.
  EXPECT_NE(GemmDataType::f8_f143(-6, -9), GemmDataType::f8_f143(-9, -6));
  EXPECT_NE(GemmDataType::f16_f8_weights(0), GemmDataType::f16());
  EXPECT_NE(GemmDataType::f16_f8_weights(1), GemmDataType::f16_f8_weights(2));
}

TEST(GemmDataType, DebugForms) {
  EXPECT_EQ(fmt::format("{}", GemmDataType::f16()), "F16");
  EXPECT_EQ(fmt::format("{}", GemmDataType::f16_f8_weights(-7)), "F16F8Weights { scale: -7 }");
  EXPECT_EQ(fmt::format("{}", GemmDataType::f8_f143(-6, -9)), "F8F143 { input_scale: -6, weight_scale: -9 }");
  EXPECT_EQ(debug::to_string(GemmDataType::f32()), "F32");
  EXPECT_EQ(fmt::format("{}", GemmDataType::f8_f143(1, 2).kind()), "F8F143");
  EXPECT_EQ(fmt::format("{}", GemmDataType::f16_f8_weights(1).kind()), "F16F8Weights");
}

TEST(GemmDataType, KernelNamesByPassAndHeight) {
  struct Row {
    GemmDataType type;
    const char* names[4];  // init small, init large, accumulate small, accumulate large
  };
  const Row rows[] = {
      {GemmDataType::f16(),
       {"gemm_f16_init_small_rows", "gemm_f16_init_large_rows", "gemm_f16_accumulate_small_rows",
        "gemm_f16_accumulate_large_rows"}},
      {GemmDataType::f16_f8_weights(3),
       {"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows", "gemm_f16_f8w_accumulate_small_rows",
        "gemm_f16_f8w_accumulate_large_rows"}},
      {GemmDataType::f8_f143(1, 2),
       {"gemm_f8_init_small_rows", "gemm_f8_init_large_rows", "gemm_f8_accumulate_small_rows",
        "gemm_f8_accumulate_large_rows"}},
      {GemmDataType::f32(),
       {"gemm_f32_init_small_rows", "gemm_f32_init_large_rows", "gemm_f32_accumulate_small_rows",
        "gemm_f32_accumulate_large_rows"}},
  };
  for (const auto& row : rows) {
    // The first flag selects init over accumulate and the second small over large rows; the F8F143
    // scales never appear in the name.
    EXPECT_EQ(row.type.kernel_operation(true, true), row.names[0]);
    EXPECT_EQ(row.type.kernel_operation(true, false), row.names[1]);
    EXPECT_EQ(row.type.kernel_operation(false, true), row.names[2]);
    EXPECT_EQ(row.type.kernel_operation(false, false), row.names[3]);
  }
}

TEST(GemmDataType, ScaleArgumentWordIsTheZeroExtendedByte) {
  // The scale's two's-complement byte is zero-extended, not sign-extended: -7 is 0xF9 = 249 and -1
  // is 0xFF.
  EXPECT_EQ(scale_argument_word(-7), 249U);
  EXPECT_EQ(scale_argument_word(-128), 0x80U);
  EXPECT_EQ(scale_argument_word(-1), 0xFFU);
  EXPECT_EQ(scale_argument_word(0), 0U);
  EXPECT_EQ(scale_argument_word(127), 0x7FU);
}

}  // namespace
}  // namespace qel
