/*
 * Sends one sync-key request to the daemon and turns its outcome into a checked key state or a
 * command error. The vault is delivered first, and the connection this yields carries the POST. A
 * status other than 200 goes to `rejection`, while a 200 body goes to `read_reply`, which parses
 * it strictly and then checks the state text.
 */
#include "native_sync/sync_keys.hpp"

#include <algorithm>
#include <array>

#include "daemon/supervisor.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
using commands::CommandError;

// `rejection` writes this prefix and `is_daemon_refusal` recognises it. Failed deliveries, failed
// sends and unreadable replies share the same error code, so the message text alone tells them
// apart.
constexpr std::string_view kRejectedPrefix = "daemon rejected the native sync request (HTTP ";
constexpr std::array<std::string_view, 4> kStates = {"ready", "pending_key", "pending_confirmation", "disabled"};

struct Reply {
  SyncKeyState key;
  static constexpr std::string_view json_name = "Reply";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() { return std::tuple{json::field("key", &Reply::key)}; }
};

CommandError failed(std::string message, std::uint16_t status = 500) {
  return CommandError{std::string(kNativeRecoveryFailed), std::move(message), status, std::nullopt};
}

// The daemon's error code: a string "code", a string "error", or "error"."code".
std::optional<std::string> daemon_code(const json::Value& body) {
  // A member of the wrong type does not end the search: {"code": 7, "error": {"code": "x"}} still
  // yields "x". A body that is not an object has no code.
  if (!body.is_object()) return std::nullopt;
  if (auto c = body.find("code"); c != body.end() && c->is_string()) return c->get<std::string>();
  if (auto e = body.find("error"); e != body.end()) {
    if (e->is_string()) return e->get<std::string>();
    if (e->is_object())
      if (auto c = e->find("code"); c != e->end() && c->is_string()) return c->get<std::string>();
  }
  return std::nullopt;
}

// Wipes the body's strings when it goes, whichever way the request ends.
struct WipedBody {
  json::Value value;
  ~WipedBody() { api::wipe_strings(value); }
};

// The one rule the record declaration cannot state: the state is one of four texts.
std::expected<SyncKeyState, std::string> known_state(SyncKeyState state) {
  if (std::find(kStates.begin(), kStates.end(), state.state) == kStates.end())
    return std::unexpected("unknown sync-key state `" + json::texts::bounded(state.state) + "`");
  return state;
}

}  // namespace

std::expected<SyncKeyState, std::string> SyncKeyState::deserialize(std::string_view text) {
  auto state = json::read_document<SyncKeyState>(text);
  if (!state) return std::unexpected(state.error().text());
  return known_state(std::move(*state));
}

std::string SyncKeysReply::serialize() const { return json::write_document(*this); }

std::expected<SyncKeyState, std::string> read_reply(std::string_view text) {
  auto reply = json::read_document<Reply>(text);
  if (!reply) return std::unexpected(reply.error().text());
  return known_state(std::move(reply->key));
}

CommandError rejection(std::uint16_t status, std::string_view body) {
  // A body that is not JSON is no separate failure; it falls through to the general rejection
  // below.
  auto value = json::read_value(body);
  if (value) {
    // The code is a copy, so it outlives the wiping of the parsed body. An absent code compares
    // unequal to the text.
    const auto code = daemon_code(*value);
    api::wipe_strings(*value);
    if (code == "sync.recovery_invalid")
      return CommandError{std::string(kRecoveryOutdated), std::string(kRecoveryRejected), 400, std::nullopt};
  }
  // The daemon's status appears only in the message: a 503 gives "... (HTTP 503)", while the
  // error's own status stays 500.
  return failed(std::string(kRejectedPrefix) + std::to_string(status) + ")");
}

bool is_daemon_refusal(const CommandError& error) {
  return error.code == kRecoveryOutdated || (error.code == kNativeRecoveryFailed && error.message.starts_with(kRejectedPrefix));
}

// The parameters are taken by value because the coroutine keeps them in its frame across its
// waits, when a caller's temporaries may be gone.
boost::asio::awaitable<std::expected<SyncKeyState, CommandError>> post_sync_key_request(SyncKeyRequestEnv env,
                                                                                        std::string path,
                                                                                        json::Value body) {
  // Takes the body over before the first wait, so a failed delivery, which returns before any
  // request exists, wipes it too.
  WipedBody wiped{std::move(body)};
  auto connection = co_await env.redeliver();
  if (!connection) co_return std::unexpected(failed(connection.error()));
  api::ApiRequest request;
  request.method = "POST";
  request.path = path;
  request.body = std::move(wiped.value);  // the request wipes it when it goes
  // `send` gets the connection and the request by reference; both live in this frame until the
  // reply has been handled.
  auto reply = co_await env.send(*connection, request);
  if (!reply) co_return std::unexpected(failed(reply.error()));
  if (reply->status != 200) co_return std::unexpected(rejection(reply->status, reply->body.view()));
  auto state = read_reply(reply->body.view());
  // The parser's own text is dropped for a fixed message, so no part of a malformed reply reaches
  // the command error.
  if (!state) co_return std::unexpected(failed(std::string(kInvalidKeyState)));
  co_return std::move(*state);
}

}  // namespace zelk::desktop::native_sync
