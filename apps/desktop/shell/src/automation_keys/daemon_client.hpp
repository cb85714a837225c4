// The automation key commands' client of the daemon's automation key API: the snapshot every
// command takes first, the read of the daemon's automation context, one request on one key
// (show, rename, revoke) fenced by a context read before and after it, the reading of a one-key
// reply and the mapping of the daemon's refusals to automation error codes. Every request leaves
// through the runner (runner.hpp). Errors are automation error codes alone; nothing is logged and
// no transport text, parse message or reply body is passed on.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "automation_keys/records.hpp"
#include "automation_keys/runner.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

// The snapshot: the supervisor's current connection and home and the signed-in identity, checked
// once as the runner checks it.
AutomationResult<AutomationContext> context(const webshell::AppHandle& app);

// GET the daemon's automation context; it must be a valid context (the runner has already
// compared it with the snapshot's identity).
boost::asio::awaitable<AutomationResult<Context>> fetch_context(const AutomationContext& snapshot);

// "GET", "PATCH" (with `new_name`) or "DELETE" on one key, between two context reads that must
// both report `expected`. A revoke answered 204 gives no record.
boost::asio::awaitable<AutomationResult<std::optional<KeyMetadata>>> daemon_key_request(
    const AutomationContext& snapshot, std::string_view key_id, std::string_view method, const Context& expected,
    std::optional<std::string_view> new_name);

// The key of a 2xx reply that is exactly one JSON value, free of key material and a strict
// `KeyReply`; the record is not checked further. Another status is mapped.
AutomationResult<KeyMetadata> read_key_reply(const api::ApiResponse& reply);

// Exactly one JSON value that holds no key material anywhere (the loose copy is wiped again).
bool one_clean_value(std::string_view body);

// The code for a reply whose status lies outside 200-299.
std::string_view map_daemon_error(const api::ApiResponse& reply);

}  // namespace zelk::desktop::automation_keys
