// The supervisor's HTTP client for the loopback daemon: one plain HTTP/1.1 exchange per call on a
// fresh connection, no proxy, no redirects followed, no retries, a total time-out for the whole
// exchange (1.5 seconds unless the caller gives its own) and a bound on the reply body. Base URLs
// are "http://" + a loopback literal (or "localhost") + ":" + port; names are never resolved.
// The request bytes, which may carry the daemon's bearer token, are built in a secret buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zelk/common/secret.hpp"

namespace zelk::desktop::daemon {

inline constexpr std::chrono::milliseconds DAEMON_HTTP_TIMEOUT{1500};

// The socket address of a base URL; "unsupported daemon address <url>" otherwise.
std::expected<boost::asio::ip::tcp::endpoint, std::string> base_url_endpoint(std::string_view base_url);

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

struct HttpError {
  bool body_too_large = false;  // the reply body passed the caller's bound
  std::string text;
};

struct HttpRequest {
  std::string_view method = "GET";
  std::string url;  // base URL followed by the path
  // "Bearer …" when the request carries the daemon's token.
  const common::SecretString* authorization = nullptr;
  std::size_t max_body = 64 * 1024;
  std::chrono::milliseconds timeout = DAEMON_HTTP_TIMEOUT;
  // Run before every step of progress (connect, send, each piece of the reply); an error ends the
  // exchange with its text.
  std::function<std::expected<void, std::string>()> on_progress;
};

boost::asio::awaitable<std::expected<HttpReply, HttpError>> http_exchange(HttpRequest request);

}  // namespace zelk::desktop::daemon
