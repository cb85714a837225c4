// The three daemon requests of one team ownership acceptance (look up, accept, remove) on
// /v1/team/ownership-transfers/accept, all under the same idempotency key, the reading of the
// daemon's acceptance record, and the daemon error codes that pass through to the web UI.
// Requests go through the daemon API client; failures are CommandErrors, and a daemon refusal
// never shows the daemon's own message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "commands/error.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::ownership {

inline constexpr std::string_view ACCEPT_PATH = "/v1/team/ownership-transfers/accept";

struct AcceptanceReply {
  std::string workspace_id;
  std::string owner_user_id;
  common::SecretString recovery_code;

  static constexpr std::string_view json_name = "AcceptanceReply";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("workspace_id", &AcceptanceReply::workspace_id),
                      json::field("owner_user_id", &AcceptanceReply::owner_user_id),
                      json::field("recovery_code", &AcceptanceReply::recovery_code)};
  }
};

struct NoAcceptance {};
struct Conflict {};
using Lookup = std::variant<AcceptanceReply, NoAcceptance, Conflict>;

// The pass-through code in a daemon error body {"error": code} (or [code]), or none.
std::optional<std::string> known_error_code(std::string_view body);
std::expected<AcceptanceReply, commands::CommandError> parse_acceptance_reply(std::string_view body);

boost::asio::awaitable<std::expected<api::ApiResponse, commands::CommandError>> send_acceptance_request(
    const api::ApiClient& client, daemon::Supervisor& supervisor, std::string method, std::string idempotency_key,
    std::optional<common::json::Value> body, const daemon::DaemonConnection& connection);

boost::asio::awaitable<std::expected<Lookup, commands::CommandError>> get_acceptance(
    const api::ApiClient& client, daemon::Supervisor& supervisor, std::string idempotency_key,
    const daemon::DaemonConnection& connection);
boost::asio::awaitable<std::expected<AcceptanceReply, commands::CommandError>> post_acceptance(
    const api::ApiClient& client, daemon::Supervisor& supervisor, std::string idempotency_key, std::string token,
    std::string expected_workspace_id, const daemon::DaemonConnection& connection);
boost::asio::awaitable<std::expected<void, commands::CommandError>> delete_acceptance(
    const api::ApiClient& client, daemon::Supervisor& supervisor, std::string idempotency_key,
    const daemon::DaemonConnection& connection);

}  // namespace zelk::desktop::ownership
