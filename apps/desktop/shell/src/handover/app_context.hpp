// The hand-over's view of the running program: the managed states a hand-over step works with,
// and the session store's emitter for the window's pages (events as their serialised text).
#pragma once

#include "handover/handover.hpp"
#include "session/manager.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::handover {

// The store's emitter for the window's pages.
session::Emitter page_emitter(const webshell::AppHandle& app);

// The context of the program's managed states; a missing one is a set-up fault that ends the
// program naming the state.
Context handover_context(const webshell::AppHandle& app);

}  // namespace zelk::desktop::handover
