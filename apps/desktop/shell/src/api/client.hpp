// The one client of the daemon's loopback HTTP API. It turns a request description into a request
// that can reach only the daemon the supervisor vouches for (a plain HTTP loopback origin, a path
// inside the API, three caller headers at most, the daemon's bearer token, a JSON body), keeps
// the request bound to that daemon at every step of the exchange, and reads the reply within the
// body limit. No proxy, no redirects followed, no retries, one total time-out per request.
//
// Request bodies, the bearer header and reply bodies live in wiped buffers from the moment they
// are written until they are released. This module decides nothing about routes beyond the
// header rule; which routes the web UI may use is the proxy's business (proxy.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/reply_budget.hpp"
#include "daemon/status.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::daemon {
class Supervisor;
}

namespace zelk::desktop::api {

inline constexpr std::size_t BODY_LIMIT = 67'108'864;  // 64 MiB; a body of exactly this size is accepted
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{90};
// Reply bodies held at once (the shared pool of the reply budget); one body of undeclared length
// past its first step has the overflow pool (the body limit and one byte) besides.
inline constexpr std::size_t REPLY_BUDGET = 134'217'728;  // 128 MiB
inline constexpr std::size_t UNDECLARED_STEP = 1'048'576;
inline constexpr std::string_view CONNECTION_CHANGED = "daemon connection changed; retry after the daemon reconnects";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Overwrites every string of the value, at any depth (object keys too), with zeros.
void wipe_strings(common::json::Value& value) noexcept;

// What a caller asks of the daemon. Its body can carry tokens, so dropping it wipes the body's
// strings.
struct ApiRequest {
  std::string method;
  std::string path;
  std::optional<Pairs> query;
  std::optional<Pairs> headers;
  std::optional<common::json::Value> body;  // absent: no body (a JSON null cannot be sent)

  ApiRequest() = default;
  ApiRequest(ApiRequest&&) noexcept = default;
  ApiRequest& operator=(ApiRequest&&) noexcept = default;
  ApiRequest(const ApiRequest&) = delete;
  ApiRequest& operator=(const ApiRequest&) = delete;
  ~ApiRequest();

  static constexpr std::string_view json_name = "ApiRequest";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("method", &ApiRequest::method), json::field("path", &ApiRequest::path),
                      json::field("query", &ApiRequest::query, json::Defaulted | json::Nullable),
                      json::field("headers", &ApiRequest::headers, json::Defaulted | json::Nullable),
                      json::field("body", &ApiRequest::body, json::Defaulted | json::Nullable)};
  }
};

// The reply as read: the status (never 300–399), at most the content-type pair, and the body
// as text (invalid UTF-8 replaced), wiped when dropped. The body's room in the client's reply
// budget is held until the reply is dropped.
struct ApiResponse {
  std::uint16_t status = 0;
  Pairs headers;
  common::SecretString body;
  ReplyBudget::Grant room;
  // The body went to the request's receiver as it was read, and `body` is empty.
  bool streamed = false;
};

// Where a request goes: the URL in its normalised form and its parts for the wire.
struct DaemonUrl {
  std::string url;
  std::string authority;  // for the Host header
  std::string target;     // path and query
  std::string path;       // the normalised path
  boost::asio::ip::tcp::endpoint endpoint;
};

// Room the reply body's buffer keeps around the body, for a caller that builds its own text
// around the body in the same block (the page's reply object) rather than copying it out.
struct BodyRoom {
  std::size_t before = 0;         // free bytes in front of the body
  std::size_t after = 0;          // free bytes after it (a declared length only) ...
  std::size_t after_eighths = 0;  // ... besides this many eighths of its size
};

// Takes a reply body of declared length while it is read, for a caller that hands it on as it
// arrives rather than once it is whole. The exchange's rules stay as they are: the connection is
// checked before every step and once more after the last byte, and the exchange fails as it would
// otherwise, so whoever is handed the bytes must learn of a failure from the exchange's result.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // The head has been read and the body's room reserved (`reply.room`, which the receiver may
  // take). True to be handed the body's `length` bytes in pieces; false to have it read whole.
  virtual bool begin(ApiResponse& reply, std::size_t length) = 0;
  // The body's next bytes, in order. False when nobody takes them any more: the exchange stops.
  virtual boost::asio::awaitable<bool> take(std::span<const std::uint8_t> bytes) = 0;
};

