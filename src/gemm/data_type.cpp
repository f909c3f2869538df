/*
 * Maps each GEMM data type kind to its element byte sizes, its blocked storage layouts, its FP8
 * scale exponents and its kernel operation names. Inputs and weights may differ: F16F8Weights
 * reads 2-byte inputs with 1-byte weights, which expands_weights reports. F32 has no blocked
 * layout, so both layout queries return nullopt. After covering all four kinds, each switch falls
 * back to the F32 answer.
 */
#include "qel/gemm/data_type.hpp"

namespace qel {

std::uint32_t GemmDataType::input_element_bytes() const {
  switch (kind_) {
    case Kind::F16:
    case Kind::F16F8Weights:
      return 2;
    case Kind::F8F143:
      return 1;
    case Kind::F32:
      return 4;
  }
  // Reached only if kind_ holds a value outside the four enumerators.
  return 4;
}

std::uint32_t GemmDataType::weight_element_bytes() const {
  switch (kind_) {
    case Kind::F16:
      return 2;
    case Kind::F16F8Weights:
    case Kind::F8F143:
      return 1;
    case Kind::F32:
      return 4;
  }
  return 4;
}

std::uint32_t GemmDataType::output_element_bytes() const {
  switch (kind_) {
    case Kind::F16:
    case Kind::F16F8Weights:
    case Kind::F8F143:
      return 2;
    case Kind::F32:
      return 4;
  }
  return 4;
}

// FP16 inputs use A16 and F8F143 inputs use A32, while the output layout is C16 for every kind but
// F32.
std::optional<StorageLayout> GemmDataType::input_layout() const {
  switch (kind_) {
    case Kind::F16:
    case Kind::F16F8Weights:
      return StorageLayout::A16;
    case Kind::F8F143:
      return StorageLayout::A32;
    case Kind::F32:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<StorageLayout> GemmDataType::output_layout() const {
  switch (kind_) {
    case Kind::F16:
    case Kind::F16F8Weights:
    case Kind::F8F143:
      return StorageLayout::C16;
    case Kind::F32:
      return std::nullopt;
  }
  return std::nullopt;
}

bool GemmDataType::expands_weights() const { return kind_ == Kind::F16F8Weights; }

// Returned for every kind, unlike input_scale, which only F8F143 has.
std::int8_t GemmDataType::weight_scale() const { return weight_scale_; }

std::optional<std::int8_t> GemmDataType::input_scale() const {
  if (kind_ == Kind::F8F143) {
    return input_scale_;
  }
  return std::nullopt;
}

std::optional<std::int16_t> GemmDataType::product_scale() const {
  if (kind_ == Kind::F8F143) {
    // The sum is taken in 16 bits because two 8-bit exponents can leave the 8-bit range, for
    // example -128 + -128 = -256.
    return static_cast<std::int16_t>(std::int16_t{input_scale_} + std::int16_t{weight_scale_});
  }
  return std::nullopt;
}

// Chooses the table by kind, then the row by whether the pass initializes and the column by row
// height. For example, F8F143 with initialize false and small_rows true gives [1][0],
// "gemm_f8_accumulate_small_rows".
std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // Indexed by [initialize ? 0 : 1][small_rows ? 0 : 1].
  using Names = std::string_view[2][2];
  static constexpr Names f16 = {{"gemm_f16_init_small_rows", "gemm_f16_init_large_rows"},
                                {"gemm_f16_accumulate_small_rows", "gemm_f16_accumulate_large_rows"}};
  static constexpr Names f16_f8w = {{"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows"},
                                    {"gemm_f16_f8w_accumulate_small_rows", "gemm_f16_f8w_accumulate_large_rows"}};
  static constexpr Names f8 = {{"gemm_f8_init_small_rows", "gemm_f8_init_large_rows"},
                               {"gemm_f8_accumulate_small_rows", "gemm_f8_accumulate_large_rows"}};
  static constexpr Names f32 = {{"gemm_f32_init_small_rows", "gemm_f32_init_large_rows"},
                                {"gemm_f32_accumulate_small_rows", "gemm_f32_accumulate_large_rows"}};
  const std::size_t pass = initialize ? 0 : 1;
  const std::size_t height = small_rows ? 0 : 1;
  switch (kind_) {
    case Kind::F16:
      return f16[pass][height];
    case Kind::F16F8Weights:
      return f16_f8w[pass][height];
    case Kind::F8F143:
      return f8[pass][height];
    case Kind::F32:
      return f32[pass][height];
  }
  return f32[pass][height];
}

}  // namespace qel
