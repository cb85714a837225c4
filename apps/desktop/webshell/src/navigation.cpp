#include "zelk/webshell/navigation.hpp"

#include <glib.h>

#include <cctype>

namespace zelk::webshell {
namespace {

std::string lower(const char* text) {
  std::string out(text ? text : "");
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const std::string text(url);
  // The web schemes' default ports are filled in, so "https://host" and "https://host:443" are one
  // origin.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  const char* host = g_uri_get_host(uri);
  if (host != nullptr && *host != '\0') {
    std::string out = lower(g_uri_get_scheme(uri)) + "://" + lower(host);
    if (const int port = g_uri_get_port(uri); port >= 0) out += ":" + std::to_string(port);
    origin = std::move(out);
  }
  g_uri_unref(uri);
  return origin;
}

bool navigation_allowed(std::string_view own_url, std::string_view target) {
  const auto own = url_origin(own_url);
  return own.has_value() && own == url_origin(target);
}

}  // namespace zelk::webshell
