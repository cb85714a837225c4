#include "app/commands.hpp"
#include "app/device_commands.hpp"

#include <mutex>

#include "api/client.hpp"
#include "app/account_commands.hpp"
#include "app/api_request.hpp"
#include "app/daemon_switch.hpp"
#include "app/daemon_tasks.hpp"
#include "automation_keys/commands.hpp"
#include "app/ownership_acceptance.hpp"
#include "app/sync_key_commands.hpp"
#include "commands/args.hpp"
#include "commands/daemon_control.hpp"
#include "commands/runtime_checks.hpp"
#include "config/config.hpp"
#include "daemon/data_folder_change.hpp"
#include "daemon/supervisor.hpp"
#include "events/commands.hpp"
#include "events/stream.hpp"
#include "handover/commands.hpp"
#include "session/manager.hpp"
#include "settings/store.hpp"
#include "signin/attempt.hpp"
#include "telemetry/telemetry.hpp"
#include "updates/commands.hpp"
#include "window/shell_hooks.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::app {
namespace {

namespace asio = boost::asio;
namespace json = common::json;
using webshell::AppHandle;
using webshell::Invocation;
using webshell::Responder;

CommandTable& table() {
  static CommandTable instance;
  return instance;
}

// A managed state shared by the caller; the program ends naming the type when it is missing.
template <class T>
std::shared_ptr<T> shared_state(const AppHandle& app) {
  auto found = app.try_state<T>();
  if (!found) app.state<T>();
  return found;
}

// A reply that is already JSON text.
void resolve_text(const Responder& reply, std::string_view json_text) {
  reply.resolve_json_text(common::SecretBuffer(common::byte_view(json_text)));
}

// The settings module answers with JSON texts: a reply goes to the page as it is, a rejection is
// the JSON string it already holds.
void answer_settings(const AppHandle& app, std::string_view name, const json::Value& args, const Responder& reply) {
  auto bound = app.try_state<SettingsCommands>();
  const settings::CommandHandler* handler = nullptr;
  if (bound) {
    if (auto found = bound->table.find(name); found != bound->table.end()) handler = &found->second;
  }
  if (!handler) return reply.reject("command " + std::string(name) + " called before the settings are loaded");
  auto outcome = (*handler)(args);
  if (outcome) return resolve_text(reply, *outcome);
  auto rejection = json::read_value(outcome.error());
  if (rejection) reply.reject_value(*rejection);
  else reply.reject(outcome.error());
}

// settings_get, settings_set (patch), data_dir_info.
void register_settings_commands(CommandTable& commands) {
  commands.add("settings_get", [](const AppHandle& app, Invocation&, const Responder& reply) {
    answer_settings(app, "settings_get", json::Value::object(), reply);
  });
  commands.add("settings_set", {commands::object_arg("patch")},
      [](const AppHandle& app, Invocation& call, const Responder& reply) {
    auto patch = commands::Args(call).required<json::Value>("patch");
    if (!patch) return reply.reject(patch.error());
    auto args = json::Value::object({{"patch", std::move(*patch)}});
    // The change is written and synced on the blocking pool, in the order the calls came.
    auto bound = app.try_state<SettingsCommands>();
    if (!bound || !bound->changes) return answer_settings(app, "settings_set", args, reply);
    asio::post(*bound->changes, [app, args = std::move(args), reply] { answer_settings(app, "settings_set", args, reply); });
  });
  commands.add("data_dir_info", [](const AppHandle& app, Invocation&, const Responder& reply) {
    answer_settings(app, "data_dir_info", json::Value::object(), reply);
  });
}

// api_request, daemon_status, daemon_connection, daemon_restart.
void register_daemon_commands(CommandTable& commands) {
  commands.add_task("api_request", {commands::object_arg<api::ApiRequest>("req")},
      [](AppHandle app, Invocation call, Responder reply) -> asio::awaitable<void> {
    auto request = commands::Args(call).required<api::ApiRequest>("req");
    if (!request) co_return reply.reject(request.error());
    auto& supervisor = app.state<daemon::Supervisor>();
    auto& client = app.state<api::ApiClient>();
    co_await app::answer_api_request(client, supervisor, *request, reply);
  });
  commands.add("daemon_status", [](const AppHandle& app, Invocation&, const Responder& reply) {
    resolve_text(reply, app.state<daemon::Supervisor>().health().serialize());
  });
  commands.add("daemon_connection", [](const AppHandle& app, Invocation&, const Responder& reply) {
    resolve_text(reply, commands::connection_info(app.state<daemon::Supervisor>()).serialize());
  });
  commands.add_task("daemon_restart", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto status = co_await commands::restart(app.state<daemon::Supervisor>());
    co_await after_daemon_start(app, status);
    resolve_text(reply, status.serialize());
  });
}

