#include <gtest/gtest.h>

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

TEST(Qelc, BadArgumentsGiveOneLineErrorAndNonZeroExit) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"no-such-command"}, {"--log-level", "loud", "encoder"}}) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = qelc::run(args, qelc::Io{out, err});
    EXPECT_NE(code, 0);
    const auto text = err.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

}  // namespace
}  // namespace qelc
