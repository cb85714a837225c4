// The daemon's bearer token as the web UI handles it: revealing it on the user's request, and
// asking the daemon to replace it. The program keeps no copy: the supervisor reads the token file
// afresh for every connection, so a token the daemon replaced is used from the next request on.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelk/common/secret.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

// The current token as a JSON string, built in wiped storage (it is a secret the page shows only
// when the user asks); else the supervisor's error text.
std::expected<common::SecretBuffer, std::string> reveal_api_token(const webshell::AppHandle& app);

// {"ok":true} once the daemon answered the rotation and the token read afterwards differs from
// the one before; else the supervisor's error text or "automation.token_unchanged".
boost::asio::awaitable<std::expected<std::string, std::string>> api_token_rotate(webshell::AppHandle app);

}  // namespace zelk::desktop::automation_keys
