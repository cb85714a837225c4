// One blocking HTTP exchange over libcurl, shared by every client of the program that talks to a
// remote host (the cloud API, crash reports): the trust store (the system's, or a CA bundle the
// caller names), the total and connect time-outs, the protocols allowed, no redirects ever
// followed, loopback never sent through a proxy, and reply bodies gathered into wiped storage up
// to a cap. It classifies transport failures but attaches no meaning to statuses or bodies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/common/secret.hpp"

namespace zelk::desktop::net {

struct ClientOptions {
  // Bound of the whole exchange, connection included.
  std::chrono::milliseconds total_timeout{15'000};
  // A separate bound of the connection alone, when wanted.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A CA bundle to trust instead of the system store (a test host's own certificate).
  std::optional<std::filesystem::path> ca_file;
  // The URL schemes libcurl may use, as its protocol list ("https", or "http,https").
  std::string protocols = "https";
  // When set and raised, the exchange is cut off at libcurl's next progress call.
  const std::atomic<bool>* abort = nullptr;
  // Redirects followed (to the same protocols); none unless a caller asks. Only downloads whose
  // bytes are verified afterwards against signed data follow any.
  long max_redirects = 0;
  // Room reserved for the reply body up front, when the caller knows its size.
  std::size_t expected_body_size = 0;
};

struct Header {
  std::string name;
  common::SecretString value;  // bearer tokens and proofs travel here
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::span<const std::uint8_t>> body;  // sent as is when given
  // Sends the path exactly as written, "." and ".." segments included, where the request names
  // a resource by a caller's text and a removed dot segment would name another one.
  bool keep_dot_segments = false;
};

enum class BodyMode {
  keep,     // gather the body, up to the cap
  discard,  // read and drop it
};

struct Reply {
  std::uint16_t status = 0;
  // Every header line of the final reply in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  common::SecretBuffer body;
  // The reply announced, or streamed, more than the cap: reading stopped and the bytes gathered
  // so far were wiped.
  bool body_over_cap = false;
  // The status and headers arrived but the body could not be read to its end.
  bool body_failed = false;

  // The values of every header with this name (compared without regard to case).
  [[nodiscard]] std::vector<std::string_view> header_values(std::string_view name) const;
};

enum class FailureKind { timed_out, connect_failed, aborted, other };

struct TransportFailure {
  FailureKind kind = FailureKind::other;
  std::string text;  // libcurl's own description
};

// Whether a header value may be sent: every byte a tab, or 0x20 and above but not 0x7F.
bool is_valid_header_value(std::string_view value) noexcept;

// Sends one request and waits for its reply. Bodies longer than `body_cap` are refused as the
// Reply says; `body_cap` is only used in BodyMode::keep.
std::expected<Reply, TransportFailure> perform(const ClientOptions& options, const Request& request,
                                               BodyMode mode = BodyMode::keep,
                                               std::size_t body_cap = 65'536);

// The host of an absolute http(s) URL is a loopback address (127.0.0.0/8, ::1 or localhost).
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace zelk::desktop::net

namespace zelk::desktop::net {

// The parts of an absolute URL as libcurl's URL parser reads it; a part that is not there is
// empty ("/" for a URL without a path).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

std::optional<UrlParts> parse_url(std::string_view url);

// The URL as libcurl's URL parser writes it back (scheme and host lower-cased, dot segments
// resolved), or none when it does not parse.
std::optional<std::string> normalise_url(std::string_view url);

}  // namespace zelk::desktop::net
