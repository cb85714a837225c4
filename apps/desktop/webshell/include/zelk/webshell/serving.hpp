// How the shell turns a request of its own scheme into a file of the embedded assets: the path
// rules with their fallbacks, the content type of each file kind, and the content-security
// policy of each HTML response with its fresh nonce. Pure functions over the provider; no GTK.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/webshell/assets.hpp"
#include "zelk/webshell/config.hpp"

namespace zelk::webshell {

// The asset key a request path stands for: one trailing "/" dropped, percent-decoded, "/" and ""
// meaning "/index.html", always beginning with "/".
std::string asset_key(std::string_view request_path);

// The keys tried in order: the key, the key + ".html", the key + "/index.html", "/index.html".
std::vector<std::string> candidate_keys(std::string_view key);

// By extension: text/html, text/javascript, text/css, image/svg+xml, font/woff2 and the other
// common web types; application/octet-stream otherwise.
std::string_view content_type_for(std::string_view key);

// The policy text: every configured directive (sorted by name, so headers compare), with the
// script hashes added to script-src, the style hashes to style-src, and "'nonce-<nonce>'" to
// both; a directive that the configuration lacks is added for them.
std::string content_security_policy(const SecurityConfig& security, std::span<const CspHash> hashes,
                                    std::uint64_t nonce);

struct ServedFile {
  std::string key;  // the asset that answered
  std::string content_type;
  std::vector<std::uint8_t> bytes;
  std::string csp;  // empty for anything but HTML
};

// Resolves, reads and, for HTML, attaches the policy. `nonce` is used only for HTML.
std::expected<ServedFile, AssetError> serve_asset(const Assets& assets, const SecurityConfig& security,
                                                  std::string_view request_path, std::uint64_t nonce);

}  // namespace zelk::webshell
