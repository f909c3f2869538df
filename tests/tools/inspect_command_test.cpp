/*
 * Runs qelc's inspect command on the encoder programs that encoder_programs() emits once per test
 * binary. It checks one tile's program listing, the per-phase summary, and the refusals that
 * separate parse errors (status 2) from errors found in the program file (status 1).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "encoder_programs.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::encoder_programs;
using testing::expect_rejected;
using testing::Rejection;
using testing::run_qelc;

TEST(QelcInspect, PrintsATilesProgramOrThePhaseTotals) {
  // Logical tile 4 is printed with physical tile 128. In exchange phase 7 it receives 256 words
  // from tile 0, landing at the window base 0x50000.
  const auto tile = run_qelc({"inspect", encoder_programs(), "--tile", "4"});
  ASSERT_EQ(tile.exit_code, 0) << tile.err;
  EXPECT_EQ(tile.err, "");
  EXPECT_TRUE(tile.out.starts_with("tile 4 (physical 128): 17 steps over 17 phases\n")) << tile.out;
  EXPECT_NE(tile.out.find("\nphase 7 exchange epoch 0: 7 words, 432 cycles\n"), std::string::npos) << tile.out;
  EXPECT_NE(tile.out.find("  receive 256 words from tile 0: selected at cycle 112, landed at 0x50000 by cycle 430, "
                          "tensor 13 \"attention_softmax\"\n"),
            std::string::npos)
      << tile.out;

  const auto summary = run_qelc({"inspect", encoder_programs(), "--summary"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  // Counting newlines pins the summary at eighteen lines, so any extra or missing phase line fails
  // the test.
  EXPECT_EQ(std::ranges::count(summary.out, '\n'), 18);
  EXPECT_NE(summary.out.find("\ntotal: 17 phases, 160 launches, 28 transfers, 28672 bytes, 776 exchange cycles"),
            std::string::npos)
      << summary.out;
}

TEST(QelcInspect, RefusesRequestsItCannotAnswer) {
  // 65536 fails the --tile parse and exits 2. 64 parses but the program's tiles run from 0 to 63,
  // so the check against the file refuses it with status 1. A missing file reports the system's
  // error text.
  const Rejection rejections[] = {
      {{"inspect", encoder_programs()}, 2, "qelc inspect needs --tile N or --summary"},
      {{"inspect", encoder_programs(), "--tile", "1", "--summary"}, 2, "--tile excludes --summary"},
      {{"inspect", encoder_programs(), "--tile", "65536"},
       2,
       "--tile: expected a number in 0..65535 (decimal, or hexadecimal after 0x), got \"65536\""},
      {{"inspect", encoder_programs(), "--tile", "64"},
       1,
       "invalid graph: tile 64 is not in the program, which has 64 tiles"},
      {{"inspect", encoder_programs() + ".missing", "--summary"},
       1,
       "cannot open \"" + encoder_programs() + ".missing\": No such file or directory"},
  };
  for (const Rejection& rejection : rejections) {
    expect_rejected(rejection);
  }
}

}  // namespace
}  // namespace qelc
