#include "program_format.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "cli.hpp"

namespace qelc {

void emit_program_file(const std::string& path, const qel::ProgramFile& file) {
  // The path is quoted and escaped, so that the message stays on one line.
  auto failure = [&](std::string_view what) {
    const int error = errno;
    std::string message = fmt::format(fmt::runtime(what), fmt::format("{:?}", path));
    if (error != 0) {
      message += ": " + std::generic_category().message(error);
    }
    return CommandFailure(message);
  };
  errno = 0;
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (!stream) {
    throw failure("cannot open {} for writing");
  }
  if (auto written = qel::write_program_file(stream, file); !written) {
    throw CommandFailure(written.error().to_string());
  }
  stream.flush();
  if (!stream) {
    throw failure("cannot write {}");
  }
  stream.close();
  if (!stream) {
    throw failure("cannot write {}");
  }
}

}  // namespace qelc
