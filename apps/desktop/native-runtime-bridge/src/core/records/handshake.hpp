// The daemon's handshake answer to a verified loopback client: strict reading of the answer's
// body, compact writing (for the daemon side), and the loose JSON value that the native SDK
// result embeds. Only the form is checked here; which values are acceptable is the verified
// client's decision.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/records/runtime.hpp"

namespace zelk::bridge {

struct Handshake {
  std::string protocol;
  std::string nonce;
  std::string install_id;
  std::string generation;
  std::string app_version;
  std::string target;
  std::uint32_t pid = 0;
  std::string home;
  std::string daemon_sha256;
  std::string auth_protocol;
  std::string engine_ticket;
  std::vector<std::string> capabilities;
  Lifecycle lifecycle = Lifecycle::desktop;

  static constexpr std::string_view json_name = "Handshake";
  static constexpr auto json_fields() {
    using R = Handshake;
    return std::tuple{json::field("protocol", &R::protocol),           json::field("nonce", &R::nonce),
                      json::field("install_id", &R::install_id),       json::field("generation", &R::generation),
                      json::field("app_version", &R::app_version),     json::field("target", &R::target),
                      json::field("pid", &R::pid),                     json::field("home", &R::home),
                      json::field("daemon_sha256", &R::daemon_sha256), json::field("auth_protocol", &R::auth_protocol),
                      json::field("engine_ticket", &R::engine_ticket), json::field("capabilities", &R::capabilities),
                      json::field("lifecycle", &R::lifecycle)};
  }
  bool operator==(const Handshake&) const = default;

  // An object of the 13 keys; its text lists them sorted, "app_version" first and "target" last.
  [[nodiscard]] json::Value serialize() const;
};

json::Result<Handshake> read_handshake(std::span<const std::uint8_t> body);
json::Result<Handshake> read_handshake(std::string_view body);
// Compact, keys in field order.
std::string write_handshake(const Handshake& handshake);

}  // namespace zelk::bridge
