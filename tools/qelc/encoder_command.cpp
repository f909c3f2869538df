#include "cli.hpp"

namespace qelc {

void add_encoder_command(CLI::App& app, Io& io) {
  (void)io;
  app.add_subcommand("encoder", "Compile the transformer encoder layer and summarise the schedule");
}

}  // namespace qelc
