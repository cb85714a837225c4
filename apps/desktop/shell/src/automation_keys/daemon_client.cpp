/*
 * Talks to the daemon about automation keys on behalf of one snapshot, taken by `context`.
 * `daemon_key_request` runs the order that matters: context read, key request, context read, each
 * through `send_request`. A reply passes the status check, then the search for key material, then
 * the strict parse, and failures are reduced to fixed error codes.
 */
#include "automation_keys/daemon_client.hpp"

#include "automation_keys/key_material.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace json = common::json;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The runner's own verdicts on the snapshot pass; every other failure is a daemon out of reach.
std::string_view as_offline(std::string_view code) {
  return code == SIGN_IN || code == CONTEXT_CHANGED ? code : OFFLINE;
}

}  // namespace

bool one_clean_value(std::string_view body) {
  // The loose parse sees members that the strict records do not know, so key material in an
  // unexpected field is found too. The parsed copy is wiped before the verdict is returned,
  // whichever way it went.
  auto parsed = json::read_value(body);
  if (!parsed) return false;
  const bool clean = json_free_of_key_material(*parsed);
  api::wipe_strings(*parsed);
  return clean;
}

AutomationResult<AutomationContext> context(const webshell::AppHandle& app) {
  auto& account = app.state<SignedInAccount>();
  auto& supervisor = app.state<daemon::Supervisor>();
  auto connection = supervisor.connection();
  if (!connection) return std::unexpected(OFFLINE);
  auto identity = account.identity();
  // A missing or invalid identity is reported as a changed context, while a missing connection
  // above counts as offline.
  if (!identity || !identity->context.is_valid()) return std::unexpected(CONTEXT_CHANGED);
  AutomationContext snapshot{supervisor.home(), std::move(*connection), std::move(*identity), app};
  if (auto checked = check_snapshot(snapshot); !checked) return std::unexpected(checked.error());
  return snapshot;
}

boost::asio::awaitable<AutomationResult<Context>> fetch_context(const AutomationContext& snapshot) {
  api::ApiRequest request;
  request.method = "GET";
  request.path = std::string(CONTEXT_PATH);
  auto reply = co_await send_request(snapshot, request);
  if (!reply) co_return std::unexpected(as_offline(reply.error()));
  if (!is_success(reply->status)) co_return std::unexpected(map_daemon_error(*reply));
  const std::string_view body = reply->body.view();
  if (!one_clean_value(body)) co_return std::unexpected(RESPONSE);
  auto read = read_strict<Context>(body);
  if (!read || !read->is_valid()) co_return std::unexpected(RESPONSE);
  co_return std::move(*read);
}

AutomationResult<KeyMetadata> read_key_reply(const api::ApiResponse& reply) {
  if (!is_success(reply.status)) return std::unexpected(map_daemon_error(reply));
  const std::string_view body = reply.body.view();
  if (!one_clean_value(body)) return std::unexpected(RESPONSE);
  auto read = read_strict<KeyReply>(body);
  if (!read) return std::unexpected(RESPONSE);
  return std::move(read->key);
}

// The body is looked at before the status: a 401 whose error ends in "context_changed" gives
// `CONTEXT_CHANGED`, not `SIGN_IN`. A body that does not parse, or has no such string, leaves the
// choice to the status.
std::string_view map_daemon_error(const api::ApiResponse& reply) {
  if (auto parsed = json::read_value(reply.body.view()); parsed) {
    bool changed = false;
    if (parsed->is_object()) {
      const auto error = parsed->find("error");
      changed = error != parsed->end() && error->is_string() &&
                std::string_view(error->get_ref<const std::string&>()).ends_with("context_changed");
    }
    api::wipe_strings(*parsed);
    if (changed) return CONTEXT_CHANGED;
  }
  if (reply.status == 401) return SIGN_IN;
  if (reply.status == 403) return DENIED;
  return UNCONFIRMED;
}

boost::asio::awaitable<AutomationResult<std::optional<KeyMetadata>>> daemon_key_request(
    const AutomationContext& snapshot, std::string_view key_id, std::string_view method, const Context& expected,
    std::optional<std::string_view> new_name) {
  using Out = AutomationResult<std::optional<KeyMetadata>>;
  // Bad arguments are turned away before any request is sent. The id also becomes part of the
  // request path, so it must be a plain lower-case UUID.
  if (!is_lower_uuid(key_id) || !expected.is_valid() || (new_name && !valid_key_name(*new_name)))
    co_return Out(std::unexpected(INVALID));
  {
    auto before = co_await fetch_context(snapshot);
    if (!before) co_return Out(std::unexpected(before.error()));
    if (*before != expected) co_return Out(std::unexpected(CONTEXT_CHANGED));
  }
  api::ApiRequest request;
  request.method = std::string(method);
  request.path = std::string(KEYS_PATH) + "/" + std::string(key_id);
  if (new_name) request.body = json::Value::object({{"name", std::string(*new_name)}});
  auto reply = co_await send_request(snapshot, request);
  if (!reply) co_return Out(std::unexpected(as_offline(reply.error())));
  std::optional<KeyMetadata> record;
  // Only a DELETE answered 204 goes without a record. A DELETE answered 200 must still carry a
  // valid key reply.
  if (!(method == "DELETE" && reply->status == 204)) {
    auto key = read_key_reply(*reply);
    if (!key) co_return Out(std::unexpected(key.error()));
    // `read_key_reply` does not check the record itself, so it is tied here to the key that was
    // asked for and to the expected workspace.
    if (!key->is_valid() || key->id != key_id || key->workspace_id != expected.workspace_id)
      co_return Out(std::unexpected(RESPONSE));
    record = std::move(*key);
  }
  {
    // The daemon has already answered the request by now. An error from this read therefore does
    // not mean that a rename or revoke had no effect.
    auto after = co_await fetch_context(snapshot);
    if (!after) co_return Out(std::unexpected(after.error()));
    if (*after != expected) co_return Out(std::unexpected(CONTEXT_CHANGED));
  }
  co_return Out(std::move(record));
}

}  // namespace zelk::desktop::automation_keys
