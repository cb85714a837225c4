/*
 * Sends daemon requests for a snapshot taken earlier and stops once the account, identity, daemon
 * home or connection no longer matches it. The snapshot is checked both before and after the
 * network call, since all of these can change while the coroutine is suspended. Two paths get a
 * further identity check: the provisioning body before it is sent and a successful context reply
 * after it arrives.
 */
#include "automation_keys/runner.hpp"

#include <vector>

#include "daemon/supervisor.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::automation_keys {
namespace {

// Drops empty parts, so "/a//b/" gives "a" and "b". The views point into `text`, which must
// outlive them.
std::vector<std::string_view> path_parts(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The provisioning body must name exactly the snapshot's identity; nothing else of it is read.
bool names_snapshot_identity(const api::ApiRequest& request, const Context& identity) {
  if (!request.body || !request.body->is_object()) return false;
  const auto found = request.body->find("expected");
  if (found == request.body->end()) return false;
  auto expected = common::json::from_value<Context>(*found);
  return expected && *expected == identity;
}

}  // namespace

// Compares the spelling only and does not touch the file system, so "." parts and links are not
// resolved. The leading slash is tested apart because splitting loses it: "/a/b" and "a/b" have
// equal parts.
bool same_home(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  if (x.starts_with('/') != y.starts_with('/')) return false;
  return path_parts(x) == path_parts(y);
}

AutomationResult<void> check_snapshot(const AutomationContext& snapshot) {
  auto& account = snapshot.app.state<SignedInAccount>();
  auto& supervisor = snapshot.app.state<daemon::Supervisor>();
  // Tested first so that a missing account reads as a sign-in error, not as a changed context.
  if (!account.is_loaded()) return std::unexpected(SIGN_IN);
  if (!same_home(supervisor.home(), snapshot.daemon_home)) return std::unexpected(CONTEXT_CHANGED);
  if (!supervisor.connection_is_current(snapshot.connection)) return std::unexpected(CONTEXT_CHANGED);
  const auto identity = account.identity();
  // The revision counts as well: an equal context under a new revision is still a change.
  if (!identity || identity->revision != snapshot.identity.revision || identity->context != snapshot.identity.context)
    return std::unexpected(CONTEXT_CHANGED);
  return {};
}

AutomationResult<Context> read_context_reply(std::string_view body) {
  auto context = read_strict<Context>(body);
  if (!context) return std::unexpected(RESPONSE);
  return std::move(*context);
}

// Both parameters are references used after the suspension, so the caller must keep them alive
// until the awaitable finishes.
boost::asio::awaitable<AutomationResult<api::ApiResponse>> send_request(const AutomationContext& snapshot,
                                                                        const api::ApiRequest& request) {
  auto& supervisor = snapshot.app.state<daemon::Supervisor>();
  snapshot.app.state<SignedInAccount>();
  if (auto checked = check_snapshot(snapshot); !checked) co_return std::unexpected(checked.error());
  if (request.path == PROVISION_PATH && !names_snapshot_identity(request, snapshot.identity.context))
    co_return std::unexpected(CONTEXT_CHANGED);
  const auto& client = snapshot.app.state<api::ApiClient>();
  auto reply = co_await client.send(supervisor, snapshot.connection, request);
  // The snapshot decides first: an answer for another identity or daemon is dropped, and a
  // failure while the identity changed is that change, not a lost daemon.
  if (auto checked = check_snapshot(snapshot); !checked) co_return std::unexpected(checked.error());
  if (!reply) co_return std::unexpected(OFFLINE);
  // Replies outside 200 to 299 skip this check and go back as values, leaving the caller to map
  // their status.
  if (request.path == CONTEXT_PATH && reply->status >= 200 && reply->status <= 299) {
    auto context = read_context_reply(reply->body.view());
    if (!context) co_return std::unexpected(context.error());
    // A readable context of another identity is a change, whereas an unreadable one is a response
    // error.
    if (*context != snapshot.identity.context) co_return std::unexpected(CONTEXT_CHANGED);
  }
  co_return std::move(*reply);
}

}  // namespace zelk::desktop::automation_keys
