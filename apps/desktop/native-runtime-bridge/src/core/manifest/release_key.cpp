/*
 * Parses the compiled-in minisign public key on the first call and keeps the outcome, so later
 * callers share one result, including a failed parse as no key.
 */
#include "core/manifest/release_key.hpp"

#include "zelk/release_settings.hpp"

namespace zelk::bridge::manifest {

const std::optional<common::minisign::PublicKey>& release_key() noexcept {
  static const std::optional<common::minisign::PublicKey> key =
      []() -> std::optional<common::minisign::PublicKey> {
    auto parsed = common::minisign::parse_public_key(build_settings::kReleasePublicKey);
    if (!parsed) return std::nullopt;
    return *parsed;
  }();
  return key;
}

}  // namespace zelk::bridge::manifest
