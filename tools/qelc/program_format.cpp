/*
 * Reads a tile program file as text and refuses one encoded for a board other than m731, and
 * writes one through emit_output so that a failed write leaves no partial file.
 */
#include "program_format.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "board_lowering.hpp"
#include "output_file.hpp"

namespace qelc {
namespace {

std::string read_text(const std::string& path) {
  // errno is cleared first so that a failed open adds a system reason only when the open itself
  // set one; otherwise the message ends after the path.
  errno = 0;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    const int error = errno;
    std::string message = fmt::format("cannot open {:?}", path);
    if (error != 0) {
      message += ": " + std::generic_category().message(error);
    }
    throw CommandFailure(message);
  }
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) {
    throw CommandFailure(fmt::format("cannot read {:?}", path));
  }
  return text.str();
}

}  // namespace

void emit_program_file(const std::string& path, Io& io, const qel::ProgramFile& file) {
  emit_output(path, io, [&file](std::ostream& out) { or_refuse(qel::write_program_file(out, file)); });
}

qel::ProgramFile read_m731_program_file(const std::string& path, std::string_view verb) {
  auto file = qel::read_program_file(read_text(path));
  if (!file) {
    throw CommandFailure(file.error().to_string());
  }
  // A well-formed file for another board is still refused, with a message naming its board and the
  // verb of the calling command.
  if (file->board != BOARD) {
    throw CommandFailure(
        fmt::format("the programs are encoded for the {:?} board; qelc {} {} programs", file->board, verb, BOARD));
  }
  return std::move(*file);
}

}  // namespace qelc
