/*
 * Parses qelc's command line with CLI11 and turns the outcome into an exit status. run builds the
 * application, registers --log-level and each command, then parses. A parse-complete callback
 * installs a spdlog-backed event sink only when the level is not "off", and sink_guard keeps it
 * alive until run returns. Numeric flags are parsed twice: a CLI11 validator rejects bad text with
 * a range message, then the store callback dereferences the parse result, relying on the validator
 * having accepted it. Exceptions from parsing or from a command's callback reach run's catch
 * chain, which prints one "qelc: error:" line and returns the matching ExitCode.
 */
#include "cli.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "qel/support/log.hpp"

namespace qelc {
namespace {

// Renders the library's structured events through spdlog: the message, then
// the fields as name=value pairs.
class SpdlogEventSink final : public qel::log::EventSink {
 public:
  SpdlogEventSink(std::shared_ptr<spdlog::logger> logger, qel::log::Level minimum)
      : logger_(std::move(logger)), minimum_(minimum) {}

  // The target is ignored, so filtering is by level alone. It compares the enum values, so the
  // declared order of qel::log::Level decides which events pass.
  [[nodiscard]] bool enabled(qel::log::Level level, std::string_view) const override { return level >= minimum_; }

  void record(const qel::log::Event& event) override {
    // For an event with target "compile", message "done" and one field tiles=4, the line is
    // "compile: done tiles=4".
    std::string line = fmt::format("{}: {}", event.target, event.message);
    for (const auto& f : event.fields) {
      line += fmt::format(" {}={}", f.name, f.value);
    }
    // run sets the logger itself to trace, so the minimum held here is the only filter an event
    // meets.
    logger_->log(to_spdlog(event.level), line);
  }

 private:
  static spdlog::level::level_enum to_spdlog(qel::log::Level level) {
    switch (level) {
      case qel::log::Level::Trace:
        return spdlog::level::trace;
      case qel::log::Level::Debug:
        return spdlog::level::debug;
      case qel::log::Level::Info:
        return spdlog::level::info;
      case qel::log::Level::Warn:
        return spdlog::level::warn;
      case qel::log::Level::Error:
        return spdlog::level::err;
    }
    // Reached only for a value outside the five enumerators; such an event is logged at info.
    return spdlog::level::info;
  }

  std::shared_ptr<spdlog::logger> logger_;
  qel::log::Level minimum_;
};

// Built once, on first call. Its keys are the accepted --log-level names besides "off". std::map
// keeps them sorted, so the help lists off, debug, error, info, trace, warn.
const std::map<std::string, qel::log::Level>& log_levels() {
  static const std::map<std::string, qel::log::Level> levels{
      {"trace", qel::log::Level::Trace}, {"debug", qel::log::Level::Debug}, {"info", qel::log::Level::Info},
      {"warn", qel::log::Level::Warn},   {"error", qel::log::Level::Error},
  };
  return levels;
}

// The number grammar after an optional '-', as a signed 64-bit value.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // Only one '-' is stripped. "--5" then fails, because parse_number refuses a leading sign.
  const bool negative = text.starts_with('-');
  if (negative) {
    text.remove_prefix(1);
  }
  const auto magnitude = parse_number(text);
  // For a negative value the magnitude may reach 2^63. "-9223372036854775808" is accepted, while
  // "9223372036854775808" exceeds 2^63-1 and is refused. "-0x10" gives -16.
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (!magnitude || *magnitude > limit) {
    return std::nullopt;
  }
  // The negation is done in unsigned arithmetic, so 2^63 wraps to the bit pattern of INT64_MIN
  // rather than overflowing a signed negation.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// What a number flag expects, after its name. The value is quoted and
// escaped, so that the message stays on one line.
std::string number_expectation(std::string_view range, std::string_view text) {
  // {:?} is fmt's debug format. It quotes the text and escapes control characters, so a newline in
  // the argument prints as \n.
  return fmt::format("expected a number in {} (decimal, or hexadecimal after 0x), got {:?}", range, text);
}

// "a, b or c" (or "a, b and c").
std::string word_list(const std::vector<std::string>& words, std::string_view last = "or") {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // {"a","b","c"} gives "a, b or c", two words give "a or b", one gives "a", and an empty list
    // gives "".
    text += i == 0 ? "" : (i + 1 == words.size() ? fmt::format(" {} ", last) : std::string(", "));
    text += words[i];
  }
  return text;
}

// The deepest command the parser selected: the application, or a chain of
// subcommands below it.
const CLI::App* selected_command(const CLI::App& app) {
  const CLI::App* command = &app;
  // Follows the first selected subcommand at each level and stops at a command with none selected,
  // which is the application itself when nothing was chosen.
  while (true) {
    const auto chosen = command->get_subcommands();
    if (chosen.empty()) {
      return command;
    }
    command = chosen.front();
  }
}

// "qelc exchange" for the exchange command.
std::string command_path(const CLI::App& command) {
  std::string path = command.get_name();
  // Prepends each ancestor's name up to the root, so the path always starts with "qelc".
  for (const CLI::App* parent = command.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// CLI11's messages for words it could not place name none of them, or name
// them in reverse; this names the first one and what it was taken for.
std::string describe_parse_error(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App& command = *selected_command(app);
  // Words CLI11 could not place, including those left under subcommands. A bare "-" counts as
  // positional, since it names standard output for --emit.
  const std::vector<std::string> extras = app.remaining(true);
  const auto option =
      std::ranges::find_if(extras, [](const std::string& word) { return word.starts_with('-') && word != "-"; });
  const auto positional =
      std::ranges::find_if(extras, [](const std::string& word) { return !word.starts_with('-') || word == "-"; });
  // A required subcommand is recognised by a positive minimum count. run's require_subcommand(1)
  // gives the application such a minimum.
  const bool needs_command = command.get_require_subcommand_min() > 0;
  std::vector<std::string> commands;
  // The filter accepts every subcommand, so this lists all of them, not only the selected ones.
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub->get_name());
  }
  // The command's path without the application's name. With "qelc gemm" selected and a stray word
  // "foo", the message reads "unknown command 'gemm foo'".
  const std::string prefix = &command == &app ? "" : command_path(command).substr(app.get_name().size() + 1) + " ";
  // The checks run in order: an unknown command where one is required, then an unknown option,
  // then a missing command, then a stray argument. Otherwise CLI11's own message is kept.
  if (needs_command && positional != extras.end()) {
    return fmt::format("unknown command '{}{}'; the commands are {}", prefix, *positional, word_list(commands, "and"));
  }
  if (option != extras.end()) {
    return fmt::format("unknown option '{}' for '{}'", *option, command_path(command));
  }
  if (needs_command) {
    return fmt::format("'{}' needs a command: {}", command_path(command), word_list(commands));
  }
  if (positional != extras.end()) {
    return fmt::format("unexpected argument '{}' for '{}'", *positional, command_path(command));
  }
  return error.what();
}

// Help for a command and then for every command below it, depth first.
void print_all_help(std::ostream& out, const CLI::App& command) {
  // CLI11 names an unselected command without its parents unless told them.
  const CLI::App* parent = command.get_parent();
  // Passing the parents' path makes the usage line read "qelc exchange ..." rather than just the
  // command's own name.
  out << command.help(parent == nullptr ? "" : command_path(*parent));
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    out << "\n";
    print_all_help(out, *sub);
  }
}

