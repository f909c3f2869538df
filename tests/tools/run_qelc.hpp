// Runs qelc in-process and captures its exit code, stdout and stderr.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"

namespace qelc::testing {

struct QelcRun {
  int exit_code;
  std::string out;
  std::string err;
};

inline QelcRun run_qelc(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = qelc::run(args, qelc::Io{out, err});
  return QelcRun{code, out.str(), err.str()};
}

inline QelcRun run_qelc(std::initializer_list<std::string> args) { return run_qelc(std::vector<std::string>(args)); }

}  // namespace qelc::testing
