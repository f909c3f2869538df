// The program file reader on any text: a value or a Graph error, never a
// crash. A value writes back, and the written text reads again to an equal
// value that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "qel/program/program_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = qel::read_program_file(text);
  if (!file) {
    if (file.error().kind() != qel::CompileError::Kind::Graph) {
      qel::fuzz::fault("the reader failed with an error of another kind than Graph", file.error().to_string());
    }
    if (file.error().to_string().find('\n') != std::string::npos) {
      qel::fuzz::fault("the reader's message spans several lines", file.error().to_string());
    }
    return 0;
  }
  std::ostringstream written;
  if (const auto status = qel::write_program_file(written, *file); !status) {
    qel::fuzz::fault("a file the reader accepts does not write back", status.error().to_string());
  }
  const auto reread = qel::read_program_file(written.str());
  if (!reread) {
    qel::fuzz::fault("a written file does not read back", reread.error().to_string());
  }
  if (!(*reread == *file)) {
    qel::fuzz::fault("a written file reads back to another value");
  }
  std::ostringstream rewritten;
  if (!qel::write_program_file(rewritten, *reread) || rewritten.str() != written.str()) {
    qel::fuzz::fault("writing an equal value twice gives different bytes");
  }
  return 0;
}
