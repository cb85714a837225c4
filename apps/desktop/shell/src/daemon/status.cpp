/*
 * Turns a daemon status and a stop outcome into their published forms. The text and the loose JSON
 * value carry the same keys and must be changed together.
 */
#include "daemon/status.hpp"

#include "zelk/common/json_write.hpp"

namespace zelk::desktop::daemon {

// A fresh status with only a base URL gives state, base_url and managed:false, because managed is
// written even when false.
std::string DaemonStatus::serialize() const {
  common::json::Writer w;
  w.begin_object();
  w.key("state").string(state_json_text(state));
  if (version) w.key("version").string(*version);
  if (base_url) w.key("base_url").string(*base_url);
  if (pid) w.key("pid").uint(*pid);
  w.key("managed").boolean(managed);
  if (message) w.key("message").string(*message);
  if (code) w.key("code").string(*code);
  if (detail) w.key("detail").string(*detail);
  if (slow) w.key("slow").boolean(true);
  w.end_object();
  return w.take();
}

common::json::Value DaemonStatus::to_json() const {
  common::json::Value v = common::json::Value::object();
  v["state"] = std::string(state_json_text(state));
  if (version) v["version"] = *version;
  if (base_url) v["base_url"] = *base_url;
  if (pid) v["pid"] = *pid;
  v["managed"] = managed;
  if (message) v["message"] = *message;
  if (code) v["code"] = *code;
  if (detail) v["detail"] = *detail;
  if (slow) v["slow"] = true;
  return v;
}

// Version, message, detail and slow stay out, so a change in those alone cannot move the epoch
// worked out from these facts.
telemetry::StatusFacts DaemonStatus::facts() const {
  return telemetry::StatusFacts{state, code, base_url, pid, managed};
}

std::string debug_text(const StopOutcome& outcome) {
  if (std::holds_alternative<StopNotManaged>(outcome)) return "NotManaged";
  if (const auto* g = std::get_if<StopGraceful>(&outcome)) return "Graceful { stopping: " + std::to_string(g->stopping) + " }";
  return "Killed";
}

}  // namespace zelk::desktop::daemon
