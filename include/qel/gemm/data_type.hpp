// GemmDataType: the numeric mode of a blocked matrix product, with the element
// sizes, scales and kernel names that the GEMM planners ask about.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "qel/layout/storage.hpp"

namespace qel {

// One of four modes: FP16; FP16 activations with FP8 (F143) weights widened on
// the tile; native FP8 (F143) for both operands; FP32. A small value type:
// the scales exist only in the modes that carry them, so two values compare
// equal exactly when mode and scales agree.
class GemmDataType {
 public:
  enum class Kind : std::uint8_t { F16, F16F8Weights, F8F143, F32 };

  // FP16 by default, the mode of every transformer GEMM.
  constexpr GemmDataType() = default;

  static constexpr GemmDataType f16() { return GemmDataType(Kind::F16, 0, 0); }
  // `scale` is the default weight scale written into every widening command.
  static constexpr GemmDataType f16_f8_weights(std::int8_t scale) { return GemmDataType(Kind::F16F8Weights, 0, scale); }
  static constexpr GemmDataType f8_f143(std::int8_t input_scale, std::int8_t weight_scale) {
    return GemmDataType(Kind::F8F143, input_scale, weight_scale);
  }
  static constexpr GemmDataType f32() { return GemmDataType(Kind::F32, 0, 0); }

  [[nodiscard]] constexpr Kind kind() const { return kind_; }

  // Bytes per left-operand (A) element.
  [[nodiscard]] std::uint32_t input_element_bytes() const;
  // Bytes per stored right-operand (B) element.
  [[nodiscard]] std::uint32_t weight_element_bytes() const;
  // Bytes per result (C) element.
  [[nodiscard]] std::uint32_t output_element_bytes() const;
  // The result element size.
  [[nodiscard]] std::uint32_t element_bytes() const { return output_element_bytes(); }
  // True when FP8 weights are widened to FP16 on the tile before each product.
  [[nodiscard]] bool expands_weights() const;
  // The weight scale: `scale` of F16F8Weights, `weight_scale` of F8F143, else 0.
  [[nodiscard]] std::int8_t weight_scale() const;
  // The activation scale of native FP8 products.
  [[nodiscard]] std::optional<std::int8_t> input_scale() const;
  // input_scale + weight_scale of native FP8 products; a 16-bit sum of two
  // 8-bit values cannot overflow. Whether it fits the hardware is the
  // planner's check.
  [[nodiscard]] std::optional<std::int16_t> product_scale() const;

  // The storage layout of left-operand (A) blocks: A16 in the FP16 modes, A32
  // for native FP8; FP32 blocks have none.
  [[nodiscard]] std::optional<StorageLayout> input_layout() const;
  // The storage layout of result (C) blocks: C16 for FP16 results; FP32
  // results have none.
  [[nodiscard]] std::optional<StorageLayout> output_layout() const;

  // The device kernel for one partial product: `initialize` for the first
  // inner block of an output block (overwrites the accumulator), `small_rows`
  // for blocks of the smaller balanced row-shard height.
  [[nodiscard]] std::string_view kernel_operation(bool initialize, bool small_rows) const;

  bool operator==(const GemmDataType&) const = default;

 private:
  constexpr GemmDataType(Kind kind, std::int8_t input_scale, std::int8_t weight_scale)
      : kind_(kind), input_scale_(input_scale), weight_scale_(weight_scale) {}

  Kind kind_{Kind::F16};
  std::int8_t input_scale_{0};   // F8F143 only
  std::int8_t weight_scale_{0};  // F16F8Weights `scale`, F8F143 `weight_scale`
};

[[nodiscard]] constexpr std::string_view qel_enum_name(GemmDataType::Kind value) {
  switch (value) {
    case GemmDataType::Kind::F16:
      return "F16";
    case GemmDataType::Kind::F16F8Weights:
      return "F16F8Weights";
    case GemmDataType::Kind::F8F143:
      return "F8F143";
    case GemmDataType::Kind::F32:
      return "F32";
  }
  return "?";
}

// The 8-bit two's-complement pattern of a scale, zero-extended to an argument
// word (-7 gives 249).
[[nodiscard]] constexpr std::uint32_t scale_argument_word(std::int8_t scale) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(scale));
}

}  // namespace qel

// Debug form: F16, F16F8Weights { scale: -7 }, F8F143 { input_scale: -6,
// weight_scale: -9 } or F32.
template <>
struct fmt::formatter<qel::GemmDataType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qel::GemmDataType& type, fmt::format_context& ctx) const {
    switch (type.kind()) {
      case qel::GemmDataType::Kind::F16:
        return fmt::format_to(ctx.out(), "F16");
      case qel::GemmDataType::Kind::F16F8Weights:
        return fmt::format_to(ctx.out(), "F16F8Weights {{ scale: {} }}", int{type.weight_scale()});
      case qel::GemmDataType::Kind::F8F143:
        return fmt::format_to(ctx.out(), "F8F143 {{ input_scale: {}, weight_scale: {} }}",
                              int{type.input_scale().value_or(0)}, int{type.weight_scale()});
      case qel::GemmDataType::Kind::F32:
        return fmt::format_to(ctx.out(), "F32");
    }
    return ctx.out();
  }
};
