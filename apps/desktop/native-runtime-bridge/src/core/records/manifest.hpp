// The records of a payload's "runtime-manifest.json" (RuntimeManifest, Source, FileRef, Target,
// FileMode): strict reading from the file's bytes, and the in-memory JSON value whose sorted text
// is the input of the manifest digest. Only the form is checked here; the signature, the tags, the
// version, the paths and the digests are the manifest verification's, and so is bounding the
// file's size before it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/records/runtime.hpp"

namespace zelk::bridge::manifest {

inline constexpr std::string_view kManifestSchema = "zelk-runtime-manifest/v1";
inline constexpr std::string_view kEngineTicket = "zelk-launch/v1";

enum class Target { windows_x64, linux_x64 };

// Permission bits of a payload file, or no value (JSON null or the key left out).
using FileMode = std::optional<std::uint16_t>;

struct Source {
  std::string git_commit;
  std::string sdk_commit;

  static constexpr std::string_view json_name = "Source";
  static constexpr auto json_fields() {
    return std::tuple{json::field("git_commit", &Source::git_commit), json::field("sdk_commit", &Source::sdk_commit)};
  }
  bool operator==(const Source&) const = default;

  [[nodiscard]] json::Value serialize() const;
};

struct FileRef {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;
  FileMode mode;

  static constexpr std::string_view json_name = "FileRef";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &FileRef::path), json::field("size", &FileRef::size),
                      json::field("sha256", &FileRef::sha256),
                      json::field("mode", &FileRef::mode, json::Optional | json::Nullable)};
  }
  bool operator==(const FileRef&) const = default;

  // {"mode","path","sha256","size"}; "mode" is always present, null when it has no value.
  [[nodiscard]] json::Value serialize() const;
};

struct RuntimeManifest {
  std::string schema;
  std::string app_version;
  Target target = Target::linux_x64;
  Source source;
  std::string protocol;
  std::string auth_protocol;
  FileRef cli;
  FileRef daemon;
  std::vector<FileRef> resources;
  std::string engine_ticket;

  static constexpr std::string_view json_name = "RuntimeManifest";
  static constexpr auto json_fields() {
    using R = RuntimeManifest;
    return std::tuple{json::field("schema", &R::schema),     json::field("app_version", &R::app_version),
                      json::field("target", &R::target),     json::field("source", &R::source),
                      json::field("protocol", &R::protocol), json::field("auth_protocol", &R::auth_protocol),
                      json::field("cli", &R::cli),           json::field("daemon", &R::daemon),
                      json::field("resources", &R::resources), json::field("engine_ticket", &R::engine_ticket)};
  }
  bool operator==(const RuntimeManifest&) const = default;

  // The digest input: an object of the ten keys (sorted, as every loose object is), so neither
  // the key order nor the white space of the file changes it.
  [[nodiscard]] json::Value serialize() const;
};

json::Result<RuntimeManifest> read_manifest(std::span<const std::uint8_t> bytes);
json::Result<RuntimeManifest> read_manifest(std::string_view bytes);

std::string_view target_name(Target target);

}  // namespace zelk::bridge::manifest

template <>
struct zelk::common::json::EnumNames<zelk::bridge::manifest::Target> {
  static constexpr std::string_view name = "Target";
  static constexpr std::array<std::string_view, 2> names{"windows-x64", "linux-x64"};
};
