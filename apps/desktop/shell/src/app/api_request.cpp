#include "app/api_request.hpp"

#include <array>

#include "automation_keys/key_material.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::app {
using namespace api;
namespace {

namespace json = common::json;

constexpr std::array<std::string_view, 9> NATIVE_ONLY{
    "/v1/events/context",        "/v1/sync/keys/lock",
    "/v1/sync/keys/unlock",      "/v1/sync/keys/setup",
    "/v1/sync/keys/recover",     "/v1/sync/keys/rotation-code",
    "/v1/team/ownership-transfers/accept", "/v1/daemon/token/rotate",
    "/v1/automation/api-keys/provision",
};

void append(common::SecretBuffer& out, std::string_view text) { out.append(common::byte_view(text)); }

// The reply passes only when neither its header pair nor any text of its body could carry a key.
bool free_of_keys(const ApiResponse& response) {
  for (const auto& [name, value] : response.headers)
    if (!automation_keys::free_of_key_material(name) || !automation_keys::free_of_key_material(value)) return false;
  const std::string_view body = response.body.view();
  if (body.empty()) return true;
  auto parsed = json::read_value(body);
  if (!parsed) return false;
  const bool free = automation_keys::json_free_of_key_material(*parsed);
  wipe_strings(*parsed);
  return free;
}

common::SecretBuffer locked_reply() {
  ApiResponse locked;
  locked.status = 423;
  locked.headers.emplace_back("content-type", "application/json");
  locked.body = common::SecretString(R"({"error":"sync.locked","message":"this secret-bearing operation is native-only"})");
  return reply_json(std::move(locked));
}

}  // namespace

bool is_native_only(std::string_view canonical_path) {
  return std::find(NATIVE_ONLY.begin(), NATIVE_ONLY.end(), canonical_path) != NATIVE_ONLY.end();
}

bool is_automation_key_route(std::string_view canonical_path) {
  return canonical_path == "/v1/automation/api-keys" || canonical_path.starts_with("/v1/automation/api-keys/");
}

common::SecretBuffer reply_json(ApiResponse&& response) {
  common::SecretBuffer out;
  append(out, "{\"status\":");
  append(out, std::to_string(response.status));
  append(out, ",\"headers\":[");
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) append(out, ",");
    first = false;
    append(out, "[");
    json::append_escaped(out, name);
    append(out, ",");
    json::append_escaped(out, value);
    append(out, "]");
  }
  append(out, "],\"body\":");
  common::SecretBuffer body = std::move(response.body).take_bytes();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const std::size_t quoted = json::escaped_size(text);
  // The body's text is escaped where it lies and the rest written around it; the closing brace
  // takes the last byte.
  if (body.front_room() > out.size() && body.capacity() >= quoted) {
    json::escape_in_place(body, quoted);
    body.prepend(out.span());
    append(body, "}");
    out.reset();
    return body;
  }
  out.reserve(out.size() + quoted + 1);
  json::append_escaped(out, text);
  append(out, "}");
  return out;
}

boost::asio::awaitable<std::expected<PageReply, std::string>> api_request(const ApiClient& client,
                                                                          daemon::Supervisor& supervisor,
                                                                          const ApiRequest& request) {
  // The time-out runs from the moment the page asked, whatever the request waits for.
  const auto deadline = ApiClient::Clock::now() + client.options().timeout;
  auto connection = supervisor.connection();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto canonical = decode_path(request.path);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  // A native-only path is answered before the path rules, even one they would refuse.
  if (is_native_only(*canonical)) co_return PageReply{locked_reply(), {}};
  auto prepared = build_request(connection->base_url, connection->token, request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // From here on the route is the one the daemon will see.
  const std::string route = prepared->canonical_path;
  if (is_native_only(route)) co_return PageReply{locked_reply(), {}};
  prepared->reply_room = REPLY_ROOM;
  auto response = co_await client.send(supervisor, *connection, std::move(*prepared), deadline);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (is_automation_key_route(route) && !free_of_keys(*response))
    co_return std::unexpected(std::string("automation.response"));
  auto room = std::move(response->room);
  co_return PageReply{reply_json(std::move(*response)), std::move(room)};
}

}  // namespace zelk::desktop::app
