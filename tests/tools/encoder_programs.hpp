// The default encoder layer's tile programs, written once per test binary by
// qelc itself, for the commands that read a program file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run_qelc.hpp"

namespace qelc::testing {

inline const std::string& encoder_programs() {
  static const std::string path = [] {
    std::string file = ::testing::TempDir() + "qelc_encoder_programs.json";
    const auto emitted = run_qelc({"encoder", "--no-reference", "--emit", file});
    EXPECT_EQ(emitted.exit_code, 0) << emitted.err;
    return file;
  }();
  return path;
}

}  // namespace qelc::testing
