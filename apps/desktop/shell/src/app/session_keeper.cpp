#include "app/session_keeper.hpp"

#include <cstdlib>
#include <string_view>

#include "config/build_settings.hpp"

namespace zelk::desktop::app {

session::Emitter page_emitter(const webshell::AppHandle& app) {
  return [app](std::string_view event, std::string_view json_text) -> std::expected<void, std::string> {
    // The text as serialised, so the page gets its keys in their declared order.
    if (!app.emit_json_text(event, json_text)) return std::unexpected(std::string("not one JSON value: ") + std::string(event));
    return {};
  };
}

boost::asio::awaitable<void> session_keeper(webshell::AppHandle app) {
  auto sessions = app.try_state<session::SessionManager>();
  if (!sessions) co_return;
  for (;;) {
    sessions->publish_status(page_emitter(app));
    co_await sessions->keeper_notifier().wait();
  }
}

void start_session_keeper(const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  if (!sessions) return;
  const char* hold = config::build::test_hooks ? std::getenv("ZELK_TEST_KEEPER_HOLD") : nullptr;
  if (hold && std::string_view(hold) == "1") {
    app.listen("test:keeper-wake", [sessions](const webshell::Event&) { sessions->keeper_notifier().notify(); });
    app.runtime().spawn([](webshell::AppHandle app, std::shared_ptr<session::SessionManager> s) -> boost::asio::awaitable<void> {
      co_await s->keeper_notifier().wait();
      co_await session_keeper(std::move(app));
    }(app, sessions));
    return;
  }
  app.runtime().spawn(session_keeper(app));
}

}  // namespace zelk::desktop::app
