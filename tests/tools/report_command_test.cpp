/*
 * Checks qelc's report command, which turns the encoder programs into an SRAM page and an exchange
 * trace inside a folder that must be created. report_folder() runs the command once per process
 * and the tests share its output. One test reads the trace JSON and counts tracks and slices. One
 * checks the refusals, including status 3 when the folder cannot be created. The last renders the
 * page in a headless browser found on PATH, or skips when none is found, and compares the drawn
 * boxes and peak with qel::sram_report on the same file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "encoder_programs.hpp"
#include "qel/program/program_file.hpp"
#include "qel/report/sram_map.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

using testing::encoder_programs;
using testing::expect_rejected;
using testing::Rejection;
using testing::run_qelc;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The report of the encoder's programs, written once into a folder that did
// not exist.
const std::string& report_folder() {
  // The static initialiser generates the report once per process. remove_all ensures --out has to
  // create the folder. The expected output uses the real file sizes, so the byte counts printed
  // must match what was written.
  static const std::string folder = [] {
    // One folder per process: test processes may run side by side.
    const std::string out = ::testing::TempDir() + fmt::format("qelc_report_{}/encoder", ::getpid());
    std::filesystem::remove_all(out);
    const auto reported = run_qelc({"report", encoder_programs(), "--out", out});
    EXPECT_EQ(reported.exit_code, 0) << reported.err;
    EXPECT_EQ(reported.out, fmt::format("SRAM report written to \"{0}/sram.html\" ({1} bytes)\n"
                                        "exchange trace written to \"{0}/exchange-trace.json\" ({2} bytes)\n",
                                        out, std::filesystem::file_size(out + "/sram.html"),
                                        std::filesystem::file_size(out + "/exchange-trace.json")));
    return out;
  }();
  return folder;
}

// Tracks are the thread_name metadata events under pid 0, and the 64 expected matches the
// program's 64 tiles. The 28 receive slices match the 28 transfers in the inspect summary.
TEST(QelcReport, WritesTheTraceWithOneTrackPerTile) {
  const auto trace = nlohmann::json::parse(read_file(report_folder() + "/exchange-trace.json"));
  EXPECT_EQ(trace["displayTimeUnit"], "ns");
  EXPECT_EQ(trace["otherData"]["time_unit"], "exchange cycle");
  std::size_t tracks = 0;
  std::map<std::string, std::size_t> slices;
  for (const auto& event : trace["traceEvents"]) {
    tracks += event["ph"] == "M" && event["name"] == "thread_name" && event["pid"] == 0 ? 1 : 0;
    if (event["ph"] == "X") {
      ++slices[event["cat"]];
    }
  }
  EXPECT_EQ(tracks, 64U);
  // Phase 7 sends four times to four tiles; phase 12 multicasts eight times to 24.
  EXPECT_EQ(slices, (std::map<std::string, std::size_t>{{"epoch", 2}, {"receive", 28}, {"send", 12}}));
}

// blocker is a regular file, so creating a folder beneath it fails with status 3 and the system's
// "Not a directory". With a missing program, the failure to open it is what gets reported, with
// status 1.
TEST(QelcReport, RefusesWhatItCannotWrite) {
  const std::string blocker = ::testing::TempDir() + "qelc_report_blocker";
  std::ofstream(blocker) << "a file, not a folder";
  const Rejection rejections[] = {
      {{"report", encoder_programs()}, 2, "--out is required"},
      {{"report", encoder_programs() + ".missing", "--out", blocker},
       1,
       "cannot open \"" + encoder_programs() + ".missing\": No such file or directory"},
      {{"report", encoder_programs(), "--out", blocker + "/inside"},
       3,
       "cannot create the folder \"" + blocker + "/inside\": Not a directory"},
  };
  for (const Rejection& rejection : rejections) {
    expect_rejected(rejection);
  }
}

// The headless browser on PATH, if any.
std::optional<std::string> chromium() {
  // Splits PATH on ':' and tries both names in each entry, skipping empty entries. An unset PATH
  // yields no browser.
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (!folder.empty() && std::filesystem::exists(candidate)) {
        return candidate.string();
      }
    }
  }
  return std::nullopt;
}

// Runs the browser headless on `url` with `arguments`; its standard output
// goes to `output`.
int run_browser(const std::string& browser, const std::string& arguments, const std::string& url,
                const std::string& output) {
  // timeout stops a hung browser after 120 seconds. Paths are single-quoted, standard output goes
  // to the given file, and standard error is dropped. The profile lives under the report folder,
  // which is separate for each process. The status from std::system is returned, and callers
  // require 0.
  const std::string command = fmt::format(
      "timeout 120 '{}' --headless --no-sandbox --disable-gpu --window-size=1200,1400 --user-data-dir='{}' {} '{}' "
      ">'{}' 2>/dev/null",
      browser, report_folder() + "/browser-profile", arguments, url, output);
  return std::system(command.c_str());
}

// The #tile=4 fragment makes the page show tile 4. The drawn boxes are counted from the dumped DOM
// and must equal the boxes that qel::sram_report computes for that tile from the same program
// file.
TEST(QelcReport, PageRendersInAHeadlessBrowserWithOneBoxPerAllocationOfTheChosenTile) {
  const auto browser = chromium();
  if (!browser) {
    GTEST_SKIP() << "chromium is not on PATH (install it with 'apt-get install chromium'); the page is not rendered";
  }
  const std::string page = "file://" + std::filesystem::absolute(report_folder() + "/sram.html").string();
  const std::string dom = report_folder() + "/dom.html";
  ASSERT_EQ(run_browser(*browser, "--dump-dom", page + "#tile=4", dom), 0);
  const std::string text = read_file(dom);

  const auto file = qel::read_program_file(read_file(encoder_programs()));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  const auto report = qel::sram_report(*file, qel::qel21_report_arenas());
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  const std::size_t boxes = report->tiles[4].boxes.size();
  ASSERT_GT(boxes, 0U);
  std::size_t drawn = 0;
  // Each search resumes one character past the last match, so every occurrence of the class prefix
  // is counted once.
  for (std::size_t at = text.find("class=\"alloc "); at != std::string::npos;
       at = text.find("class=\"alloc ", at + 1)) {
    ++drawn;
  }
  EXPECT_EQ(drawn, boxes) << "one box per allocation of tile 4";
  EXPECT_NE(text.find(fmt::format("Tile 4 (physical 128): peak {} bytes", report->tiles[4].peak_bytes)),
            std::string::npos);

  // A screenshot of the page against one of a blank page of the same size.
  const std::string shot = report_folder() + "/page.png";
  const std::string blank = report_folder() + "/blank.png";
  // Both captures must begin with the PNG signature. A page file more than twice the size of a
  // blank capture of the same window is taken as evidence that something was drawn.
  ASSERT_EQ(run_browser(*browser, "--screenshot=" + shot, page + "#tile=4", "/dev/null"), 0);
  ASSERT_EQ(run_browser(*browser, "--screenshot=" + blank, "about:blank", "/dev/null"), 0);
  const std::string picture = read_file(shot);
  const std::string nothing = read_file(blank);
  ASSERT_TRUE(picture.starts_with("\x89PNG\r\n\x1a\n")) << "not a PNG";
  ASSERT_TRUE(nothing.starts_with("\x89PNG\r\n\x1a\n")) << "not a PNG";
  EXPECT_GT(picture.size(), 2 * nothing.size()) << "the page draws far more than a blank page";
}

}  // namespace
}  // namespace qelc
