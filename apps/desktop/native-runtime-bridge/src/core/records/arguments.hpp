// The argument records that the daemon passes to the module's Node-API functions as one JSON
// text each (Setup, Prepare, Ready, BodyProof, AutostartInput; Device, SocketEndpoints and
// AdmitRequest are the pairing module's). Readers are strict and check only keys and JSON types;
// the value rules are separate predicates that the function applies before it acts. This module
// owns no Node-API calls and bounds nothing: the module surface limits a string argument to
// kMaxArgumentBytes before any reader sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/records/runtime.hpp"

namespace zelk::bridge::napi {

inline constexpr std::size_t kMaxArgumentBytes = 1048576;

// runtimeSetup. The three confirmation fields may be left out (also from the end of the array
// form) and then take false and null.
struct Setup {
  std::string home;  // path bytes
  Lifecycle lifecycle = Lifecycle::desktop;
  bool allow_downgrade = false;
  std::optional<std::string> expect_registered;
  std::optional<std::string> expect_installed;

  static constexpr std::string_view json_name = "Setup";
  static constexpr auto json_fields() {
    return std::tuple{json::field("home", &Setup::home), json::field("lifecycle", &Setup::lifecycle),
                      json::field("allow_downgrade", &Setup::allow_downgrade, json::Defaulted),
                      json::field("expect_registered", &Setup::expect_registered, json::Defaulted | json::Nullable),
                      json::field("expect_installed", &Setup::expect_installed, json::Defaulted | json::Nullable)};
  }
  bool operator==(const Setup&) const = default;

  // Checked before anything else is done: a downgrade confirmation names both versions, and no
  // version is named without one.
  [[nodiscard]] bool confirmation_consistent() const;
};

// runtimePrepare, runtimeStatus, runtimeStop, runtimeServerStatus, runtimeServerInstructions,
// runtimeServiceBegin.
struct Prepare {
  std::string home;

  static constexpr std::string_view json_name = "Prepare";
  static constexpr auto json_fields() { return std::tuple{json::field("home", &Prepare::home)}; }
  bool operator==(const Prepare&) const = default;
};

// runtimePublishReady.
struct Ready {
  Endpoint endpoint;

  static constexpr std::string_view json_name = "Ready";
  static constexpr auto json_fields() { return std::tuple{json::field("endpoint", &Ready::endpoint)}; }
  bool operator==(const Ready&) const = default;
};

// runtimeAuthorizeBody.
struct BodyProof {
  std::string handle;
  std::string sha;

  static constexpr std::string_view json_name = "BodyProof";
  static constexpr auto json_fields() {
    return std::tuple{json::field("handle", &BodyProof::handle), json::field("sha", &BodyProof::sha)};
  }
  bool operator==(const BodyProof&) const = default;
};

// runtimeAutostartApply.
struct AutostartInput {
  std::string home;
  std::string provider;
  std::string action;

  static constexpr std::string_view json_name = "AutostartInput";
  static constexpr auto json_fields() {
    return std::tuple{json::field("home", &AutostartInput::home), json::field("provider", &AutostartInput::provider),
                      json::field("action", &AutostartInput::action)};
  }
  bool operator==(const AutostartInput&) const = default;

  // provider exactly "systemd-user" or "windows-task", action exactly "enable" or "disable".
  [[nodiscard]] bool rules_hold() const;
};

json::Result<Setup> read_setup(std::string_view text);
json::Result<Prepare> read_prepare(std::string_view text);
json::Result<Ready> read_ready(std::string_view text);
json::Result<BodyProof> read_body_proof(std::string_view text);
json::Result<AutostartInput> read_autostart_input(std::string_view text);

}  // namespace zelk::bridge::napi
