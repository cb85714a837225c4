/*
 * Sends requests to one cloud origin and sorts every outcome into a reply or a `CommandError`.
 * `send_json` is the single way out: it sets the headers, checks the scheme and fails only when
 * there is no reply to return, so a 404 is still a success at that level. The callers then check
 * the status, with `error_from_reply` for anything outside 2xx and `invalid_response` for a 2xx
 * body that does not parse. A `CloudClient` is filled in by `create` and shared as const
 * afterwards. Texts holding credentials travel as `SecretString`.
 */
#include "cloud/client.hpp"

#include <cstdlib>

#include "config/build_settings.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::cloud {
namespace {

namespace json = common::json;

// Status 0 tells callers that no HTTP status is behind this error; errors made from a reply carry
// the real one.
CommandError network_error(const CloudClient& client, std::string_view reason) {
  return CommandError{"network", client.origin + ": " + std::string(reason), 0, std::nullopt};
}

// Gives texts such as "/v1/me answered 503", used when the reply brings no message of its own.
std::string fallback_message(std::string_view path, std::uint16_t status) {
  return std::string(path) + " answered " + std::to_string(status);
}

}  // namespace

// The text is copied out before the buffer is overwritten, so the order of the two steps matters.
// Afterwards the writer holds only zero bytes and must not be used to build anything further.
common::SecretString take_secret(json::Writer& writer) {
  common::SecretString out(writer.text());
  // The whole capacity is cleared, not just the current length. Blocks given up by earlier growth
  // are out of reach here, which is why callers with long secrets reserve first.
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

std::shared_ptr<const CloudClient> CloudClient::create(std::string_view origin, std::string_view app_version) {
  net::ClientOptions http;
  http.total_timeout = kRequestTimeout;
  // The variable is looked at only in builds with test hooks, and an unset or empty one leaves the
  // default certificate settings in place. The same build flag decides below whether plain http to
  // this computer is accepted.
  if (config::build::test_hooks) {
    if (const char* ca = std::getenv("ZELK_TEST_CLOUD_CA"); ca && *ca) http.ca_file = std::filesystem::path(ca);
  }
  return create(origin, app_version, std::move(http), config::build::test_hooks);
}

std::shared_ptr<const CloudClient> CloudClient::create(std::string_view origin, std::string_view app_version,
                                                       net::ClientOptions http, bool allow_plain_loopback) {
  auto client = std::make_shared<CloudClient>();
  // Paths start with "/", so trailing slashes are removed from the origin to keep the joined URL
  // from containing "//v1/me". An origin with several slashes at its end loses them all.
  std::string_view trimmed = origin;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  client->origin = std::string(trimmed);
  client->user_agent = "ZelkDesktop/" + std::string(app_version) + " (linux)";
  // Replaces whatever protocol list the caller's options held. This list cannot tell hosts apart;
  // the limit of plain http to loopback hosts is enforced by `scheme_allowed` before each request.
  http.protocols = allow_plain_loopback ? "http,https" : "https";
  client->http = std::move(http);
  client->allow_plain_loopback = allow_plain_loopback;
  return client;
}

// https passes for every host. http needs both the flag and a loopback host, so with the flag set
// a request to another machine over http is still refused.
bool scheme_allowed(const net::UrlParts& url, bool allow_plain_loopback) noexcept {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && allow_plain_loopback && net::is_loopback_host(url.host);
}

// The version is part of the header, and one containing bytes a header may not hold would spoil
// every request, so the bare product name is sent instead. The returned view may point into
// `client` and must not outlive it.
std::string_view user_agent_header(const CloudClient& client) noexcept {
  return net::is_valid_header_value(client.user_agent) ? std::string_view(client.user_agent)
                                                       : std::string_view("ZelkDesktop");
}

// `body_json` and `bearer` may be null, which leaves out the body with its Content-Type and the
// Authorization header respectively. Any HTTP status comes back as a reply, so callers must check
// it before they trust the body.
std::expected<net::Reply, CommandError> send_json(const CloudClient& client, std::string_view method,
                                                  std::string_view path, const common::SecretString* body_json,
                                                  const common::SecretString* bearer) {
  net::Request request;
  request.method = std::string(method);
  request.url = client.origin + std::string(path);
  // The cloud's paths are sent as written: a request for one resource never becomes one for its
  // parent on the way out.
  request.keep_dot_segments = true;
  request.headers.push_back({"Accept", common::SecretString("application/json")});
  request.headers.push_back({"User-Agent", common::SecretString(user_agent_header(client))});
  if (bearer) {
    common::SecretString value("Bearer ");
    value.append(bearer->view());
    // Checked before the header is added, since a line break inside the token would end the header
    // early. The error text leaves the token out, and status 0 shows that nothing was sent.
    if (!net::is_valid_header_value(value.view()))
      return std::unexpected(CommandError{"internal", "bearer token has invalid bytes", 0, std::nullopt});
    request.headers.push_back({"Authorization", std::move(value)});
  }
  if (body_json) {
    request.headers.push_back({"Content-Type", common::SecretString("application/json")});
    request.body = body_json->bytes();
  }
  // A URL that does not parse is left to the HTTP layer, whose own text then names the problem;
  // one that parses must use a scheme that protects what it carries.
  if (auto url = net::parse_url(request.url); url && !scheme_allowed(*url, client.allow_plain_loopback))
    return std::unexpected(network_error(client, "the cloud API address must use https"));
  // A reply can come back with `body_over_cap` or `body_failed` set; whoever reads the body has to
  // look at both flags first, as `reply_text` does.
  auto reply = net::perform(client.http, request, net::BodyMode::keep, kReplyCap);
  if (!reply) {
    switch (reply.error().kind) {
      case net::FailureKind::timed_out:
        // The cast to whole seconds rounds down, so a limit of 1500 ms would be reported as "1 s".
        return std::unexpected(network_error(
            client, "no answer within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(client.http.total_timeout).count()) +
                        " s"));
      case net::FailureKind::connect_failed:
        return std::unexpected(network_error(client, "connection failed"));
      default:
        return std::unexpected(network_error(client, reply.error().text));
    }
  }
  return std::move(*reply);
}

// A body that was cut off or broke in transit is dropped whole instead of being parsed in part.
// The empty text then fails the record parse on a 2xx, and gives the plain "http_<status>" error
// otherwise. Invalid UTF-8 is replaced, not refused.
std::string reply_text(const net::Reply& reply) {
  if (reply.body_over_cap || reply.body_failed) return {};
  return common::to_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()));
}

// The body is decoded only for a failure, so an oversized or broken body does not turn a 2xx into
// an error.
std::expected<void, CommandError> check_status(const net::Reply& reply, std::string_view path) {
  if (reply.status >= 200 && reply.status <= 299) return {};
  return std::unexpected(error_from_reply(path, reply.status, reply_text(reply)));
}

// Understands two shapes: {"error":"busy","message":"Wait"} and
// {"error":{"code":"busy","message":"Wait"}} both give code "busy" and message "Wait". Anything
// else, such as an HTML page from a proxy with status 502, gives code "http_502" and the fallback
// message.
CommandError error_from_reply(std::string_view path, std::uint16_t status, std::string_view body_text) {
  CommandError fallback{"http_" + std::to_string(status), fallback_message(path, status), status, std::nullopt};
  auto parsed = json::read_value(body_text, {}, false);
  if (!parsed || !parsed->is_object()) return fallback;
  const auto& body = *parsed;
  auto error = body.find("error");
  if (error == body.end()) return fallback;
  // Points at the object in which message and details are looked up: the whole body in the first
  // shape, the inner error object in the second. It refers into `parsed`, which must stay alive
  // until both are read.
  const json::Value* holder = nullptr;
  std::string code;
  if (error->is_string()) {
    code = error->get<std::string>();
    holder = &body;
  } else if (error->is_object()) {
    auto inner = error->find("code");
    if (inner == error->end() || !inner->is_string()) return fallback;
    code = inner->get<std::string>();
    holder = &*error;
  } else {
    return fallback;
  }
  // The cloud's own words, its code too, reach the page and the log; a huge one is cut as the
  // reader cuts quotes.
  CommandError out{json::texts::bounded(code), fallback.message, status, std::nullopt};
  // A missing or non-text message keeps the fallback text but not the fallback code, so
  // {"error":"busy"} with status 503 still reports "busy".
  if (auto message = holder->find("message"); message != holder->end() && message->is_string())
    out.message = json::texts::bounded(message->get_ref<const std::string&>());
  if (auto details = holder->find("details"); details != holder->end()) out.details = *details;
  return out;
}

// Keeps the reply's 2xx status, so this case can be told from a network failure: the cloud did
// answer, and may have carried out the request.
CommandError invalid_response(std::string_view path, std::uint16_t status, const json::Error& error) {
  return CommandError{"invalid_response",
                      std::string(path) + ": response is not the expected JSON (" + error.text() + ")", status,
                      std::nullopt};
}

std::expected<void, CommandError> post_json_no_content(const CloudClient& client, std::string_view path,
                                                       const common::SecretString* body_json,
                                                       const common::SecretString* bearer) {
  auto reply = send_json(client, "POST", path, body_json, bearer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return check_status(*reply, path);
}

std::expected<RefreshReply, CommandError> request_session_tokens(const CloudClient& client, std::string_view path,
                                                                 const common::SecretString* body_json,
                                                                 const common::SecretString* bearer) {
  auto reply = send_json(client, "POST", path, body_json, bearer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Decoded straight into a `SecretString` rather than through `reply_text`, because a successful
  // body contains the session tokens and a plain string would leave them in freed memory. It stays
  // empty when the body is incomplete.
  common::SecretString text;
  if (!reply->body_over_cap && !reply->body_failed)
    common::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()),
                          text);
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(error_from_reply(path, reply->status, text.view()));
  // A reply read halfway leaves its token texts in wiped storage, which the failed read drops.
  auto tokens = json::read_document<RefreshReply>(text.view());
  if (!tokens) return std::unexpected(invalid_response(path, reply->status, tokens.error()));
  return std::move(*tokens);
}

std::expected<RefreshReply, CommandError> refresh(const CloudClient& client, std::string_view refresh_token,
                                                  std::string_view device_id) {
  json::Writer writer;
  writer.buffer().reserve(256 + refresh_token.size() + device_id.size());
  writer.begin_object().key("device_id").string(device_id).key("refresh").string(refresh_token).end_object();
  const common::SecretString body = take_secret(writer);
  // No bearer is passed: the refresh token in the body is what identifies the session.
  return request_session_tokens(client, "/v1/auth/refresh", &body, nullptr);
}

common::SecretString registration_json(const DeviceRegistration& registration) {
  json::Writer writer;
  writer.buffer().reserve(512);
  json::write_value(writer, registration);
  return take_secret(writer);
}

// With a null `bearer` the registration is sent without an Authorization header. The reply must be
// a 2xx holding a readable `DeviceReply`; success is not reported on the status alone.
std::expected<DeviceReply, CommandError> register_device(const CloudClient& client,
                                                         const common::SecretString* bearer,
                                                         const DeviceRegistration& registration) {
  constexpr std::string_view path = "/v1/devices";
  const common::SecretString body = registration_json(registration);
  auto reply = send_json(client, "POST", path, &body, bearer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string text = reply_text(*reply);
  if (reply->status < 200 || reply->status > 299) return std::unexpected(error_from_reply(path, reply->status, text));
  auto device = json::read_document<DeviceReply>(text);
  if (!device) return std::unexpected(invalid_response(path, reply->status, device.error()));
  return std::move(*device);
}

}  // namespace zelk::desktop::cloud
