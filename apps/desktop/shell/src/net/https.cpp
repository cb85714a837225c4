/*
 * Runs blocking libcurl exchanges and reads URLs with libcurl's own parser. perform sets up a
 * fresh easy handle, a header list and an Exchange, then blocks while the Exchange callbacks fill
 * the Reply. Afterwards the result code and the callbacks' flags decide between a Reply, possibly
 * with its body marked over cap or failed, and a TransportFailure. libcurl holds bare pointers to
 * the list, the Exchange and the request body, so all of them must outlive curl_easy_perform.
 */
#include "net/https.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace zelk::desktop::net {
namespace {

// Concurrent first callers wait here until the one initialisation has finished, so none goes on
// with libcurl half set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts keep bytes of 0x80 and above from turning negative, which std::tolower does not
  // allow.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Header lines hold secrets (bearer tokens, proofs): wiped before libcurl frees them.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* item = list; item; item = item->next)
      if (item->data) common::secure_zero(item->data, std::char_traits<char>::length(item->data));
    curl_slist_free_all(list);
  }
  // curl_slist_append copies the line, so the copy built here can go at once. On failure it
  // returns null and leaves the old list intact; list is therefore replaced only on success, and
  // the destructor still wipes and frees what was added before.
  bool append(std::string_view name, std::string_view value) {
    common::SecretString line(name);
    line.append(": ");
    line.append(value);
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct Exchange {
  const ClientOptions* options = nullptr;
  BodyMode mode = BodyMode::keep;
  std::size_t cap = 0;
  Reply reply;
  bool headers_done = false;
  // Tells a stop at the cap apart from other write errors, since libcurl reports both with the
  // same result code.
  bool stopped_by_us = false;

  // Gets one header line per call, without a terminating NUL. Returning anything but n would abort
  // the transfer, so skipped lines return n too. "Age:  5 \r\n" is stored as "Age" and "5".
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx reply): start the header list over.
      self->reply.headers.clear();
      self->headers_done = false;
      return n;
    }
    if (line.empty()) {
      self->headers_done = true;
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    const std::size_t n = size * count;
    if (self->mode == BodyMode::discard) return n;
    // A body of exactly the cap passes. With a cap of 10 and 8 bytes gathered, a chunk of 4 makes
    // 12, so everything is dropped and the transfer ends. Discard mode has returned already and
    // has no size limit.
    if (self->reply.body.size() + n > self->cap) {
      self->reply.body.reset();
      self->reply.body_over_cap = true;
      self->stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self->reply.body.append({reinterpret_cast<const std::uint8_t*>(data), n});
    return n;
  }

  // A non-zero return makes libcurl end the exchange with CURLE_ABORTED_BY_CALLBACK, which
  // classify turns into aborted.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Exchange*>(self_ptr);
    return self->options->abort && self->options->abort->load() ? 1 : 0;
  }
};

FailureKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timed_out;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::connect_failed;
    case CURLE_ABORTED_BY_CALLBACK:
      return FailureKind::aborted;
    default:
      return FailureKind::other;
  }
}

// libcurl allocates the text, so it is copied and released with curl_free. A part the URL lacks
// gives none, and percent-escapes stay as written because no decode flag is passed.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

// The views point into this Reply's headers and are valid only while those stay alive and
// unchanged.
std::vector<std::string_view> Reply::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) out.push_back(value);
  return out;
}

// Refuses CR and LF among others, since they would end the header line and start another. Without
// the cast, bytes of 0x80 and above could be negative and fail the 0x20 test.
bool is_valid_header_value(std::string_view value) noexcept {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\t') continue;
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

std::expected<Reply, TransportFailure> perform(const ClientOptions& options, const Request& request, BodyMode mode,
                                               std::size_t body_cap) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(TransportFailure{FailureKind::other, "cannot create an HTTP request"});
  CURL* h = curl.get();

  HeaderList headers;
  for (const auto& header : request.headers)
    if (!headers.append(header.name, header.value.view()))
      return std::unexpected(TransportFailure{FailureKind::other, "out of memory"});
  // No "Expect: 100-continue" round before the body.
  if (curl_slist* next = curl_slist_append(headers.list, "Expect:"))
    headers.list = next;
  else
    return std::unexpected(TransportFailure{FailureKind::other, "out of memory"});

  Exchange exchange;
  exchange.options = &options;
  exchange.mode = mode;
  exchange.cap = body_cap;
  // The size hint is held to the cap, so a hint that is too large cannot reserve more than the
  // body may use.
  if (mode == BodyMode::keep && options.expected_body_size > 0)
    exchange.reply.body.reserve(std::min(options.expected_body_size, body_cap));
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.keep_dot_segments) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  if (options.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    // Redirects are held to the same schemes as the first request: with "https", a redirect to an
    // http address fails.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Keeps libcurl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // GET is libcurl's default and needs no option. HEAD must use NOBODY: CURLOPT_CUSTOMREQUEST
  // changes only the method word, and libcurl would then wait for a body that never comes.
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy these bytes. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    // Without an empty body set here, libcurl would ask its read callback for the data, which by
    // default reads standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  if (mode == BodyMode::keep) {
    // A reply that announces more than the cap is refused before any of its body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_cap));
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  exchange.reply.status = static_cast<std::uint16_t>(status > 0 && status < 65536 ? status : 0);
  if (rc == CURLE_OK) return std::move(exchange.reply);

  if (rc == CURLE_FILESIZE_EXCEEDED && exchange.reply.status != 0) {
    exchange.reply.body.reset();
    exchange.reply.body_over_cap = true;
    return std::move(exchange.reply);
  }
  // on_body has already wiped the body and set body_over_cap. This test must come before the next
  // one, which would mark the same reply as body_failed.
  if (exchange.stopped_by_us) return std::move(exchange.reply);
  // The status and headers came but the body broke off: a reply, though one that cannot be read.
  if (exchange.headers_done && exchange.reply.status != 0 && rc != CURLE_ABORTED_BY_CALLBACK) {
    // A time-out in the middle of the body also ends here, as a Reply rather than a failure. The
    // partial body is dropped so that it cannot pass for a whole one.
    exchange.reply.body.reset();
    exchange.reply.body_failed = true;
    return std::move(exchange.reply);
  }
  std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  return std::unexpected(TransportFailure{classify(rc), std::move(text)});
}

bool is_loopback_host(std::string_view host) noexcept {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The flag admits schemes libcurl cannot transfer, so callers must check the scheme themselves.
// Text without a scheme gives none, because libcurl is not told to guess one.
std::optional<UrlParts> parse_url(std::string_view text) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  parts.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
  parts.query = url_part(url.get(), CURLUPART_QUERY);
  parts.fragment = url_part(url.get(), CURLUPART_FRAGMENT);
  parts.user = url_part(url.get(), CURLUPART_USER);
  parts.password = url_part(url.get(), CURLUPART_PASSWORD);
  return parts;
}

std::optional<std::string> normalise_url(std::string_view text) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return url_part(url.get(), CURLUPART_URL);
}

}  // namespace zelk::desktop::net
