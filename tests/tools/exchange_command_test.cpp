/*
 * Runs the qelc binary's exchange subcommands through run_qelc and checks what they print and how
 * they exit. The p2p and multicast tests compare the whole standard output: encoded words for each
 * tile, the logical and physical tile numbers, and the cycle figures. The topology test checks how
 * a logical tile number maps to its physical place. Refusals are table-driven: the library's own
 * refusals exit with status 1, while argument and range errors exit with status 2. Each table
 * entry goes to expect_rejected as an argument list, an exit status and the text expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::run_qelc;

// The match is exact, byte for byte, so any change to the encoding of a tile's program or to the
// cycle estimates fails here. The receiver line shows that logical tile 1 sits on physical tile 2,
// so this test also pins that mapping.
TEST(ExchangeCommand, PointToPointPrintsFinalisedRowsAndCycles) {
  const auto run = run_qelc({"exchange", "p2p", "0", "1", "16"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "sender tile 0 (physical 0): 0x41800003 0x40A0008B 0x79E00001 0x43A00000 0x00000000 0x00000000 "
            "0x00000000 0x00000000 0x00000000\n"
            "receiver tile 1 (physical 2): 0x41800003 0x641C0000 0x6403C640 0x61180000 0x40A00014 0x43A00000 "
            "0x00000000 0x00000000 0x00000000\n"
            "send start cycle: 140\n"
            "select cycle of tile 1: 112\n"
            "total cycles: 186\n");
  // A successful run must also stay silent on standard error; an exit status of 0 alone is not
  // enough.
  EXPECT_TRUE(run.err.empty());
}

// Each receiver gets its own program line and its own select cycle line, printed in the order the
// list gives them.
TEST(ExchangeCommand, MulticastPrintsEveryReceiver) {
  const auto run = run_qelc({"exchange", "multicast", "0", "1,2", "16"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "sender tile 0 (physical 0): 0x41800003 0x40A0001E 0x79E00003 0x43A00000 0x00000000 0x00000000 "
            "0x00000000 0x00000000 0x00000000\n"
            "receiver tile 1 (physical 2): 0x41800003 0x6400C000 0x6403C640 0x61194000 0x40A00014 0x43A00000 "
            "0x00000000 0x00000000 0x00000000\n"
            "receiver tile 2 (physical 64): 0x41800003 0x64000000 0x6403C640 0x61294000 0x40A00014 0x43A00000 "
            "0x00000000 0x00000000 0x00000000\n"
            "send start cycle: 31\n"
            "select cycle of tile 1: 3\n"
            "select cycle of tile 2: 0\n"
            "total cycles: 77\n");

  // The sixth argument shifts the schedule by the offset. With 10: the send start moves from 31 to
  // 41, tile 1's select cycle from 3 to 13, and tile 2's from 0 to 10. The list "1, 2", with a
  // space, is read the same as "1,2".
  const auto offset = run_qelc({"exchange", "multicast", "0", "1, 2", "16", "10"});
  EXPECT_EQ(offset.exit_code, 0) << offset.err;
  EXPECT_NE(offset.out.find("send start cycle: 41\nselect cycle of tile 1: 13\nselect cycle of tile 2: 10\n"),
            std::string::npos)
      << offset.out;
}

TEST(ExchangeCommand, TopologyPrintsThePlace) {
  // The cases cover both ends of the tile range, 0 and 1471. Since 0x5BF is 1471, the last two
  // cases must print the same line, and the tile is echoed in decimal.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "logical tile 0: physical 0 (row 0, column 0, side 0, lane 0, half 0)\n"},
      {"46", "logical tile 46: physical 1409 (row 22, column 0, side 0, lane 0, half 1)\n"},
      {"1471", "logical tile 1471: physical 63 (row 0, column 15, side 1, lane 1, half 1)\n"},
      {"0x5BF", "logical tile 1471: physical 63 (row 0, column 15, side 1, lane 1, half 1)\n"},
  };
  for (const auto& [tile, expected] : cases) {
    const auto run = run_qelc({"exchange", "topology", tile});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
  }
}

TEST(ExchangeCommand, LibraryRefusalsPrintItsTextAndExitOne) {
  // These inputs parse but the library refuses them: the same tile as sender and receiver, a
  // repeated receiver, a sender inside its own receiver list, and an offset of 5000 whose start
  // cycle cannot be encoded.
  const testing::Rejection rejections[] = {
      {{"exchange", "p2p", "0", "0", "16"}, 1, "exchange endpoints must be distinct"},
      {{"exchange", "multicast", "0", "1,1", "16"}, 1, "invalid multicast receiver set"},
      {{"exchange", "multicast", "0", "0,1", "16"}, 1, "invalid multicast receiver set"},
      {{"exchange", "multicast", "0", "1,2", "16", "5000"},
       1,
       "exchange schedule is not encodable: multicast start cycle"},
  };
  for (const auto& rejection : rejections) {
    testing::expect_rejected(rejection);
  }
}

TEST(ExchangeCommand, ArgumentsNameTheirRangeAndExitTwo) {
  // Every range message is built from the same parts: the argument's name, its range, this grammar
  // note, and the raw text quoted.
  const std::string grammar = " (decimal, or hexadecimal after 0x), got ";
  const std::string tile = "expected a number in 0..1471" + grammar;
  const std::string words = "WORDS: expected a number in 1..4148" + grammar;
  // 65536 and 4294967296 must be refused, not wrapped to 16 or 32 bits. "16x", "0x", "-1" and the
  // empty string fail as whole values. The quoted echo of "1\n2" escapes the newline. A blank
  // receiver list counts as naming no tile, and a trailing comma counts as an empty entry. A range
  // error inside a list quotes only the entry that is out of range.
  const testing::Rejection rejections[] = {
      {{"exchange", "p2p", "zero", "1", "16"}, 2, "SENDER: " + tile + "\"zero\""},
      {{"exchange", "p2p", "0", "1472", "16"}, 2, "RECEIVER: " + tile + "\"1472\""},
      {{"exchange", "p2p", "0", "65536", "16"}, 2, "RECEIVER: " + tile + "\"65536\""},
      {{"exchange", "p2p", "0", "1", "0"}, 2, words + "\"0\""},
      {{"exchange", "p2p", "0", "1", "4149"}, 2, words + "\"4149\""},
      {{"exchange", "p2p", "0", "1", "4294967296"}, 2, words + "\"4294967296\""},
      {{"exchange", "p2p", "0", "1", "16x"}, 2, words + "\"16x\""},
      {{"exchange", "p2p", "0", "1", ""}, 2, words + "\"\""},
      {{"exchange", "p2p", "0", "1", "0x"}, 2, words + "\"0x\""},
      {{"exchange", "p2p", "0", "1", "-1"}, 2, words + "\"-1\""},
      {{"exchange", "p2p", "0", "1", "1\n2"}, 2, words + "\"1\\n2\""},
      {{"exchange", "p2p", "0", "1"}, 2, "WORDS is required"},
      {{"exchange", "p2p", "0", "1", "16", "17"}, 2, "unexpected argument '17' for 'qelc exchange p2p'"},
      {{"exchange", "multicast", "0", "", "16"}, 2, "RECEIVERS: the receiver list must name at least one tile"},
      {{"exchange", "multicast", "0", " ", "16"}, 2, "RECEIVERS: the receiver list must name at least one tile"},
      {{"exchange", "multicast", "0", "1,,2", "16"}, 2, "RECEIVERS: the receiver list \"1,,2\" has an empty entry"},
      {{"exchange", "multicast", "0", "1,", "16"}, 2, "RECEIVERS: the receiver list \"1,\" has an empty entry"},
      {{"exchange", "multicast", "0", "1,1472", "16"}, 2, "RECEIVERS: " + tile + "\"1472\""},
      {{"exchange", "multicast", "0", "1,2", "16", "4294967296"},
       2,
       "OFFSET: expected a number in 0..4294967295" + grammar + "\"4294967296\""},
      {{"exchange", "topology", "1472"}, 2, "TILE: " + tile + "\"1472\""},
      {{"exchange", "topology"}, 2, "TILE is required"},
  };
  for (const auto& rejection : rejections) {
    testing::expect_rejected(rejection);
  }
}

TEST(ExchangeCommand, HelpDocumentsEveryCommand) {
  // The checks look only for substrings, so the help wording can change as long as each subcommand
  // still names its arguments and the terms of its output.
  const auto exchange = run_qelc({"exchange", "--help"});
  EXPECT_EQ(exchange.exit_code, 0);
  for (const char* word : {"p2p", "multicast", "topology"}) {
    EXPECT_NE(exchange.out.find(word), std::string::npos) << word;
  }
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"p2p", {"SENDER", "RECEIVER", "WORDS", "hexadecimal", "select cycle", "total cycles"}},
      {"multicast", {"SENDER", "RECEIVERS", "WORDS", "OFFSET", "comma-separated", "total cycles"}},
      {"topology", {"TILE", "row", "column", "side", "lane"}},
  };
  for (const auto& [command, words] : commands) {
    const auto run = run_qelc({"exchange", command, "--help"});
    EXPECT_EQ(run.exit_code, 0) << command;
    for (const auto& word : words) {
      EXPECT_NE(run.out.find(word), std::string::npos) << command << ": " << word << "\n" << run.out;
    }
  }
}

}  // namespace
}  // namespace qelc
