/*
 * Drives qelc's gemm command, which plans a blocked matrix multiply across tiles, and checks its
 * printed summary. Depending on the flags, the command also lowers the plan to tile programs,
 * emits them, verifies them, or adds a prelude that reshapes an incoming input. One test compares
 * a whole summary; the others look for key lines: row sharding, the chosen row block, hexadecimal
 * parsing, and deterministic program files read back through qel::read_program_file. The last test
 * lists refusals: status 1 where the planner or the SRAM allocator refuses, and status 2 for
 * command-line errors, including data ranges checked before any planning.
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

// One tile means nothing is exchanged, so transfers and exchange figures are all zero. The inner
// blocks are 128 / 64 = 2. The 25600 resident bytes are 0x6400, so the resident peak is 0xa0000 +
// 0x6400 = 0xa6400.
TEST(QelcGemm, SummarisesASingleTilePlan) {
  const auto run = run_qelc({"gemm", "--rows", "24", "--inner", "128", "--columns", "64", "--tiles", "1", "--row-block",
                             "24", "--data-base", "0xa0000"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Standard error must be exactly empty, not just free of errors.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "blocked GEMM 24 x 128 x 64 (f16) on 1 tile\n"
            "row block: 24 (given)\n"
            "row shards: 1 (1 x 24 rows)\n"
            "column blocks: 1 of 64 columns\n"
            "inner blocks: 2 of 64, 2 per batch, 1 batch per wave\n"
            "output blocks: 1 in 1 wave\n"
            "phases: 4 (2 exchange, 2 compute)\n"
            "transfers: 0, 0 bytes moved, largest 0 bytes\n"
            "resident bytes per tile: largest 25600 (tile 0), smallest 25600, spread 0\n"
            // One tile evacuates its accumulator in place: nothing lands in
            // the exchange window.
            "peak SRAM in the exchange window 0x50000..0x58000: unused\n"
            "peak SRAM in the resident data range 0xa0000..0xe8000: 0xa6400 on tile 0, median 0xa6400 over 1 tile\n"
            "peak SRAM in the interleaved region 0x80000..0x88000: 0x80c00 on tile 0, median 0x80c00 over 1 tile\n"
            "kernel operations:\n"
            "  copy_u64 1\n"
            "  gemm_f16_accumulate_small_rows 1\n"
            "  gemm_f16_init_small_rows 1\n"
            "allocations valid: no live blocks share bytes\n"
            "lowered for the m731 board\n"
            "exchange phases lowered: 2, epochs: 0\n"
            "exchange groups: 0, slots: 0\n"
            "exchange cycles: 0 estimated over all phases\n"
            "exchange payload: 0 words\n"
            "tile programs: 1 tile, 3 steps per tile\n"
            "tile steps: 0 exchange, 3 compute, 0 idle compute\n");
}

// No --data-base is given here, and the resident range printed starts at 0x88000 rather than the
// 0xa0000 used elsewhere.
TEST(QelcGemm, LowersForTheBoardAndEmitsTheSameProgramsTwice) {
  const std::vector<std::string> args = {"gemm",    "--rows", "96",          "--inner", "128",     "--columns", "128",
                                         "--block", "32",     "--row-block", "24",      "--tiles", "16"};
  const auto run = run_qelc(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("lowered for the m731 board\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("tile programs: 16 tiles"), std::string::npos) << run.out;
  // Operands land in the exchange window; resident data from --data-base up.
  EXPECT_NE(run.out.find("peak SRAM in the exchange window 0x50000..0x58000: 0x53800 on tile 0, median 0x53800 over "
                         "16 tiles\n"
                         "peak SRAM in the resident data range 0x88000..0xe8000: 0x89600 on tile 0, median 0x89200 "
                         "over 16 tiles\n"),
            std::string::npos)
      << run.out;

  // Copies the base arguments and appends the extra flags, so each run differs from the first only
  // by those flags.
  auto with = [&](std::vector<std::string> extra) {
    auto all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return run_qelc(all);
  };
  // --no-lower still plans, but the lowering lines are replaced by "lowering: skipped".
  const auto skipped = with({"--no-lower"});
  ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("lowering: skipped\n"), std::string::npos);

  // The same path is emitted twice and read after each run. Equal bytes show that emitting is
  // deterministic and that the second run overwrites the file rather than adding to it.
  const std::string path = ::testing::TempDir() + "qelc_gemm_programs.json";
  const auto first = with({"--emit", path});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::ifstream a(path, std::ios::binary);
  const std::string first_bytes((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  ASSERT_EQ(with({"--emit", path}).exit_code, 0);
  std::ifstream b(path, std::ios::binary);
  const std::string second_bytes((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(first_bytes.empty());
  EXPECT_EQ(first_bytes, second_bytes);
  EXPECT_NE(first_bytes.find("\"producer\""), std::string::npos);
  // The file reads back through the library, with the matrices' blocks named
  // and given their roles.
  const auto file = qel::read_program_file(first_bytes);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->version, 2U);
  EXPECT_EQ(file->tensors.front(), (qel::TensorInfo{qel::TensorId{0}, "A block (0, 0)", qel::TensorRole::Input}));
  for (const char* label : {"B block (0, 0)", "C block (0, 0)"}) {
    EXPECT_TRUE(std::ranges::any_of(file->tensors, [&](const auto& info) { return info.label == label; })) << label;
  }

  // Combining --emit with --no-lower is a command-line error: status 2, the prefixed message on
  // standard error, and nothing on standard output.
  const auto refused = with({"--emit", path, "--no-lower"});
  EXPECT_EQ(refused.exit_code, 2) << "emitting needs lowering";
  EXPECT_EQ(refused.err, "qelc: error: --no-lower excludes --emit\n");
  EXPECT_EQ(refused.out, "");
}

// 1000 rows on 16 tiles give balanced shards that differ by at most one row: 8 × 63 + 8 × 62 = 504
// + 496 = 1000. A weight scale is allowed here because the type is f16-f8w.
TEST(QelcGemm, ReportsUnevenShardsWavesAndTransfers) {
  const auto run = run_qelc({"gemm", "--rows", "1000", "--inner", "128", "--columns", "128", "--row-block", "64",
                             "--tiles", "16", "--type", "f16-f8w", "--weight-scale", "-3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* line :
       {"blocked GEMM 1000 x 128 x 128 (f16-f8w) on 16 tiles\n", "row shards: 16 (8 x 63 rows, 8 x 62 rows)\n",
        "output blocks: 32 in 2 waves\n", "phases: 8 (4 exchange, 4 compute)\n", "  expand_f8_f143_to_f16 64\n",
        "  gemm_f16_f8w_init_large_rows 16\n", "  copy_u64 32\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
  }
}

// Neither --row-block nor --tiles is given. 1458 = 27 × 54, so the chosen block of 54 yields 27
// equal shards.
TEST(QelcGemm, ChoosesTheRowBlockForTheShape) {
  const auto run = run_qelc({"gemm", "--rows", "1458", "--inner", "64", "--columns", "3456"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("row block: 54 (chosen for the shape)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("row shards: 27 (27 x 54 rows)\n"), std::string::npos) << run.out;
}

// The two runs use equal values: 0x60 = 96, 0x20 = 32, 0xA0000 = 655360 and 0XE8000 = 950272. They
// show that an upper-case prefix and upper-case digits are accepted, and the two outputs must
// match entirely.
TEST(QelcGemm, AcceptsHexadecimalAndDecimalAlike) {
  const auto hex = run_qelc({"gemm", "--rows", "0x60", "--inner", "128", "--columns", "128", "--block", "0x20",
                             "--row-block", "24", "--tiles", "4", "--data-base", "0xA0000", "--data-limit", "0XE8000"});
  const auto decimal =
      run_qelc({"gemm", "--rows", "96", "--inner", "128", "--columns", "128", "--block", "32", "--row-block", "24",
                "--tiles", "4", "--data-base", "655360", "--data-limit", "950272"});
  ASSERT_EQ(hex.exit_code, 0) << hex.err;
  EXPECT_EQ(hex.out, decimal.out);
}

TEST(QelcGemm, AppendsTheGemmBehindAPreludeThatPlacesItsInput) {
  // Each case pairs extra flags with a summary excerpt of several lines, which must appear in the
  // output contiguously and in that order.
  struct Case {
    std::vector<std::string> args;
    std::string summary;
  };
  const Case cases[] = {
      // Three shards of 10 rows feed two row blocks of 15 rows: four
      // reblocked fragments in one pass.
      {{"--rows", "30", "--row-block", "16", "--tiles", "4", "--input", "rows:3"},
       "input: 3 A16 row shards\n"
       "prelude: 1 pass, phases 0..1\n"
       "fragments: 4 (reblock_f16_a16_to_a16 4)\n"
       // Shards 1 and 2 travel to the second row block's tile.
       "bytes staged: 2400 in 2 transfers, largest 1280 bytes\n"
       "appended GEMM: phases 2..5, 2 output blocks\n"},
      // 16-row A16 blocks of a producer feed native FP8 row blocks of 12
      // rows: six quantising reblocks.
      {{"--rows", "48", "--row-block", "12", "--tiles", "8", "--type", "f8", "--input", "blocks:16"},
       "input: 3 A16 blocks\n"
       "prelude: 1 pass, phases 0..1\n"
       "fragments: 6 (quantize_reblock_a16_to_a32_f143 6)\n"},
      // Blocks of the GEMM's own row block are copied unchanged.
      {{"--rows", "48", "--row-block", "12", "--tiles", "8", "--input", "blocks"},
       "input: 4 A16 blocks\n"
       "prelude: 1 pass, phases 0..1\n"
       "fragments: 4 (copy_u64 4)\n"},
  };
  // All cases share a 64 x 64 inner and column shape and --verify. So every prelude must also
  // lower for the board and pass verification, not just plan.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"gemm", "--inner", "64", "--columns", "64", "--verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_qelc(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("lowered for the m731 board\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("verified: "), std::string::npos) << run.out;
  }
}

// Status 1 marks refusals from the planner or the SRAM allocator; status 2 marks command-line
// errors found before planning.
TEST(QelcGemm, RejectionsNameTheirCauseAndExitStatus) {
  const std::string grammar = " (decimal, or hexadecimal after 0x), got ";
  const std::vector<std::string> shape = {"gemm", "--rows", "24", "--inner", "64", "--columns", "64"};
  // Unlike the lambda in the earlier test, this one returns the argument list, not a run, so that
  // it can fill the rejection table.
  auto with = [&shape](std::vector<std::string> extra) {
    auto args = shape;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // 0xa0010 lies inside the accepted range yet allocation still fails, so the range check alone
  // does not guarantee the operands can be placed. At base 0x4f000 the resident data runs to
  // 0x52800, which crosses into the exchange window starting at 0x50000. 0x200000 is refused even
  // with --no-lower, because ranges are checked whatever is done afterwards. 1473 tiles passes the
  // 1..65535 parse but exceeds the board. "--3" is refused, while "-0x10" is accepted below. The
  // last case fails because its 19200-byte fragment exceeds a 16592-byte transfer.
  const testing::Rejection rejections[] = {
      // The planner's own messages.
      {{"gemm", "--rows", "24", "--inner", "64", "--columns", "96", "--block", "48", "--row-block", "24"},
       1,
       "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16"},
      {{"gemm", "--rows", "24", "--inner", "64", "--columns", "96", "--block", "48"},
       1,
       "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16"},
      {{"gemm", "--rows", "11", "--inner", "64", "--columns", "64"},
       1,
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {{"gemm", "--rows", "24", "--inner", "4096", "--columns", "64", "--inner-block", "4096", "--type", "f32"},
       1,
       "invalid graph: 1048576-byte GEMM blocks exceed one exchange transfer"},
      {with({"--type", "f8", "--input-scale", "-20", "--weight-scale", "-13"}), 1,
       "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit range"},
      {with({"--data-base", "0xa0000", "--data-limit", "0xa1000", "--tiles", "1"}), 1,
       "SRAM allocation failed: GEMM operands do not fit their required QEL21 memory elements"},
      {with({"--data-base", "0xa0010"}), 1,
       "SRAM allocation failed: GEMM operands do not fit their required QEL21 memory elements"},
      {with({"--data-base", "0x4f000", "--tiles", "1"}), 1,
       "SRAM allocation failed: GEMM resident data 0x4f000..0x52800 on tile 0 overlaps the exchange window "
       "0x50000..0x58000"},
      // Data ranges are checked against the tile's memory up front.
      {with({"--data-base", "0"}), 2, "--data-base: expected a number in 0x4c000..0xe7fff" + grammar + "\"0\""},
      {with({"--data-base", "0x200000", "--no-lower"}), 2,
       "--data-base: expected a number in 0x4c000..0xe7fff" + grammar + "\"0x200000\""},
      {with({"--data-base", "0x4c000", "--data-limit", "0xffffffff"}), 2,
       "--data-limit: expected a number in 0x4c001..0xe8000" + grammar + "\"0xffffffff\""},
      {with({"--data-base", "0x100000000"}), 2,
       "--data-base: expected a number in 0x4c000..0xe7fff" + grammar + "\"0x100000000\""},
      {with({"--data-limit", "0x"}), 2, "--data-limit: expected a number in 0x4c001..0xe8000" + grammar + "\"0x\""},
      {with({"--data-base", "0xa0000", "--data-limit", "0xa0000"}), 2,
       "--data-base 0xa0000 must lie below --data-limit 0xa0000"},
      // Flags the command does not accept.
      {with({"--tiles", "1473"}), 2,
       "--tiles 1473 exceeds the 1472 tiles of the m731 board; use --tiles 1472 or fewer, or --no-lower"},
      {with({"--tiles", "0"}), 2, "--tiles: expected a number in 1..65535" + grammar + "\"0\""},
      {with({"--row-block", "0"}), 2, "--row-block: expected a number in 1..65535" + grammar + "\"0\""},
      {with({"--weight-scale", "3"}), 2, "scales apply only to the f16-f8w and f8 data types, not f16"},
      {with({"--type", "f16-f8w", "--input-scale", "3"}), 2, "--input-scale applies only to the f8 data type"},
      {{"gemm", "--rows", "abc", "--inner", "64", "--columns", "64"},
       2,
       "--rows: expected a number in 1..65535" + grammar + "\"abc\""},
      {{"gemm", "--rows", "65536", "--inner", "64", "--columns", "64"},
       2,
       "--rows: expected a number in 1..65535" + grammar + "\"65536\""},
      {{"gemm", "--rows", "-1", "--inner", "64", "--columns", "64"},
       2,
       "--rows: expected a number in 1..65535" + grammar + "\"-1\""},
      {with({"--type", "f8", "--weight-scale", "128"}), 2,
       "--weight-scale: expected a number in -128..127" + grammar + "\"128\""},
      {with({"--type", "f8", "--weight-scale", "--3"}), 2,
       "--weight-scale: expected a number in -128..127" + grammar + "\"--3\""},
      {with({"--type", "f64"}), 2, "--type: f64 not in {f16,f16-f8w,f8,f32}"},
      {{"gemm", "--rows", "24", "--inner", "64"}, 2, "--columns is required"},
      {with({"--emit", "x.json", "--no-lower"}), 2, "--no-lower excludes --emit"},
      // The input form.
      {with({"--input", "rows:0"}), 2, "--input: expected a number in 1..65535" + grammar + "\"0\""},
      {with({"--input", "shards"}), 2, "--input: expected rows:N, blocks or blocks:R, got \"shards\""},
      {with({"--type", "f32", "--tiles", "4", "--input", "rows:2"}), 1,
       "invalid graph: A16 composition requires an FP16 GEMM"},
      {{"gemm", "--rows", "80", "--inner", "128", "--columns", "64", "--inner-block", "128", "--row-block", "40",
        "--tiles", "4", "--input", "rows:1"},
       1,
       "SRAM allocation failed: 19200-byte A16 GEMM input fragment for tile 1 exceeds one exchange transfer of 16592 "
       "bytes"},
  };
  for (const auto& rejection : rejections) {
    testing::expect_rejected(rejection);
  }
  // The ends of the ranges are accepted; a signed scale takes hexadecimal too.
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{"--data-base", "0x4c000", "--data-limit", "0x50000", "--tiles", "4"},
                                             {"--data-base", "0xe0000", "--data-limit", "0xe8000", "--tiles", "4"},
                                             {"--type", "f8", "--weight-scale", "-0x10", "--input-scale", "0"}}) {
    const auto run = run_qelc(with(extra));
    EXPECT_EQ(run.exit_code, 0) << extra.front() << ": " << run.err;
  }
}

}  // namespace
}  // namespace qelc
