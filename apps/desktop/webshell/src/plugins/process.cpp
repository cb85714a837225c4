/*
 * Lets pages restart or exit the program and open a URI with the desktop's default handler, and
 * checks the updater's settings at start-up. The three plugins share no state. Their handle
 * methods return true once they have replied and false for a command they do not offer.
 */
#include <gio/gio.h>

#include "zelk/webshell/plugins.hpp"

namespace zelk::webshell {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool handle(const AppHandle& app, Invocation& call, const Responder& reply) override {
    if (call.parts.command == "restart") {
      // The reply is given first because the page may have nothing left to receive it once the
      // restart begins.
      reply.resolve(nullptr);
      app.restart();
      return true;
    }
    if (call.parts.command == "exit") {
      auto args = call.args();
      int code = 0;
      // Exit does not fail on bad arguments: unreadable ones, or a `code` that is missing or no
      // integer, leave the exit code at 0.
      if (args && args->contains("code") && (*args)["code"].is_number_integer()) code = (*args)["code"].get<int>();
      reply.resolve(nullptr);
      app.exit(code);
      return true;
    }
    return false;
  }
};

class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }

  bool handle(const AppHandle&, Invocation& call, const Responder& reply) override {
    if (call.parts.command != "open") return false;
    auto args = call.args();
    if (!args) {
      reply.reject(args.error());
      return true;
    }
    auto path = args->find("path");
    if (path == args->end() || !path->is_string()) {
      reply.reject("invalid args `path` for command `open`: expected a string");
      return true;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(path->get<std::string>().c_str(), nullptr, &error)) {
      // GIO's message is copied into the string before the error, which belongs to the caller, is
      // freed.
      reply.reject(std::string(error ? error->message : "could not open"));
      if (error) g_error_free(error);
      return true;
    }
    reply.resolve(nullptr);
    return true;
  }
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  std::expected<void, std::string> start(const AppHandle& app) override {
    const auto& plugins = app.config().plugins;
    auto found = plugins.find("updater");
    if (found == plugins.end()) return {};
    const auto& settings = found->second;
    if (!settings.is_object()) return std::unexpected("the updater settings must be an object");
    if (auto endpoints = settings.find("endpoints"); endpoints != settings.end()) {
      if (!endpoints->is_array()) return std::unexpected("`endpoints` must be an array of URLs");
      for (const auto& e : *endpoints) {
        if (!e.is_string() || !e.get<std::string>().starts_with("https://")) {
          return std::unexpected("an updater endpoint must be an https URL");
        }
      }
    }
    return {};
  }

  // The program's own signed-update commands do the checking; nothing here is offered to pages.
  bool handle(const AppHandle&, Invocation&, const Responder&) override { return false; }
};

}  // namespace

std::shared_ptr<Plugin> process_plugin() { return std::make_shared<ProcessPlugin>(); }
std::shared_ptr<Plugin> shell_plugin() { return std::make_shared<ShellPlugin>(); }
std::shared_ptr<Plugin> updater_plugin() { return std::make_shared<UpdaterPlugin>(); }

}  // namespace zelk::webshell
