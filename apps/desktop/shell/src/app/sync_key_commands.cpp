// The sync-key commands over the program's managed states: the session store (hand-over lock,
// vault, counter, account status), the supervisor, the daemon API client, the recovery-file
// dialogs and the cloud origin the build trusts for resets.
#include "app/sync_key_commands.hpp"

#include <cstdlib>

#include "app/redeliver_sync_vault.hpp"
#include "config/build_settings.hpp"
#include "daemon/supervisor.hpp"
#include "handover/app_context.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::app {

using namespace native_sync;

namespace {

namespace asio = boost::asio;
namespace json = common::json;

template <class T>
std::shared_ptr<T> shared_state(const webshell::AppHandle& app) {
  auto found = app.try_state<T>();
  if (!found) app.state<T>();  // a set-up fault: ends the program naming the state
  return found;
}

// The only cloud a reset may be confirmed against; a build with test hooks may name the
// stand-in's origin instead.
std::string production_cloud_origin() {
  if (config::build::test_hooks) {
    if (const char* origin = std::getenv("ZELK_TEST_PRODUCTION_CLOUD_ORIGIN"); origin && *origin) return origin;
  }
  return std::string(config::build::production_cloud_origin);
}

void answer(const webshell::Responder& reply, const native_sync::CeremonyResult& result) {
  if (!result) return reply.reject_value(result.error().serialize());
  const std::string text = result->serialize();
  reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
}

}  // namespace

native_sync::CeremonyEnv sync_key_ceremony_env(const webshell::AppHandle& app) {
  auto sessions = shared_state<session::SessionManager>(app);
  auto supervisor = shared_state<daemon::Supervisor>(app);
  auto client = shared_state<api::ApiClient>(app);
  native_sync::CeremonyEnv env;
  env.hand_over_lock = [sessions] { return sessions->handover_lock().lock(); };
  env.open_dialog = [app] { return choose_recovery_file_dialog(open_dialog_context(app)); };
  env.save_dialog = [app] { return save_recovery_file_dialog(recovery_dialog_context(app)); };
  env.post = [app](std::string path, json::Value body) {
    return post_sync_key_request(app, std::move(path), std::move(body));
  };
  env.publish = [app, sessions] { sessions->publish_status(handover::page_emitter(app)); };
  env.lock_locally = [sessions] { lock_sync_locally(*sessions); };
  env.reset_store = sessions->store();
  env.redeliver = [app] { return redeliver_sync_vault(app); };
  env.connection = [supervisor] { return supervisor->connection(); };
  env.send = [client, supervisor](const daemon::DaemonConnection& connection, const api::ApiRequest& request) {
    return client->send(*supervisor, connection, request);
  };
  env.reset = [app, sessions, supervisor, send = env.send] {
    ResetEnv reset;
    reset.principal = [sessions] { return sessions->events_principal(); };
    reset.redeliver = [app] { return redeliver_sync_vault(app); };
    reset.capture = [sessions](std::uint64_t generation) { return capture_authority(*sessions, generation); };
    reset.connection_is_current = [supervisor](const daemon::DaemonConnection& c) {
      return supervisor->connection_is_current(c);
    };
    reset.confirm = [app, sessions](const SyncAuthority& authority, const ResetInitIntent& intent,
                                    std::function<std::expected<void, std::string>()> recheck) {
      return confirm_committed_reset(ConfirmEnv{sessions.get(), &app.runtime(), production_cloud_origin()}, authority,
                                     intent, std::move(recheck));
    };
    reset.send = send;
    return reset;
  };
  return env;
}

void register_sync_key_commands(commands::CommandTable& commands) {
  commands.add_task("sync_keys_setup", [](webshell::AppHandle app, webshell::Invocation call,
                                          webshell::Responder reply) -> asio::awaitable<void> {
    // The argument object is handed over whole, as text; its shape is the body's to judge.
    const auto bytes = call.body.span();
    std::string args(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto read = json::read_value(args, {}, false); !read)
      co_return reply.reject("command sync_keys_setup: invalid args: " + read.error().text());
    answer(reply, co_await setup_keys(sync_key_ceremony_env(app), std::move(args)));
  });
  commands.add_task("sync_keys_recover", [](webshell::AppHandle app, webshell::Invocation,
                                            webshell::Responder reply) -> asio::awaitable<void> {
    answer(reply, co_await recover(sync_key_ceremony_env(app)));
  });
  commands.add_task("sync_keys_rotation_code", [](webshell::AppHandle app, webshell::Invocation,
                                                  webshell::Responder reply) -> asio::awaitable<void> {
    answer(reply, co_await rotation_code(sync_key_ceremony_env(app)));
  });
  commands.add_task("sync_keys_lock", [](webshell::AppHandle app, webshell::Invocation,
                                         webshell::Responder reply) -> asio::awaitable<void> {
    answer(reply, co_await lock_keys(sync_key_ceremony_env(app)));
  });
  commands.add_task("sync_keys_unlock", [](webshell::AppHandle app, webshell::Invocation,
                                           webshell::Responder reply) -> asio::awaitable<void> {
    answer(reply, co_await unlock_keys(sync_key_ceremony_env(app)));
  });
  commands.add_task("sync_keys_state", [](webshell::AppHandle app, webshell::Invocation,
                                          webshell::Responder reply) -> asio::awaitable<void> {
    answer(reply, co_await read_key_state(sync_key_ceremony_env(app)));
  });
  // The reset the signed-in workspace waits for, as {"reset": intent} or {"reset": null}; a cloud
  // that cannot be asked is a plain error text.
  commands.add_task("sync_reset_offer", [](webshell::AppHandle app, webshell::Invocation,
                                           webshell::Responder reply) -> asio::awaitable<void> {
    auto sessions = shared_state<session::SessionManager>(app);
    // Named, not a temporary in the co_await: this compiler destroys such temporaries twice.
    ConfirmEnv env{sessions.get(), &app.runtime(), production_cloud_origin()};
    auto found = co_await find_committed_reset(std::move(env));
    if (!found) co_return reply.reject(found.error());
    json::Value out{{"reset", nullptr}};
    if (*found)
      out["reset"] = json::Value{{"expected_workspace_id", (*found)->expected_workspace_id},
                                 {"reset_id", (*found)->reset_id},
                                 {"sync_generation", (*found)->sync_generation}};
    const std::string text = out.dump();
    reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
  });
}

}  // namespace zelk::desktop::app
