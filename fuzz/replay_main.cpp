// A libFuzzer-free driver for the fuzz targets, built with the ordinary
// compiler into the release and sanitizer trees: it runs the target on every
// file of the given corpus directories, then on a bounded number of
// mutations of each (bit flips, byte sets, inserts, erases, chunk copies and
// crossovers with another entry), all drawn from one generator with a fixed
// seed, so every run probes the same inputs near the corpus.
//
//   qel_fuzz_replay_<name> [--runs=N] [--seed=S] DIRECTORY-OR-FILE...
//
// N mutations per corpus entry (default 64), S the generator's seed (default
// 1). A broken contract aborts; before it does, the driver names the input on
// standard error (the corpus file, the mutation number and the bytes in hex),
// so the input can be written back into the corpus and replayed.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, for the abort handler.
const Bytes* current_input = nullptr;
std::string current_name;

// Writes the input's name and bytes to standard error with write(2), which
// is safe in a signal handler, then lets the signal take its course.
extern "C" void name_input_and_abort(int signal) {
  if (current_input != nullptr) {
    const auto put = [](std::string_view text) {
      if (::write(2, text.data(), text.size()) < 0) {
        return;  // nothing more can be done about it here
      }
    };
    put("\nreplay: the failing input is ");
    put(current_name);
    put(":\n");
    constexpr std::string_view DIGITS = "0123456789abcdef";
    for (const std::uint8_t byte : *current_input) {
      const char hex[2] = {DIGITS[byte >> 4], DIGITS[byte & 15]};
      put(std::string_view(hex, 2));
    }
    put("\n");
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void run(const Bytes& input, std::string name) {
  current_name = std::move(name);
  current_input = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current_input = nullptr;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Bytes libFuzzer also favours: the edges of signed and unsigned fields.
constexpr std::uint8_t INTERESTING[] = {0x00, 0x01, 0x02, 0x10, 0x20, 0x40, 0x7f, 0x80, 0xfe, 0xff};

// One to four stacked edits of `input`; `other` is another corpus entry for
// crossovers.
Bytes mutate(Bytes input, const Bytes& other, std::mt19937_64& random) {
  const auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  const std::size_t edits = 1 + below(4);
  for (std::size_t e = 0; e < edits; ++e) {
    switch (below(7)) {
      case 0:
        if (!input.empty()) {
          input[below(input.size())] ^= static_cast<std::uint8_t>(1U << below(8));
        }
        break;
      case 1:
        if (!input.empty()) {
          input[below(input.size())] = INTERESTING[below(std::size(INTERESTING))];
        }
        break;
      case 2:
        if (!input.empty()) {
          input[below(input.size())] = static_cast<std::uint8_t>(random());
        }
        break;
      case 3:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)),
                     static_cast<std::uint8_t>(random()));
        break;
      case 4:
        if (!input.empty()) {
          const std::size_t at = below(input.size());
          const std::size_t count = 1 + below(std::min<std::size_t>(8, input.size() - at));
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + count));
        }
        break;
      case 5:
        if (input.size() >= 2) {  // copy a chunk over another place of the same input
          const std::size_t from = below(input.size());
          const std::size_t to = below(input.size());
          const std::size_t count = 1 + below(std::min(input.size() - from, input.size() - to));
          std::copy_n(Bytes(input).begin() + static_cast<std::ptrdiff_t>(from), count,
                      input.begin() + static_cast<std::ptrdiff_t>(to));
        }
        break;
      default:
        if (!other.empty()) {  // crossover: a prefix of this input, a suffix of the other
          const std::size_t cut = below(input.size() + 1);
          const std::size_t from = below(other.size());
          input.resize(cut);
          input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
    }
  }
  return input;
}

bool parse_count(std::string_view arg, std::string_view flag, std::uint64_t& out) {
  if (!arg.starts_with(flag)) {
    return false;
  }
  const std::string digits(arg.substr(flag.size()));
  char* end = nullptr;
  out = std::strtoull(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0') {
    std::fprintf(stderr, "replay: %s needs a number\n", std::string(flag).c_str());
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 64;
  std::uint64_t seed = 1;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (parse_count(arg, "--runs=", runs) || parse_count(arg, "--seed=", seed)) {
      continue;
    }
    std::error_code error;
    if (std::filesystem::is_regular_file(arg, error)) {
      files.emplace_back(arg);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(arg, error)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    if (error) {
      std::fprintf(stderr, "replay: cannot read %s: %s\n", argv[i], error.message().c_str());
      return 2;
    }
  }
  // Directory order differs between file systems; the runs must not.
  std::ranges::sort(files);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no corpus files given\n");
    return 2;
  }
  std::signal(SIGABRT, name_input_and_abort);
  std::signal(SIGSEGV, name_input_and_abort);

  std::vector<Bytes> corpus;
  corpus.reserve(files.size());
  for (const auto& path : files) {
    corpus.push_back(read_file(path));
    run(corpus.back(), path.string());
  }
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    for (std::uint64_t r = 0; r < runs; ++r) {
      const Bytes& other = corpus[static_cast<std::size_t>(random() % corpus.size())];
      run(mutate(corpus[i], other, random), files[i].string() + " mutation " + std::to_string(r));
    }
  }
  std::printf("replay: %zu corpus files and %zu mutations passed\n", corpus.size(),
              static_cast<std::size_t>(corpus.size() * runs));
  return 0;
}
