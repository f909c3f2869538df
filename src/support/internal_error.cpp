/*
 * Prints the message to standard error with a fixed prefix, flushes, and aborts; it never returns.
 */
#include "qel/support/internal_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace qel {

void internal_error(std::string_view message) {
  std::fprintf(stderr, "qel internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel
