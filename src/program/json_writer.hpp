// JSON text written by hand into a buffer that goes to the stream in large
// pieces, for the files whose size rules out building a tree first: the tile
// program file and the reports drawn from it.
//
// Strings are escaped as JSON requires: quote, backslash and the control
// characters (\b, \f, \n, \r, \t, else \u00xx); other bytes pass through,
// except that a byte sequence that is not UTF-8 becomes U+FFFD. A writer for
// text embedded in an HTML page also escapes <, > and &, so that no string can
// close the script element that holds it.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

namespace qel::json_text {

// Whether strings may hold the characters that HTML gives a meaning to.
enum class Embedding : std::uint8_t { Plain, Html };

// Appends to a fixed buffer that goes to the stream whenever it is full.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out, Embedding embedding = Embedding::Plain);

  void raw(std::string_view text);
  void number(std::uint64_t value) {
    if (room() < MAX_DIGITS) {
      flush();
    }
    cursor_ = std::to_chars(cursor_, cursor_ + MAX_DIGITS, value).ptr;
  }
  void string(std::string_view text);

  template <typename Range>
  void numbers(const Range& values) {
    raw("[");
    bool first = true;
    for (const auto value : values) {
      if (!first) {
        raw(",");
      }
      first = false;
      number(value);
    }
    raw("]");
  }

  void flush();

 private:
  // Digits of the largest 64-bit number.
  static constexpr std::size_t MAX_DIGITS = 20;

  [[nodiscard]] std::size_t room() const { return static_cast<std::size_t>(end_ - cursor_); }

  std::ostream& out_;
  Embedding embedding_;
  std::unique_ptr<char[]> buffer_;
  char* cursor_;
  char* end_;
};

}  // namespace qel::json_text
