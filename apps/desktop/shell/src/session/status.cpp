/*
 * Turns the account status into two JSON texts: the full object for the web UI and a shorter array
 * used to tell whether a change is worth announcing. Both go through the same helpers for the
 * workspace, vault and daemon parts, so a change to one of those helpers alters both texts.
 */
#include "session/status.hpp"

#include "zelk/common/json_write.hpp"

namespace zelk::desktop::session {
namespace {

namespace json = common::json;

void optional_text(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

void write_workspace(json::Writer& w, const std::optional<WorkspaceRef>& v) {
  if (v) json::write_value(w, *v);
  else w.null();
}

// The reason is left out when there is none, not written as null. A vault that was never loaded
// gives {"state":"locked","reason":"sync.vault_not_loaded"}.
void write_vault(json::Writer& w, const VaultState& v) {
  w.begin_object().key("state").string(v.locked ? "locked" : "ready");
  if (v.reason) w.key("reason").string(*v.reason);
  w.end_object();
}

void write_daemon(json::Writer& w, const DaemonHandoverStatus& d) {
  w.begin_object().key("session").string(daemon_session_text(d.session));
  w.key("device_id_match");
  // Null means the match is not known, which readers must keep apart from false.
  if (d.device_id_match) w.boolean(*d.device_id_match);
  else w.null();
  w.key("daemon_device_id");
  optional_text(w, d.daemon_device_id);
  w.key("grant_ready").boolean(d.grant_ready);
  w.key("sync_ready").boolean(d.sync_ready);
  w.key("generation");
  if (d.generation) w.uint(*d.generation);
  else w.null();
  w.end_object();
}

}  // namespace

std::string_view blocker_text(HandoverBlocker blocker) noexcept {
  // Everything but key_conflict gets the second text, so a new enumerator needs its own case here.
  return blocker == HandoverBlocker::key_conflict ? "key_conflict" : "daemon_update_required";
}

std::string_view daemon_session_text(DaemonSessionState state) noexcept {
  switch (state) {
    case DaemonSessionState::none: return "none";
    case DaemonSessionState::pending: return "pending";
    case DaemonSessionState::handed_over: return "handed_over";
    case DaemonSessionState::rejected: return "rejected";
  }
  // Reached only by a value outside the four enumerators.
  return "none";
}

std::string AccountStatus::serialize() const {
  json::Writer w;
  w.buffer().reserve(128);
  w.begin_object();
  w.key("state").string(state);
  w.key("device_id");
  optional_text(w, device_id);
  w.key("sign_pub");
  optional_text(w, sign_pub);
  w.key("workspace");
  write_workspace(w, workspace);
  w.key("email");
  optional_text(w, email);
  w.key("session_kind");
  optional_text(w, session_kind);
  w.key("online").boolean(online);
  w.key("last_refresh_at");
  optional_text(w, last_refresh_at);
  w.key("last_error");
  optional_text(w, last_error);
  w.key("removed").boolean(removed);
  w.key("device_removed").boolean(device_removed);
  w.key("checked").boolean(checked);
  w.key("reason");
  optional_text(w, reason);
  w.key("sync_vault");
  write_vault(w, sync_vault);
  w.key("daemon");
  write_daemon(w, daemon);
  w.key("handover_blocker");
  if (handover_blocker) w.string(blocker_text(*handover_blocker));
  else w.null();
  w.key("cloud_url").string(cloud_url);
  w.end_object();
  return w.take();
}

// Members are told apart by position alone, and JSON quoting keeps values distinct: no email gives
// null, while an email spelled null gives "null". Members left out, such as online or
// last_refresh_at, can change without changing the key.
std::string AccountStatus::comparison_key() const {
  json::Writer w;
  w.begin_array();
  w.string(state);
  write_workspace(w, workspace);
  optional_text(w, email);
  write_daemon(w, daemon);
  optional_text(w, reason);
  write_vault(w, sync_vault);
  optional_text(w, last_error);
  w.boolean(removed);
  w.boolean(device_removed);
  optional_text(w, session_kind);
  w.boolean(checked);
  w.end_array();
  return w.take();
}

}  // namespace zelk::desktop::session
