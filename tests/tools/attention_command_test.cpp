/*
 * Runs the qelc attention command end to end through run_qelc and checks its text report. The
 * tests cover the pack, gather and verification summary of a small configuration, the row-shard
 * size picked for a wide hidden dimension, and one-line refusals with their exit status. SMALL is
 * shared, so a test copies it before adding flags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::expect_rejected;
using testing::run_qelc;

// 17 rows of 4 heads of 24 columns in shards of 6, 6 and 5 rows on 32 tiles.
const std::vector<std::string> SMALL = {"attention", "--sequence", "17", "--hidden",     "96", "--heads",
                                        "4",         "--tiles",    "32", "--shard-rows", "6"};

TEST(QelcAttention, SummarisesPackAttentionAndGatherAndVerifies) {
  // Copies SMALL so that appending --verify leaves the shared argument list unchanged for other
  // tests.
  std::vector<std::string> args = SMALL;
  args.emplace_back("--verify");
  const auto run = run_qelc(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each line is looked up as a substring anywhere in stdout, so their order is not checked. The
  // last entry has no newline, so text after "58 deliveries" is allowed. The 12 tasks equal the 3
  // query shards times the 4 heads.
  for (const char* line :
       {"attention: batch 1, 17 queries against 17 keys, hidden 96, 4 heads of 24 columns on 32 tiles\n",
        "row shards: Q 3, K 3, V 3 of at most 6 rows\n", "tasks: 12 of 6 query rows; key blocks: 4 of 17 rows\n",
        "pack      phases 0..5: 3 exchange, 33 transfers moving 11968 bytes, 36 kernel launches\n",
        "gather    phases 9..10: 1 exchange, 9 transfers moving 2448 bytes, 12 kernel launches\n",
        "gather passes: 1\noutput: 3 row shards\n", "lowered for the m731 board\n",
        "verified: 5 epochs, 58 deliveries"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in:\n" << run.out;
  }
}

// 64 rows at 8 rows a shard give 8 shards for each of Q, K and V. The "lowering: skipped" line
// checks that --no-lower took effect.
TEST(QelcAttention, ChoosesShardsThatMoveInOneTransfer) {
  // 1024 columns are 2048 bytes a row: 8 rows fit one transfer.
  const auto run =
      run_qelc({"attention", "--sequence", "64", "--hidden", "1024", "--heads", "16", "--tiles", "256", "--no-lower"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("row shards: Q 8, K 8, V 8 of at most 8 rows\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("lowering: skipped\n"), std::string::npos) << run.out;
}

TEST(QelcAttention, RefusalsAreOneLine) {
  // Exit status 1 marks a refusal by the compiler; 2 marks a usage error caught before compiling.
  // Worked example: 600 × 512 = 307200 rows, over the 65535 limit. 88 columns is not a whole
  // number of 16-column panels.
  for (const auto& rejection : std::vector<testing::Rejection>{
           {{"attention", "--hidden", "88", "--heads", "4", "--tiles", "32"},
            1,
            "invalid graph: resident row shards need columns in whole 16-column panels, not 88"},
           {{"attention", "--heads", "5", "--tiles", "32"},
            1,
            "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory"},
           {{"attention", "--batch", "600", "--sequence", "512", "--tiles", "32"},
            2,
            "--batch x --sequence (and x --query-length) must stay within 65535 rows, not 307200"},
           {{"attention", "--tiles", "2000"},
            2,
            "--tiles 2000 exceeds the 1472 tiles of the m731 board; use --tiles 1472 or fewer, or --no-lower"},
       }) {
    expect_rejected(rejection);
  }
}

}  // namespace
}  // namespace qelc
