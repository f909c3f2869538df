/*
 * Drives the transformer subcommand of qelc in process through run_qelc and checks its text
 * report, its emitted program file and its refusals. Every command line starts from SMALL, a
 * two-layer encoder with hidden size 128 on 16 tiles, and small_with appends the flags a test
 * needs. The report test runs the same command twice and requires identical output, so the report
 * must be deterministic. The emit test writes to a temporary file, reads it back with
 * read_program_file and checks the tensor labels, roles and producer. The refusal cases go through
 * expect_rejected, which requires one exact stderr line and an empty stdout.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel/program/program_file.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

// Substring search, because most report lines carry figures that these tests do not pin down.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::vector<std::string> SMALL = {"transformer", "--hidden", "128", "--heads", "2", "--feed-forward",
                                        "256",         "--layers", "2",   "--tiles", "16"};

// Takes a copy of SMALL, so the shared base command line is never changed by a test's extra flags.
std::vector<std::string> small_with(std::initializer_list<std::string> more) {
  std::vector<std::string> args = SMALL;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(TransformerCommand, PrintsStagesTotalsAndSramLeft) {
  const auto run = run_qelc(small_with({"--verify"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  // Each entry is either a whole line ending in a newline or only the start of a line whose
  // figures follow; every entry must occur somewhere in stdout.
  const char* lines[] = {
      "transformer encoder: 2 layers, sequence 128, hidden 128, 2 heads, feed-forward 256, FP16 weights on 16 tiles\n",
      "stages, summed over 2 layers:\n",
      "  stage               phases  transfers    bytes moved  exchange cycles  peak SRAM/tile\n",
      "  query ",
      "  attention norm ",
      "  ffn down ",
      "  total ",
      "SRAM left per tile: ",
      "allocations valid: no live blocks share bytes\n",
      "lowered for the m731 board\n",
      "verified: ",
  };
  for (const char* line : lines) {
    EXPECT_TRUE(contains(run.out, line)) << "missing: " << line << "in:\n" << run.out;
  }
  // A second, independent run must produce byte-for-byte the same report.
  EXPECT_EQ(run_qelc(small_with({"--verify"})).out, run.out) << "the report is deterministic";
}

TEST(TransformerCommand, EmitsLabelledPrograms) {
  // The process id in the file name keeps test processes running at the same time from writing to
  // one temporary file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qelc-transformer-" + std::to_string(::getpid()) + ".json");
  const auto run = run_qelc(small_with({"--type", "f16-f8w", "--emit", path.string()}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before any assertion on the contents, so a failed ASSERT further down still leaves no
  // file behind.
  std::filesystem::remove(path);
  const auto file = qel::read_program_file(text);
  ASSERT_TRUE(file) << file.error().to_string();
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  bool weight_label = false;
  for (const qel::TensorInfo& info : file->tensors) {
    EXPECT_FALSE(info.label.empty()) << "tensor " << info.tensor.value;
    // Input and output roles are counted across all tensors; the test then requires equal,
    // non-zero counts.
    inputs += info.role == qel::TensorRole::Input ? 1 : 0;
    outputs += info.role == qel::TensorRole::Output ? 1 : 0;
    // The flag stays true once the one exact label has been seen on any tensor in the file.
    weight_label = weight_label || info.label == "layer 1 · ffn down · weight block (3, 1)";
  }
  EXPECT_EQ(inputs, outputs);
  EXPECT_GT(inputs, 0U);
  EXPECT_TRUE(weight_label);
  EXPECT_EQ(file->producer.tool, "qelc transformer");
  // --type f16-f8w changes the weight precision shown in the header line from FP16 to FP8.
  EXPECT_TRUE(contains(run.out, "FP8 weights on 16 tiles"));
}

TEST(TransformerCommand, Refusals) {
  // Out-of-range or over-board flags exit with EXIT_USAGE, while dimensions or SRAM needs the
  // compiler cannot meet exit with EXIT_REFUSED; each case also fixes the exact error text.
  const testing::Rejection rejections[] = {
      {{"transformer", "--sequence", "64"},
       EXIT_USAGE,
       "--sequence: expected a number in 128..512 (decimal, or hexadecimal after 0x), got \"64\""},
      {{"transformer", "--hidden", "96", "--feed-forward", "256"},
       EXIT_REFUSED,
       "invalid graph: transformer dimensions are not composable: hidden 96 and feed-forward 256 must be multiples "
       "of 64"},
      {{"transformer", "--tiles", "1500"},
       EXIT_USAGE,
       "--tiles 1500 exceeds the 1472 tiles of the m731 board; use --tiles 1472 or fewer, or --no-lower"},
      // One BERT-base layer's attention scratch does not fit beside its weights on 16 tiles.
      {{"transformer", "--layers", "1", "--tiles", "16"},
       EXIT_REFUSED,
       "SRAM allocation failed: layer 0 · attention does not fit in SRAM: tile 0 lacks 196608 bytes; no arena can "
       "hold a 196608-byte SRAM allocation"},
  };
  for (const auto& rejection : rejections) {
    testing::expect_rejected(rejection);
  }
}

}  // namespace
}  // namespace qelc
