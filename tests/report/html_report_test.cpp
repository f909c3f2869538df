/*
 * Tests the standalone SRAM HTML page, using a two-tile, two-phase program whose one tensor label
 * is a script-closing string. The test runs sram_report, passes the result to write_sram_html, and
 * then checks three things. The page must hold no extra script close tag and no src or href
 * attributes, and its embedded JSON must equal an exact compact form. embedded_data pulls out that
 * JSON block, and occurrences counts a substring.
 */
#include "qel/report/html_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace qel {
namespace {

// The JSON object the page embeds.
nlohmann::json embedded_data(const std::string& page) {
  // The data is the text between this opening tag and the first script close tag after it. That
  // split is correct only while no label can emit a raw close tag, which the test checks below.
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const std::size_t begin = page.find(open);
  EXPECT_NE(begin, std::string::npos);
  const std::size_t end = page.find("</script>", begin);
  return nlohmann::json::parse(page.substr(begin + open.size(), end - begin - open.size()));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search restarts one character past each match, so overlapping matches are counted too.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(SramPage, EmbedsTheReportAsCompactDataThatNoLabelCanBreakOutOf) {
  ProgramFile file;
  file.board = "m731";
  file.producer = ProgramProducer{"qelc gemm", {{"rows", 8}}};
  file.phases = {ProgramPhase{0, ProgramPhase::Exchange{}}, ProgramPhase{1, ProgramPhase::Compute{OpId{1}, 0}}};
  file.tiles = {ProgramTile{0, 0, {}}, ProgramTile{1, 4, {}}};
  // The first label would close the data block early if written raw. The second label is empty and
  // has no role, and it does not appear in the labels list below.
  file.tensors = {TensorInfo{TensorId{0}, "</script><script>alert(1)</script>", TensorRole::Input},
                  TensorInfo{TensorId{1}, "", std::nullopt}};
  file.allocations = {
      Allocation{TensorId{0}, 1, 0x58000, 0x400, 0, ALL_ONES, AllocationKind::home()},
      Allocation{TensorId{1}, 1, 0x50000, 0x100, 0, 2, AllocationKind::exchange_staging(0)},
  };
  const auto report =
      sram_report(file, std::vector<ReportArena>{{"window", 0x50000, 0x58000}, {"data", 0x58000, 0x60000}});
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  std::ostringstream out;
  write_sram_html(out, *report, file);
  const std::string page = out.str();

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
  EXPECT_EQ(occurrences(page, "</script>"), 2U) << "the embedded JSON and the script close; no label does";
  EXPECT_EQ(occurrences(page, "src="), 0U) << "no external assets";
  EXPECT_EQ(occurrences(page, "href="), 0U) << "no external assets";
  // Addresses are written in decimal. For example, the window arena 0x50000..0x58000 becomes
  // 327680..360448, and tensor 0's home row starts with 360448 (0x58000) and 1024 (0x400).
  EXPECT_EQ(embedded_data(page), nlohmann::json::parse(R"({
    "title": "qelc gemm rows=8", "board": "m731", "phases": 2, "allocations": 2, "kinds": "ec",
    "arenas": [["window", 327680, 360448], ["data", 360448, 393216]],
    "labels": [[0, "</script><script>alert(1)</script>"]],
    "tiles": [
      [0, 0, [0, -1, 32768, 32768, 0, -1, 32768, 32768], []],
      [4, 1280, [256, 0, 32512, 32512, 1024, 0, 31744, 31744],
       [360448, 1024, 0, 0, 2, 0, 327680, 256, 2, 0, 2, 1]]
    ]})"));
}

}  // namespace
}  // namespace qel
