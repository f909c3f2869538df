// Helpers for asserting on CompileError and ExchangeError results.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "qel/error.hpp"

namespace qel::testing {

// Checks that `result` failed with exactly this kind and message.
template <typename T>
::testing::AssertionResult FailsWith(const std::expected<T, CompileError>& result, CompileError::Kind kind,
                                     const std::string& message) {
  // A call that succeeded fails the assertion. The report still quotes the expected message, so
  // the test output says what should have gone wrong.
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "expected failure \"" << message << "\" but the call succeeded";
  }
  // Kind and message must both match exactly, so the right text under the wrong kind still fails.
  if (result.error().kind() != kind || result.error().message() != message) {
    // Any kind that is neither Graph nor Memory is labelled "Exchange". Only the expected kind is
    // named here; the actual error is printed through debug_string.
    const char* expected_kind = kind == CompileError::Kind::Graph    ? "Graph"
                                : kind == CompileError::Kind::Memory ? "Memory"
                                                                     : "Exchange";
    return ::testing::AssertionFailure() << "expected " << expected_kind << "(\"" << message << "\") but got "
                                         << result.error().debug_string();
  }
  return ::testing::AssertionSuccess();
}

// Fixes the kind to Graph. Like FailsWith it returns an AssertionResult, so it goes inside
// EXPECT_TRUE or ASSERT_TRUE.
template <typename T>
::testing::AssertionResult FailsWithGraph(const std::expected<T, CompileError>& result, const std::string& message) {
  return FailsWith(result, CompileError::Kind::Graph, message);
}

template <typename T>
::testing::AssertionResult FailsWithMemory(const std::expected<T, CompileError>& result, const std::string& message) {
  return FailsWith(result, CompileError::Kind::Memory, message);
}

}  // namespace qel::testing
