// Writing the tile program file (qel/program/program_file.hpp) to a path:
// the part of the file that belongs to qelc, which alone touches the file
// system.
#pragma once

#include <string>

#include "qel/program/program_file.hpp"

namespace qelc {

// Writes `file` to `path`, replacing what was there. Throws CommandFailure
// with a one-line message naming the path when it cannot be opened or
// written, or with the library's message when the value cannot be written.
void emit_program_file(const std::string& path, const qel::ProgramFile& file);

}  // namespace qelc
