#include "cloud/native_records.hpp"

namespace zelk::desktop::cloud {
namespace {

namespace json = common::json;

// Reads `null` as none (a word starting with n that is not null is the reader's syntax error),
// anything else with `read_some`.
template <class T, class Fn>
json::Result<std::optional<T>> read_nullable(json::Reader& reader, Fn read_some) {
  if (reader.peek() == json::Token::Null) {
    if (auto n = reader.read_null(); !n) return std::unexpected(n.error());
    return std::optional<T>{};
  }
  T out;
  if (auto res = read_some(reader, out); !res) return std::unexpected(res.error());
  return std::optional<T>(std::move(out));
}

}  // namespace

NativeTargetDevice NativeTargetDevice::copy() const {
  return NativeTargetDevice{device_id.copy(), sign_pub.copy(), kx_pub.copy(), hw_hash.copy(),
                            platform, app_version.copy(), kx_guard};
}

void NativeTargetDevice::serialize(std::string_view member_name, json::Writer& writer) const {
  writer.key(member_name);
  json::write_value(writer, *this);
}

json::Result<NativeTargetDevice> NativeTargetDevice::deserialize(json::Reader& reader) {
  NativeTargetDevice out;
  if (auto res = json::Codec<NativeTargetDevice>::read(reader, out); !res) return std::unexpected(res.error());
  return out;
}

json::Result<std::optional<NativeRotation>> NativeRotation::deserialize(json::Reader& reader) {
  return read_nullable<NativeRotation>(reader, [](json::Reader& r, NativeRotation& out) {
    return json::Codec<NativeRotation>::read(r, out);
  });
}

void NativeRevocation::serialize(const std::optional<NativeRevocation>& revocation, json::Writer& writer) {
  writer.key("revocation");
  if (revocation)
    json::write_value(writer, *revocation);
  else
    writer.null();
}

json::Result<std::optional<NativeRevocation>> NativeRevocation::deserialize(json::Reader& reader) {
  return read_nullable<NativeRevocation>(reader, [](json::Reader& r, NativeRevocation& out) {
    return json::Codec<NativeRevocation>::read(r, out);
  });
}

json::Result<std::optional<PeerWorkspace>> PeerWorkspace::deserialize(json::Reader& reader) {
  return read_nullable<PeerWorkspace>(reader, [](json::Reader& r, PeerWorkspace& out) {
    return json::Codec<PeerWorkspace>::read(r, out);
  });
}

json::Result<std::optional<WireUuid>> deserialize_optional_uuid(json::Reader& reader) {
  return read_nullable<WireUuid>(reader, [](json::Reader& r, WireUuid& out) {
    return json::Codec<WireUuid>::read(r, out);
  });
}

}  // namespace zelk::desktop::cloud
