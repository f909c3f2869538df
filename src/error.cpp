/*
 * Renders a compile error as user text or debug text according to its kind. Exchange errors defer
 * to the exchange error's own renderings.
 */
#include "qel/error.hpp"

namespace qel {

std::string CompileError::to_string() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", message_);
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", message_);
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", exchange_.to_string());
  }
  // This is reached only for a kind value outside the listed enumerators, and it falls back to the
  // raw message.
  return message_;
}

std::string CompileError::debug_string() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("Graph({:?})", message_);
    case Kind::Memory:
      return fmt::format("Memory({:?})", message_);
    case Kind::Exchange:
      return fmt::format("Exchange({})", exchange_.debug_string());
  }
  return message_;
}

}  // namespace qel
