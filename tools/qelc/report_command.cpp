// qelc report FILE --out DIR: the SRAM report page and the exchange trace of
// a tile program file, written into DIR (created when missing).
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cli.hpp"
#include "output_file.hpp"
#include "program_format.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/report/exchange_timeline.hpp"
#include "qel/report/html_report.hpp"
#include "qel/report/sram_map.hpp"

namespace qelc {
namespace {

// The file names inside the output folder.
constexpr std::string_view SRAM_PAGE = "sram.html";
// Both names sit inside the --out folder, and the help text for --out quotes them.
constexpr std::string_view EXCHANGE_TRACE = "exchange-trace.json";

struct ReportOptions {
  std::string path;
  std::string out;
};

// create_directories also creates missing parents, and an existing folder is not an error. Only a
// failure raises OutputFailure with the system's message.
void create_folder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw OutputFailure(fmt::format("cannot create the folder {:?}: {}", folder, error.message()));
  }
}

// Writes one file of the report and says where, with its size.
void write_report_file(const std::string& folder, std::string_view name, std::string_view what, Io& io,
                       const std::function<void(std::ostream&)>& write) {
  const std::string path = (std::filesystem::path(folder) / name).string();
  // Each file is written through emit_output, so a failed write leaves any earlier file at that
  // path as it was.
  emit_output(path, io, write);
  std::error_code error;
  // The size is read back only for the message. If it cannot be read, 0 is printed rather than
  // failing after the file was already written.
  const auto bytes = std::filesystem::file_size(path, error);
  fmt::print(io.out, "{} written to {:?} ({} bytes)\n", what, path, error ? 0 : bytes);
}

}  // namespace

void add_report_command(CLI::App& app, Io& io) {
  auto* command = app.add_subcommand(
      "report",
      "Write the SRAM report page (HTML) and the exchange timeline (Chrome trace JSON) of a tile program file");
  auto options = std::make_shared<ReportOptions>();
  command->add_option("FILE", options->path, "A qel-tile-programs file")->required();
  command
      ->add_option("--out", options->out,
                   fmt::format("Write {} and {} into this folder, created when missing", SRAM_PAGE, EXCHANGE_TRACE))
      ->type_name("DIR")
      ->required();
  command->callback([options, &io] {
    // Reading the file and building the SRAM report and the timeline all happen before the folder
    // is created, so a refused input leaves no new folder behind.
    const qel::ProgramFile file = read_m731_program_file(options->path, "reports on");
    const auto sram = or_refuse(qel::sram_report(file, qel::qel21_report_arenas()));
    const auto timeline = or_refuse(qel::exchange_timeline(file, qel::exchange::Topology::m731()));
    create_folder(options->out);
    // The SRAM page is written first. If the trace then fails, the page stays in the folder and
    // the command still fails.
    write_report_file(options->out, SRAM_PAGE, "SRAM report", io,
                      [&](std::ostream& out) { qel::write_sram_html(out, sram, file); });
    write_report_file(options->out, EXCHANGE_TRACE, "exchange trace", io,
                      [&](std::ostream& out) { qel::write_chrome_trace(out, timeline, file); });
  });
}

}  // namespace qelc
