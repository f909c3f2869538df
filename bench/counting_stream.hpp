// A stream buffer that only counts what it is given, so that a writer's own
// cost is what a benchmark measures.
#pragma once

#include <cstddef>
#include <streambuf>

namespace qel::bench {

class CountingBuffer : public std::streambuf {
 public:
  std::size_t count{0};

 protected:
  std::streamsize xsputn(const char* /*data*/, std::streamsize size) override {
    count += static_cast<std::size_t>(size);
    return size;
  }
  int_type overflow(int_type ch) override {
    ++count;
    return traits_type::not_eof(ch);
  }
};

}  // namespace qel::bench
