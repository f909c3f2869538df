// Reading and writing the tile program file (qel/program/program_file.hpp)
// at a path, or writing it to standard output: the part of the file that
// belongs to qelc, which alone touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "cli.hpp"
#include "qel/program/program_file.hpp"

namespace qelc {

// Writes `file` to `path` as emit_output does ("-" is io.out): a failed write
// leaves no partial file. Throws OutputFailure with a one-line message naming
// the path when it cannot be written, or CommandFailure with the library's
// message when the value cannot be written.
void emit_program_file(const std::string& path, Io& io, const qel::ProgramFile& file);

// Reads the program file at `path`, encoded for the m731 board. Throws
// CommandFailure with "cannot open "{path}": {reason}", "cannot read
// "{path}"", the reader's message, or "the programs are encoded for the
// "{board}" board; qelc {verb} m731 programs".
[[nodiscard]] qel::ProgramFile read_m731_program_file(const std::string& path, std::string_view verb);

}  // namespace qelc
