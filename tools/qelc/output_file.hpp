// Writing qelc's output files so that a failure never leaves a truncated file
// that looks complete.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "cli.hpp"

namespace qelc {

// Writes what `write` puts into its stream to `path`:
//  - "-": to io.out;
//  - a regular file, or a path that does not exist yet: to a new temporary
//    file in the same folder, flushed to disk and then renamed over `path`,
//    so that readers see either the old file or the whole new one; the new
//    file keeps the permissions of the one it replaces;
//  - anything else that exists (a device such as /dev/null, a pipe): directly.
// A symbolic link is followed: the file it names is replaced, the link stays.
// On failure the temporary file is removed and OutputFailure names the path
// and the system's reason; an exception from `write` removes it too and
// propagates unchanged.
void emit_output(const std::string& path, Io& io, const std::function<void(std::ostream&)>& write);

}  // namespace qelc
