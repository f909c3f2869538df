// CompileError, the error value of every fallible operation of the compiler
// library, and the propagation helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qel/exchange/error.hpp"

namespace qel {

class CompileError {
 public:
  enum class Kind : std::uint8_t {
    Graph,     // a malformed graph, configuration or request
    Memory,    // an allocation, address, size or lifetime problem
    Exchange,  // a failure reported by the exchange library
  };

  static CompileError graph(std::string message) { return CompileError(Kind::Graph, std::move(message)); }
  static CompileError memory(std::string message) { return CompileError(Kind::Memory, std::move(message)); }
  // Exchange-library failures propagate unchanged.
  CompileError(exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Exchange), exchange_(error) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The message of Graph and Memory errors; the exchange error's display text
  // for Exchange errors.
  [[nodiscard]] std::string message() const { return kind_ == Kind::Exchange ? exchange_.to_string() : message_; }
  // The wrapped exchange error; meaningful only for Kind::Exchange.
  [[nodiscard]] const exchange::ExchangeError& exchange_error() const { return exchange_; }

  // Display text, for example "SRAM allocation failed: address overflow".
  [[nodiscard]] std::string to_string() const;
  // Debug form naming the variant and payload, for example Graph("invalid tensor x").
  [[nodiscard]] std::string debug_string() const;

  bool operator==(const CompileError&) const = default;

 private:
  CompileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  exchange::ExchangeError exchange_ = exchange::ExchangeError::host_packet();
};

template <typename T>
using Result = std::expected<T, CompileError>;
using Status = std::expected<void, CompileError>;

[[nodiscard]] inline std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
[[nodiscard]] inline std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

}  // namespace qel

#define QEL_CONCAT_INNER_(a, b) a##b
#define QEL_CONCAT_(a, b) QEL_CONCAT_INNER_(a, b)

// Evaluates an expected-returning expression and returns its error, if any,
// from the enclosing function.
#define QEL_TRY(expr)                                             \
  do {                                                            \
    auto&& qel_try_result_ = (expr);                              \
    if (!qel_try_result_) {                                       \
      return std::unexpected(std::move(qel_try_result_).error()); \
    }                                                             \
  } while (false)

// Declares or assigns `lhs` from the value of an expected-returning
// expression, returning its error from the enclosing function.
#define QEL_ASSIGN_OR_RETURN(lhs, expr) QEL_ASSIGN_OR_RETURN_IMPL_(QEL_CONCAT_(qel_assign_, __LINE__), lhs, expr)
#define QEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                                \
  if (!tmp) {                                       \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<qel::CompileError> : fmt::formatter<std::string_view> {
  auto format(const qel::CompileError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
