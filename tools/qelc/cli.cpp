#include "cli.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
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

  [[nodiscard]] bool enabled(qel::log::Level level, std::string_view) const override { return level >= minimum_; }

  void record(const qel::log::Event& event) override {
    std::string line = fmt::format("{}: {}", event.target, event.message);
    for (const auto& f : event.fields) {
      line += fmt::format(" {}={}", f.name, f.value);
    }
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
    return spdlog::level::info;
  }

  std::shared_ptr<spdlog::logger> logger_;
  qel::log::Level minimum_;
};

const std::map<std::string, qel::log::Level>& log_levels() {
  static const std::map<std::string, qel::log::Level> levels{
      {"trace", qel::log::Level::Trace}, {"debug", qel::log::Level::Debug}, {"info", qel::log::Level::Info},
      {"warn", qel::log::Level::Warn},   {"error", qel::log::Level::Error},
  };
  return levels;
}

}  // namespace

int run(std::span<const std::string> args, Io io) {
  CLI::App app{"qelc: ahead-of-time compiler for the QEL21 many-tile processor (m731 board)", "qelc"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print help for every command and exit");

  std::string log_level = "off";
  std::vector<std::string> level_names{"off"};
  for (const auto& [name, level] : log_levels()) {
    level_names.push_back(name);
  }
  app.add_option("--log-level", log_level, "Show the library's log events at this level and above, on stderr")
      ->check(CLI::IsMember(level_names))
      ->capture_default_str();

  std::unique_ptr<qel::log::ScopedEventSink> sink_guard;
  app.parse_complete_callback([&] {
    if (log_level == "off") {
      return;
    }
    auto ostream_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(io.err, /*force_flush=*/true);
    auto logger = std::make_shared<spdlog::logger>("qelc", ostream_sink);
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    sink_guard = std::make_unique<qel::log::ScopedEventSink>(
        std::make_shared<SpdlogEventSink>(std::move(logger), log_levels().at(log_level)));
  });

  add_encoder_command(app, io);
  add_exchange_command(app, io);
  add_gemm_command(app, io);
  add_verify_command(app, io);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    io.out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      io.out << e.what() << '\n';
      return 0;
    }
    io.err << "qelc: error: " << e.what() << '\n';
    return 2;
  } catch (const CommandFailure& e) {
    io.err << "qelc: error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace qelc
