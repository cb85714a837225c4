// Absolute URL parsing by the WHATWG URL rules, for deciding which links the program hands to the
// desktop's browser. The parser must read a link the way a browser reads it (backslashes as
// slashes in web schemes, IPv4 numbers in any of their forms, the last "@" ending the user
// information), because the host it reports is what the link policy decides on; and the
// serialised form it writes back is what the browser is given, so both see the same host.
//
// Only absolute URLs are read (there is never a base), and there is no state override. Hosts
// with non-ASCII letters or "xn--" labels go through UTS #46 processing (libidn2); where that is
// stricter than a browser (symbols IDNA2008 disallows, hyphen and length rules) the host is
// refused, never read differently. This module parses and writes back; it knows no policy.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::desktop::window {

struct Url {
  enum class HostKind {
    None,    // no host at all ("mailto:x", "foo:/x")
    Empty,   // an empty host ("file:///x", "foo:///x"); a link without a host all the same
    Domain,  // an ASCII domain, lower-case
    Ipv4,
    Ipv6,
    Opaque,  // the host of a scheme that is not a web scheme, percent-encoded
  };

  std::string scheme;  // lower-case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::None;
  // The host as serialised: the domain, the dotted IPv4 address, "[...]" for IPv6, the opaque
  // host; empty for HostKind::None and HostKind::Empty.
  std::string host;
  std::array<std::uint8_t, 4> ipv4{};
  std::array<std::uint16_t, 8> ipv6{};
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                   // serialised path, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_host() const { return host_kind != HostKind::None && host_kind != HostKind::Empty; }
  // The href: scheme ":" ["//" [user [":" password] "@"] host [":" port]] path ["?" query]
  // ["#" fragment].
  std::string serialize() const;
};

// The parse failure texts: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".
std::expected<Url, std::string> parse_url(std::string_view input);

}  // namespace zelk::desktop::window
