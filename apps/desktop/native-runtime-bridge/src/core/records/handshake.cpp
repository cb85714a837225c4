/*
 * Converts the handshake between its record and JSON. Reading from bytes or text fills the typed
 * record, while serialize names every key by hand, so a field added to the record's field list
 * must be added there as well.
 */
#include "core/records/handshake.hpp"

namespace zelk::bridge {

json::Value Handshake::serialize() const {
  json::Value v = json::Value::object();
  v["protocol"] = protocol;
  v["nonce"] = nonce;
  v["install_id"] = install_id;
  v["generation"] = generation;
  v["app_version"] = app_version;
  v["target"] = target;
  v["pid"] = static_cast<std::uint64_t>(pid);
  v["home"] = home;
  v["daemon_sha256"] = daemon_sha256;
  v["auth_protocol"] = auth_protocol;
  v["engine_ticket"] = engine_ticket;
  v["capabilities"] = capabilities;
  // Written as the enum's text name, not its number.
  v["lifecycle"] = std::string(json::EnumText<Lifecycle>::name(lifecycle));
  return v;
}

json::Result<Handshake> read_handshake(std::span<const std::uint8_t> body) {
  return json::read_document<Handshake>(body);
}

json::Result<Handshake> read_handshake(std::string_view body) { return read_record<Handshake>(body); }

std::string write_handshake(const Handshake& handshake) { return write_record(handshake); }

}  // namespace zelk::bridge
