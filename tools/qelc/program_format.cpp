#include "program_format.hpp"

#include "output_file.hpp"

namespace qelc {

void emit_program_file(const std::string& path, Io& io, const qel::ProgramFile& file) {
  emit_output(path, io, [&file](std::ostream& out) { or_refuse(qel::write_program_file(out, file)); });
}

}  // namespace qelc
