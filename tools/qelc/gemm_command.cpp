#include "cli.hpp"

namespace qelc {

void add_gemm_command(CLI::App& app, Io& io) {
  (void)io;
  app.add_subcommand("gemm", "Plan a blocked GEMM, validate and lower it, and summarise the plan");
}

}  // namespace qelc
