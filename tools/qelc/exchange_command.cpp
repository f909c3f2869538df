#include "cli.hpp"

namespace qelc {

void add_exchange_command(CLI::App& app, Io& io) {
  (void)io;
  app.add_subcommand("exchange", "Inspect exchange encodings (point-to-point, multicast, topology)");
}

}  // namespace qelc
