/*
 * Carries out one HTTP request to a loopback address as a coroutine. The URL is split into host,
 * port, path and authority, and the host is turned into an endpoint, so an unsupported address is
 * refused before a socket is opened. The exchange then connects, writes a hand-built request head
 * and feeds the reply to a parser piece by piece. Failures come back as error values with a text,
 * and a body past the limit is marked apart from the rest.
 */
#include "daemon/http.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelk::desktop::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// With this token an awaited operation returns its error code as the first tuple element instead
// of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Split {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;
  std::string authority;  // as written, for the Host header
};

std::expected<Split, std::string> split_url(std::string_view url) {
  const std::string refused = "unsupported daemon address " + std::string(url);
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::unexpected(refused);
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Split out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  out.authority = std::string(authority);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // The size test keeps the index after the bracket in range: "[::1]" has its bracket at 4 and
    // size 5, less than 6, so it is refused.
    if (close == std::string_view::npos || authority.size() < close + 2 || authority[close + 1] != ':')
      return std::unexpected(refused);
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(refused);
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole port text, so "80x" is refused, as are "0" and "65536".
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || value == 0 || value > 65535)
    return std::unexpected(refused);
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// make_address parses literals and does no lookup, so a name other than "localhost", in whatever
// letter case, fails here.
std::expected<tcp::endpoint, std::string> endpoint_of(const Split& s, std::string_view url) {
  std::string host = s.host;
  std::string lower = host;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::unexpected("unsupported daemon address " + std::string(url));
  return tcp::endpoint(address, s.port);
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

}  // namespace

std::expected<tcp::endpoint, std::string> base_url_endpoint(std::string_view base_url) {
  auto split = split_url(base_url);
  if (!split) return std::unexpected(split.error());
  return endpoint_of(*split, base_url);
}

asio::awaitable<std::expected<HttpReply, HttpError>> http_exchange(HttpRequest request) {
  auto fail = [](std::string text) { return std::unexpected(HttpError{false, std::move(text)}); };
  // Calling an empty std::function would throw, so a request without a hook counts as success.
  auto progress = [&]() -> std::expected<void, std::string> {
    return request.on_progress ? request.on_progress() : std::expected<void, std::string>{};
  };
  auto split = split_url(request.url);
  if (!split) co_return fail(split.error());
  auto endpoint = endpoint_of(*split, request.url);
  if (!endpoint) co_return fail(endpoint.error());

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The deadline is set once and is not renewed by later operations; setting it again in the read
  // loop would give each piece a fresh allowance. Time spent in the progress hook counts too.
  stream.expires_after(request.timeout);  // one bound for the whole exchange
  if (auto p = progress(); !p) co_return fail(p.error());
  if (auto [ec] = co_await stream.async_connect(*endpoint, use_tuple); ec) co_return fail(error_text(ec));

  common::SecretString head;
  head.append(request.method);
  head.append(" ");
  head.append(split->path);
  head.append(" HTTP/1.1\r\nHost: ");
  head.append(split->authority);
  head.append("\r\nAccept: */*\r\nConnection: close\r\n");
  if (request.authorization) {
    head.append("Authorization: ");
    head.append(request.authorization->view());
    head.append("\r\n");
  }
  // No request body is ever sent, so other methods declare a zero length to keep the server from
  // waiting for one.
  if (request.method != "GET") head.append("Content-Length: 0\r\n");
  head.append("\r\n");
  if (auto p = progress(); !p) co_return fail(p.error());
  // The write reads straight from the memory of head, which must stay unchanged until the write
  // completes; it is cleared only afterwards.
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head.view().data(), head.size()), use_tuple); ec)
    co_return fail(error_text(ec));
  head.clear();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.max_body);
  // A header past this limit ends as an ordinary failure, without the body_too_large mark.
  parser.header_limit(16 * 1024);
  if (auto p = progress(); !p) co_return fail(p.error());
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
    // A declared length past the bound is refused before any of the body is read.
    if (ec == http::error::body_limit) co_return std::unexpected(HttpError{true, error_text(ec)});
    co_return fail(error_text(ec));
  }
  // Reading in pieces lets the progress hook stop a slow reply. The buffer carries over bytes that
  // arrived together with the header. A body without a declared length can pass its limit only
  // here.
  while (!parser.is_done()) {
    if (auto p = progress(); !p) co_return fail(p.error());
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) co_return std::unexpected(HttpError{true, error_text(ec)});
    if (ec) co_return fail(error_text(ec));
  }
  if (auto p = progress(); !p) co_return fail(p.error());
  HttpReply reply;
  reply.status = parser.get().result_int();
  reply.body = std::move(parser.get().body());
  boost::system::error_code ignored;
  // The reply is already complete, so a failed shutdown, for instance because the peer closed
  // first, changes nothing.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return reply;
}

}  // namespace zelk::desktop::daemon
