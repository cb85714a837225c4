/*
 * Builds a windowless app around a daemon rig's supervisor and passes commands to the same
 * dispatcher by name. The constructor registers the commands, manages the states they look up and
 * keeps a handle to the built app. Both invoke forms end in run, which turns the dispatcher's
 * callback into a blocking wait and the reply into an Answer.
 */
#include "support/command_rig.hpp"

#include <future>

#include "api/client.hpp"
#include "app/commands.hpp"
#include "settings/store.hpp"
#include "support/scratch.hpp"
#include "telemetry/telemetry.hpp"

namespace zelk::desktop::testing {

namespace fs = std::filesystem;
namespace json = common::json;

// Keeps a reference to the daemon rig, so that rig must outlive this one. A failed build throws,
// so a constructed rig has both its app and its handle.
CommandRig::CommandRig(daemon::testing::DaemonRig& daemon, Options options) : daemon_(daemon) {
  settings_file_ = options.settings_file ? *options.settings_file : daemon.folder() / "config" / "settings.json";
  app::register_commands();
  auto builder = webshell::Builder::create();
  if (!builder) throw std::runtime_error(builder.error());
  telemetry::Telemetry::Options crash;
  crash.endpoints = telemetry::Endpoints{"", "https://0123456789abcdef0123456789abcdef@crash.invalid/3"};
  auto store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(settings_file_));
  auto bound = std::make_shared<app::SettingsCommands>();
  settings::CommandHooks hooks;
  // The hook shares ownership of the supervisor and asks it on each call, so it reports the home
  // of that moment, not the one at construction.
  hooks.current_home = [supervisor = daemon.shared()] {
    return settings::ResolvedHome{supervisor->home(), supervisor->home_source()};
  };
  settings::register_commands(bound->table, store, std::move(hooks));
  builder->manage(daemon.shared())
      .manage(std::make_shared<api::ApiClient>())
      .manage(store)
      .manage(bound)
      .manage(std::make_shared<telemetry::Telemetry>(daemon.folder() / "config", crash));
  // Without a session manager in the options none is managed, so commands that need one call for a
  // rig built with it.
  if (options.sessions) builder->manage(options.sessions);
  auto built = builder->build(webshell::Context{});
  if (!built) throw std::runtime_error(built.error());
  app_.emplace(std::move(*built));
  handle_.emplace(app_->handle());
}

CommandRig::~CommandRig() = default;

// An unknown name comes back with handled false, a rejection with ok false, and only a missing
// answer throws.
Answer CommandRig::run(webshell::Invocation call, std::chrono::milliseconds timeout) {
  // Shared with the callback, so an answer that arrives after the timeout still finds a live
  // promise. A second answer would make set_value throw.
  auto done = std::make_shared<std::promise<webshell::Responder::Reply>>();
  auto answer = done->get_future();
  webshell::Responder reply(call.name, [done](webshell::Responder::Reply r) { done->set_value(std::move(r)); });
  Answer out;
  out.handled = app::dispatch_command(*handle_, call, reply);
  // Leaves before the wait, which would otherwise last the whole timeout for a name nobody
  // answers.
  if (!out.handled) return out;
  if (answer.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("no answer from " + call.name);
  auto r = webshell::read_stream_whole(answer.get());
  out.ok = r.ok;
  out.body.assign(reinterpret_cast<const char*>(r.body.data()), r.body.size());
  return out;
}

Answer CommandRig::invoke(std::string_view name, std::string_view args_json, std::chrono::milliseconds timeout) {
  webshell::Invocation call;
  call.name = std::string(name);
  call.body = common::SecretBuffer(common::byte_view(args_json));
  return run(std::move(call), timeout);
}

// Marks the body as raw bytes, where invoke keeps the default kind, and waits at most 60 seconds.
Answer CommandRig::invoke_bytes(std::string_view name, std::string_view bytes) {
  webshell::Invocation call;
  call.name = std::string(name);
  call.body_kind = webshell::Invocation::BodyKind::Bytes;
  call.body = common::SecretBuffer(common::byte_view(bytes));
  return run(std::move(call), std::chrono::seconds(60));
}

std::vector<json::Value> CommandRig::requests() const { return daemon_.requests(); }

std::vector<json::Value> CommandRig::requests_to(std::string_view fragment) const {
  return daemon_.requests_to(fragment);
}

}  // namespace zelk::desktop::testing