// A request ready for the wire.
struct PreparedRequest {
  std::string method;
  DaemonUrl url;
  // The canonical form of the path as sent (`url.path`): every route decision is made on it.
  std::string canonical_path;
  Pairs headers;                       // the passing caller headers, names lower-case
  common::SecretString authorization;  // "Bearer " + token
  std::optional<common::SecretBuffer> body;
  BodyRoom reply_room;  // none unless the caller asks for it
  // Where a body of declared length may go while it is read; none: every body is read whole.
  std::shared_ptr<BodyReceiver> receiver;
};

// The path rules on the path as given; the path itself when it passes.
std::expected<std::string, std::string> check_path(std::string_view path);
// The canonical path every route decision is made on.
std::expected<std::string, std::string> decode_path(std::string_view path);
// The base URL (a plain HTTP loopback origin) joined with the path, and the form-encoded query.
std::expected<DaemonUrl, std::string> daemon_url(std::string_view base_url, std::string_view path,
                                                 const std::optional<Pairs>& query);
// Checks method, path, URL, canonical path, headers, token and body, in that order. The canonical
// path is taken of the path as sent; a path whose canonical form as given differs from it (a
// decoded "?" or "#", an empty segment before a "..") would be judged as one route and reach
// another, and is refused.
std::expected<PreparedRequest, std::string> build_request(std::string_view base_url, const common::SecretString& token,
                                                          const ApiRequest& request);
// "\"…\"" with quotes, backslashes and control characters escaped, as the refusal texts show
// a method or a path.
std::string quoted(std::string_view text);

// Requests run side by side, any number at a time; what they share is the reply budget, so a
// burst waits for room rather than exhausting memory. Copies share the budget.
class ApiClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;  // the whole request
    std::size_t body_limit = BODY_LIMIT;
    std::size_t reply_budget = REPLY_BUDGET;
  };
  ApiClient() : ApiClient(Options{}) {}
  explicit ApiClient(Options options);

  // Sends `request` to the daemon of `connection` (taken by the caller from the supervisor) and
  // reads the reply. Before every step of the exchange the supervisor's current connection is
  // compared with `connection`; a change ends the request with CONNECTION_CHANGED. The whole
  // request, waits for reply room included, ends at `deadline` (by default the time-out from
  // now).
  boost::asio::awaitable<std::expected<ApiResponse, std::string>> send(daemon::Supervisor& supervisor,
                                                                       const daemon::DaemonConnection& connection,
                                                                       const ApiRequest& request) const;
  boost::asio::awaitable<std::expected<ApiResponse, std::string>> send(daemon::Supervisor& supervisor,
                                                                       const daemon::DaemonConnection& connection,
                                                                       const ApiRequest& request,
                                                                       Clock::time_point deadline) const;
  // The same for a request the caller built (with `build_request` and the connection's base URL
  // and token) to look at before it is sent.
  boost::asio::awaitable<std::expected<ApiResponse, std::string>> send(daemon::Supervisor& supervisor,
                                                                       const daemon::DaemonConnection& connection,
                                                                       PreparedRequest request,
                                                                       Clock::time_point deadline) const;

  // The exchange of a request already built, with `still_current` asked before each step.
  boost::asio::awaitable<std::expected<ApiResponse, std::string>> exchange(
      PreparedRequest request, std::function<bool()> still_current) const;
  boost::asio::awaitable<std::expected<ApiResponse, std::string>> exchange(
      PreparedRequest request, std::function<bool()> still_current, Clock::time_point deadline) const;

  const Options& options() const { return options_; }
  const ReplyBudget& budget() const { return *budget_; }

 private:
  Options options_;
  std::shared_ptr<ReplyBudget> budget_;
};

}  // namespace zelk::desktop::api
