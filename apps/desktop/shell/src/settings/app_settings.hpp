// The user's settings record `AppSettings` and its two JSON forms: the strict reader (for the
// file text and for a merged patch object) and the written forms (the pretty file text, the
// seven-key object the commands and the patch merge work on).
//
// This module owns the record's fields, defaults and wire forms only. It does no I/O and holds
// no lock: the store (store.hpp) decides when the record is read, merged and written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::desktop::settings {

namespace json = common::json;

enum class Theme { Dark, Light, System };

// The update channel last confirmed by the daemon.
enum class UpdateChannel { Stable, Beta };

// The last accepted signed-update identity of one channel. Every key is required, also in the
// array form, so a damaged entry never reads as a weaker high-water mark.
struct UpdateHighwater {
  std::uint64_t sequence = 0;
  std::string signed_digest;
  std::int64_t clock_highwater_ms = 0;

  static constexpr std::string_view json_name = "UpdateHighwater";
  static constexpr auto json_fields() {
    return std::tuple{json::field("sequence", &UpdateHighwater::sequence),
                      json::field("signed_digest", &UpdateHighwater::signed_digest),
                      json::field("clock_highwater_ms", &UpdateHighwater::clock_highwater_ms)};
  }
  bool operator==(const UpdateHighwater&) const = default;
};

// Keyed by channel name; std::string's ordering is by byte value, which is the file's key order. A
// channel given twice keeps the later entry.
using UpdateSecurityMap = std::map<std::string, UpdateHighwater>;

}  // namespace zelk::desktop::settings

namespace zelk::common::json {

template <>
struct EnumNames<desktop::settings::Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr std::array<std::string_view, 3> names{"dark", "light", "system"};
};

template <>
struct EnumNames<desktop::settings::UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr std::array<std::string_view, 2> names{"stable", "beta"};
};

}  // namespace zelk::common::json

namespace zelk::desktop::settings {

struct AppSettings {
  Theme theme = Theme::System;
  std::string locale = "system";
  // The folder exactly as stored: not trimmed, not checked to be absolute.
  std::optional<std::string> data_dir;
  bool check_updates = true;
  bool crash_reports = true;
  bool first_run_completed = false;
  bool onboarding_dismissed = false;
  UpdateSecurityMap update_security;
  UpdateChannel update_channel = UpdateChannel::Stable;

  // Declaration order: the array form, the expected keys of error texts and the key order of the
  // command replies follow it.
  static constexpr std::string_view json_name = "AppSettings";
  static constexpr auto json_fields() {
    using json::Defaulted;
    using json::Nullable;
    return std::tuple{json::field("theme", &AppSettings::theme, Defaulted),
                      json::field("locale", &AppSettings::locale, Defaulted),
                      json::field("data_dir", &AppSettings::data_dir, Defaulted | Nullable),
                      json::field("check_updates", &AppSettings::check_updates, Defaulted),
                      json::field("crash_reports", &AppSettings::crash_reports, Defaulted),
                      json::field("first_run_completed", &AppSettings::first_run_completed, Defaulted),
                      json::field("onboarding_dismissed", &AppSettings::onboarding_dismissed, Defaulted),
                      json::field("update_security", &AppSettings::update_security, Defaulted),
                      json::field("update_channel", &AppSettings::update_channel, Defaulted)};
  }

  // The seven keys the web UI sees and a patch may name (never `update_security` or
  // `update_channel`), as a loose object.
  [[nodiscard]] json::Value to_object() const;

  // The file text: pretty, keys sorted at every level, one line feed at the end;
  // `update_security` only when it has entries, `update_channel` only when it is beta.
  [[nodiscard]] std::string serialize() const;

  bool operator==(const AppSettings&) const = default;
};

std::string_view theme_name(Theme theme);
std::string_view channel_name(UpdateChannel channel);

// The settings object of the commands: the seven keys of `to_object` in declaration order,
// compact.
std::string settings_object_text(const AppSettings& settings);

// Reads settings file text by the settings' rules; errors end with " at line L column C".
json::Result<AppSettings> read_settings(std::string_view text);
// Reads a merged patch object by the same rules; errors carry no position.
json::Result<AppSettings> read_settings(const json::Value& object);

}  // namespace zelk::desktop::settings
