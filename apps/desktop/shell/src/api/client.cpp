/*
 * Builds one HTTP/1.1 request for the daemon and carries it through a single connection.
 * build_request turns a description into a PreparedRequest by running check_path, daemon_url and
 * decode_path, filtering the headers and encoding the body; nothing touches the network until that
 * succeeds. The send overloads then lead into exchange, which connects, writes head and body,
 * reads the reply head, and reads the body in one of three ways: handed on piece by piece, into a
 * block of known size, or into a growing block. The still_current callback is asked before each
 * network step, and one absolute deadline bounds both the socket steps and the waits for room in
 * the shared reply budget. Failures come back as text in std::unexpected.
 */
#include "api/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "daemon/paths.hpp"
#include "daemon/supervisor.hpp"
#include "window/url.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = common::json;
using tcp = asio::ip::tcp;
// With this token an awaited operation yields its error code as the first tuple element instead of
// throwing, which is why the results below are unpacked as ec, or ec and n.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Each step re-checks the connection (token file, trust check), so steps are large.
constexpr std::size_t READ_CHUNK = 8 * 1024 * 1024;
// A body handed on while it is read goes in pieces of at most this size, each read once at least
// STREAM_STEP bytes are in (or the rest of the body): large enough that the connection is checked
// a few dozen times for a large body, small enough that the first bytes go on at once.
constexpr std::size_t STREAM_PIECE = 1024 * 1024;
constexpr std::size_t STREAM_STEP = 256 * 1024;
// The failure returned when a receiver's take yields false, which ends the exchange in the middle
// of the body.
constexpr std::string_view READER_GONE = "the reply is no longer read";

