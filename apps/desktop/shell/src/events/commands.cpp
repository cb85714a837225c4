#include "events/commands.hpp"

#include <memory>
#include <optional>

#include "commands/args.hpp"
#include "events/stream.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::events {

void register_event_commands(commands::CommandTable& commands) {
  commands.add("events_subscribe", {commands::optional_text_arg("protocol")},
      [](const webshell::AppHandle& app, webshell::Invocation& call,
                                      const webshell::Responder& reply) {
    auto protocol = commands::Args(call).optional<std::string>("protocol");
    if (!protocol) return reply.reject(protocol.error());
    RelayMode mode = RelayMode::Raw;
    if (*protocol) {
      if (**protocol != protocol::kFrameProtocol) return reply.reject("events.unsupported");
      mode = RelayMode::Framed;
    }
    auto& stream = app.state<EventStream>();
    stream.attach(app);
    auto done = stream.subscribe(relay_env(app), mode);
    if (!done) return reply.reject(done.error());
    reply.resolve(common::json::Value(nullptr));
  });
  commands.add("events_unsubscribe", [](const webshell::AppHandle& app, webshell::Invocation&,
                                        const webshell::Responder& reply) {
    app.state<EventStream>().stop_relay();
    reply.resolve(common::json::Value(nullptr));
  });
}

std::expected<void, std::string> register_event_stream(const webshell::AppHandle& app) {
  // The relay runs on the run time's lane: a socket read, a check and a hand-over per message,
  // each step on the same thread.
  app.manage(std::make_shared<EventStream>(app.runtime().lane_executor()));
  return {};
}

std::expected<void, std::string> attach_event_stream(const webshell::AppHandle& app) {
  auto stream = app.try_state<EventStream>();
  if (!stream) return {};
  stream->attach(app);
  auto& sessions = app.state<session::SessionManager>();
  // The hook finds the stream among the managed states at the time of the call.
  return sessions.install_principal_hook([app](bool changed) {
    if (auto s = app.try_state<EventStream>()) s->reset(changed);
  });
}

}  // namespace zelk::desktop::events
