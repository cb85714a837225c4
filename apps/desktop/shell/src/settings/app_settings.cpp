/*
 * Turns the settings record into its two JSON texts and reads it back through the field table
 * declared with the record. The file text is built from the loose object plus two optional keys,
 * while the command reply is written key by key. Both readers apply the same table, one to text
 * and one to a parsed object.
 */
#include "settings/app_settings.hpp"

#include "zelk/common/json_write.hpp"

namespace zelk::desktop::settings {

std::string_view theme_name(Theme theme) { return json::EnumText<Theme>::name(theme); }
std::string_view channel_name(UpdateChannel channel) { return json::EnumText<UpdateChannel>::name(channel); }

json::Value AppSettings::to_object() const {
  json::Value v = json::Value::object();
  v["theme"] = std::string(theme_name(theme));
  v["locale"] = locale;
  // An unset folder is written as null, not left out, and the reader accepts null for this field.
  v["data_dir"] = data_dir ? json::Value(*data_dir) : json::Value(nullptr);
  v["check_updates"] = check_updates;
  v["crash_reports"] = crash_reports;
  v["first_run_completed"] = first_run_completed;
  v["onboarding_dismissed"] = onboarding_dismissed;
  return v;
}

std::string AppSettings::serialize() const {
  // A loose value keeps its keys sorted by byte value at every level, which is the file's order.
  json::Value v = to_object();
  // Left out when empty, as the stable channel is below. Both fields have defaults, so reading the
  // file back gives an equal record.
  if (!update_security.empty()) {
    json::Value entries = json::Value::object();
    for (const auto& [channel, mark] : update_security) {
      json::Value e = json::Value::object();
      e["sequence"] = mark.sequence;
      e["signed_digest"] = mark.signed_digest;
      e["clock_highwater_ms"] = mark.clock_highwater_ms;
      entries[channel] = std::move(e);
    }
    v["update_security"] = std::move(entries);
  }
  if (update_channel == UpdateChannel::Beta) v["update_channel"] = std::string(channel_name(update_channel));
  std::string text = json::dump_pretty(v);
  text.push_back('\n');
  return text;
}

// The writer emits keys in call order, so these calls must follow the declaration order. Dumping
// `to_object` would sort them instead.
std::string settings_object_text(const AppSettings& s) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("theme").string(theme_name(s.theme));
  w.key("locale").string(s.locale);
  w.key("data_dir");
  if (s.data_dir) w.string(*s.data_dir);
  else w.null();
  w.key("check_updates").boolean(s.check_updates);
  w.key("crash_reports").boolean(s.crash_reports);
  w.key("first_run_completed").boolean(s.first_run_completed);
  w.key("onboarding_dismissed").boolean(s.onboarding_dismissed);
  w.end_object();
  return w.take();
}

json::Result<AppSettings> read_settings(std::string_view text) { return json::read_document<AppSettings>(text); }

json::Result<AppSettings> read_settings(const json::Value& object) { return json::from_value<AppSettings>(object); }

}  // namespace zelk::desktop::settings
