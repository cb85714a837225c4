// The account session store as the automation key runner sees it.
#pragma once

#include <memory>

#include "automation_keys/runner.hpp"

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::automation_keys {

std::shared_ptr<SignedInAccount> session_account(std::shared_ptr<session::SessionManager> sessions);

}  // namespace zelk::desktop::automation_keys
