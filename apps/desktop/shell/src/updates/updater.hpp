// The window shell's updater: built from the updater settings of the compiled configuration (its
// endpoints and public key), it asks the first endpoint that answers whether a newer release is
// offered. The signed update check never trusts it by itself; it compares what the updater
// offers with the signed release data.
//
// An endpoint must be https unless the settings allow insecure transport. "{{target}}" and
// "{{arch}}" in an endpoint become this system's target and architecture ("linux", "x86_64").
// An update is offered when the endpoint names a version strictly newer, by semantic-version
// order, than the running one.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/https.hpp"
#include "zelk/common/json.hpp"
#include "zelk/webshell/config.hpp"

namespace zelk::desktop::update_security {

inline constexpr std::string_view UPDATER_TARGET = "linux";
inline constexpr std::string_view UPDATER_ARCH = "x86_64";
// The platform names the updater looks up for this system, most specific first.
inline constexpr std::string_view UPDATER_PLATFORM_KEYS[] = {"linux-x86_64-deb", "linux-x86_64"};
inline constexpr std::size_t UPDATER_ANSWER_LIMIT = 65'536;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool insecure_transport = false;
};

// `plugins.updater` of the compiled configuration text.
std::expected<UpdaterSettings, std::string> updater_settings(std::string_view config_json);

// What the updater offers: the version text, the download URL, the signature text and the
// endpoint's whole answer.
struct UpdateOffer {
  std::string version;
  std::string download_url;
  std::string signature;
  common::json::Value raw;
};

// Either ordering compares major, minor, patch, then pre-release (a release ranks above its
// pre-releases; identifiers compared numerically when both are numbers, numbers below words),
// then build metadata as text.
int compare_versions(const webshell::SemanticVersion& a, const webshell::SemanticVersion& b);

class Updater {
 public:
  // Refuses an endpoint that is not an https URL (unless allowed) with the endpoint's text.
  static std::expected<Updater, std::string> build(UpdaterSettings settings, net::ClientOptions http,
                                                   std::string current_version);

  std::expected<void, std::string> replace_endpoints(std::vector<std::string> endpoints);

  // Blocking. None when the endpoint offers nothing newer (or answers 204); an error text when
  // no endpoint gave a usable answer.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;

  [[nodiscard]] const std::vector<std::string>& endpoints() const noexcept { return settings_.endpoints; }

 private:
  Updater(UpdaterSettings settings, net::ClientOptions http, webshell::SemanticVersion current)
      : settings_(std::move(settings)), http_(std::move(http)), current_(std::move(current)) {}
  std::expected<std::optional<UpdateOffer>, std::string> ask(const std::string& endpoint) const;

  UpdaterSettings settings_;
  net::ClientOptions http_;
  webshell::SemanticVersion current_;
};

}  // namespace zelk::desktop::update_security
