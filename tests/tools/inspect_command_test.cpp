#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::expect_rejected;
using testing::Rejection;
using testing::run_qelc;

// The default encoder layer's programs, written once.
const std::string& encoder_file() {
  static const std::string path = [] {
    std::string file = ::testing::TempDir() + "qelc_inspect_encoder.json";
    const auto emitted = run_qelc({"encoder", "--no-reference", "--emit", file});
    EXPECT_EQ(emitted.exit_code, 0) << emitted.err;
    return file;
  }();
  return path;
}

TEST(QelcInspect, PrintsATilesProgramOrThePhaseTotals) {
  const auto tile = run_qelc({"inspect", encoder_file(), "--tile", "4"});
  ASSERT_EQ(tile.exit_code, 0) << tile.err;
  EXPECT_EQ(tile.err, "");
  EXPECT_TRUE(tile.out.starts_with("tile 4 (physical 128): 17 steps over 17 phases\n")) << tile.out;
  EXPECT_NE(tile.out.find("\nphase 7 exchange epoch 0: 7 words, 432 cycles\n"), std::string::npos) << tile.out;
  EXPECT_NE(tile.out.find("  receive 256 words from tile 0: selected at cycle 112, landed at 0x50000 by cycle 430, "
                          "tensor 13 \"attention_softmax\"\n"),
            std::string::npos)
      << tile.out;

  const auto summary = run_qelc({"inspect", encoder_file(), "--summary"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_EQ(std::ranges::count(summary.out, '\n'), 18);
  EXPECT_NE(summary.out.find("\ntotal: 17 phases, 160 launches, 28 transfers, 28672 bytes, 776 exchange cycles"),
            std::string::npos)
      << summary.out;
}

TEST(QelcInspect, RefusesRequestsItCannotAnswer) {
  const Rejection rejections[] = {
      {{"inspect", encoder_file()}, 2, "qelc inspect needs --tile N or --summary"},
      {{"inspect", encoder_file(), "--tile", "1", "--summary"}, 2, "--tile excludes --summary"},
      {{"inspect", encoder_file(), "--tile", "65536"},
       2,
       "--tile: expected a number in 0..65535 (decimal, or hexadecimal after 0x), got \"65536\""},
      {{"inspect", encoder_file(), "--tile", "64"},
       1,
       "invalid graph: tile 64 is not in the program, which has 64 tiles"},
      {{"inspect", encoder_file() + ".missing", "--summary"},
       1,
       "cannot open \"" + encoder_file() + ".missing\": No such file or directory"},
  };
  for (const Rejection& rejection : rejections) {
    expect_rejected(rejection);
  }
}

}  // namespace
}  // namespace qelc
