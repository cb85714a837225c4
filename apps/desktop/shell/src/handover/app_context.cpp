#include "handover/app_context.hpp"

#include <string>

#include "handover/adoption.hpp"

namespace zelk::desktop::handover {
namespace {

// The boxed steps own their context for as long as they run (the caller's copy may be gone).
boost::asio::awaitable<std::expected<void, CommandError>> boxed_rebind(webshell::AppHandle app) {
  const Context ctx = handover_context(app);
  co_return co_await reconcile_pending_rebind(ctx);
}

boost::asio::awaitable<std::expected<void, CommandError>> boxed_guarded_steps(webshell::AppHandle app) {
  const Context ctx = handover_context(app);
  co_return co_await run_boxed_handover_steps(ctx);
}

}  // namespace

session::Emitter page_emitter(const webshell::AppHandle& app) {
  return [app](std::string_view event, std::string_view json_text) -> std::expected<void, std::string> {
    // The text as serialised, so the page gets its keys in their declared order.
    if (!app.emit_json_text(event, json_text)) return std::unexpected(std::string("not one JSON value: ") + std::string(event));
    return {};
  };
}

Context handover_context(const webshell::AppHandle& app) {
  Context ctx;
  ctx.sessions = app.try_state<session::SessionManager>();
  if (!ctx.sessions) app.state<session::SessionManager>();
  ctx.supervisor = app.try_state<daemon::Supervisor>();
  if (!ctx.supervisor) app.state<daemon::Supervisor>();
  ctx.api = app.try_state<api::ApiClient>();
  if (!ctx.api) app.state<api::ApiClient>();
  ctx.vault = app.try_state<SyncVault>();
  if (!ctx.vault) app.state<SyncVault>();
  ctx.runtime = &app.runtime();
  ctx.emit = page_emitter(app);
  ctx.reconcile_pending_rebind = [app] { return boxed_rebind(app); };
  ctx.run_boxed_handover_steps = [app] { return boxed_guarded_steps(app); };
  return ctx;
}

}  // namespace zelk::desktop::handover
