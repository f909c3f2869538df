// qelc, the command-line front end: shared plumbing for its commands.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace qelc {

// Where a command writes: its report to `out`, errors and log events to `err`.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// Runs qelc with `args` (without the program name); returns the exit code.
int run(std::span<const std::string> args, Io io);

// A failure a command reports as one line on stderr, with exit code 1.
struct CommandFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each command registers its subcommand on the application.
void add_encoder_command(CLI::App& app, Io& io);
void add_exchange_command(CLI::App& app, Io& io);
void add_gemm_command(CLI::App& app, Io& io);
void add_verify_command(CLI::App& app, Io& io);

}  // namespace qelc