// A required option has no default to show.
void hide_required_defaults(CLI::App& command) {
  for (CLI::Option* option : command.get_options()) {
    if (option->get_required()) {
      // add_number sets a default string on every numeric option, and this clears it for required
      // ones.
      option->default_str("");
    }
  }
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) {
    hide_required_defaults(*sub);
  }
}

// The exit statuses listed here are the values of ExitCode that run returns.
constexpr const char* FOOTER =
    "Options may come anywhere after the command they belong to: 'qelc encoder --log-level debug' works.\n"
    "Numbers are decimal, or hexadecimal after 0x; without sign or blanks. Each flag's range is shown as its\n"
    "type. 'qelc COMMAND --help' describes a command; --help-all describes every command.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the compiler refused the request; its message is printed\n"
    "  2  usage error: unknown command or option, bad or out-of-range number, conflicting flags\n"
    "  3  output error: a file could not be written (no partial file is left behind)\n";

}  // namespace

// NumberRange{1, 65535} gives "1..65535". A hexadecimal range gives both ends in lower-case hex
// after 0x.
std::string NumberRange::text() const { return fmt::format("{}..{}", show(min), show(max)); }

std::string NumberRange::show(std::uint64_t value) const {
  return hexadecimal ? fmt::format("0x{:x}", value) : fmt::format("{}", value);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  // A prefix of "0x" or "0X" switches to base 16. "0x" alone leaves empty text and is refused
  // below.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  // from_chars takes no sign for unsigned types and no blanks; a leading '+'
  // or '-' is refused here so that "0x-1" cannot slip through either.
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // A value past 64 bits fails with result_out_of_range. Trailing characters, as in "12a", leave
  // `end` short of the text's end. Both cases give nullopt.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string number_error(std::string_view name, std::string_view range, std::string_view text) {
  return fmt::format("{}: {}", name, number_expectation(range, text));
}

std::uint64_t parse_number(std::string_view text, std::string_view name, NumberRange range) {
  const auto value = parse_number(text);
  // Both ends of the range are inclusive.
  if (!value || *value < range.min || *value > range.max) {
    throw UsageError(number_error(name, range.text(), text));
  }
  return *value;
}