// An allocator that wipes what it hands back, so the socket's read buffer (which sees every
// reply byte) leaves nothing behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // Zeroes the whole block, not just the part in use, before it is freed. When the flat buffer
  // grows, its old block passes through here too, so outgrown copies are wiped as well.
  void deallocate(T* p, std::size_t n) noexcept {
    common::secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // The allocator has no state, so memory from one instance can be freed through another, and
  // containers may take over each other's blocks.
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using WipedFlatBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// A completion condition that lets each socket read take all that the step has room for, rather
// than the 64 KiB a read is capped at by default: a large body then costs few system calls.
std::size_t whole_rest(const boost::system::error_code& ec, std::size_t) { return ec ? 0 : SIZE_MAX; }

// One scalar value of UTF-8 text at `i`, or none for an ill-formed sequence.
char32_t code_point_at(std::string_view text, std::size_t& i) {
  // Moves i past the sequence just read. Callers loop until i reaches the end of the text, so they
  // depend on each step being at least one byte long.
  auto step = common::decode_utf8_step(text.substr(i));
  i += step.length;
  return step.value;
}

// Covers the C0 range, DEL and the C1 range (127 to 159). It must be given decoded code points: in
// UTF-8 the bytes 128 to 159 also occur inside ordinary characters.
bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// Tab passes, as do bytes from 0x80 up. CR and LF are refused, since either would end the header
// line early and turn the rest of the value into further header text.
bool has_bad_header_byte(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Keeps empty segments: "/v1/a" gives "", "v1" and "a", and an empty path gives one empty segment.
// The views point into the caller's text, which must outlive them unchanged.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// One percent-decoding round, or the failure.
std::expected<std::string, std::string> decode_round(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters, so i + 2 must still be an index into the text; a "%4"
    // at the very end gives -1 and fails. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the
    // letter A.
    const int hi = i + 2 < text.size() ? common::hex_digit_value(text[i + 1], common::HexCase::either) : -1;
    const int lo = i + 2 < text.size() ? common::hex_digit_value(text[i + 2], common::HexCase::either) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(std::string("path contains invalid percent encoding"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked once the round is complete, because a multi-byte character is spread over several
  // escapes: "%C3%A9" is valid only when both bytes stand together.
  if (!common::is_valid_utf8(out)) return std::unexpected(std::string("path contains invalid percent encoding"));
  return out;
}

// The routes on which an "idempotency-key" header passes; "*" is one non-empty segment.
bool idempotency_route(std::string_view method, std::string_view path) {
  struct Route {
    std::string_view method;
    std::string_view pattern;
  };
  static constexpr std::array routes{
      Route{"GET", "/v1/team/ownership-transfers/accept"},
      Route{"POST", "/v1/team/folders"},
      Route{"POST", "/v1/team/invites"},
      Route{"POST", "/v1/team/invites/accept"},
      Route{"POST", "/v1/team/ownership-transfers"},
      Route{"POST", "/v1/team/ownership-transfers/accept"},
      Route{"POST", "/v1/team/invites/*/revoke"},
      Route{"POST", "/v1/team/ownership-transfers/*/cancel"},
      Route{"PATCH", "/v1/team/folders/*"},
      Route{"PATCH", "/v1/team/members/*"},
      Route{"DELETE", "/v1/team/ownership-transfers/accept"},
      Route{"DELETE", "/v1/team/folders/*"},
      Route{"DELETE", "/v1/team/members/*"},
  };
  const auto segments = split_segments(path);
  for (const auto& route : routes) {
    if (route.method != method) continue;
    const auto pattern = split_segments(route.pattern);
    if (pattern.size() != segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < pattern.size() && match; ++i)
      match = pattern[i] == "*" ? !segments[i].empty() : pattern[i] == segments[i];
    if (match) return true;
  }
  return false;
}

// Changes A to Z only and ignores the locale, so bytes of non-ASCII characters stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void append_text(common::SecretBuffer& out, std::string_view text) { out.append(common::byte_view(text)); }

// Compact JSON straight into a wiped buffer, with the writer's escaping and number forms.
bool append_json(common::SecretBuffer& out, const json::Value& value) {
  // Recurses into objects and arrays. A false result leaves a half-written text in the buffer, so
  // the caller must drop the buffer, as build_request does.
  switch (value.type()) {
    case json::Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        json::append_escaped(out, it.key());
        out.push_back(':');
        if (!append_json(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    case json::Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Value::value_t::string: {
      json::append_escaped(out, value.get_ref<const std::string&>());
      return true;
    }
    case json::Value::value_t::number_float:
      // JSON has no form for infinity or NaN, so such a number fails the whole body instead of
      // being replaced by something else.
      if (!std::isfinite(value.get<double>())) return false;
      [[fallthrough]];
    // Null, booleans, integers and finite floats arrive here. Strings and keys do not: they are
    // escaped straight into the wiped buffer above, without passing through this writer's own
    // text.
    default: {
      json::Writer w;
      w.value(value);
      append_text(out, w.text());
      return true;
    }
    case json::Value::value_t::discarded:
    case json::Value::value_t::binary:
      return false;
  }
}

std::string describe(const boost::system::error_code& ec) {
  // Nothing cancels an exchange but its time-out, so an aborted step is the time-out too.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "daemon request timed out";
  // These codes share one text, so the caller sees the same message whether the daemon is not
  // listening or the connection was dropped.
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::connection_aborted)
    return "cannot connect to the daemon";
  return "daemon request failed: " + ec.message();
}

std::expected<tcp::endpoint, std::string> endpoint_of(const window::Url& url) {
  // A URL without a port means port 80, the HTTP default; daemon_url then leaves the port out of
  // the Host header too.
  const std::uint16_t port = url.port.value_or(80);
  switch (url.host_kind) {
    case window::Url::HostKind::Ipv4: {
      asio::ip::address_v4::bytes_type bytes{url.ipv4[0], url.ipv4[1], url.ipv4[2], url.ipv4[3]};
      return tcp::endpoint(asio::ip::address_v4(bytes), port);
    }
    case window::Url::HostKind::Ipv6: {
      asio::ip::address_v6::bytes_type bytes{};
      // The address is held as eight 16-bit groups and the endpoint wants sixteen bytes, high byte
      // first. For ::1 the last group is 1, which sets bytes[14] to 0 and bytes[15] to 1.
      for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(url.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(url.ipv6[i] & 0xff);
      }
      return tcp::endpoint(asio::ip::address_v6(bytes), port);
    }
    case window::Url::HostKind::Domain:
      return tcp::endpoint(asio::ip::address_v4::loopback(), port);  // only "localhost" gets here
    default:
      return std::unexpected(std::string("daemon endpoint must be a plain HTTP loopback origin"));
  }
}

}  // namespace

void wipe_strings(json::Value& value) noexcept {
  switch (value.type()) {
    case json::Value::value_t::string: {
      auto& s = value.get_ref<std::string&>();
      // Wipes the capacity, not the length, so bytes left behind by an earlier, longer content go
      // too. The string keeps its length and now holds zeros.
      if (s.capacity() > 0) common::secure_zero(s.data(), s.capacity());
      break;
    }
    case json::Value::value_t::array:
      for (auto& element : value) wipe_strings(element);
      break;
    case json::Value::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Keys are const in the map; their bytes are wiped in place all the same.
        auto& key = const_cast<std::string&>(it.key());
        // The value is wiped before its key. Once keys are zeroed they no longer fit the map's
        // order, so a wiped object may be destroyed or replaced as a whole but not searched.
        wipe_strings(it.value());
        if (key.capacity() > 0) common::secure_zero(key.data(), key.capacity());
      }
      break;
    default:
      break;
  }
}

ApiRequest::~ApiRequest() {
  if (body) wipe_strings(*body);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Remembers where the character begins, because code_point_at moves i past it; the last branch
    // copies the original bytes from start to i.
    const std::size_t start = i;
    const char32_t c = code_point_at(text, i);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::expected<std::string, std::string> check_path(std::string_view path) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  // The scheme mark is refused anywhere in the path, not just at its start.
  if (path.find("://") != std::string_view::npos || path.starts_with("//"))
    return fail("path must be relative to the daemon (no scheme or host)");
  if (path.find_first_of("?#") != std::string_view::npos) return fail("path must not contain a query or fragment; use `query`");
  if (path.find('\\') != std::string_view::npos) return fail("path contains invalid characters");
  // Walks code points rather than bytes, so that C1 controls and white space outside ASCII are
  // found as well.
  for (std::size_t i = 0; i < path.size();) {
    const char32_t c = code_point_at(path, i);
    if (c <= 32 || (c >= 127 && c <= 159) || common::is_white_space(c)) return fail("path contains invalid characters");
  }
  // Looks for the two literal dots only. An encoded form such as "%2e%2e" gets past this loop and
  // is resolved later, by decode_path.
  for (auto segment : split_segments(path))
    if (segment == "..") return fail("path must not contain `..`");
  // The length test asks for something after the prefix: "/v1/" has four characters and is
  // refused, "/v1/a" has five and passes.
  if (path == "/openapi.json" || (path.size() >= 5 && path.starts_with("/v1/"))) return std::string(path);
  return fail("path " + api::quoted(json::texts::bounded(path)) + " is outside the daemon API (/v1/... or /openapi.json)");
}

std::expected<std::string, std::string> decode_path(std::string_view path) {
  std::string text(path);
  // Undoes nested encoding until nothing changes: "%2541" becomes "%41", then "A", and the third
  // round finds no difference. A round that meets a percent sign either shortens the text or
  // fails, so the early break is reached only when no percent sign is left.
  for (int round = 0; round < 4; ++round) {
    auto next = decode_round(text);
    if (!next) return std::unexpected(next.error());
    if (*next == text) break;
    text = std::move(*next);
  }
  // Still encoded after four rounds: "%2525252541" has come down to "%41" by now. It is refused
  // rather than judged in a form that a further decoding would change.
  if (text.find('%') != std::string::npos)
    return std::unexpected(std::string("path contains excessive or invalid percent encoding"));
  for (std::size_t i = 0; i < text.size();)
    if (is_control(code_point_at(text, i))) return std::unexpected(std::string("path contains invalid characters"));
  // Runs after decoding, so an encoded mark counts as well: "/v1/a%3Fb" is judged as "/v1/a".
  // build_request later compares this form with that of the path as sent.
  if (auto cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
  // Must come before the split, so that a decoded backslash separates segments like a slash does.
  for (auto& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string_view> kept;
  // Empty and "." segments vanish and ".." removes the last kept one: "/v1//a/./../b" keeps v1 and
  // a, drops a, then adds b, giving "/v1/b". A trailing slash is lost in the same way. The kept
  // views point into text, which must not change from here on.
  for (auto segment : split_segments(text)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is an error, not a stay at the root.
      if (kept.empty()) return std::unexpected(std::string("path escapes the daemon API"));
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? std::string("/") : out;
}

std::expected<DaemonUrl, std::string> daemon_url(std::string_view base_url, std::string_view path,
                                                 const std::optional<Pairs>& query) {
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The joined URL and the base are parsed separately, so the base can be held to the origin rules
  // by itself and the joined form compared with it.
  auto full = window::parse_url(std::string(base) + std::string(path));
  if (!full) return std::unexpected("invalid daemon URL: " + full.error());
  auto origin = window::parse_url(base);
  if (!origin) return std::unexpected(std::string("invalid daemon endpoint"));
  const std::string refused = "daemon endpoint must be a plain HTTP loopback origin";
  // With its trailing slashes removed the base must be a bare origin: credentials, a path of its
  // own, a query or a fragment are each refused.
  if (origin->scheme != "http" || !origin->has_host() || !daemon::paths::is_loopback_host(origin->host) ||
      !origin->username.empty() || !origin->password.empty() || origin->path != "/" || origin->query ||
      origin->fragment)
    return std::unexpected(refused);
  if (origin->host_kind == window::Url::HostKind::Domain && lower_ascii(origin->host) != "localhost")
    return std::unexpected(refused);
  if (full->scheme != origin->scheme || full->host != origin->host || full->port != origin->port)
    return std::unexpected(refused);
  // The path rules are applied again to the parser's form, since normalising may have changed a
  // path that passed as given.
  if (auto checked = check_path(full->path); !checked) return std::unexpected(checked.error());
  auto endpoint = endpoint_of(*origin);
  if (!endpoint) return std::unexpected(endpoint.error());

  DaemonUrl out;
  out.path = full->path;
  out.target = full->path;
  if (query && !query->empty()) {
    out.target += "?" + common::form_urlencode(*query);
    // The target is the path, a "?" and the encoded pairs; skipping path.size() + 1 characters
    // leaves the query without its mark, so url and target carry the same encoding.
    full->query = out.target.substr(full->path.size() + 1);
  } else {
    full->query.reset();
  }
  full->fragment.reset();
  out.url = full->serialize();
  out.authority = origin->host + (origin->port ? ":" + std::to_string(*origin->port) : std::string());
  out.endpoint = *endpoint;
  return out;
}

std::expected<PreparedRequest, std::string> build_request(std::string_view base_url, const common::SecretString& token,
                                                          const ApiRequest& request) {
  PreparedRequest out;
  // Trimmed and brought to upper case before the comparison, so " get " is accepted as GET. The
  // list below holds upper-case names, and so does the idempotency route table.
  out.method = lower_ascii(common::trim_white_space(request.method));
  for (auto& c : out.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> methods{"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
  if (std::find(methods.begin(), methods.end(), out.method) == methods.end())
    return std::unexpected("unsupported HTTP method " + api::quoted(out.method));
  // The path is checked as the caller wrote it, before the parser can normalise away what these
  // rules refuse.
  if (auto checked = check_path(request.path); !checked) return std::unexpected(checked.error());
  auto url = daemon_url(base_url, request.path, request.query);
  if (!url) return std::unexpected(url.error());
  out.url = std::move(*url);
  auto canonical = decode_path(request.path);
  if (!canonical) return std::unexpected(canonical.error());
  // The daemon receives the parser's form of the path, so that is the one routes are judged on;
  // where the two forms part, the request would pass one route's rules and reach another.
  auto sent = decode_path(out.url.path);
  if (!sent) return std::unexpected(sent.error());
  if (*sent != *canonical)
    return std::unexpected("path " + api::quoted(json::texts::bounded(request.path)) +
                           " names another route than the one it would reach");
  out.canonical_path = std::move(*sent);

  if (request.headers) {
    for (const auto& [raw_name, raw_value] : *request.headers) {
      std::string name = lower_ascii(common::trim_white_space(raw_name));
      const bool passes = name == "accept" || name == "content-type" ||
                          (name == "idempotency-key" && idempotency_route(out.method, out.canonical_path));
      // Other headers are dropped silently, not refused, so a caller gets no error for a header
      // that is not forwarded.
      if (!passes) continue;
      std::string_view value = common::trim_white_space(raw_value);
      if (has_bad_header_byte(value)) return std::unexpected("invalid value for header " + name);
      // A repeated name keeps one entry, in its first place and with its last value: two accept
      // headers "a" and "b" send "b". Names are lower-case by now, so spellings in different case
      // count as the same header.
      auto same = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
      if (same != out.headers.end()) same->second = std::string(value);
      else out.headers.emplace_back(std::move(name), std::string(value));
    }
  }

  out.authorization.append("Bearer ");
  out.authorization.append(token.view());
  // Checks the assembled value, so a token holding a line break is refused before it can reach the
  // request head.
  if (has_bad_header_byte(out.authorization.view())) return std::unexpected(std::string("invalid token bytes"));

  if (request.body) {
    common::SecretBuffer body;
    if (!append_json(body, *request.body)) return std::unexpected(std::string("cannot encode request body"));
    out.body = std::move(body);
    // Exactly one content type: the caller's when it gave one, else the body's own.
    const bool has_type =
        std::any_of(out.headers.begin(), out.headers.end(), [](const auto& h) { return h.first == "content-type"; });
    if (!has_type) out.headers.emplace_back("content-type", "application/json");
  }
  return out;
}

// The overflow pool is one byte larger than the body limit, to match the extra byte by which
// exchange recognises an oversize body of undeclared length.
ApiClient::ApiClient(Options options)
    : options_(options),
      budget_(std::make_shared<ReplyBudget>(options.reply_budget, options.body_limit + 1)) {}

asio::awaitable<std::expected<ApiResponse, std::string>> ApiClient::send(daemon::Supervisor& supervisor,
                                                                         const daemon::DaemonConnection& connection,
                                                                         const ApiRequest& request) const {
  // The references are kept as references in the coroutine, so supervisor, connection and request
  // must live until the awaited call has finished.
  co_return co_await send(supervisor, connection, request, Clock::now() + options_.timeout);
}

asio::awaitable<std::expected<ApiResponse, std::string>> ApiClient::send(daemon::Supervisor& supervisor,
                                                                         const daemon::DaemonConnection& connection,
                                                                         const ApiRequest& request,
                                                                         Clock::time_point deadline) const {
  // A request that breaks a rule ends here with its error text, before any connection is opened.
  auto prepared = build_request(connection.base_url, connection.token, request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return co_await send(supervisor, connection, std::move(*prepared), deadline);
}

asio::awaitable<std::expected<ApiResponse, std::string>> ApiClient::send(daemon::Supervisor& supervisor,
                                                                         const daemon::DaemonConnection& connection,
                                                                         PreparedRequest request,
                                                                         Clock::time_point deadline) const {
  // Captures by reference, which holds because this coroutine awaits the exchange and both
  // arguments must outlive it. The callback must not be stored beyond that.
  std::function<bool()> current = [&supervisor, &connection] { return supervisor.connection_is_current(connection); };
  co_return co_await exchange(std::move(request), std::move(current), deadline);
}

asio::awaitable<std::expected<ApiResponse, std::string>> ApiClient::exchange(PreparedRequest request,
                                                                             std::function<bool()> still_current) const {
  co_return co_await exchange(std::move(request), std::move(still_current), Clock::now() + options_.timeout);
}

asio::awaitable<std::expected<ApiResponse, std::string>> ApiClient::exchange(PreparedRequest request,
                                                                             std::function<bool()> still_current,
                                                                             Clock::time_point deadline) const {
  using Result = std::expected<ApiResponse, std::string>;
  auto changed = [] { return Result(std::unexpected(std::string(CONNECTION_CHANGED))); };
  auto timed_out = [] { return Result(std::unexpected(std::string("daemon request timed out"))); };

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // An absolute point in time, set once: connecting, writing and reading all draw on the same
  // allowance, and a step that makes progress does not extend it.
  stream.expires_at(deadline);
  if (!still_current()) co_return changed();
  if (auto [ec] = co_await stream.async_connect(request.url.endpoint, use_tuple); ec) {
    // A time-out keeps its own message; other connect errors are reported as a failure to reach
    // the daemon.
    if (ec == beast::error::timeout) co_return std::unexpected(describe(ec));
    co_return std::unexpected(std::string("cannot connect to the daemon"));
  }

  {
    // The head carries the bearer token, so it is put together in a wiped string instead of an
    // ordinary one.
    common::SecretString head;
    head.append(request.method);
    head.append(" ");
    head.append(request.url.target);
    head.append(" HTTP/1.1\r\nHost: ");
    head.append(request.url.authority);
    head.append("\r\n");
    bool accept = false;
    for (const auto& [name, value] : request.headers) {
      accept = accept || name == "accept";
      head.append(name);
      head.append(": ");
      head.append(value);
      head.append("\r\n");
    }
    if (!accept) head.append("accept: */*\r\n");
    head.append("authorization: ");
    head.append(request.authorization.view());
    head.append("\r\n");
    const std::size_t length = request.body ? request.body->size() : 0;
    // POST, PUT and PATCH announce a length even without a body, so an empty POST sends
    // "content-length: 0", while a GET without a body sends no such line.
    if (request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      head.append("content-length: ");
      head.append(std::to_string(length));
      head.append("\r\n");
    }
    // One connection serves one request. The blank line at the end closes the head, so no header
    // may be appended after this.
    head.append("connection: close\r\n\r\n");
    request.authorization.clear();
    // These buffers only point at the head and the body; neither may be changed or wiped until the
    // write has completed.
    std::array<asio::const_buffer, 2> parts{asio::buffer(head.view().data(), head.size()),
                                            request.body ? asio::buffer(request.body->data(), request.body->size())
                                                         : asio::const_buffer()};
    // The last check before the token leaves the process: the connection may have changed while
    // the connect was pending.
    if (!still_current()) co_return changed();
    auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
    // The bearer header and the body are wiped as soon as they are on their way.
    head.clear();
    if (request.body) request.body->reset();
    // Looked at only after the wiping above, so a failed write leaves no token or body behind
    // either.
    if (ec) co_return std::unexpected(describe(ec));
  }

  // Reading the head may also pull in the first bytes of the body. They stay in this buffer, and
  // each way of reading the body below must use them up before it reads from the socket.
  WipedFlatBuffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  // The parser's own limit is switched off because the limit from the options is enforced below,
  // with error texts that name it.
  parser.body_limit(boost::none);
  // A reply to HEAD may declare a length though no body follows; without this the parser would
  // wait for bytes that do not come.
  if (request.method == "HEAD") parser.skip(true);
  if (!still_current()) co_return changed();
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec)
    co_return std::unexpected(describe(ec));

  ApiResponse reply;
  const unsigned status = parser.get().result_int();
  if (status >= 300 && status <= 399) co_return std::unexpected(std::string("daemon API redirect refused"));
  reply.status = static_cast<std::uint16_t>(status);
  if (auto type = parser.get().find(http::field::content_type); type != parser.get().end()) {
    const auto value = type->value();
    bool visible = true;
    // A content type with bytes outside printable ASCII and tab is left out of the reply; the
    // exchange itself goes on.
    for (unsigned char c : value) visible = visible && ((c >= 0x20 && c <= 0x7e) || c == '\t');
    if (visible) reply.headers.emplace_back("content-type", std::string(value));
  }
  const std::size_t limit = options_.body_limit;
  const auto declared = parser.content_length();
  // Refused on the declared length alone, before room is reserved or a byte of the body is
  // awaited.
  if (declared && *declared > limit) {
    co_return std::unexpected("response body of " + std::to_string(*declared) + " bytes exceeds the " +
                              std::to_string(limit) + " byte limit");
  }

  const BodyRoom room_around = request.reply_room;
  common::SecretBuffer body;
  if (parser.is_done()) {
    // No body (HEAD, 204, 304, a declared length of 0).
  } else if (declared && !parser.chunked()) {
    // A declared length: its room is reserved whole, then the body is read straight from the
    // socket into its wiped buffer, one large step at a time, or handed to the receiver.
    const auto size = static_cast<std::size_t>(*declared);
    // This wait does not involve the stream, so the stream's expiry cannot end it and the deadline
    // has to be passed along. The extra byte is for the text's terminator.
    auto room = co_await budget_->reserve(size + 1, deadline);
    if (!room) co_return timed_out();
    reply.room = std::move(*room);
    // Called once status, headers and room are in place, since the receiver may read them and may
    // take the room out of the reply.
    if (request.receiver && request.receiver->begin(reply, size)) {
      // A piece as soon as some bytes are in, then the next while the receiver hands it on.
      common::SecretBuffer piece(std::min(size, STREAM_PIECE));
      std::size_t got = 0;
      // Hands on the body bytes that arrived with the head, at most one piece at a time, before
      // any socket read; otherwise the body would go out without its beginning.
      while (buffer.size() > 0 && got < size) {
        const std::size_t n = asio::buffer_copy(asio::buffer(piece.data(), std::min(piece.size(), size - got)), buffer.data());
        buffer.consume(n);
        got += n;
        const bool taken = co_await request.receiver->take(std::span<const std::uint8_t>(piece.data(), n));
        if (!taken) co_return std::unexpected(std::string(READER_GONE));
      }
      // Bytes beyond the declared length are discarded. From here on the parser is bypassed and
      // the body comes directly from the socket.
      buffer.consume(buffer.size());
      while (got < size) {
        if (!still_current()) co_return changed();
        const std::size_t room_now = std::min(piece.size(), size - got);
        // Completes once 256 KiB are in, or the whole rest if that is less: with 100 KiB left it
        // waits for exactly those. Asking for the full step near the end would wait for bytes that
        // are not coming.
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(piece.data(), room_now),
                                                 asio::transfer_at_least(std::min(room_now, STREAM_STEP)), use_tuple);
        got += n;
        // The end of the stream before the declared length is reached means a truncated body, so
        // it is reported as a partial message and not as an ordinary close.
        if (ec == asio::error::eof) ec = http::error::partial_message;
        if (ec) co_return std::unexpected(describe(ec));
        const bool taken = co_await request.receiver->take(std::span<const std::uint8_t>(piece.data(), n));
        if (!taken) co_return std::unexpected(std::string(READER_GONE));
      }
      // The receiver was given the raw bytes; the UTF-8 replacement further down applies only to
      // bodies read whole.
      reply.streamed = true;
    } else {
      // The text's terminator too, so nothing is copied again, and the room the caller asked for.
      const std::size_t after = std::max(room_around.after + size / 8 * room_around.after_eighths, std::size_t{1});
      body = common::SecretBuffer::with_room(room_around.before, size + after);
      body.resize(size);
      // The copy stops at the shorter side, so surplus bytes in the buffer cannot run past the
      // body. Whatever is still missing is read in place behind them.
      std::size_t got = asio::buffer_copy(asio::buffer(body.data(), size), buffer.data());
      buffer.consume(buffer.size());
      while (got < size) {
        if (!still_current()) co_return changed();
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body.data() + got, std::min(READ_CHUNK, size - got)),
                                                 whole_rest, use_tuple);
        got += n;
        if (ec == asio::error::eof) ec = http::error::partial_message;
        if (ec) co_return std::unexpected(describe(ec));
      }
    }
  } else {
    // No declared length: the first step comes from the shared room, anything past it from the
    // overflow room, which one such body has at a time. The buffer grows geometrically, and a
    // step may take one byte past the limit, which is how an oversize body is told.
    const std::size_t first = std::min(UNDECLARED_STEP, limit + 1);
    auto room = co_await budget_->reserve(first, deadline);
    if (!room) co_return timed_out();
    reply.room = std::move(*room);
    std::optional<ReplyBudget::Grant> overflow;
    std::size_t allowance = first;
    // Only the room in front is kept here, since the final size is unknown while the block grows.
    body = common::SecretBuffer::with_room(room_around.before, 0);
    buffer.reserve(64 * 1024);  // socket reads in large pieces
    while (!parser.is_done()) {
      const std::size_t old = body.size();
      // The allowance is used up but the parser is not done, so the body needs more than the first
      // step. After the wait for overflow room it may grow to one byte past the limit.
      if (old == allowance) {
        if (allowance > limit)
          co_return std::unexpected("response body exceeds the " + std::to_string(limit) + " byte limit");
        overflow = co_await budget_->reserve_overflow(deadline);
        if (!overflow) co_return timed_out();
        allowance = limit + 1;
      }
      // Each step is as large as what is already there, but at least 64 KiB: full steps bring the
      // size to 64, 128, 256 and 512 KiB and then 1 MiB, where the first allowance ends by
      // default. Steps stop growing at 8 MiB.
      const std::size_t room_now = std::min({READ_CHUNK, allowance - old, std::max<std::size_t>(old, 64 * 1024)});
      // Growing to at least twice the capacity keeps the number of moves small; the cap keeps the
      // block within the room granted.
      if (old + room_now > body.capacity()) body.reserve(std::min(allowance, std::max(old + room_now, 2 * body.capacity())));
      body.resize(old + room_now);
      // The parser writes straight into the body's block. The pointer has to be set anew in each
      // round, after the reserve and resize above, because either may have moved the block.
      parser.get().body().data = body.data() + old;
      parser.get().body().size = room_now;
      parser.get().body().more = true;
      if (!still_current()) co_return changed();
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // This code only says that the offered piece is full; the next round offers another.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers size to the part it left unused, so the difference is what arrived: 64
      // KiB offered with 10 KiB left over adds 54 KiB.
      body.resize(old + (room_now - parser.get().body().size));
      if (ec) co_return std::unexpected(describe(ec));
      if (body.size() > limit)
        co_return std::unexpected("response body exceeds the " + std::to_string(limit) + " byte limit");
    }
  }
  // Asked once more after the last byte, so a reply that was overtaken by a change of connection
  // is dropped even though it is complete.
  if (!still_current()) co_return changed();
  boost::system::error_code ignored;
  // The reply is already complete, so an error while closing has no bearing on the result.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  // Valid text is moved into the reply without a copy. Otherwise the view is read into a repaired
  // text, so body must stay intact until that conversion is done.
  if (common::is_valid_utf8(bytes)) {
    reply.body = common::SecretString(std::move(body));
  } else {
    common::to_utf8_lossy(bytes, reply.body);
  }
  co_return reply;
}

}  // namespace zelk::desktop::api
