// Writing the tile program file (qel/program/program_file.hpp) to a path or
// to standard output: the part of the file that belongs to qelc, which alone
// touches the file system.
#pragma once

#include <string>

#include "cli.hpp"
#include "qel/program/program_file.hpp"

namespace qelc {

// Writes `file` to `path` as emit_output does ("-" is io.out): a failed write
// leaves no partial file. Throws OutputFailure with a one-line message naming
// the path when it cannot be written, or CommandFailure with the library's
// message when the value cannot be written.
void emit_program_file(const std::string& path, Io& io, const qel::ProgramFile& file);

}  // namespace qelc
