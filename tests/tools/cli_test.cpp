#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

TEST(Qelc, HelpDocumentsCommandsAndExitsZero) {
  const auto run = run_qelc({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("encoder"), std::string::npos);
  EXPECT_NE(run.out.find("--log-level"), std::string::npos);
}

TEST(Qelc, BadArgumentsGiveOneLineErrorAndExitTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "A subcommand is required"},
      {{"no-such-command"}, "A subcommand is required"},
      {{"--log-level", "loud", "encoder"}, "--log-level: loud not in {off,debug,error,info,trace,warn}"},
  };
  for (const auto& [args, message] : cases) {
    const auto run = run_qelc(args);
    EXPECT_EQ(run.exit_code, 2) << message;
    EXPECT_EQ(run.err, "qelc: error: " + message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace qelc
