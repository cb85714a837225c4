#include "telemetry/dsn.hpp"

#include <algorithm>
#include <cctype>

#include "zelk/common/utf8.hpp"

namespace zelk::desktop::telemetry {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

struct Authority {
  std::string_view userinfo;  // without the "@"; empty when absent
  bool has_userinfo = false;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// Splits "scheme://authority rest"; fails on anything that is not that shape.
struct UrlParts {
  std::string scheme;
  Authority authority;
  std::string_view rest;  // path, query and fragment
};

std::optional<UrlParts> split_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i])) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view after = text.substr(colon + 1);
  if (!after.starts_with("//")) return std::nullopt;
  after.remove_prefix(2);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.authority.has_userinfo = true;
    parts.authority.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.authority.host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      has_port = true;
      port_text = tail.substr(1);
    }
    for (char c : parts.authority.host.substr(1, parts.authority.host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  } else {
    const auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(pc + 1);
      authority = authority.substr(0, pc);
    }
    parts.authority.host = authority;
    for (char c : authority) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '[' || c == ']' || c == '\\' ||
          c == '^' || c == '|' || c == '%' || c == '@' || c == ':')
        return std::nullopt;
    }
  }
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    parts.authority.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += path;
  url += "api/" + project_id + "/envelope/";
  return url;
}

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) +
         ", sentry_key=" + public_key;
}

std::expected<Dsn, std::string> parse_dsn(std::string_view input) {
  const std::string_view text = common::trim_white_space(input);
  auto parts = split_url(text);
  if (!parts) return std::unexpected("the DSN is not a URL");
  if (parts->scheme != "https" && parts->scheme != "http")
    return std::unexpected("the DSN's scheme must be https");
  if (!parts->authority.has_userinfo) return std::unexpected("the DSN has no public key");
  std::string_view key = parts->authority.userinfo;
  if (const auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (key.empty()) return std::unexpected("the DSN has no public key");
  if (parts->authority.host.empty()) return std::unexpected("the DSN has no host");
  std::string_view rest = parts->rest;
  if (rest.find_first_of("?#") != std::string_view::npos)
    return std::unexpected("the DSN must not have a query or fragment");
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  if (rest.empty() || slash == std::string_view::npos || slash + 1 >= rest.size())
    return std::unexpected("the DSN has no project");
  Dsn dsn;
  dsn.text = std::string(text);
  dsn.scheme = parts->scheme;
  dsn.public_key = std::string(key);
  dsn.host = lower(parts->authority.host);
  dsn.port = parts->authority.port;
  dsn.path = std::string(rest.substr(0, slash + 1));
  dsn.project_id = std::string(rest.substr(slash + 1));
  return dsn;
}

std::optional<std::string> url_host(std::string_view text) {
  auto parts = split_url(text);
  if (!parts || parts->authority.host.empty()) return std::nullopt;
  if (is_special(parts->scheme)) return lower(parts->authority.host);
  return std::string(parts->authority.host);
}

}  // namespace zelk::desktop::telemetry
