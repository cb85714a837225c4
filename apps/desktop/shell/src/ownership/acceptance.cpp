/*
 * Sends ownership acceptance requests to the daemon and turns its replies into typed results or
 * CommandErrors. The GET, POST and DELETE functions share send_acceptance_request, which fails
 * only when no reply came and otherwise hands back the reply whatever its status. Each function
 * then picks out its own success status, and a 200 body must pass parse_acceptance_reply. Other
 * replies become refusals that keep the daemon's code only when PASS_THROUGH lists it. No state is
 * kept between calls.
 */
#include "ownership/acceptance.hpp"

#include <array>

#include "native_sync/recovery_code.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::ownership {
namespace {

namespace json = common::json;
using commands::CommandError;

// Codes that reach the caller unchanged. Keep the array size equal to the number of entries: a
// larger size would add empty entries, and an empty error code would then count as known.
constexpr std::array<std::string_view, 22> PASS_THROUGH{
    "sync.locked",          "sync.conflict",          "sync.read_only",        "sync.lease_held",
    "sync.lease_lost",      "sync.pending_key",       "sync.key_version",      "ownership.conflict",
    "sync.quota_exceeded",  "sync.invalid_bundle",    "sync.upload_expired",   "sync.claim_required",
    "sync.resource_limit",  "sync.feature_disabled",  "sync.object_too_large", "sync.checksum_mismatch",
    "sync.upload_incomplete", "sync.store_unavailable", "sync.transfer_conflict", "sync.unsupported_cookie",
    "sync.idempotency_conflict", "sync.envelope_unconfirmed"};

// The daemon's error body: {"error": code}, other members ignored, or [code].
struct ErrorCode {
  common::SecretString error;
  static constexpr std::string_view json_name = "ErrorCode";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() { return std::tuple{json::field("error", &ErrorCode::error)}; }
};

// Keeps the daemon's status in either case. A 409 with "sync.conflict" keeps that code, while a
// 500 with an unlisted code becomes "team.ownership_acceptance_failed" with status 500.
CommandError refused(std::uint16_t status, std::optional<std::string> code) {
  return CommandError{code.value_or("team.ownership_acceptance_failed"), "the daemon rejected ownership acceptance",
                      status, std::nullopt};
}

// The status is a fixed 502 because the daemon's own was 200, which would look like success in an
// error.
CommandError invalid_response() {
  return CommandError{"sync.invalid_response", "the daemon returned an invalid ownership acceptance response", 502,
                      std::nullopt};
}

}  // namespace

// An unreadable body and an unlisted code both give none, so callers treat them alike. The result
// is a copy of the listed text and does not depend on the parsed record.
std::optional<std::string> known_error_code(std::string_view body) {
  auto parsed = json::read_document<ErrorCode>(body);
  if (!parsed) return std::nullopt;
  const auto code = parsed->error.view();
  for (auto known : PASS_THROUGH)
    if (code == known) return std::string(known);
  return std::nullopt;
}

std::expected<AcceptanceReply, CommandError> parse_acceptance_reply(std::string_view body) {
  auto parsed = json::read_document<AcceptanceReply>(body);
  if (!parsed) return std::unexpected(invalid_response());
  if (!native_sync::check_recovery_code(parsed->recovery_code.view()) ||
      !common::is_uuid_shaped_text(parsed->workspace_id) || !common::is_uuid_shaped_text(parsed->owner_user_id))
    return std::unexpected(invalid_response());  // the record and its recovery code are wiped as it goes
  return std::move(*parsed);
}

// The strings and the body are taken by value so that they live in the coroutine across its
// suspension. The client, supervisor and connection are references and must stay alive until it
// completes.
boost::asio::awaitable<std::expected<api::ApiResponse, CommandError>> send_acceptance_request(
    const api::ApiClient& client, daemon::Supervisor& supervisor, std::string method, std::string idempotency_key,
    std::optional<json::Value> body, const daemon::DaemonConnection& connection) {
  api::ApiRequest request;
  request.method = std::move(method);
  request.path = std::string(ACCEPT_PATH);
  request.headers = api::Pairs{{"idempotency-key", std::move(idempotency_key)}};
  request.body = std::move(body);
  auto reply = co_await client.send(supervisor, connection, request);
  // Status 0 marks a request that got no HTTP reply, as opposed to one the daemon refused.
  if (!reply) co_return std::unexpected(CommandError{"team.ownership_acceptance_failed", reply.error(), 0, std::nullopt});
  co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<Lookup, CommandError>> get_acceptance(const api::ApiClient& client,
                                                                           daemon::Supervisor& supervisor,
                                                                           std::string idempotency_key,
                                                                           const daemon::DaemonConnection& connection) {
  auto reply = co_await send_acceptance_request(client, supervisor, "GET", std::move(idempotency_key), std::nullopt,
                                                connection);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto body = reply->body.view();
  if (reply->status == 200) {
    auto accepted = parse_acceptance_reply(body);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    co_return Lookup{std::move(*accepted)};
  }
  // Having no acceptance is an ordinary answer to a lookup, so a 404 is a result whatever its body
  // says.
  if (reply->status == 404) co_return Lookup{NoAcceptance{}};
  auto code = known_error_code(body);
  // Both status and code must match. A 409 with "sync.conflict" is returned as an error under that
  // code.
  if (reply->status == 409 && code == "ownership.conflict") co_return Lookup{Conflict{}};
  co_return std::unexpected(refused(reply->status, std::move(code)));
}

// Unlike the lookup, this treats 404 and "ownership.conflict" as errors. A 200 whose body fails
// the checks gives "sync.invalid_response", which does not show that the daemon left the ownership
// unaccepted.
boost::asio::awaitable<std::expected<AcceptanceReply, CommandError>> post_acceptance(
    const api::ApiClient& client, daemon::Supervisor& supervisor, std::string idempotency_key, std::string token,
    std::string expected_workspace_id, const daemon::DaemonConnection& connection) {
  json::Value body = json::Value::object({{"token", std::move(token)}, {"expected_workspace_id", std::move(expected_workspace_id)}});
  auto reply = co_await send_acceptance_request(client, supervisor, "POST", std::move(idempotency_key), std::move(body),
                                                connection);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 200) co_return parse_acceptance_reply(reply->body.view());
  co_return std::unexpected(refused(reply->status, known_error_code(reply->body.view())));
}

boost::asio::awaitable<std::expected<void, CommandError>> delete_acceptance(const api::ApiClient& client,
                                                                            daemon::Supervisor& supervisor,
                                                                            std::string idempotency_key,
                                                                            const daemon::DaemonConnection& connection) {
  auto reply = co_await send_acceptance_request(client, supervisor, "DELETE", std::move(idempotency_key), std::nullopt,
                                                connection);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only 204 counts as deleted; a 404 for an acceptance that is not there comes back as an error
  // with status 404.
  if (reply->status == 204) co_return std::expected<void, CommandError>{};
  co_return std::unexpected(refused(reply->status, known_error_code(reply->body.view())));
}

}  // namespace zelk::desktop::ownership