// runtime_diagnostics: the checks on the blocking pool, then the report.
void register_diagnostics_commands(CommandTable& commands) {
  commands.add_task("runtime_diagnostics", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto resources = installed_resource_folder();
    if (!resources) co_return reply.reject("resource dir: " + resources.error());
    auto& supervisor = app.state<daemon::Supervisor>();
    const std::string version(config::VERSION);
    const auto folder = supervisor.home();
    const auto status = supervisor.health();
    // A named job: g++ 12 may destroy a closure made inside an awaited expression twice.
    std::function<commands::RuntimeChecks()> job = [resources = *resources, version, folder] {
      return commands::run_runtime_checks(resources, version, folder);
    };
    std::optional<commands::RuntimeChecks> checks;
    std::string failure;
    try {
      checks = co_await app.runtime().run_blocking(job);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!checks) co_return reply.reject("diagnostics task failed: " + failure);
    resolve_text(reply, commands::diagnostics_reply(*checks, version, folder, status));
  });
}

// Crash reporting: telemetry_status, telemetry_set_enabled (enabled), telemetry_test_event.
void register_telemetry_commands(CommandTable& commands) {
  commands.add("telemetry_status", [](const AppHandle& app, Invocation&, const Responder& reply) {
    resolve_text(reply, telemetry::status(app.state<telemetry::Telemetry>()).serialize());
  });
  commands.add("telemetry_set_enabled", {commands::bool_arg("enabled")},
      [](const AppHandle& app, Invocation& call, const Responder& reply) {
    auto enabled = commands::Args(call).required<bool>("enabled");
    if (!enabled) return reply.reject(enabled.error());
    auto& crash_reports = app.state<telemetry::Telemetry>();
    auto supervisor = shared_state<daemon::Supervisor>(app);
    telemetry::configure(crash_reports, *enabled, supervisor->home());
    push_daemon_crash_reports(app.runtime(), supervisor, app.try_state<api::ApiClient>(),
                                         crash_reports.daemon_endpoint(), *enabled);
    resolve_text(reply, telemetry::status(crash_reports).serialize());
  });
  commands.add("telemetry_test_event", [](const AppHandle& app, Invocation&, const Responder& reply) {
    auto id = telemetry::capture_test_event(app.state<telemetry::Telemetry>());
    if (!id) return reply.reject(id.error());
    reply.resolve(json::Value(*id));
  });
}

// The data folder: data_dir_usage, change_data_dir (newDir, moveData).
void register_data_folder_commands(CommandTable& commands) {
  commands.add_task("data_dir_usage", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    const auto folder = app.state<daemon::Supervisor>().home();
    std::optional<std::uint64_t> total;
    std::string failure;
    // A named job: g++ 12 may destroy a closure made inside an awaited expression twice.
    std::function<std::uint64_t()> walk = [folder] { return daemon::data_dir_usage_walk(folder); };
    try {
      total = co_await app.runtime().run_blocking(walk);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!total) co_return reply.reject("size task failed: " + failure);
    reply.resolve(json::Value(*total));
  });
  commands.add_task("change_data_dir", {commands::text_arg("newDir"), commands::bool_arg("moveData")},
      [](AppHandle app, Invocation call, Responder reply) -> asio::awaitable<void> {
    commands::Args args(call);
    auto new_dir = args.required<std::string>("newDir");
    if (!new_dir) co_return reply.reject(new_dir.error());
    auto move_data = args.required<bool>("moveData");
    if (!move_data) co_return reply.reject(move_data.error());
    auto& supervisor = app.state<daemon::Supervisor>();
    auto target = daemon::check_new_data_folder(supervisor.home_source(), supervisor.home(), *new_dir);
    if (!target) co_return reply.reject(target.error());
    auto store = shared_state<settings::SettingsStore>(app);
    daemon::ChangeHooks hooks;
    hooks.store_setting = [store](const std::filesystem::path& folder) -> std::expected<void, std::string> {
      auto stored = store->apply_patch(json::Value::object({{"data_dir", folder.string()}}));
      if (!stored) return std::unexpected(std::move(stored.error()));
      return {};
    };
    // The events of the old folder's daemon belong to another context: the stream is reset under
    // the identity barrier before the supervisor's folder changes. The daemon's device files moved
    // with its data, so the session store reads them in the new folder from now on (its own device
    // store stays where it is).
    hooks.before_switch = [app, folder = *target] {
      auto stream = app.try_state<events::EventStream>();
      auto sessions = app.try_state<session::SessionManager>();
      if (!sessions) return;
      sessions->set_daemon_device_dir(folder / "device");
      if (!stream) return;
      auto barrier = sessions->identity_barrier()->lock();
      stream->reset(true);
    };
    auto status = co_await daemon::change_home(supervisor, *target, *move_data, std::move(hooks));
    if (!status) co_return reply.reject(status.error());
    const auto info = settings::data_dir_info(supervisor.home(), supervisor.home_source());
    resolve_text(reply, "{\"home\":" + info.serialize() + ",\"daemon\":" + status->serialize() + "}");
  });
}

