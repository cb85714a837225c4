/*
 * Installs the program's logger at start-up and writes the pages' log messages to it. LogPlugin
 * holds the output and configuration until start hands them to the logger; handle then turns a
 * page's level, message and key-value pairs into one entry.
 */
#include "zelk/common/log.hpp"
#include "zelk/webshell/plugins.hpp"

namespace zelk::webshell {
namespace {

namespace json = common::json;
namespace log = common::log;

// The page's numeric levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
log::Level level_from(const json::Value& value) {
  // Integers outside 1 to 4 count as errors, so 0 and 9 do as well as 5; a value that is no
  // integer, such as "2", gives info.
  if (value.is_number_integer()) {
    switch (value.get<int>()) {
      case 1: return log::Level::Trace;
      case 2: return log::Level::Debug;
      case 3: return log::Level::Info;
      case 4: return log::Level::Warn;
      default: return log::Level::Error;
    }
  }
  return log::Level::Info;
}

class LogPlugin final : public Plugin {
 public:
  LogPlugin(log::Output output, log::Config config) : output_(std::move(output)), config_(std::move(config)) {}

  std::string_view name() const override { return "log"; }

  std::expected<void, std::string> start(const AppHandle&) override {
    // Added before install, which is given the finished configuration.
    config_.targets.push_back({std::string(UPDATER_LOG_TARGET), log::Level::Debug});
    // Start-up has already checked the folder and chose standard output when it could not; a
    // file that still cannot be opened here fails the build, and the program stops.
    auto installed = log::install(output_, config_);
    if (!installed) return std::unexpected(installed.error());
    return {};
  }

  bool handle(const AppHandle&, Invocation& call, const Responder& reply) override {
    if (call.parts.command != "log") return false;
    auto args = call.args();
    if (!args) {
      reply.reject(args.error());
      return true;
    }
    const auto level = args->contains("level") ? level_from((*args)["level"]) : log::Level::Info;
    std::string message = args->contains("message") && (*args)["message"].is_string()
                              ? (*args)["message"].get<std::string>()
                              : std::string();
    if (auto kv = args->find("keyValues"); kv != args->end() && kv->is_object()) {
      for (const auto& [key, value] : kv->items()) {
        // Message "saved" with {"id": 7} becomes "saved id=7". Strings are taken directly because
        // dump would put them in quotes.
        message += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    // The target is fixed, so page entries stay distinguishable from the program's own.
    log::write(level, "webview", message);
    reply.resolve(nullptr);
    return true;
  }

 private:
  log::Output output_;
  log::Config config_;
};

}  // namespace

std::shared_ptr<Plugin> log_plugin(common::log::Output output, common::log::Config config) {
  return std::make_shared<LogPlugin>(std::move(output), std::move(config));
}

}  // namespace zelk::webshell
