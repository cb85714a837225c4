#include "zelk/webshell/navigation.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace zelk::webshell {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

struct WebScheme {
  std::string_view name;
  int default_port;  // -1: none
};
// The schemes whose hosts the engine reads as domains (lower case, escapes decoded, IDNA applied)
// before a URL reaches the shell, and their default ports, which it leaves out.
constexpr std::array<WebScheme, 6> kWebSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

const WebScheme* web_scheme(std::string_view scheme) {
  for (const auto& s : kWebSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(lower(c));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // about:, data:, blob:, javascript:, "x:/y"
  rest.remove_prefix(2);
  const WebScheme* web = web_scheme(scheme);
  std::string_view authority = rest.substr(0, rest.find_first_of(web ? "/?#\\" : "/?#"));
  // The user part names no host: the host is what follows its last "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const auto port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;

  int port = -1;
  if (!port_text.empty()) {
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
      return std::nullopt;
  }

  std::string out = scheme + "://";
  if (web) {
    // The engine hands these over decoded and in lower case; a host still spelled otherwise is
    // not one it would have written.
    for (const char c : host) {
      if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out.push_back(lower(c));
    }
    if (port == web->default_port) port = -1;
  } else {
    // Any other scheme's host stays as written, escapes and case alike, as the engine keeps it:
    // "zelk://local%68ost" is another page's address, whose origin the program does not serve.
    out += host;
  }
  if (port >= 0) out += ":" + std::to_string(port);
  return out;
}

bool navigation_allowed(std::string_view own_url, std::string_view target) {
  const auto own = url_origin(own_url);
  return own.has_value() && own == url_origin(target);
}

}  // namespace zelk::webshell
