// The records of the pairing channel between the desktop program and the daemon side of the
// bridge (Device, Hello, HelloAck, SocketEndpoints, PermitRequest, PermitAck) and the admission
// records the daemon exchanges with the bridge for a permitted request (AdmitRequest,
// AdmissionReply). Readers are strict (unknown, repeated and missing keys refused, JSON types
// exact) and check nothing else; the value rules that the consuming side applies are offered as
// separate predicates. This module owns no framing, no socket and no permit state: the pairing
// listener and the desktop peer do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/records/runtime.hpp"

namespace zelk::bridge::pairing {

inline constexpr std::string_view kHelloSchema = "zelk-gui-peer/v1";

// Frame bounds the daemon side reads with.
inline constexpr std::size_t kHelloFrameLimit = 716800;
inline constexpr std::size_t kPermitRequestFrameLimit = 16384;
// The largest request body a permit may cover.
inline constexpr std::uint64_t kMaxPermittedBody = 16384;

// This computer's device as the daemon knows it. Sent inside HelloAck and AdmissionReply, always
// with its keys in the order below.
struct Device {
  std::string device_id;
  std::string sign_pub;
  std::string kx_pub;
  std::string hw_hash;
  std::string platform;
  std::string app_version;

  static constexpr std::string_view json_name = "Device";
  static constexpr auto json_fields() {
    return std::tuple{json::field("device_id", &Device::device_id), json::field("sign_pub", &Device::sign_pub),
                      json::field("kx_pub", &Device::kx_pub),       json::field("hw_hash", &Device::hw_hash),
                      json::field("platform", &Device::platform),   json::field("app_version", &Device::app_version)};
  }
  bool operator==(const Device&) const = default;
};

// The desktop program's first frame. The desktop writes it with its keys in byte order
// (write_hello); the reader takes any order, and its array form follows the field order here.
struct Hello {
  std::string schema;
  std::string gui_path;  // the executable's path bytes
  std::string release;
  std::string sums;
  std::string signature;

  static constexpr std::string_view json_name = "Hello";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &Hello::schema), json::field("gui_path", &Hello::gui_path),
                      json::field("release", &Hello::release), json::field("sums", &Hello::sums),
                      json::field("signature", &Hello::signature)};
  }
  bool operator==(const Hello&) const = default;
};

struct HelloAck {
  std::string schema;
  std::string install_id;
  std::string generation;
  std::string home;
  Device device;

  static constexpr std::string_view json_name = "HelloAck";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &HelloAck::schema), json::field("install_id", &HelloAck::install_id),
                      json::field("generation", &HelloAck::generation), json::field("home", &HelloAck::home),
                      json::field("device", &HelloAck::device)};
  }
  bool operator==(const HelloAck&) const = default;
};

// One loopback TCP connection by its two ends, each side describing it from its own end.
struct SocketEndpoints {
  Endpoint local;
  Endpoint remote;

  static constexpr std::string_view json_name = "SocketEndpoints";
  static constexpr auto json_fields() {
    return std::tuple{json::field("local", &SocketEndpoints::local), json::field("remote", &SocketEndpoints::remote)};
  }
  bool operator==(const SocketEndpoints&) const = default;
};

struct PermitRequest {
  std::string method;
  std::string path;
  std::string body_sha256;
  std::uint64_t body_length = 0;
  SocketEndpoints socket;

  static constexpr std::string_view json_name = "PermitRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("method", &PermitRequest::method), json::field("path", &PermitRequest::path),
                      json::field("body_sha256", &PermitRequest::body_sha256),
                      json::field("body_length", &PermitRequest::body_length),
                      json::field("socket", &PermitRequest::socket)};
  }
  bool operator==(const PermitRequest&) const = default;
};

struct PermitAck {
  std::string permit;

  static constexpr std::string_view json_name = "PermitAck";
  static constexpr auto json_fields() { return std::tuple{json::field("permit", &PermitAck::permit)}; }
  bool operator==(const PermitAck&) const = default;

  // {"permit":"…"}: 49 bytes for a permit in its UUID form.
  static std::string to_vec(std::string_view permit);
};

// The daemon's request to admit one HTTP request that presents a permit. The two headers are
// optional in the object form but must be given (perhaps as null) in the array form.
struct AdmitRequest {
  std::string socket;
  std::string permit;
  std::string method;
  std::string path;
  std::optional<std::string> content_length;
  std::optional<std::string> transfer_encoding;

  static constexpr std::string_view json_name = "AdmitRequest";
  static constexpr auto json_fields() {
    using R = AdmitRequest;
    return std::tuple{json::field("socket", &R::socket), json::field("permit", &R::permit),
                      json::field("method", &R::method), json::field("path", &R::path),
                      json::field("contentLength", &R::content_length, json::Optional | json::Nullable),
                      json::field("transferEncoding", &R::transfer_encoding, json::Optional | json::Nullable)};
  }
  bool operator==(const AdmitRequest&) const = default;
};

struct AdmissionReply {
  std::string handle;
  std::string generation;
  std::string install_id;
  std::string canonical_home;
  Device device;

  static constexpr std::string_view json_name = "AdmissionReply";
  static constexpr auto json_fields() {
    using R = AdmissionReply;
    return std::tuple{json::field("handle", &R::handle), json::field("generation", &R::generation),
                      json::field("installId", &R::install_id), json::field("canonicalHome", &R::canonical_home),
                      json::field("device", &R::device)};
  }

  static std::string to_vec(std::string_view handle, std::string_view generation, std::string_view install_id,
                            std::string_view canonical_home, const Device& device);
};

// Readers of whole frames or argument texts (only JSON white space may follow the record).
json::Result<Device> read_device(std::string_view text);
json::Result<Hello> read_hello(std::span<const std::uint8_t> frame);
json::Result<HelloAck> read_hello_ack(std::string_view bytes);
json::Result<SocketEndpoints> read_socket_endpoints(std::string_view text);
json::Result<PermitRequest> read_permit_request(std::span<const std::uint8_t> frame);
json::Result<PermitAck> read_permit_ack(std::string_view bytes);
json::Result<AdmitRequest> read_admit_request(std::string_view text);

// Writers, compact, keys in the orders above (Hello: byte order of its keys).
std::string write_device(const Device& device);
std::string write_hello(const Hello& hello);
std::string write_hello_ack(const HelloAck& ack);
std::string write_permit_request(const PermitRequest& request);

// --- value rules of the consuming side --------------------------------------------------------

// 26 characters of the upper-case RFC 4648 base32 alphabet.
bool is_device_id(std::string_view text);
// Padded standard base64 of exactly 32 bytes that re-encodes to itself: 44 characters, "=" last.
bool is_canonical_key32_base64(std::string_view text);
bool is_lower_hex64(std::string_view text);
// A lowercase version-4 UUID text, the form of generations, socket handles and permits.
bool is_generation_text(std::string_view text);

// Every rule of Device: id, both keys, hardware hash, platform exactly "linux" (any version text).
bool device_rules_hold(const Device& device);
bool hello_rules_hold(const Hello& hello);
// The rules of a permit request other than its path, whose allow-list is the permit loop's.
bool permit_request_shape_holds(const PermitRequest& request);
// The desktop side accepts a permit only in the lowercase version-4 UUID form.
bool permit_ack_rules_hold(const PermitAck& ack);
// The desktop side's check of HelloAck against the runtime it discovered itself.
bool hello_ack_matches(const HelloAck& ack, std::string_view install_id, std::string_view generation,
                       std::string_view home);

}  // namespace zelk::bridge::pairing
