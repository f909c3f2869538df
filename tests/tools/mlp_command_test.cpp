/*
 * Drives qelc's mlp command, which chains blocked GEMM layers and applies GeLU to the output. It
 * checks the exact summary, including the forwarding of accumulators between layers, and the row
 * block chosen when neither the row block nor the tile count is given. It also checks that emitted
 * programs label each layer's blocks, and a table of refusals where status 1 comes from the
 * planner and status 2 from the command line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel/program/program_file.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

// Two FP32 layers of 12 x 128 on two tiles: layer 1's left blocks lie on the
// tiles that computed layer 0's accumulators, so both are read in place; the
// final step sends both stored results (3072 bytes each) to their output
// tiles.
TEST(QelcMlp, SummarisesLayersPhasesAndForwarding) {
  // --verify adds the closing "verified:" line, and the whole output is compared. The figures hold
  // together: 14 phases = 7 exchange + 7 compute; 0 forwarded bytes are sent because both
  // accumulators are read in place; the output GeLU sends 2 × 3072 = 6144 bytes.
  const auto run = run_qelc({"mlp", "--batch", "12", "--width", "128", "--layers", "2", "--row-block", "12", "--tiles",
                             "2", "--data-base", "0xa0000", "--verify"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "blocked MLP: 2 layers of 12 x 128 (f32) on 2 tiles\n"
            "row block: 12 (given)\n"
            "blocks per layer: 2 input, 4 weight, 2 output\n"
            "phases: 14 (7 exchange, 7 compute)\n"
            "transfers: 16, 155648 bytes moved\n"
            "forwarded accumulators: 2 (0 sent, 2 read in place), 0 bytes sent\n"
            "output GeLU: 2 blocks (2 sent), 6144 bytes sent\n"
            "peak SRAM in the exchange window 0x50000..0x58000: 0x54c00 on tile 0, median 0x54c00 over 2 tiles\n"
            "peak SRAM in the resident data range 0xa0000..0xe8000: 0xb3c00 on tile 0, median 0xb3c00 over 2 tiles\n"
            "peak SRAM in the interleaved region 0x80000..0x88000: 0x80c00 on tile 0, median 0x80c00 over 2 tiles\n"
            "kernel operations:\n"
            "  copy_u64 2\n"
            "  gelu_c16_to_a8 4\n"
            "  gemm_f32_accumulate_small_rows 4\n"
            "  gemm_f32_init_small_rows 4\n"
            "allocations valid: no live blocks share bytes\n"
            "lowered for the m731 board\n"
            "exchange phases lowered: 7, epochs: 6\n"
            "exchange groups: 16, slots: 16\n"
            "exchange cycles: 40522 estimated over all phases\n"
            "exchange payload: 38912 words\n"
            "tile programs: 2 tiles, 13 steps per tile\n"
            "tile steps: 12 exchange, 14 compute, 0 idle compute\n"
            "verified: 6 epochs, 16 deliveries, 38912 words, 28 kernel inputs traced\n");
}

// With no --tiles, the plan spans 1472 tiles and picks a row block of 13 on its own. --no-lower
// keeps planning, which reports 530 phases, while skipping the lowering itself.
TEST(QelcMlp, ChoosesTheRowBlockForTheBoard) {
  const auto run = run_qelc({"mlp", "--batch", "512", "--width", "2048", "--layers", "8", "--no-lower"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* line :
       {"blocked MLP: 8 layers of 512 x 2048 (f32) on 1472 tiles\n", "row block: 13 (chosen for the shape)\n",
        "blocks per layer: 1280 input, 1024 weight, 1280 output\n", "phases: 530 (265 exchange, 265 compute)\n",
        "lowering: skipped\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
  }
}

// The first tensor is X block (0, 0) with the Input role. W0 and W2 show that three layers number
// their weights from 0 to 2, and Y block (1, 0) shows that output blocks carry their row index.
TEST(QelcMlp, EmitsProgramsThatNameEveryLayersBlocks) {
  const std::string path = ::testing::TempDir() + "qelc_mlp_programs.json";
  const auto run = run_qelc({"mlp", "--batch", "24", "--width", "64", "--layers", "3", "--type", "f16", "--row-block",
                             "12", "--tiles", "4", "--emit", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Only the phrase is checked, not the path printed after it.
  EXPECT_NE(run.out.find("programs written to"), std::string::npos) << run.out;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = qel::read_program_file(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->tensors.front(), (qel::TensorInfo{qel::TensorId{0}, "X block (0, 0)", qel::TensorRole::Input}));
  for (const char* label : {"W0 block (0, 0)", "W2 block (0, 0)", "Y block (1, 0)"}) {
    EXPECT_TRUE(std::ranges::any_of(file->tensors, [&](const auto& info) { return info.label == label; })) << label;
  }
}

// The planner cases refuse FP8 with more than one layer, block counts that differ between layers,
// a GEMM that takes more than one wave, and a shard under the 12-row minimum that also limits
// gemm. The --type list here starts with f32, the default shown in the summary test, whereas
// gemm's list starts with f16.
TEST(QelcMlp, RejectionsNameTheirCauseAndExitStatus) {
  const std::string grammar = " (decimal, or hexadecimal after 0x), got ";
  const testing::Rejection rejections[] = {
      // The planner's own messages.
      {{"mlp", "--batch", "12", "--width", "256", "--layers", "2", "--block", "128", "--inner-block", "128", "--type",
        "f8", "--tiles", "4"},
       1,
       "invalid graph: native FP8 blocked MLP supports a single layer: GeLU between layers writes FP16 activations, "
       "not FP8 input blocks"},
      {{"mlp", "--batch", "12", "--width", "128", "--layers", "2", "--block", "128", "--type", "f16", "--row-block",
        "12", "--tiles", "4"},
       1,
       "invalid graph: MLP activation block counts differ between layers"},
      {{"mlp", "--batch", "12", "--width", "128", "--layers", "2", "--type", "f16", "--row-block", "12", "--tiles",
        "4"},
       1,
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {{"mlp", "--batch", "24", "--width", "128", "--layers", "2", "--row-block", "12", "--tiles", "2"},
       1,
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {{"mlp", "--batch", "11", "--width", "64", "--layers", "1"},
       1,
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      // The command line.
      {{"mlp", "--batch", "12", "--width", "64", "--layers", "0"},
       2,
       "--layers: expected a number in 1..65535" + grammar + "\"0\""},
      {{"mlp", "--batch", "12", "--width", "64", "--layers", "1", "--type", "f64"},
       2,
       "--type: f64 not in {f32,f16,f16-f8w,f8}"},
      {{"mlp", "--batch", "12", "--width", "64", "--layers", "1", "--tiles", "1473"},
       2,
       "--tiles 1473 exceeds the 1472 tiles of the m731 board; use --tiles 1472 or fewer, or --no-lower"},
      {{"mlp", "--batch", "12", "--width", "64", "--layers", "1", "--data-base", "0xa0000", "--data-limit", "0xa0000"},
       2,
       "--data-base 0xa0000 must lie below --data-limit 0xa0000"},
      {{"mlp", "--batch", "12", "--layers", "1"}, 2, "--width is required"},
      {{"mlp", "--batch", "12", "--width", "64", "--layers", "1", "--emit", "x.json", "--no-lower"},
       2,
       "--no-lower excludes --emit"},
  };
  for (const auto& rejection : rejections) {
    testing::expect_rejected(rejection);
  }
}

}  // namespace
}  // namespace qelc
