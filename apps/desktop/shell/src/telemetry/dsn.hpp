// Crash-report endpoints: the DSN of the Sentry protocol (scheme, public key, host, port, path,
// project) with the envelope URL and the authentication header it implies, and the host of any
// URL text for display. It parses text only; it never resolves names or opens connections.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::desktop::telemetry {

struct Dsn {
  std::string text;  // as given, trimmed
  std::string scheme;  // "https" (or "http" for a loopback stand-in)
  std::string public_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // between the authority and the project, "/" at both ends
  std::string project_id;

  // scheme://host[:port]{path}api/{project}/envelope/
  [[nodiscard]] std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_client={client}, sentry_key={key}"
  [[nodiscard]] std::string auth_header(std::string_view client) const;
};

// "scheme://key[:secret]@host[:port]/[path/]project"; no query or fragment.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

// The host of the text parsed as a URL ("scheme:" then "//" and an authority); none when it does
// not parse or has no host. Hosts of http, https, ws and wss are lower-cased.
std::optional<std::string> url_host(std::string_view text);

}  // namespace zelk::desktop::telemetry
