/*
 * Reveals the daemon's bearer token as a JSON string and asks the daemon to replace it. Both
 * functions take the token from the supervisor's current connection; the rotation reads that
 * connection before and after the request and succeeds only when the two tokens differ.
 */
#include "automation_keys/daemon_token.hpp"

#include "api/client.hpp"
#include "automation_keys/key_commands.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::automation_keys {

inline constexpr std::string_view ROTATE_PATH = "/v1/daemon/token/rotate";

std::expected<common::SecretBuffer, std::string> reveal_api_token(const webshell::AppHandle& app) {
  auto connection = app.state<daemon::Supervisor>().connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  common::SecretBuffer out;
  // The two extra bytes are the quotes: a 40-byte token with nothing to escape needs 42.
  out.reserve(connection->token.size() + 2);
  common::json::append_escaped(out, connection->token.view());
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> api_token_rotate(webshell::AppHandle app) {
  using Out = std::expected<std::string, std::string>;
  auto& supervisor = app.state<daemon::Supervisor>();
  auto old = supervisor.connection();
  if (!old) co_return Out(std::unexpected(std::move(old.error())));
  api::ApiRequest request;
  request.method = "POST";
  request.path = std::string(ROTATE_PATH);
  const auto& client = app.state<api::ApiClient>();
  auto reply = co_await client.send(supervisor, *old, request);
  // The client reports a changed connection when the token file already holds the new token as
  // the answer arrives: that rotation went through.
  const bool done = reply ? reply->status == 200 : reply.error() == api::CONNECTION_CHANGED;
  // Any other status or error ends here, without the second read of the token.
  if (!done) co_return Out(std::unexpected(std::string(TOKEN_UNCHANGED)));
  auto fresh = supervisor.connection();
  if (!fresh) co_return Out(std::unexpected(std::move(fresh.error())));
  // An accepted answer alone is not enough. If the connection read afterwards still has the old
  // token, the caller is told that nothing changed.
  if (fresh->token == old->token.view()) co_return Out(std::unexpected(std::string(TOKEN_UNCHANGED)));
  co_return Out(std::string(R"({"ok":true})"));
}

}  // namespace zelk::desktop::automation_keys
