// The web UI's way to the daemon's general API: `api_request`. Routes that carry secrets are
// native-only and answered here with 423 without anything being sent; everything else goes
// through the daemon API client under its rules; replies on the automation key routes are held
// to the key-material guard so no raw key reaches the page. The page never sees the token.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/ipc.hpp"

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

// The reply object's text in pieces, for a body handed on while it is read: the text before the
// body, each piece of the body escaped, and the end. The pieces make reply_json's text of the
// whole reply: ill-formed UTF-8 becomes U+FFFD as it would in the whole body, and a sequence cut
// between two pieces waits for the next one.
class ReplyTextPieces {
 public:
  ReplyTextPieces() = default;
  ReplyTextPieces(const ReplyTextPieces&) = delete;
  ReplyTextPieces& operator=(const ReplyTextPieces&) = delete;
  ~ReplyTextPieces() { common::secure_zero(carry_.data(), carry_.size()); }
  static common::SecretBuffer head(const api::ApiResponse& response);
  common::SecretBuffer body(std::span<const std::uint8_t> bytes);
  common::SecretBuffer end();

 private:
  std::array<std::uint8_t, 3> carry_{};
  std::size_t carried_ = 0;
};

// Bodies of declared length from this size on reach the page while they are read: the daemon's
// reading and the escaping overlap WebKit's; smaller ones gain nothing from it.
inline constexpr std::size_t STREAM_FROM = std::size_t{4} << 20;

// api_request answering the page's call: the reply object or the failure text. A body of declared
// length of STREAM_FROM bytes or more goes to the page while it is read, unless the route's reply
// is checked whole (the automation key routes); its room in the budget is kept until the page has
// read it, as for a whole reply, and a failure after its first bytes went out (the connection
// changed, the daemon went away, the time ran out) still rejects the call with its text.
boost::asio::awaitable<void> answer_api_request(const api::ApiClient& client, daemon::Supervisor& supervisor,
                                                const api::ApiRequest& request, webshell::Responder reply);

}  // namespace zelk::desktop::app
