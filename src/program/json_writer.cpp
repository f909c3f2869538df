#include "json_writer.hpp"

#include <array>
#include <cstring>

namespace qel::json_text {
namespace {

// What the writer gathers before it hands text to the stream.
constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;

// The length of the UTF-8 sequence at the start of `text` (first byte at
// least 0x80), or 0 when it is not one: overlong forms, surrogates and code
// points past U+10FFFF are not UTF-8.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

bool html_special(unsigned char byte) { return byte == '<' || byte == '>' || byte == '&'; }

// "\u00xx" for a byte below 0x80.
std::array<char, 6> unicode_escape(unsigned char byte) {
  constexpr std::string_view HEX = "0123456789abcdef";
  return {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
}

}  // namespace

JsonWriter::JsonWriter(std::ostream& out, Embedding embedding)
    : out_(out),
      embedding_(embedding),
      buffer_(std::make_unique_for_overwrite<char[]>(BUFFER_BYTES)),
      cursor_(buffer_.get()),
      end_(buffer_.get() + BUFFER_BYTES) {}

void JsonWriter::raw(std::string_view text) {
  if (text.size() > room()) {
    flush();
    if (text.size() > room()) {
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
      return;
    }
  }
  std::memcpy(cursor_, text.data(), text.size());
  cursor_ += text.size();
}

void JsonWriter::flush() {
  out_.write(buffer_.get(), cursor_ - buffer_.get());
  cursor_ = buffer_.get();
}

void JsonWriter::string(std::string_view text) {
  raw("\"");
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  std::size_t i = 0;
  const auto escape = [&](std::string_view replacement, std::size_t skip) {
    raw(text.substr(plain, i - plain));
    raw(replacement);
    i += skip;
    plain = i;
  };
  const bool html = embedding_ == Embedding::Html;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80 && !(html && html_special(byte))) {
      ++i;
      continue;
    }
    switch (byte) {
      case '"':
        escape("\\\"", 1);
        continue;
      case '\\':
        escape("\\\\", 1);
        continue;
      case '\b':
        escape("\\b", 1);
        continue;
      case '\f':
        escape("\\f", 1);
        continue;
      case '\n':
        escape("\\n", 1);
        continue;
      case '\r':
        escape("\\r", 1);
        continue;
      case '\t':
        escape("\\t", 1);
        continue;
      default:
        break;
    }
    if (byte < 0x80) {  // a control character, or one that HTML reads
      const std::array<char, 6> code = unicode_escape(byte);
      escape(std::string_view(code.data(), code.size()), 1);
      continue;
    }
    if (const std::size_t length = utf8_sequence(text.substr(i)); length != 0) {
      i += length;
    } else {
      escape("\xEF\xBF\xBD", 1);  // U+FFFD
    }
  }
  raw(text.substr(plain));
  raw("\"");
}

}  // namespace qel::json_text
