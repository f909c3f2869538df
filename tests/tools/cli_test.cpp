/*
 * Drives the qelc front end through run_qelc and checks behaviour that every command shares. It
 * covers help and version output, --help-all expanding nested commands, options placed after the
 * command, and usage errors that exit with status 2. The last test calls parse_number, NumberRange
 * and UsageError directly rather than through the binary, to pin down the one grammar used for
 * numeric flags.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::expect_rejected;
using testing::run_qelc;

// Help text is checked for fragments rather than matched whole, so wording around each fragment
// can change freely.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Help must exit 0 with nothing on stderr; all of it goes to stdout.
TEST(Qelc, HelpDocumentsCommandsNumbersAndExitCodes) {
  const auto run = run_qelc({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  for (const char* part :
       {"encoder", "exchange", "gemm", "--log-level", "--version", "--help-all", "hexadecimal after 0x",
        "Exit status:", "  0  success", "  1  the compiler refused", "  2  usage error", "  3  output error"}) {
    EXPECT_TRUE(contains(run.out, part)) << part << " in:\n" << run.out;
  }
}

TEST(Qelc, VersionIsOneLine) {
  const auto run = run_qelc({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  // "qelc X.Y.Z\n": three dot-separated decimal fields and nothing else.
  const auto is_version = [](std::string_view text) {
    constexpr std::string_view prefix = "qelc ";
    // Both the prefix and the trailing newline are required. The substr then drops them, so "qelc
    // 1.2.3\n" leaves "1.2.3".
    if (!text.starts_with(prefix) || !text.ends_with('\n')) {
      return false;
    }
    text = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    std::size_t fields = 0;
    // Takes one dot-separated field per pass. Each field must be a non-empty run of decimal
    // digits, so "1..2", "1.2." and "1.2a.3" fail.
    while (true) {
      const auto dot = text.find('.');
      // When no dot is left, substr with npos takes the rest of the text as the last field.
      const auto field = text.substr(0, dot);
      if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
      }
      ++fields;
      if (dot == std::string_view::npos) {
        return fields == 3;
      }
      text = text.substr(dot + 1);
    }
  };
  EXPECT_TRUE(is_version(run.out)) << run.out;
}

// Top-level --help-all must print the usage of every command and subcommand, including numeric
// ranges such as "TILE 0..1471" and defaults such as "=0x88000".
TEST(Qelc, HelpAllExpandsNestedCommands) {
  const auto all = run_qelc({"--help-all"});
  EXPECT_EQ(all.exit_code, 0);
  for (const char* part :
       {"Usage: qelc [OPTIONS] SUBCOMMAND", "Usage: qelc encoder [OPTIONS]", "--feed-forward 1..",
        "Usage: qelc exchange [OPTIONS] SUBCOMMAND", "Usage: qelc exchange p2p [OPTIONS] SENDER RECEIVER WORDS",
        "  WORDS 1..4148 REQUIRED", "Usage: qelc exchange multicast [OPTIONS] SENDER RECEIVERS WORDS [OFFSET]",
        "Usage: qelc exchange topology [OPTIONS] TILE", "  TILE 0..1471 REQUIRED", "Usage: qelc gemm [OPTIONS]",
        "--rows 1..65535 REQUIRED", "--data-base 0x4c000..0xe7fff=0x88000"}) {
    EXPECT_TRUE(contains(all.out, part)) << part << " in:\n" << all.out;
  }
  // Below a command, only that command's family.
  const auto exchange = run_qelc({"exchange", "--help-all"});
  EXPECT_EQ(exchange.exit_code, 0);
  // p2p usage present and gemm usage absent show the output is limited to the exchange family.
  EXPECT_TRUE(contains(exchange.out, "Usage: qelc exchange p2p")) << exchange.out;
  EXPECT_FALSE(contains(exchange.out, "Usage: qelc gemm")) << exchange.out;
}

// The same flags before and after the command must give identical stdout and stderr. The exit code
// of the later run is asserted first, since comparing a failed run's output proves little.
TEST(Qelc, OptionsMayFollowTheCommand) {
  const auto before = run_qelc({"--log-level", "info", "encoder", "--no-lower", "--no-reference"});
  const auto after = run_qelc({"encoder", "--no-lower", "--log-level", "info", "--no-reference"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  // The info log line on stderr shows that a --log-level given after the command was applied.
  EXPECT_TRUE(contains(after.err, "[info] qel_compiler: compiling graph operations=15")) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, before.err);
  // Two levels down as well.
  const auto nested = run_qelc({"exchange", "topology", "46", "--log-level", "debug"});
  EXPECT_EQ(nested.exit_code, 0) << nested.err;
  // stdout is compared exactly, so any debug logging must stay off it.
  EXPECT_EQ(nested.out, "logical tile 46: physical 1409 (row 22, column 0, side 0, lane 0, half 1)\n");
}

TEST(Qelc, UsageErrorsNameTheWordAndExitTwo) {
  // Each entry holds the argv, the expected exit status and the one-line message. "bogus --bogus"
  // reports the unknown command, not the option, so the command word is checked first. "encoder a
  // b" names only the first extra argument.
  const testing::Rejection rejections[] = {
      {{}, 2, "'qelc' needs a command: attention, encoder, exchange, gemm, inspect, report, transformer or verify"},
      {{"bogus"},
       2,
       "unknown command 'bogus'; the commands are attention, encoder, exchange, gemm, inspect, report, transformer "
       "and verify"},
      {{"bogus", "--bogus"},
       2,
       "unknown command 'bogus'; the commands are attention, encoder, exchange, gemm, inspect, report, transformer "
       "and verify"},
      {{"--bogus"}, 2, "unknown option '--bogus' for 'qelc'"},
      {{"exchange"}, 2, "'qelc exchange' needs a command: p2p, multicast or topology"},
      {{"exchange", "teleport"},
       2,
       "unknown command 'exchange teleport'; the commands are p2p, multicast and topology"},
      {{"encoder", "--bogus"}, 2, "unknown option '--bogus' for 'qelc encoder'"},
      {{"exchange", "topology", "3", "--bogus"}, 2, "unknown option '--bogus' for 'qelc exchange topology'"},
      {{"encoder", "a", "b"}, 2, "unexpected argument 'a' for 'qelc encoder'"},
      {{"--log-level", "loud", "encoder"}, 2, "--log-level: loud not in {off,debug,error,info,trace,warn}"},
      {{"encoder", "--log-level"}, 2, "--log-level: 1 required TEXT:{off,debug,error,info,trace,warn} missing"},
  };
  for (const auto& rejection : rejections) {
    expect_rejected(rejection);
  }
}

TEST(Qelc, OneNumberGrammar) {
  // Each text maps to its value, or to nullopt when parse_number rejects it. Decimal is digits
  // only, with leading zeros allowed. Hexadecimal is 0x or 0X followed by hex digits. Signs,
  // whitespace, exponents and other prefixes are refused. UINT64_MAX is accepted in both bases,
  // and one more overflows to nullopt.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"1471", 1471},
      {"001471", 1471},  // leading zeros are decimal, not octal
      {"0x5BF", 0x5BF},
      {"0X5bf", 0x5BF},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"1e3", std::nullopt},
      {"0b1", std::nullopt},
      {"x10", std::nullopt},
      {"sixty", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_number(text), expected) << '"' << text << '"';
  }
  // The flag-aware overload returns the value when it is in range; 0x40 is 64, showing the upper
  // bound is inclusive.
  EXPECT_EQ(parse_number("0x40", "--hidden", NumberRange{1, 64}), 64U);
  // Out of range throws UsageError whose message names the flag, the range and the text as given.
  // ADD_FAILURE records the case where nothing was thrown.
  try {
    (void)parse_number("65", "--hidden", NumberRange{1, 64});
    ADD_FAILURE() << "65 is outside 1..64";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--hidden: expected a number in 1..64 (decimal, or hexadecimal after 0x), got \"65\"");
  }
  // addresses() ranges print both ends in lowercase hexadecimal, matching the --data-base line in
  // the help.
  EXPECT_EQ(NumberRange::addresses(0x4c000, 0xe7fff).text(), "0x4c000..0xe7fff");
}

}  // namespace
}  // namespace qelc
