#include "handover/commands.hpp"

#include "app/session_keeper.hpp"
#include "session/manager.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::handover {

std::expected<void, std::string> StateOnlyVault::ensure_loaded() {
  return std::unexpected(vault_.state().reason.value_or(std::string(session::kVaultNotLoaded)));
}

void register_handover_commands(app::CommandTable& commands) {
  // The browser sign-in's cancel and its reset when idle join here when the sign-in arrives.
  commands.add_task("cloud_logout", [](webshell::AppHandle app, webshell::Invocation,
                                       webshell::Responder reply) -> boost::asio::awaitable<void> {
    Context ctx = app::handover_context(app);
    std::expected<session::AccountStatus, CommandError> result;
    {
      auto lock = co_await ctx.sessions->handover_lock().lock();
      result = co_await sign_out(ctx);
    }
    if (!result) co_return reply.reject_value(result.error().serialize());
    const std::string text = result->serialize();
    reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
  });
}

std::expected<void, std::string> register_handover(const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  if (!sessions) return std::unexpected(std::string("the session store is not managed"));
  app.manage(std::shared_ptr<SyncVault>(std::make_shared<StateOnlyVault>(sessions->sync_vault())));
  return {};
}

}  // namespace zelk::desktop::handover
