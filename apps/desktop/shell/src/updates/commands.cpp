/*
 * Registers the commands by which the page checks for, downloads, reveals and prepares an update,
 * and answers the install command with a fixed refusal. The others share one `UpdateSecurity`,
 * whose pending record carries the result of one command to the next: a download needs a pending
 * update, and a preparation needs its saved package. Check, download and reveal also build a fresh
 * `UpdateEnv` per call, await the work with it and hand the outcome to `answer`.
 */
#include "updates/commands.hpp"

#include <cstdlib>

#include "api/client.hpp"
#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "core/manifest/release_key.hpp"
#include "daemon/supervisor.hpp"
#include "native_transport/transport.hpp"
#include "updates/channel.hpp"
#include "updates/check.hpp"
#include "updates/download.hpp"
#include "updates/reveal.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::update_security {
namespace {

namespace asio = boost::asio;
using webshell::AppHandle;
using webshell::Invocation;
using webshell::Responder;

void answer(const Responder& reply, const Checked<std::string>& outcome) {
  if (outcome) return reply.resolve_json_text(common::SecretBuffer(common::byte_view(*outcome)));
  reply.reject(outcome.error());
}

// The updater's endpoints from the compiled configuration; a test build pointed at a stand-in
// release host asks that host instead of the compiled one.
UpdaterSettings program_updater_settings(const std::string& release_origin) {
  auto settings = updater_settings(config::CONFIG_JSON).value_or(UpdaterSettings{});
  const std::string compiled(config::build::release_host);
  // Only the leading host is swapped, so an endpoint keeps its path, and one on another host stays
  // as compiled. An empty compiled host is left out because every string starts with it, which
  // would put the new origin in front of complete endpoints.
  if (release_origin != compiled && !compiled.empty()) {
    for (auto& endpoint : settings.endpoints)
      if (endpoint.starts_with(compiled)) endpoint = release_origin + endpoint.substr(compiled.size());
  }
  return settings;
}

std::optional<std::filesystem::path> test_ca() {
  // The environment variable is read only in builds with test hooks; elsewhere it cannot set the
  // CA file.
  if (!config::build::test_hooks) return std::nullopt;
  if (const char* ca = std::getenv("ZELK_TEST_CLOUD_CA"); ca && *ca) return std::filesystem::path(ca);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder(std::string_view identifier, const settings::Environment& env) {
  std::filesystem::path base;
  // An empty or relative value falls through to HOME. With HOME at /home/u and the identifier app
  // the result is /home/u/.local/share/app; the folder is not created here.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env.get("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier);
}

UpdateEnv program_update_env(const AppHandle& app) {
  UpdateEnv env;
  env.runtime = &app.runtime();
  const std::string origin = native_transport::default_release_origin();
  env.release_base = origin + "/zelk-releases/desktop";
  // This limit suits short requests; the installer download replaces it with `download_timeout` in
  // its own copy of the options.
  env.http.total_timeout = std::chrono::seconds(15);
  env.http.ca_file = test_ca();
  env.release_key = bridge::manifest::release_key();
  env.config_json = std::string(config::CONFIG_JSON);
  env.updater = program_updater_settings(origin);
  env.installed_version = std::string(config::VERSION);
  env.now_ms = system_now_ms;
  env.app_data_dir = app_data_folder(config::builtin_identifier());
  env.settings = app.try_state<settings::SettingsStore>();
  if (!env.settings) app.state<settings::SettingsStore>();
  // The resolver outlives this function, so it holds copies of the handle and the settings
  // pointer, not references to `app` or `env`. The supervisor and the API client are looked up
  // when it runs, not when it is built.
  env.resolve_channel = [app, store = env.settings] {
    return resolve_channel(app.try_state<daemon::Supervisor>(), app.try_state<api::ApiClient>(), store);
  };
  env.random = std::make_shared<common::SystemRandom>();
  env.file_ops = common::secret_store::real_file_ops();
  env.openers = reveal_openers();
  return env;
}

void register_update_commands(commands::CommandTable& table) {
  // Handle and responder are taken by value because the coroutine goes on after its caller has
  // returned. `env` lives in the coroutine frame, so the awaited work may hold a reference to it.
  table.add_task("update_check_signed", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto security = app.try_state<UpdateSecurity>();
    if (!security) app.state<UpdateSecurity>();
    const UpdateEnv env = program_update_env(app);
    answer(reply, co_await update_check_signed(*security, env));
  });
  table.add_task("update_download_signed", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto security = app.try_state<UpdateSecurity>();
    if (!security) app.state<UpdateSecurity>();
    const UpdateEnv env = program_update_env(app);
    answer(reply, co_await update_download_signed(*security, env));
  });
  // Reading the package and waiting for an opener (which may return only when the file manager
  // closes) run on the blocking pool, never on the thread that handles the page's commands.
  table.add_task("update_reveal_signed", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto security = app.try_state<UpdateSecurity>();
    if (!security) app.state<UpdateSecurity>();
    const UpdateEnv env = program_update_env(app);
    answer(reply, co_await app.runtime().run_blocking([&] { return update_reveal_signed(*security, env); }));
  });
  table.add("update_install_signed", [](const AppHandle&, Invocation&, const Responder& reply) {
    reply.reject(INSTALL_IS_MANUAL);
  });
  table.add_task("prepare_for_update", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto security = app.try_state<UpdateSecurity>();
    if (!security) app.state<UpdateSecurity>();
    std::uint64_t generation = 0;
    {
      // This scope ends before the supervisor is awaited, so the lock is not held while the
      // coroutine is suspended. The generation is read under the same lock as the pending record
      // it stands for.
      auto guard = security->lock();
      if (!guard) co_return reply.reject(STATE_UNAVAILABLE);
      const auto& pending = guard->pending();
      if (!pending) co_return reply.reject("no verified update is pending");
      std::error_code ec;
      if (!pending->saved_path || !std::filesystem::is_regular_file(*pending->saved_path, ec))
        co_return reply.reject("download the verified package first");
      generation = security->generation();
    }
    if (auto supervisor = app.try_state<daemon::Supervisor>()) co_await supervisor->stop();
    // Another command may have changed the update while the supervisor was stopping, so the state
    // is checked again: if the generation was 4 before the stop and is 5 now, the package checked
    // above may belong to an older update and is not marked as prepared.
    auto guard = security->lock();
    if (!guard) co_return reply.reject(STATE_UNAVAILABLE);
    if (security->generation() != generation || !guard->pending())
      co_return reply.reject("verified update changed during preparation");
    guard->pending()->prepared = true;
    reply.resolve_json_text(common::SecretBuffer(common::byte_view(std::string_view("null"))));
  });
}

}  // namespace zelk::desktop::update_security
