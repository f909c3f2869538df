/*
 * Tests how output files are written, both through emit_output in-process and through the --emit
 * option of the binary. The output replaces the target whole, keeps its mode and writes through a
 * symbolic link. A writer that throws leaves the old contents and no extra file. Open and write
 * failures exit with status 3 and leave nothing behind. "-" sends the file to stdout and moves the
 * summary to stderr. Most checks pass an Io over string streams. The file-size-limit cases run the
 * real binary through a shell so the limit applies to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "output_file.hpp"
#include "run_qelc.hpp"

namespace qelc {
namespace {

namespace fs = std::filesystem;
using testing::run_qelc;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; the temporary stream flushes and closes at the end of the
// statement.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names in a folder, sorted.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  // Lists only the folder's direct entries, by file name, including files such as stray
  // temporaries that a test wants to rule out.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting removes the dependence on directory_iterator's unspecified order, so whole vectors can
  // be compared.
  std::ranges::sort(names);
  return names;
}

// A fresh, empty folder for one test.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("qelc_emit_" + name);
  // Clears anything a previous run left, so folder_names sees only this run's files.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Runs the qelc binary through the shell, after `setup` (such as a ulimit);
// its own main, which ignores SIGXFSZ, is part of what is tested.
struct ProcessRun {
  int exit_code;
  std::string out;
  std::string err;
};

// The caller quotes the arguments itself. The exec makes qelc replace the shell, so the limit set
// by setup applies to qelc and the status is its own. stdout and stderr go to files in the same
// folder, are read back, then deleted, so they never show up in folder_names.
ProcessRun run_qelc_process(const fs::path& folder, const std::string& setup, const std::string& args) {
  const fs::path out = folder / "stdout.txt";
  const fs::path err = folder / "stderr.txt";
  const std::string command =
      setup + "; exec '" QELC_BINARY "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  // A process killed by a signal, such as SIGXFSZ, is not WIFEXITED; it gets exit_code -1, so an
  // expected 3 then fails.
  ProcessRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  fs::remove(out);
  fs::remove(err);
  return run;
}

TEST(EmitOutput, ReplacesTheFileWhole) {
  const fs::path folder = fresh_folder("replace");
  const fs::path path = folder / "programs.json";
  write_file(path, "old contents\n");
  ::chmod(path.c_str(), 0640);
  std::ostringstream out;
  std::ostringstream err;
  Io io{out, err};
  emit_output(path.string(), io, [](std::ostream& stream) { stream << "new contents\n"; });
  EXPECT_EQ(read_file(path), "new contents\n");
  // Masking with perms::all compares only the permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640)) << "the mode is kept";
  // Only the target remains, so no temporary or backup file is left beside it.
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"programs.json"});

  // Through a symbolic link, the file it names is replaced and the link stays.
  const fs::path link = folder / "link.json";
  // The link target is relative, so it resolves inside the same folder.
  fs::create_symlink("programs.json", link);
  emit_output(link.string(), io, [](std::ostream& stream) { stream << "linked\n"; });
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(path), "linked\n");
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"link.json", "programs.json"}));
  // emit_output wrote nothing to the Io's out stream in either case.
  EXPECT_EQ(out.str(), "");
}

TEST(EmitOutput, AFailedWriterLeavesTheOldFileAndNoTemporary) {
  const fs::path folder = fresh_folder("writer_fails");
  const fs::path path = folder / "programs.json";
  write_file(path, "old contents\n");
  std::ostringstream out;
  std::ostringstream err;
  Io io{out, err};
  // Writes the start of the JSON and then throws, like a failure found partway through
  // serialising.
  const auto half_then_throw = [](std::ostream& stream) {
    stream << "{\n  \"format\": ";
    throw CommandFailure("tile 9 has no physical number");
  };
  // The exception must propagate out of emit_output, and the partial text must not reach the
  // existing file.
  EXPECT_THROW(emit_output(path.string(), io, half_then_throw), CommandFailure);
  EXPECT_EQ(read_file(path), "old contents\n");
  // With no existing file, the same failure must not leave a new or partial file.
  EXPECT_THROW(emit_output((folder / "new.json").string(), io, half_then_throw), CommandFailure);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"programs.json"});
}

TEST(EmitOutput, FailuresExitThreeAndLeaveNoFile) {
  const fs::path folder = fresh_folder("failures");
  // Root ignores permissions, so the unwritable folder is one that cannot
  // exist: its parent is a regular file.
  write_file(folder / "regular", "");
  const std::string below_a_file = (folder / "regular" / "programs.json").string();
  // Opening a path whose parent is a regular file fails with "Not a directory"; passing the folder
  // itself fails with "Is a directory".
  testing::expect_rejected({{"encoder", "--no-reference", "--emit", below_a_file},
                            3,
                            "cannot open \"" + below_a_file + "\" for writing: Not a directory"});
  testing::expect_rejected({{"encoder", "--no-reference", "--emit", folder.string()},
                            3,
                            "cannot open \"" + folder.string() + "\" for writing: Is a directory"});
  // Neither failed open left anything in the folder.
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"regular"});

  // A full disk, simulated by a file-size limit of 8 blocks: the whole file
  // is about 90 KiB.
  const fs::path path = folder / "programs.json";
  write_file(path, "old contents\n");
  const auto full = run_qelc_process(folder, "ulimit -f 8", "encoder --no-reference --emit '" + path.string() + "'");
  // Exceeding the limit must give exit 3, one error line on stderr and empty stdout. The old
  // contents survive and no partial file remains.
  EXPECT_EQ(full.exit_code, 3);
  EXPECT_EQ(full.err, "qelc: error: cannot write \"" + path.string() + "\": File too large\n");
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(read_file(path), "old contents\n");
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"programs.json", "regular"}));

  const fs::path fresh = folder / "fresh.json";
  const auto fresh_full =
      run_qelc_process(folder, "ulimit -f 8", "encoder --no-reference --emit '" + fresh.string() + "'");
  EXPECT_EQ(fresh_full.exit_code, 3);
  // A target that did not exist before stays absent after the failed write.
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"programs.json", "regular"}));

  // Without the limit the same command replaces the file.
  const auto written = run_qelc_process(folder, "true", "encoder --no-reference --emit '" + path.string() + "'");
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_TRUE(read_file(path).starts_with("{\n  \"format\": \"qel-tile-programs\""));
}

TEST(EmitOutput, DashWritesTheFileToStdoutAndTheSummaryToStderr) {
  const fs::path folder = fresh_folder("stdout");
  const fs::path path = folder / "programs.json";
  // For each command, identical arguments are run once with --emit to a file and once with --emit
  // -. The bytes on stdout must equal the file. gemm needs its required --rows and sizes; encoder
  // skips the reference to save time.
  for (const char* command : {"encoder", "gemm"}) {
    std::vector<std::string> args{command, "--tiles", "4"};
    if (std::string(command) == "gemm") {
      args.insert(args.end(), {"--rows", "96", "--inner", "128", "--columns", "128", "--row-block", "24"});
    } else {
      args.push_back("--no-reference");
    }
    auto to_file = args;
    to_file.insert(to_file.end(), {"--emit", path.string()});
    auto to_stdout = args;
    to_stdout.insert(to_stdout.end(), {"--emit", "-"});
    const auto file_run = run_qelc(to_file);
    const auto stdout_run = run_qelc(to_stdout);
    ASSERT_EQ(file_run.exit_code, 0) << file_run.err;
    ASSERT_EQ(stdout_run.exit_code, 0) << stdout_run.err;
    EXPECT_EQ(stdout_run.out, read_file(path)) << command;
    const std::string summary_end = "programs written to \"" + path.string() + "\"\n";
    auto summary = file_run.out;
    // The file run's summary, with its "written to" line swapped, must equal the stdout run's
    // stderr. This shows every other summary line moves to stderr unchanged.
    summary.replace(summary.find(summary_end), summary_end.size(), "programs written to standard output\n");
    EXPECT_EQ(stdout_run.err, summary) << command;
  }
}

}  // namespace
}  // namespace qelc
