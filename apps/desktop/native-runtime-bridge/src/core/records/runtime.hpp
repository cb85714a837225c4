// The records that describe a registered daemon installation and its running instance, and the
// value types used inside every bridge record (Endpoint, ProcessStart, Lifecycle). They are read
// strictly and written compactly through the shared JSON record code; this header only declares
// them. Whether a record's values make sense (a clean path, a UUID, a live process) is checked by
// the code that uses it, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "zelk/common/json_record.hpp"

namespace zelk::bridge {

namespace json = zelk::common::json;

enum class Lifecycle { desktop, manual, persistent };

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  static constexpr std::string_view json_name = "Endpoint";
  static constexpr auto json_fields() {
    return std::tuple{json::field("host", &Endpoint::host), json::field("port", &Endpoint::port)};
  }
  bool operator==(const Endpoint&) const = default;
};

// Start identity of a process: on Linux the boot id and the start time in clock ticks since
// boot, both as text. The Windows form is read (peers may send it) but never matches here.
struct LinuxStart {
  std::string boot_id;
  std::string start_ticks;
  bool operator==(const LinuxStart&) const = default;
};
struct WindowsStart {
  std::string creation_filetime;
  bool operator==(const WindowsStart&) const = default;
};
using ProcessStart = std::variant<LinuxStart, WindowsStart>;

struct RuntimeDescriptor {
  std::string schema;
  std::string install_id;
  std::string app_version;
  std::string target;
  std::string manifest_path;
  std::string manifest_sha256;
  std::string home;
  std::string protocol;
  std::string auth_protocol;
  Lifecycle lifecycle = Lifecycle::desktop;

  static constexpr std::string_view json_name = "RuntimeDescriptor";
  static constexpr auto json_fields() {
    using R = RuntimeDescriptor;
    return std::tuple{json::field("schema", &R::schema),           json::field("install_id", &R::install_id),
                      json::field("app_version", &R::app_version), json::field("target", &R::target),
                      json::field("manifest_path", &R::manifest_path),
                      json::field("manifest_sha256", &R::manifest_sha256), json::field("home", &R::home),
                      json::field("protocol", &R::protocol),       json::field("auth_protocol", &R::auth_protocol),
                      json::field("lifecycle", &R::lifecycle)};
  }
  bool operator==(const RuntimeDescriptor&) const = default;
};

struct RuntimeInstance {
  std::string schema;
  std::string install_id;
  std::string generation;
  std::uint32_t pid = 0;
  std::string started_at;
  ProcessStart process_start;
  Endpoint endpoint;
  std::string daemon_sha256;

  static constexpr std::string_view json_name = "RuntimeInstance";
  static constexpr auto json_fields() {
    using R = RuntimeInstance;
    return std::tuple{json::field("schema", &R::schema),         json::field("install_id", &R::install_id),
                      json::field("generation", &R::generation), json::field("pid", &R::pid),
                      json::field("started_at", &R::started_at), json::field("process_start", &R::process_start),
                      json::field("endpoint", &R::endpoint),     json::field("daemon_sha256", &R::daemon_sha256)};
  }
  bool operator==(const RuntimeInstance&) const = default;
};

// The reply of runtimePrepare; written only, with camel-case keys.
struct RuntimeInfo {
  std::string install_id;
  std::string canonical_home;
  std::string generation;

  static constexpr std::string_view json_name = "RuntimeInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("installId", &RuntimeInfo::install_id),
                      json::field("canonicalHome", &RuntimeInfo::canonical_home),
                      json::field("generation", &RuntimeInfo::generation)};
  }
};

// The daemon's own pid file in the home; read only.
struct LegacyPid {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string host;
  std::string version;
  std::string started_at;
  std::optional<ProcessStart> process_start;

  static constexpr std::string_view json_name = "LegacyPid";
  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &LegacyPid::pid),         json::field("port", &LegacyPid::port),
                      json::field("host", &LegacyPid::host),       json::field("version", &LegacyPid::version),
                      json::field("started_at", &LegacyPid::started_at),
                      json::field("process_start", &LegacyPid::process_start, json::Defaulted | json::SkipIfNone)};
  }
};

inline constexpr std::string_view kRuntimeSchema = "zelk-runtime/v1";
inline constexpr std::string_view kInstanceSchema = "zelk-runtime-instance/v1";
inline constexpr std::string_view kAuthProtocol = "zelk-native-auth/v1";

// Strict reading of one whole record (only JSON white space may follow; nesting bounded at 127).
template <class T>
json::Result<T> read_record(std::string_view bytes) {
  return json::read_document<T>(bytes);
}
template <class T>
std::string write_record(const T& record) {
  return json::write_document(record);
}

}  // namespace zelk::bridge

template <>
struct zelk::common::json::EnumNames<zelk::bridge::Lifecycle> {
  static constexpr std::string_view name = "Lifecycle";
  static constexpr std::array<std::string_view, 3> names{"desktop", "manual", "persistent"};
};

// A ProcessStart is an object tagged by "os" (in any position), or an array whose first element is
// the tag followed by the named form's fields.
template <>
struct zelk::common::json::Codec<zelk::bridge::ProcessStart> {
  static constexpr std::string_view expected = "ProcessStart";
  static Result<void> read(Reader& r, zelk::bridge::ProcessStart& out);
  static void write(Writer& w, const zelk::bridge::ProcessStart& v);
};
