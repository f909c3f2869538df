/*
 * Checks the --verify flag on qelc's lowering commands and the standalone verify subcommand. The
 * first test shows that the verdict line appears only on request and after the tile-step report,
 * gives the encoder's exact figures, and shows that --verify together with --no-lower exits with
 * status 2. The second test emits a GEMM program file and verifies it again with `verify`,
 * expecting the same figures. It then changes one word in one exchange row, writes the file back
 * and expects a SelectTiming failure. Last, it checks the error for a file that cannot be opened.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qel/program/program_file.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

// The shared GEMM command line: 96 rows, inner size 128 and 128 columns, in blocks of 32 with row
// blocks of 24, on 16 tiles.
const std::vector<std::string> GEMM = {"gemm",    "--rows", "96",          "--inner", "128",     "--columns", "128",
                                       "--block", "32",     "--row-block", "24",      "--tiles", "16"};

// args is taken by value, so appending to it leaves the caller's vector, such as GEMM, unchanged.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(QelcVerify, LoweringCommandsPrintTheVerdictAfterTheirLowering) {
  const auto gemm = run_qelc(with(GEMM, {"--verify"}));
  ASSERT_EQ(gemm.exit_code, 0) << gemm.err;
  EXPECT_NE(gemm.out.find("tile steps: "), std::string::npos);
  const std::size_t verdict = gemm.out.find("verified: ");
  ASSERT_NE(verdict, std::string::npos) << gemm.out;
  // The verdict must appear after the tile-step report, not before it.
  EXPECT_GT(verdict, gemm.out.find("tile steps: "));
  // Without --verify the same command prints no verdict at all.
  EXPECT_EQ(run_qelc(GEMM).out.find("verified: "), std::string::npos) << "only on request";

  const auto encoder = run_qelc({"encoder", "--no-reference", "--verify"});
  ASSERT_EQ(encoder.exit_code, 0) << encoder.err;
  EXPECT_NE(encoder.out.find("\nverified: 2 epochs, 28 deliveries, 3072 words, 260 kernel inputs traced\n"),
            std::string::npos)
      << encoder.out;

  const auto skipped = run_qelc(with(GEMM, {"--verify", "--no-lower"}));
  EXPECT_EQ(skipped.exit_code, 2) << "verifying needs lowering";
}

TEST(QelcVerify, VerifiesAnEmittedFileAndReportsACorruptedOne) {
  const std::string path = ::testing::TempDir() + "qelc_verify_programs.json";
  const auto emitted = run_qelc(with(GEMM, {"--emit", path, "--verify"}));
  ASSERT_EQ(emitted.exit_code, 0) << emitted.err;
  // Takes everything from "verified: " to the end of stdout, including the "programs written" line
  // that --emit prints after the verdict.
  const std::string verdict = emitted.out.substr(emitted.out.find("verified: "));

  const auto verified = run_qelc({"verify", path});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  // `verify` prints only the verdict, so appending the emit line must reproduce the lowering run's
  // tail exactly.
  EXPECT_EQ(verified.out + "programs written to \"" + path + "\"\n", verdict) << "the same figures either way";

  // Flip the select cycle of the first receive of the file.
  std::ifstream in(path, std::ios::binary);
  // Parses the emitted file so that one exchange row can be edited in memory and the file written
  // back.
  auto file = qel::read_program_file(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  bool flipped = false;
  for (auto& tile : file->tiles) {
    for (auto& step : tile.steps) {
      auto* exchange = std::get_if<qel::LoweredTileStep::Exchange>(&step.value);
      // After the first change every further step is skipped, and so are rows of exactly nine
      // words; only the first suitable exchange row is edited.
      if (flipped || exchange == nullptr || exchange->row->size() == 9) {
        continue;
      }
      std::vector<std::uint32_t> words = *exchange->row;
      for (std::uint32_t& word : words) {
        // Picks the first word whose top six bits equal the tested pattern and whose low 13 bits
        // are not 1600, then adds one at bit 14, just above that 13-bit field.
        if (!flipped && (word & 0xFC000000U) == 0x64000000U && (word & 0x1FFFU) != 1600) {
          word += 1U << 14;
          flipped = true;
        }
      }
      // The row is shared and const, so the edited copy replaces the pointer instead of changing
      // words another holder may see.
      exchange->row = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
    }
  }
  // Guards against a file with no matching word, in which case the failure checks below would
  // prove nothing.
  ASSERT_TRUE(flipped);
  {
    // The inner scope closes and flushes the stream before `verify` reads the file again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(qel::write_program_file(out, *file).has_value());
  }
  const auto failed = run_qelc({"verify", path});
  // A verification failure exits with status 1 and prints nothing on stdout; the message names the
  // violation kind and phase 0.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("qelc: error: verification failed: SelectTiming in phase 0: tile ")) << failed.err;

  // A path that cannot be opened also exits with status 1, and the message carries the system's
  // error text.
  const auto missing = run_qelc({"verify", path + ".missing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "qelc: error: cannot open \"" + path + ".missing\": No such file or directory\n");
}

}  // namespace
}  // namespace qelc
