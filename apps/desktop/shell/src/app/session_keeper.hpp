// The session keeper: the background task that keeps the account session in step for the whole
// run. Each pass publishes the account status (`account:changed` when it changed), then waits on
// the session store's keeper notifier. The refresh round and the hand-over step join the pass as
// their areas arrive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session/manager.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// The store's emitter for the window's pages.
session::Emitter page_emitter(const webshell::AppHandle& app);

boost::asio::awaitable<void> session_keeper(webshell::AppHandle app);

// Starts the keeper on the app's run time. In test builds with ZELK_TEST_KEEPER_HOLD=1 the first
// pass waits until a page emits "test:keeper-wake", so that an end-to-end test can listen first.
void start_session_keeper(const webshell::AppHandle& app);

}  // namespace zelk::desktop::app
