// Runs qelc in-process and captures its exit code, stdout and stderr.
#pragma once

#include <gtest/gtest.h>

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

// A command line qelc must refuse: with this exit status and exactly one
// line on stderr, "qelc: error: <message>", and nothing on stdout.
struct Rejection {
  std::vector<std::string> args;
  int exit_code;
  std::string message;
};

inline void expect_rejected(const Rejection& rejection) {
  std::string command = "qelc";
  for (const auto& arg : rejection.args) {
    command += " " + arg;
  }
  const QelcRun run = run_qelc(rejection.args);
  EXPECT_EQ(run.exit_code, rejection.exit_code) << command << "\n" << run.err;
  EXPECT_EQ(run.err, "qelc: error: " + rejection.message + "\n") << command;
  EXPECT_EQ(run.out, "") << command;
}

}  // namespace qelc::testing
