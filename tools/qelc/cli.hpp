// qelc, the command-line front end: shared plumbing for its commands.
//
// Writing a command (tools/qelc/<name>_command.cpp):
//
//  - Declare `void add_<name>_command(CLI::App& app, Io& io)` below and call it
//    from run() in cli.cpp. Keep the command's settings in a struct held by a
//    std::shared_ptr that the command's callback captures.
//
//  - Numbers have one grammar everywhere: decimal, or hexadecimal after 0x
//    (or 0X); no sign, no blanks. Register every numeric flag or positional
//    with add_number, which checks the grammar and the allowed range and shows
//    the range in the help:
//        add_number(*command, "--rows", options->rows, "Rows of A and C", NumberRange{1, 65535})->required();
//        add_number(*command, "--data-base", options->base, "First byte", NumberRange::addresses(lo, hi));
//    A bad value exits with status 2 and a message naming the flag and range:
//        --rows: expected a number in 1..65535 (decimal, or hexadecimal after 0x), got "abc"
//    Numbers found inside other text (a comma-separated list, say) go through
//    parse_number, which throws the same message as a UsageError.
//    add_signed_number is the one exception to "no sign", for signed values
//    such as FP8 scales.
//
//  - Failures are exceptions that run() turns into one line on stderr,
//    "qelc: error: <message>", and an exit status (documented in --help):
//        0  success
//        1  the library refused the request: throw CommandFailure, usually
//           through or_refuse(result) or refused(error, context), which keep
//           the library's message exact and add the CLI's context after it
//        2  usage: an unknown command or option, a bad or out-of-range number,
//           flags that contradict each other: throw UsageError
//        3  output: a file could not be written: throw OutputFailure
//
//  - Output: the report goes to report_stream(emit, io), which is io.out
//    unless the command writes its file to standard output (--emit -); then
//    the report moves to io.err. add_emit_option registers --emit, and
//    emit_output (output_file.hpp) writes the file safely: to a temporary file
//    in the target's folder, renamed into place only once complete. Tile
//    programs go through emit_if_requested (board_lowering.hpp), which uses it.
#pragma once

#include <CLI/CLI.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qelc {

// Where a command writes: its report to `out`, errors and log events to `err`.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// Runs qelc with `args` (without the program name); returns the exit code.
int run(std::span<const std::string> args, Io io);

// Exit statuses; --help documents them.
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_REFUSED = 1,  // the library refused the request
  EXIT_USAGE = 2,    // bad command line
  EXIT_OUTPUT = 3,   // an output file could not be written
};

// The library refused the request (exit status 1).
struct CommandFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line itself is wrong (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An output could not be written (exit status 3).
struct OutputFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A library error, with the CLI's context appended: "<error>: <context>".
template <typename Error>
[[nodiscard]] CommandFailure refused(const Error& error, std::string_view context = {}) {
  std::string message = error.to_string();
  if (!context.empty()) {
    message += ": ";
    message += context;
  }
  return CommandFailure(message);
}

// The value of a library result, or its error thrown as a CommandFailure.
template <typename Result>
auto or_refuse(Result&& result) {
  if (!result) {
    throw refused(result.error());
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<Result>::value_type>) {
    return std::move(*std::forward<Result>(result));
  }
}

// The inclusive range a number may take, and how help and errors show it.
struct NumberRange {
  std::uint64_t min{0};
  std::uint64_t max{std::numeric_limits<std::uint64_t>::max()};
  bool hexadecimal{false};  // show the range and the default in hexadecimal

  static constexpr NumberRange addresses(std::uint64_t min, std::uint64_t max) { return {min, max, true}; }
  // "1..65535", or "0x4c000..0xe7fff" for addresses.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string show(std::uint64_t value) const;
};

// The number grammar alone: decimal, or hexadecimal after 0x; no sign or
// blanks. Empty when `text` is not such a number or exceeds 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_number(std::string_view text);

// "<name>: expected a number in <range> (decimal, or hexadecimal after 0x), got "<text>"".
[[nodiscard]] std::string number_error(std::string_view name, std::string_view range, std::string_view text);

// `text` as a number within `range`; otherwise throws UsageError(number_error).
std::uint64_t parse_number(std::string_view text, std::string_view name, NumberRange range);

namespace detail {
CLI::Option* add_number_option(CLI::App& command, const std::string& name, const std::string& description,
                               NumberRange range, std::function<void(std::uint64_t)> store);
}

// Registers option `name` ("--rows") or positional `name` ("SENDER") that
// stores a number of `range` into `value`. The help shows the range as the
// value's type and, unless the option is required, `value` as its default.
template <std::unsigned_integral T>
CLI::Option* add_number(CLI::App& command, const std::string& name, T& value, const std::string& description,
                        NumberRange range) {
  CLI::Option* option = detail::add_number_option(command, name, description, range,
                                                  [&value](std::uint64_t number) { value = static_cast<T>(number); });
  option->default_str(range.show(value));
  return option;
}

// The same for a number that has no default (absent unless given).
template <std::unsigned_integral T>
CLI::Option* add_number(CLI::App& command, const std::string& name, std::optional<T>& value,
                        const std::string& description, NumberRange range) {
  return detail::add_number_option(command, name, description, range,
                                   [&value](std::uint64_t number) { value = static_cast<T>(number); });
}

namespace detail {
CLI::Option* add_signed_number_option(CLI::App& command, const std::string& name, const std::string& description,
                                      std::int64_t min, std::int64_t max, std::function<void(std::int64_t)> store);
}

// A signed number of T's range: the number grammar after an optional '-'.
template <std::signed_integral T>
CLI::Option* add_signed_number(CLI::App& command, const std::string& name, T& value, const std::string& description) {
  CLI::Option* option = detail::add_signed_number_option(
      command, name, description, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
      [&value](std::int64_t number) { value = static_cast<T>(number); });
  option->default_str(std::to_string(value));
  return option;
}

// Registers --emit FILE (or - for standard output), which needs lowering.
CLI::Option* add_emit_option(CLI::App& command, std::optional<std::string>& path, CLI::Option* no_lower);

// True when the command writes its file to standard output.
[[nodiscard]] inline bool emits_to_stdout(const std::optional<std::string>& emit) { return emit && *emit == "-"; }

// Where the command's report goes: standard error when the file goes to
// standard output, so that the two never mix.
[[nodiscard]] inline std::ostream& report_stream(const std::optional<std::string>& emit, Io& io) {
  return emits_to_stdout(emit) ? io.err : io.out;
}

// Each command registers its subcommand on the application.
void add_attention_command(CLI::App& app, Io& io);
void add_encoder_command(CLI::App& app, Io& io);
void add_exchange_command(CLI::App& app, Io& io);
void add_gemm_command(CLI::App& app, Io& io);
void add_inspect_command(CLI::App& app, Io& io);
void add_report_command(CLI::App& app, Io& io);
void add_transformer_command(CLI::App& app, Io& io);
void add_verify_command(CLI::App& app, Io& io);

}  // namespace qelc
