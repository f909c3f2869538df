#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EncoderCommand, SummarisesTheDefaultLayer) {
  const auto run = run_qelc({"encoder"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  const char* lines[] = {
      "encoder layer: sequence 32, hidden 64, heads 4, feed-forward 256 on 64 tiles\n",
      "graph: 22 tensors, 15 operations\n",
      "layouts: 22\n",
      "phases: 17 (2 exchange, 15 compute)\n",
      "allocations: 388 (360 home, 0 alias, 28 landing buffers)\n",
      "peak SRAM: largest 41984 bytes on tile 0\n",
      "peak SRAM over 64 of 64 tiles: min 34816, median 34816, max 41984 bytes\n",
      "allocations valid: no live blocks share bytes\n",
      "reference: 2048 outputs, sum ",
  };
  for (const char* line : lines) {
    EXPECT_TRUE(contains(run.out, line)) << "missing: " << line << "in:\n" << run.out;
  }
  EXPECT_EQ(run_qelc({"encoder"}).out, run.out) << "the report is deterministic";
}

TEST(EncoderCommand, FlagsReachTheCompilerAndTheReference) {
  const auto run =
      run_qelc({"encoder", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16", "--tiles", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "encoder layer: sequence 4, hidden 8, heads 2, feed-forward 16 on 2 tiles\n"));
  EXPECT_TRUE(contains(run.out, "over 1 of 2 tiles")) << run.out;
  EXPECT_TRUE(contains(run.out, "reference: 32 outputs, sum ")) << run.out;

  const auto skipped = run_qelc({"encoder", "--no-reference", "--tiles", "1"});
  ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_TRUE(contains(skipped.out, "on 1 tiles\n"));
  EXPECT_TRUE(contains(skipped.out, "reference: skipped\n"));
  // One tile: nothing moves.
  EXPECT_TRUE(contains(skipped.out, "phases: 15 (0 exchange, 15 compute)\n")) << skipped.out;
}

TEST(EncoderCommand, BadArgumentsGiveOneLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // expected within the error line
  };
  const Case cases[] = {
      {{"encoder", "--tiles", "0"}, 2, "--tiles"},
      {{"encoder", "--tiles", "70000"}, 2, "70000 is outside [1, 65535]"},
      {{"encoder", "--tiles", "65536"}, 2, "--tiles"},
      {{"encoder", "--sequence", "-1"}, 2, "-1 is not a non-negative decimal integer"},
      {{"encoder", "--hidden", "0x40"}, 2, "--hidden"},
      {{"encoder", "--hidden", "sixty"}, 2, "--hidden"},
      {{"encoder", "--hidden", "99999999999999999999999"}, 2, "99999999999999999999999 does not fit 64 bits"},
      {{"encoder", "--bogus"}, 2, "--bogus"},
      {{"encoder", "--heads", "3"}, 1, "qelc: error: invalid graph: invalid encoder dimensions\n"},
      {{"encoder", "--heads", "0"}, 1, "qelc: error: invalid graph: invalid encoder dimensions\n"},
      {{"encoder", "--sequence", "0"}, 1, "qelc: error: invalid graph: invalid encoder dimensions\n"},
      {{"encoder", "--feed-forward", "0"}, 1, "qelc: error: invalid graph: invalid tensor w1\n"},
      {{"encoder", "--sequence", "4294967296", "--hidden", "4294967296", "--heads", "1"},
       1,
       "qelc: error: SRAM allocation failed: tensor input shard size exceeds 32 bits\n"},
      {{"encoder", "--sequence", "18446744073709551615", "--hidden", "18446744073709551615", "--heads", "1"},
       1,
       "qelc: error: SRAM allocation failed: tensor input shard size exceeds 32 bits\n"},
      {{"encoder", "--hidden", "4096", "--heads", "1"},
       1,
       "qelc: error: SRAM allocation failed: tile 0 has no arena for 1048576 bytes allocating wq\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = qelc::run(c.args, qelc::Io{out, err});
    const std::string text = err.str();
    EXPECT_EQ(code, c.exit_code) << c.args[1] << " " << text;
    ASSERT_FALSE(text.empty()) << c.args[1];
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_TRUE(contains(text, c.message)) << text;
    EXPECT_TRUE(out.str().empty()) << out.str();
  }
}

TEST(EncoderCommand, ReferenceTooLargeForTheHostIsRefusedBeforeItStarts) {
  // 65535 tiles hold the 1 GiB weights, but the CPU reference would need over 4 GiB.
  const auto run = run_qelc(
      {"encoder", "--sequence", "16", "--hidden", "16384", "--heads", "1", "--feed-forward", "16", "--tiles", "65535"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.err, "rerun with --no-reference\n")) << run.err;
}

TEST(EncoderCommand, HelpDocumentsFlagsAndTheInput) {
  const auto run = run_qelc({"encoder", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* part : {"--sequence", "--hidden", "--heads", "--feed-forward", "--tiles", "--no-reference",
                           "input[i] = ((i * 7) mod 23 - 11) / 16"}) {
    EXPECT_TRUE(contains(run.out, part)) << part << " in:\n" << run.out;
  }
}

}  // namespace
}  // namespace qelc
