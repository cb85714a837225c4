/*
 * Turns the pairing and admission records into JSON text and back, and tests their values. The
 * readers and most writers hand the work to the shared record code, which follows each record's
 * json_fields; AdmissionReply::to_vec and write_hello place their keys by hand. Nothing here keeps
 * state between calls. A successful read does not run the value predicates, so a caller that needs
 * those rules reads first and then asks the matching predicate.
 */
#include "core/records/pairing.hpp"

#include <algorithm>

#include "zelk/common/encoding.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::bridge::pairing {
namespace {


// A symbol's position here is its six-bit value, which is_canonical_key32_base64 relies on, so the
// order must not change.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string PermitAck::to_vec(std::string_view permit) { return write_record(PermitAck{std::string(permit)}); }

std::string AdmissionReply::to_vec(std::string_view handle, std::string_view generation, std::string_view install_id,
                                   std::string_view canonical_home, const Device& device) {
  // Written straight from the views, without first copying them into an AdmissionReply. The keys
  // must be kept in step by hand with AdmissionReply::json_fields, in name and order.
  json::Writer w;
  w.begin_object();
  w.key("handle").string(handle);
  w.key("generation").string(generation);
  w.key("installId").string(install_id);
  w.key("canonicalHome").string(canonical_home);
  w.key("device");
  json::write_value(w, device);
  w.end_object();
  return w.take();
}

json::Result<Device> read_device(std::string_view text) { return read_record<Device>(text); }

json::Result<Hello> read_hello(std::span<const std::uint8_t> frame) {
  return json::read_document<Hello>(frame);
}

json::Result<HelloAck> read_hello_ack(std::string_view bytes) { return read_record<HelloAck>(bytes); }

json::Result<SocketEndpoints> read_socket_endpoints(std::string_view text) {
  return read_record<SocketEndpoints>(text);
}

json::Result<PermitRequest> read_permit_request(std::span<const std::uint8_t> frame) {
  return json::read_document<PermitRequest>(frame);
}

json::Result<PermitAck> read_permit_ack(std::string_view bytes) { return read_record<PermitAck>(bytes); }

json::Result<AdmitRequest> read_admit_request(std::string_view text) { return read_record<AdmitRequest>(text); }

std::string write_device(const Device& device) { return write_record(device); }

// The desktop program builds Hello as a loose object, so its keys come out in byte order.
std::string write_hello(const Hello& hello) {
  // A new key must be put at its sorted place by hand: "schema" comes before "signature" because c
  // sorts before i.
  json::Writer w;
  w.begin_object();
  w.key("gui_path").string(hello.gui_path);
  w.key("release").string(hello.release);
  w.key("schema").string(hello.schema);
  w.key("signature").string(hello.signature);
  w.key("sums").string(hello.sums);
  w.end_object();
  return w.take();
}

std::string write_hello_ack(const HelloAck& ack) { return write_record(ack); }

std::string write_permit_request(const PermitRequest& request) { return write_record(request); }

bool is_device_id(std::string_view text) {
  return text.size() == 26 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

bool is_canonical_key32_base64(std::string_view text) {
  // 32 bytes are 43 symbols carrying 258 bits and one "="; the last symbol's two spare bits must
  // be zero, or another text would decode to the same key.
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    // "=" is not in the alphabet, so padding before the last position is refused here.
    auto at = kBase64Alphabet.find(text[i]);
    if (at == std::string_view::npos) return false;
    // The first 42 symbols give 252 bits, so the last one supplies 4 and has 2 over. "E" has value
    // 4 and passes; "F" has value 5, a spare bit set, and is refused.
    if (i == 42 && (at & 0x3) != 0) return false;
  }
  return true;
}

bool is_lower_hex64(std::string_view text) {
  return common::is_hex_text(text, 64, common::HexCase::lower);
}

bool is_generation_text(std::string_view text) { return common::is_uuid_v4_text(text); }

bool device_rules_hold(const Device& device) {
  return is_device_id(device.device_id) && is_canonical_key32_base64(device.sign_pub) &&
         is_canonical_key32_base64(device.kx_pub) && is_lower_hex64(device.hw_hash) && device.platform == "linux";
}

bool hello_rules_hold(const Hello& hello) { return hello.schema == kHelloSchema; }

// Both length bounds are inclusive: 0 is refused, 1 and 16384 pass.
bool permit_request_shape_holds(const PermitRequest& request) {
  return request.method == "POST" && is_lower_hex64(request.body_sha256) && request.body_length >= 1 &&
         request.body_length <= kMaxPermittedBody;
}

bool permit_ack_rules_hold(const PermitAck& ack) { return is_generation_text(ack.permit); }

// The device inside the ack is not compared here; device_rules_hold is the separate test for it.
bool hello_ack_matches(const HelloAck& ack, std::string_view install_id, std::string_view generation,
                       std::string_view home) {
  return ack.schema == kHelloSchema && ack.install_id == install_id && ack.generation == generation &&
         ack.home == home;
}

}  // namespace zelk::bridge::pairing
