/*
 * Reads a runtime manifest from bytes or text and turns it back into a JSON value.
 * RuntimeManifest::serialize builds the outer object and calls the serialize methods of the nested
 * records, whose keys are written by hand and must be kept in step with their fields.
 */
#include "core/records/manifest.hpp"

namespace zelk::bridge::manifest {

json::Value Source::serialize() const {
  json::Value v = json::Value::object();
  v["git_commit"] = git_commit;
  v["sdk_commit"] = sdk_commit;
  return v;
}

json::Value FileRef::serialize() const {
  json::Value v = json::Value::object();
  // A missing mode is written as null, so the key is present either way.
  v["mode"] = mode ? json::Value(static_cast<std::uint64_t>(*mode)) : json::Value(nullptr);
  v["path"] = path;
  v["sha256"] = sha256;
  v["size"] = size;
  return v;
}

json::Value RuntimeManifest::serialize() const {
  json::Value v = json::Value::object();
  v["app_version"] = app_version;
  v["auth_protocol"] = auth_protocol;
  v["cli"] = cli.serialize();
  v["daemon"] = daemon.serialize();
  v["engine_ticket"] = engine_ticket;
  v["protocol"] = protocol;
  json::Value list = json::Value::array();
  // Resources keep the order they have in the record; nothing is sorted or merged.
  for (const auto& r : resources) list.push_back(r.serialize());
  v["resources"] = std::move(list);
  v["schema"] = schema;
  v["source"] = source.serialize();
  v["target"] = std::string(target_name(target));
  return v;
}

json::Result<RuntimeManifest> read_manifest(std::span<const std::uint8_t> bytes) {
  return json::read_document<RuntimeManifest>(bytes);
}

json::Result<RuntimeManifest> read_manifest(std::string_view bytes) { return read_record<RuntimeManifest>(bytes); }

std::string_view target_name(Target target) { return json::EnumText<Target>::name(target); }

}  // namespace zelk::bridge::manifest
