// The web UI's commands of the event stream (`events_subscribe`, `events_unsubscribe`) and its
// set-up step; both commands run in place on the main thread.
#pragma once

#include <expected>
#include <string>

#include "commands/table.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::events {

// events_subscribe (protocol), events_unsubscribe.
void register_event_commands(commands::CommandTable& commands);
// Manages the event stream in its first state.
std::expected<void, std::string> register_event_stream(const webshell::AppHandle& app);
// Once the session store is managed: the stream attaches to it, and the store's identity
// transitions reset the stream.
std::expected<void, std::string> attach_event_stream(const webshell::AppHandle& app);

}  // namespace zelk::desktop::events
