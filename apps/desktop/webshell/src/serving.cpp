/*
 * Answers a request for a path with an asset's bytes, its content type and, for HTML, a
 * Content-Security-Policy. serve_asset drives the rest: asset_key normalises the path,
 * candidate_keys lists the keys to try in order, and the first one found decides both type and
 * policy. The policy joins the configured directives with the asset's hashes and a nonce. No state
 * is kept between requests, so the caller brings the nonce each time.
 */
#include "zelk/webshell/serving.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "zelk/common/encoding.hpp"

namespace zelk::webshell {
namespace {

std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot left of the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

}  // namespace

std::string asset_key(std::string_view request_path) {
  // The slash goes before decoding, so an encoded one at the end is not cut off. "/docs/" becomes
  // "/docs"; "/" becomes empty and so the entry page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string key = common::percent_decode_lenient(request_path);
  if (key.empty() || key == "/") return "/index.html";
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  return key;
}

std::vector<std::string> candidate_keys(std::string_view key) {
  // Order is precedence: "/about" tries itself, "/about.html", "/about/index.html", then the entry
  // page, so a path that names no file still gets a page.
  std::vector<std::string> keys{std::string(key), std::string(key) + ".html",
                                std::string(key) + "/index.html"};
  if (key != "/index.html") keys.emplace_back("/index.html");
  return keys;
}

std::string_view content_type_for(std::string_view key) {
  // Matching is case-sensitive, so "PNG" falls through to the octet-stream default. Keep the array
  // size equal to the rows: a spare slot holds two empty views and would match a key that has no
  // extension.
  static const std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  const auto ext = extension_of(key);
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

std::string join_directives(const std::map<std::string, std::string>& directives) {
  std::string policy;
  for (const auto& [name, value] : directives) {
    if (!policy.empty()) policy.append("; ");
    policy.append(name);
    if (!value.empty()) {
      policy.push_back(' ');
      policy.append(value);
    }
  }
  return policy;
}

}  // namespace

std::string content_security_policy(const SecurityConfig& security, std::span<const CspHash> hashes,
                                    std::uint64_t nonce) {
  std::map<std::string, std::string> directives(security.csp.begin(), security.csp.end());
  const std::string nonce_source = "'nonce-" + std::to_string(nonce) + "'";
  auto add = [&](const std::string& directive, std::string_view source) {
    // A directive the configuration lacks is created here, empty.
    auto& value = directives[directive];
    if (!value.empty()) value.push_back(' ');
    value.append(source);
  };
  for (const auto& hash : hashes) {
    add(hash.kind == CspHash::Kind::Script ? "script-src" : "style-src", hash.source);
  }
  add("script-src", nonce_source);
  add("style-src", nonce_source);
  return join_directives(directives);
}

std::expected<ServedFile, AssetError> serve_asset(const Assets& assets, const SecurityConfig& security,
                                                  std::string_view request_path,
                                                  std::uint64_t nonce) {
  AssetError last = AssetError::not_found;
  for (const auto& key : candidate_keys(asset_key(request_path))) {
    auto bytes = assets.get(key);
    if (!bytes) {
      // A file that is there but cannot be decoded fails this request; it is not replaced by
      // the entry page, which would hide the fault.
      if (bytes.error() == AssetError::corrupt) return std::unexpected(AssetError::corrupt);
      last = bytes.error();
      continue;
    }
    // The type follows the key that was found, not the requested path: "/about" served from
    // "/about.html" is HTML.
    ServedFile file{key, std::string(content_type_for(key)), std::move(*bytes), {}};
    if (file.content_type == "text/html" && !security.dangerous_disable_asset_csp_modification) {
      const auto hashes = assets.csp_hashes(key);
      file.csp = content_security_policy(security, hashes, nonce);
    } else if (file.content_type == "text/html") {
      // With modification disabled the configured policy goes out as it is, without hashes or
      // nonce.
      file.csp = join_directives({security.csp.begin(), security.csp.end()});
    }
    return file;
  }
  return std::unexpected(last);
}

}  // namespace zelk::webshell
