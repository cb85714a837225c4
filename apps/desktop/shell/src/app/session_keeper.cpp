#include "app/session_keeper.hpp"

#include <cstdlib>
#include <string_view>

#include "config/build_settings.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::app {

session::Emitter page_emitter(const webshell::AppHandle& app) {
  return [app](std::string_view event, std::string_view json_text) -> std::expected<void, std::string> {
    auto payload = common::json::read_value(json_text);
    if (!payload) return std::unexpected(payload.error().text());
    app.emit(event, *payload);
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
