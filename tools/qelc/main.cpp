#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which qelc reports
  // and cleans up after, instead of the process being killed mid-file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qelc::run(args, qelc::Io{std::cout, std::cerr});
}
