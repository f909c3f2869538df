// qelc's argument handling in process: any argument list gives an exit status
// of 0 to 3 and, on failure, exactly one line "qelc: error: ..." at the end of
// standard error.
//
// The input is the argument list itself, one argument a line, so that the
// corpus holds real command lines. Before the run the list is made safe and
// fast: planner sizes above a small cap are cut down (a number n above the
// cap becomes n mod cap + 1, the counts of gemm --input forms too), with caps
// of their own for the commands that plan many operators (attention, mlp,
// transformer), which also get small sizes for those they are not given
// (their defaults plan the whole board); --emit only ever names standard
// output, and arguments naming a path are dropped, as is the report command
// (it writes a folder), so that nothing is written, no chosen file is read
// and one run stays fast.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "fuzz_support.hpp"

namespace {

using qel::fuzz::fault;

struct SizeCap {
  std::string_view flag;
  std::uint64_t cap;
};

constexpr SizeCap SIZE_CAPS[] = {
    {"--rows", 160},      {"--inner", 160},        {"--columns", 256},         {"--tiles", 1472},
    {"--batch", 2},       {"--sequence", 48},      {"--query-length", 48},     {"--hidden", 96},
    {"--heads", 8},       {"--feed-forward", 128}, {"--query-block-rows", 48}, {"--key-block-rows", 48},
    {"--shard-rows", 48}, {"--row-block", 160},    {"--block", 256},           {"--inner-block", 256},
};

// The largest count of a gemm --input form (row shards or block rows).
constexpr std::uint64_t INPUT_FORM_CAP = 64;

using FlagValue = std::pair<std::string_view, std::string_view>;

// A command with caps of its own (taking precedence over SIZE_CAPS) and the
// sizes it runs at when they are not given.
struct CommandSizes {
  std::string_view command;
  std::vector<SizeCap> caps;
  std::vector<FlagValue> defaults;
};

const CommandSizes COMMAND_SIZES[] = {
    {"attention", {}, {{"--sequence", "16"}, {"--hidden", "32"}, {"--heads", "2"}, {"--tiles", "16"}}},
    {"mlp", {{"--batch", 96}, {"--width", 128}, {"--layers", 3}, {"--tiles", 64}}, {{"--tiles", "16"}}},
    // Its sequence starts at 128 tokens.
    {"transformer",
     {{"--sequence", 160},
      {"--hidden", 128},
      {"--heads", 4},
      {"--feed-forward", 256},
      {"--layers", 2},
      {"--tiles", 32}},
     {{"--sequence", "128"},
      {"--hidden", "64"},
      {"--heads", "2"},
      {"--feed-forward", "128"},
      {"--layers", "1"},
      {"--tiles", "16"}}},
};

// The flag `arg` names, without an "=value" part.
std::string_view flag_of(std::string_view arg) { return arg.substr(0, arg.find('=')); }

std::string capped(std::string_view text, std::uint64_t cap) {
  const auto value = qelc::parse_number(text);
  if (!value || *value <= cap) {
    return std::string(text);
  }
  return std::to_string(*value % cap + 1);
}

// A --input form, "rows:N" or "blocks:R", with its count capped.
std::string capped_form(std::string_view form) {
  const std::size_t colon = form.find(':');
  if (colon == std::string_view::npos) {
    return std::string(form);
  }
  return std::string(form.substr(0, colon + 1)) + capped(form.substr(colon + 1), INPUT_FORM_CAP);
}

// Replaces every value of `flag`, given as "--flag=value" or as the next
// argument, by edit(value).
template <typename Edit>
void edit_values(std::vector<std::string>& args, std::string_view flag, Edit&& edit) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (flag_of(args[i]) != flag) {
      continue;
    }
    if (args[i].size() > flag.size()) {
      args[i] = std::string(flag) + "=" + edit(std::string_view(args[i]).substr(flag.size() + 1));
    } else if (i + 1 < args.size()) {
      args[i + 1] = edit(args[i + 1]);
    }
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> safe_arguments(std::string_view text) {
  std::vector<std::string> args;
  for (std::string& arg : split_lines(text)) {
    if (arg.find('/') != std::string::npos || arg == "report") {
      continue;
    }
    if (flag_of(arg) == "--emit") {
      args.emplace_back("--emit=-");
      continue;
    }
    args.push_back(std::move(arg));
  }
  const auto sizes = std::ranges::find_if(COMMAND_SIZES, [&](const CommandSizes& command) {
    return std::ranges::find(args, command.command) != args.end();
  });
  if (sizes != std::end(COMMAND_SIZES)) {
    for (const auto& [flag, cap] : sizes->caps) {
      edit_values(args, flag, [cap](std::string_view value) { return capped(value, cap); });
    }
  }
  for (const auto& [flag, cap] : SIZE_CAPS) {
    const bool own_cap = sizes != std::end(COMMAND_SIZES) &&
                         std::ranges::any_of(sizes->caps, [&](const SizeCap& c) { return c.flag == flag; });
    if (!own_cap) {
      edit_values(args, flag, [cap](std::string_view value) { return capped(value, cap); });
    }
  }
  edit_values(args, "--input", capped_form);
  if (sizes != std::end(COMMAND_SIZES)) {
    std::vector<std::string> defaults;
    for (const auto& [flag, value] : sizes->defaults) {
      if (std::ranges::none_of(args, [&](const std::string& arg) { return flag_of(arg) == flag; })) {
        defaults.emplace_back(flag);
        defaults.emplace_back(value);
      }
    }
    args.insert(std::next(std::ranges::find(args, sizes->command)), defaults.begin(), defaults.end());
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = safe_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  std::ostringstream err;
  const int code = qelc::run(args, qelc::Io{out, err});
  if (code < qelc::EXIT_OK || code > qelc::EXIT_OUTPUT) {
    fault("qelc exited with a status outside 0..3", std::to_string(code));
  }
  constexpr std::string_view PREFIX = "qelc: error: ";
  const std::string errors = err.str();
  const std::size_t first = errors.find(PREFIX);
  if (code == qelc::EXIT_OK) {
    if (first != std::string::npos) {
      fault("qelc succeeded but reported an error", errors);
    }
    return 0;
  }
  // The error line starts the last line of standard error and is the only one.
  const std::size_t last_line = errors.size() < 2 ? 0 : errors.rfind('\n', errors.size() - 2);
  const std::size_t last_start = last_line == std::string::npos ? 0 : last_line + 1;
  if (first != last_start || errors.back() != '\n') {
    fault("a failure is not one line \"qelc: error: ...\" at the end of standard error", errors);
  }
  return 0;
}
