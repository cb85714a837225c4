// The SDK request as it is accepted: a strict reading of one JSON document of at most 16 KiB
// (schema "zelk-runtime-client/v1", a 43-character nonce, the operation "resolve-direct-engine",
// the binding that names a runtime, and the engine release the caller requires or null). A
// request that breaks any rule is invalid and nothing is said about which; no connection is
// attempted for it. Pure functions over the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/common/json.hpp"

namespace zelk::bridge::sdk {

inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kNonceLength = 43;

struct BindingEndpoint {
  std::string host;  // "127.0.0.1" or "::1", as given
  std::uint16_t port = 0;
  bool operator==(const BindingEndpoint&) const = default;
};

// Which runtime to talk to; every member may be absent.
struct V1Binding {
  std::optional<std::string> home;
  std::optional<BindingEndpoint> endpoint;
  std::optional<std::string> descriptor_path;
  bool operator==(const V1Binding&) const = default;
};

struct Request {
  std::string nonce;
  V1Binding binding;
  std::optional<std::string> engine_version;
};

// The whole request grammar, in its order; nothing for an invalid request.
std::optional<Request> parse_request(std::span<const std::uint8_t> bytes);

std::optional<V1Binding> parse_v1_binding(const common::json::Value& value);
std::optional<BindingEndpoint> endpoint_value(const common::json::Value& value);
// 1 to 4096 bytes, no NUL, absolute, no "." or ".." component, and exactly the text its
// components rebuild ("/" alone is clean).
std::optional<std::string> clean_absolute(std::string_view text);

// `home` joined with "local" and "runtime.json".
std::string descriptor_path_of(std::string_view home);

}  // namespace zelk::bridge::sdk
