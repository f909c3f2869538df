// Internal errors: broken preconditions and arithmetic beyond the declared
// widths. These are bugs, not user errors, so they report and abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qel {

// Reports `message` on stderr as an internal error and aborts the process.
[[noreturn]] void internal_error(std::string_view message);

// Checked arithmetic on the library's fixed widths. The `checked_*` forms
// return nullopt on overflow; the `*_or_abort` forms treat overflow as an
// internal error naming `what`.
template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <typename T>
[[nodiscard]] T add_or_abort(T a, T b, std::string_view what) {
  auto result = checked_add(a, b);
  if (!result) {
    internal_error(what);
  }
  return *result;
}

template <typename T>
[[nodiscard]] T mul_or_abort(T a, T b, std::string_view what) {
  auto result = checked_mul(a, b);
  if (!result) {
    internal_error(what);
  }
  return *result;
}

// Narrows `value` to `To`, or nullopt when it does not fit.
template <typename To, typename From>
[[nodiscard]] constexpr std::optional<To> checked_narrow(From value) {
  if constexpr (std::is_signed_v<From>) {
    if (value < From{0}) {
      return std::nullopt;
    }
  }
  if (static_cast<std::uintmax_t>(value) > static_cast<std::uintmax_t>(std::numeric_limits<To>::max())) {
    return std::nullopt;
  }
  return static_cast<To>(value);
}

}  // namespace qel
