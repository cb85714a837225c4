// The web UI's way to the daemon's general API: `api_request`. Routes that carry secrets are
// native-only and answered here with 423 without anything being sent; everything else goes
// through the daemon API client under its rules; replies on the automation key routes are held
// to the key-material guard so no raw key reaches the page. The page never sees the token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::app {

// Compared with the canonical path, for every method.
bool is_native_only(std::string_view canonical_path);
bool is_automation_key_route(std::string_view canonical_path);

// The reply's JSON text {"status","headers","body"} in a wiped buffer: the body's own block when
// it has the room for the text around it and its escapes (see REPLY_ROOM), so a large body is
// neither copied nor held twice.
common::SecretBuffer reply_json(api::ApiResponse&& response);

// What api_request asks the client to keep around a reply body: the text before it ("status",
// "headers", the key "body", the opening quote) and its escapes.
inline constexpr api::BodyRoom REPLY_ROOM{1024, 64, 1};

// The reply object's JSON text with the room its body took in the client's reply budget: the
// room is given back with the text, once the page has read it, so bodies on their way to the
// page count against the budget and later replies wait for room.
struct PageReply {
  common::SecretBuffer text;
  api::ReplyBudget::Grant room;
};

// The command body: the reply object, or the failure text.
boost::asio::awaitable<std::expected<PageReply, std::string>> api_request(const api::ApiClient& client,
                                                                          daemon::Supervisor& supervisor,
                                                                          const api::ApiRequest& request);

}  // namespace zelk::desktop::app
