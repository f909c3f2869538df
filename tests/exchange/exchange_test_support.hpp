// Helpers for the exchange library's tests: an error matcher and a reference
// reading of instruction words written out with literal masks, independent of
// the library's field table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qel/exchange/error.hpp"

namespace qel::exchange::testing {

// Checks that `result` failed with exactly `expected` (kind, payload and
// Schedule text) and that its display text is `message`.
template <typename T>
::testing::AssertionResult FailsWithExchange(const std::expected<T, ExchangeError>& result,
                                             const ExchangeError& expected, const std::string& message) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "expected " << expected.debug_string() << " but the call succeeded";
  }
  if (result.error() != expected || result.error().to_string() != message) {
    return ::testing::AssertionFailure() << "expected " << expected.debug_string() << " \"" << message << "\" but got "
                                         << result.error().debug_string() << " \"" << result.error().to_string()
                                         << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Shorthand for Schedule errors, whose message is the template plus the text.
template <typename T>
::testing::AssertionResult FailsWithSchedule(const std::expected<T, ExchangeError>& result, const char* text) {
  return FailsWithExchange(result, ExchangeError::schedule(text),
                           std::string("exchange schedule is not encodable: ") + text);
}

// Reference advance of a word, straight from the word formats.
inline std::uint32_t reference_advance(std::uint32_t w) {
  if ((w & 0xFFF80000U) == 0x40A00000U) {
    return (w & 0x7FFFFU) + 1;
  }
  if ((w & 0xFC000000U) == 0x60000000U) {
    return ((w >> 19) & 0x7FU) + 1;
  }
  if ((w & 0xFC000000U) == 0x64000000U) {
    return ((w >> 14) & 0xFFFU) + 1;
  }
  if ((w & 0xF8000000U) == 0x70000000U) {
    return (((w >> 21) & 0x3FU) | (((w >> 14) & 0x3FU) << 6)) + 1;
  }
  if ((w & 0xF8000000U) == 0x78000000U) {
    return ((w >> 21) & 0x3FU) + 1;
  }
  return 0;
}

inline std::uint64_t reference_total(std::span<const std::uint32_t> words) {
  std::uint64_t total = 0;
  for (const std::uint32_t w : words) {
    total += reference_advance(w);
  }
  return total;
}

inline bool is_send(std::uint32_t w) { return (w & 0xF8000000U) == 0x78000000U; }
inline bool is_send_continuation(std::uint32_t w) { return (w & 0xF8000000U) == 0x70000000U; }
inline bool is_xpic(std::uint32_t w) { return (w & 0xFC000000U) == 0x64000000U; }
inline bool is_pic(std::uint32_t w) { return (w & 0xFC000000U) == 0x60000000U; }
inline bool is_delay(std::uint32_t w) { return (w & 0xFFF80000U) == 0x40A00000U; }

// A small, fixed-seed random source (splitmix64) for property tests.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  // A value in [0, n); n must be positive.
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) % n);
  }

 private:
  std::uint64_t state_;
};

}  // namespace qel::exchange::testing