std::optional<std::filesystem::path> current_data_folder(const AppHandle& app) {
  if (auto supervisor = app.try_state<daemon::Supervisor>()) return supervisor->home();
  return std::nullopt;
}

}  // namespace

const CommandTable& command_table() { return table(); }

void register_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    CommandTable& commands = table();
    // One call per area, in the order of the areas. A later area adds its register_* call here.
    register_daemon_commands(commands);       // api_request, daemon_status, daemon_connection, daemon_restart
    register_diagnostics_commands(commands);  // runtime_diagnostics
    register_settings_commands(commands);     // settings_get, settings_set, data_dir_info
    register_telemetry_commands(commands);    // telemetry_status, telemetry_set_enabled, telemetry_test_event
    register_data_folder_commands(commands);  // data_dir_usage, change_data_dir
    window::register_window_commands(commands, current_data_folder);  // set_window_theme, open_path
    // cloud_me, cloud_set_locale, cloud_totp_setup, cloud_totp_confirm, cloud_totp_disable, cloud_devices,
    // cloud_remove_device, cloud_forgot_password, cloud_reset_password, cloud_signup, cloud_logout,
    // cloud_logout_local
    register_account_commands(commands);
    handover::register_handover_commands(commands);  // account_switch_workspace
    signin::register_signin_commands(commands);  // browser_auth_begin, browser_auth_status, browser_auth_cancel
    register_device_commands(commands);  // device_info, device_pin_status, repair_device_pin
    // api_keys_context, api_keys_list, api_keys_show, api_keys_rename, api_keys_revoke, api_keys_local,
    // api_keys_create, api_keys_resume, api_key_copy_once, api_token_rotate, reveal_api_token
    automation_keys::register_automation_key_commands(commands);
    register_ownership_commands(commands);  // team_accept_ownership
    events::register_event_commands(commands);   // events_subscribe, events_unsubscribe
    register_sync_key_commands(commands);  // sync_keys_setup, _recover, _rotation_code, _lock
    // update_check_signed, update_download_signed, update_reveal_signed, update_install_signed,
    // prepare_for_update
    update_security::register_update_commands(commands);
  });
}

namespace {

// Inside the task: the arguments first, then the body. The row lives in the one table for the
// whole run.
asio::awaitable<void> run_task(const CommandTable::Row* row, AppHandle app, Invocation call, Responder reply) {
  if (auto read = commands::Args(call).check(row->args); !read) co_return reply.reject(read.error());
  co_await row->task(std::move(app), std::move(call), std::move(reply));
}

}  // namespace

bool dispatch_command(const AppHandle& app, Invocation& call, const Responder& reply) {
  const CommandTable::Row* row = command_table().find(call.name);
  if (!row) return false;
  if (row->runs == Runs::InPlace) {
    if (auto read = commands::Args(call).check(row->args); !read) {
      reply.reject(read.error());
      return true;
    }
    row->in_place(app, call, reply);
    return true;
  }
  // The task owns the invocation from here on; nobody waits for it or cancels it.
  app.runtime().spawn(run_task(row, app, std::move(call), reply));
  return true;
}

}  // namespace zelk::desktop::app
