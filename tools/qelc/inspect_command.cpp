// qelc inspect FILE: what a tile program file holds, as readable text: one
// tile's program step by step (--tile N), or every phase's totals
// (--summary).
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "cli.hpp"
#include "program_format.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/report/exchange_timeline.hpp"
#include "qel/report/program_listing.hpp"

namespace qelc {
namespace {

// The options live behind a shared_ptr so the callback, which runs after parsing, still sees what
// CLI11 wrote into them. `tile` stays empty unless --tile was given, which is how the callback
// tells the two modes apart.
struct InspectOptions {
  std::string path;
  std::optional<std::uint16_t> tile;
  bool summary{false};
};

}  // namespace

void add_inspect_command(CLI::App& app, Io& io) {
  auto* command = app.add_subcommand(
      "inspect", "Show what a tile program file holds: one tile's program step by step, or every phase's totals");
  auto options = std::make_shared<InspectOptions>();
  command->add_option("FILE", options->path, "A qel-tile-programs file")->required();
  auto* tile = add_number(*command, "--tile", options->tile,
                          "Print this logical tile's program: one line per step, exchange epochs with their "
                          "decoded words and cycles, kernel launches with their arguments and addresses",
                          NumberRange{0, std::numeric_limits<std::uint16_t>::max()});
  // Because --summary excludes --tile, parsing rejects a call that gives both. A call with neither
  // passes parsing and is caught only in the callback, which throws UsageError.
  command->add_flag("--summary", options->summary, "Print every phase's totals over all tiles")->excludes(tile);
  command->callback([options, &io] {
    if (!options->tile && !options->summary) {
      throw UsageError("qelc inspect needs --tile N or --summary");
    }
    const qel::ProgramFile file = read_m731_program_file(options->path, "inspects");
    // Both modes need the exchange timeline, so it is built for the m731 topology before the
    // branch. A failure there refuses the command before anything is printed.
    const auto timeline = or_refuse(qel::exchange_timeline(file, qel::exchange::Topology::m731()));
    if (options->tile) {
      or_refuse(qel::write_tile_listing(io.out, file, timeline, *options->tile));
    } else {
      qel::write_phase_summary(io.out, file, timeline);
    }
  });
}

}  // namespace qelc