namespace detail {

CLI::Option* add_number_option(CLI::App& command, const std::string& name, const std::string& description,
                               NumberRange range, std::function<void(std::uint64_t)> store) {
  // The store callback dereferences without checking, relying on the validator below having
  // refused any text that does not parse.
  CLI::Option* option = command.add_option_function<std::string>(
      name, [store = std::move(store)](const std::string& text) { store(*parse_number(text)); }, description);
  // CLI11 prefixes the option's name to the message.
  option->check(CLI::Validator(
      [range](const std::string& text) -> std::string {
        const auto value = parse_number(text);
        if (!value || *value < range.min || *value > range.max) {
          return number_expectation(range.text(), text);
        }
        // An empty string tells CLI11 the value is valid. The empty description keeps validator
        // text out of the help, where type_name shows the range instead.
        return {};
      },
      ""));
  // Shown in the help in place of the value's type, for example "--rows 1..65535".
  option->type_name(range.text());
  return option;
}

CLI::Option* add_signed_number_option(CLI::App& command, const std::string& name, const std::string& description,
                                      std::int64_t min, std::int64_t max, std::function<void(std::int64_t)> store) {
  // Signed ranges are always shown in decimal.
  const std::string range = fmt::format("{}..{}", min, max);
  CLI::Option* option = command.add_option_function<std::string>(
      name, [store = std::move(store)](const std::string& text) { store(*parse_signed(text)); }, description);
  option->check(CLI::Validator(
      [range, min, max](const std::string& text) -> std::string {
        const auto value = parse_signed(text);
        if (!value || *value < min || *value > max) {
          return number_expectation(range, text);
        }
        return {};
      },
      ""));
  option->type_name(range);
  return option;
}

}  // namespace detail

// Giving --emit together with the command's --no-lower flag is refused by CLI11 as a usage error.
CLI::Option* add_emit_option(CLI::App& command, std::optional<std::string>& path, CLI::Option* no_lower) {
  return command
      .add_option("--emit", path,
                  "Write the tile programs to FILE (qel-tile-programs JSON), or with - to standard output "
                  "(the summary then goes to standard error)")
      ->type_name("FILE")
      ->excludes(no_lower);
}

int run(std::span<const std::string> args, Io io) {
  CLI::App app{"qelc: ahead-of-time compiler for the QEL21 many-tile processor (m731 board)", "qelc"};
  // A positive count sets both the minimum and the maximum, so exactly one command must be given.
  // describe_parse_error reads that minimum.
  app.require_subcommand(1);
  // Subcommands inherit this: options of an outer command may follow an
  // inner one, as in "qelc encoder --log-level debug".
  app.fallthrough();
  app.set_help_all_flag("--help-all", "Print help for every command, nested ones included, and exit");
  app.set_version_flag("--version", fmt::format("qelc {}", QELC_VERSION), "Print the version and exit");
  app.footer(FOOTER);

  // "off" is the default, and with it the parse-complete callback installs no sink.
  std::string log_level = "off";
  std::vector<std::string> level_names{"off"};
  for (const auto& [name, level] : log_levels()) {
    level_names.push_back(name);
  }
  app.add_option("--log-level", log_level, "Show the library's log events at this level and above, on stderr")
      ->check(CLI::IsMember(level_names))
      ->capture_default_str();

  // Declared in run, so the installed sink outlives app.parse and the command callbacks it runs.
  std::unique_ptr<qel::log::ScopedEventSink> sink_guard;
  app.parse_complete_callback([&] {
    if (log_level == "off") {
      return;
    }
    // Flushing every event keeps log lines in step with the other text written to io.err.
    auto ostream_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(io.err, /*force_flush=*/true);
    auto logger = std::make_shared<spdlog::logger>("qelc", ostream_sink);
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    // at() finds the level here: IsMember limited log_level to "off" or a map key, and "off"
    // returned above.
    sink_guard = std::make_unique<qel::log::ScopedEventSink>(
        std::make_shared<SpdlogEventSink>(std::move(logger), log_levels().at(log_level)));
  });

  add_attention_command(app, io);
  add_encoder_command(app, io);
  add_exchange_command(app, io);
  add_gemm_command(app, io);
  add_inspect_command(app, io);
  add_report_command(app, io);
  add_transformer_command(app, io);
  // Runs after the commands above and before verify is registered, so it walks only the options
  // that exist at this point.
  hide_required_defaults(app);
  add_verify_command(app, io);

  // Writes the single error line and hands back the exit code for run to return.
  auto fail = [&io](ExitCode code, std::string_view message) {
    io.err << "qelc: error: " << message << '\n';
    return code;
  };
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << app.help();
  } catch (const CLI::CallForAllHelp&) {
    print_all_help(io.out, *selected_command(app));
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --version as a ParseError whose exit code is 0. Every other parse error exits
    // with status 2.
    if (e.get_exit_code() == 0) {  // --version
      io.out << e.what() << '\n';
      return EXIT_OK;
    }
    return fail(EXIT_USAGE, describe_parse_error(app, e));
  } catch (const UsageError& e) {
    return fail(EXIT_USAGE, e.what());
  } catch (const CommandFailure& e) {
    return fail(EXIT_REFUSED, e.what());
  } catch (const OutputFailure& e) {
    return fail(EXIT_OUTPUT, e.what());
  } catch (const std::bad_alloc&) {
    return fail(EXIT_REFUSED, "out of memory");
  }
  return EXIT_OK;
}

}  // namespace qelc
