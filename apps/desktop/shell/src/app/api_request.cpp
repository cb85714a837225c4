#include "app/api_request.hpp"

#include <array>

#include "automation_keys/key_material.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::app {
using namespace api;
namespace {

namespace json = common::json;
namespace asio = boost::asio;

constexpr std::array<std::string_view, 9> NATIVE_ONLY{
    "/v1/events/context",        "/v1/sync/keys/lock",
    "/v1/sync/keys/unlock",      "/v1/sync/keys/setup",
    "/v1/sync/keys/recover",     "/v1/sync/keys/rotation-code",
    "/v1/team/ownership-transfers/accept", "/v1/daemon/token/rotate",
    "/v1/automation/api-keys/provision",
};

void append(common::SecretBuffer& out, std::string_view text) { out.append(common::byte_view(text)); }

// The reply passes only when neither its header pair nor any text of its body could carry a key.
bool free_of_keys(const ApiResponse& response) {
  for (const auto& [name, value] : response.headers)
    if (!automation_keys::free_of_key_material(name) || !automation_keys::free_of_key_material(value)) return false;
  const std::string_view body = response.body.view();
  if (body.empty()) return true;
  auto parsed = json::read_value(body);
  if (!parsed) return false;
  const bool free = automation_keys::json_free_of_key_material(*parsed);
  wipe_strings(*parsed);
  return free;
}

common::SecretBuffer locked_reply() {
  ApiResponse locked;
  locked.status = 423;
  locked.headers.emplace_back("content-type", "application/json");
  locked.body = common::SecretString(R"({"error":"sync.locked","message":"this secret-bearing operation is native-only"})");
  return reply_json(std::move(locked));
}

// The reply object's text up to its body's opening quote.
common::SecretBuffer text_before_body(const ApiResponse& response) {
  common::SecretBuffer out;
  append(out, "{\"status\":");
  append(out, std::to_string(response.status));
  append(out, ",\"headers\":[");
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) append(out, ",");
    first = false;
    append(out, "[");
    json::append_escaped(out, name);
    append(out, ",");
    json::append_escaped(out, value);
    append(out, "]");
  }
  append(out, "],\"body\":");
  return out;
}

// How many bytes at the end of `text` begin a sequence the next bytes may complete.
std::size_t incomplete_tail(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (b < 0xC2 || b > 0xF4) return 0;
    const auto step = common::decode_utf8_step(text.substr(n - back));
    return !step.valid && step.length == back ? back : 0;
  }
  return 0;
}

// `text` escaped, without quotes, ill-formed sequences replaced.
void append_body_text(common::SecretBuffer& out, std::string_view text) {
  if (common::is_valid_utf8(text)) return json::append_escaped_part(out, text);
  common::SecretString lossy;
  common::to_utf8_lossy(text, lossy);
  json::append_escaped_part(out, lossy.view());
}

// The page's side of a body handed on while it is read: the call is answered with a stream once
// the head is in, and the body's pieces go on as they come.
class PageStream final : public BodyReceiver {
 public:
  explicit PageStream(webshell::Responder reply) : reply_(std::move(reply)) {}

  bool begin(ApiResponse& response, std::size_t length) override {
    if (length < STREAM_FROM) return false;
    // The room's size is what the reply counts while unread, and what may wait unread at most.
    const std::size_t room = response.room.bytes();
    writer_ = reply_.resolve_stream(ReplyTextPieces::head(response), room,
                                    std::make_shared<ReplyBudget::Grant>(std::move(response.room)));
    begun_ = true;
    return true;
  }

  asio::awaitable<bool> take(std::span<const std::uint8_t> bytes) override {
    // (Each co_await stands in a statement of its own: g++ 12 mishandles one inside a condition.)
    common::SecretBuffer piece = pieces_.body(bytes);
    const bool taken = co_await writer_.write(std::move(piece));
    co_return taken;
  }

  bool begun() const { return begun_; }

  asio::awaitable<void> end(const std::expected<PageReply, std::string>& outcome) {
    if (!outcome) {
      writer_.fail(json::Value(outcome.error()));
      co_return;
    }
    common::SecretBuffer last = pieces_.end();
    const bool taken = co_await writer_.write(std::move(last));
    if (taken) writer_.finish();
  }

 private:
  webshell::Responder reply_;
  webshell::ReplyWriter writer_;
  ReplyTextPieces pieces_;
  bool begun_ = false;
};

boost::asio::awaitable<std::expected<PageReply, std::string>> request_for_page(
    const ApiClient& client, daemon::Supervisor& supervisor, const ApiRequest& request,
    std::shared_ptr<BodyReceiver> receiver) {
  // The time-out runs from the moment the page asked, whatever the request waits for.
  const auto deadline = ApiClient::Clock::now() + client.options().timeout;
  auto connection = supervisor.connection();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto canonical = decode_path(request.path);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  // A native-only path is answered before the path rules, even one they would refuse.
  if (is_native_only(*canonical)) co_return PageReply{locked_reply(), {}};
  auto prepared = build_request(connection->base_url, connection->token, request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // From here on the route is the one the daemon will see.
  const std::string route = prepared->canonical_path;
  if (is_native_only(route)) co_return PageReply{locked_reply(), {}};
  prepared->reply_room = REPLY_ROOM;
  // A reply that must be checked whole before the page may have any of it is read whole.
  const bool checked_whole = is_automation_key_route(route);
  if (!checked_whole) prepared->receiver = std::move(receiver);
  auto response = co_await client.send(supervisor, *connection, std::move(*prepared), deadline);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->streamed) co_return PageReply{};
  if (checked_whole && !free_of_keys(*response)) co_return std::unexpected(std::string("automation.response"));
  auto room = std::move(response->room);
  co_return PageReply{reply_json(std::move(*response)), std::move(room)};
}

}  // namespace

bool is_native_only(std::string_view canonical_path) {
  return std::find(NATIVE_ONLY.begin(), NATIVE_ONLY.end(), canonical_path) != NATIVE_ONLY.end();
}

bool is_automation_key_route(std::string_view canonical_path) {
  return canonical_path == "/v1/automation/api-keys" || canonical_path.starts_with("/v1/automation/api-keys/");
}


common::SecretBuffer ReplyTextPieces::head(const ApiResponse& response) {
  common::SecretBuffer out = text_before_body(response);
  out.push_back('"');
  return out;
}

common::SecretBuffer ReplyTextPieces::body(std::span<const std::uint8_t> bytes) {
  common::SecretBuffer joined;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (carried_ > 0) {
    joined.reserve(carried_ + bytes.size());
    joined.append(std::span<const std::uint8_t>(carry_.data(), carried_));
    joined.append(bytes);
    text = std::string_view(reinterpret_cast<const char*>(joined.data()), joined.size());
    carried_ = 0;
  }
  const std::size_t cut = text.size() - incomplete_tail(text);
  std::copy(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end(), carry_.begin());
  carried_ = text.size() - cut;
  common::SecretBuffer out;
  out.reserve(cut + cut / 8 + 16);
  append_body_text(out, text.substr(0, cut));
  return out;
}

common::SecretBuffer ReplyTextPieces::end() {
  common::SecretBuffer out;
  append_body_text(out, std::string_view(reinterpret_cast<const char*>(carry_.data()), carried_));
  common::secure_zero(carry_.data(), carry_.size());
  carried_ = 0;
  append(out, "\"}");
  return out;
}

common::SecretBuffer reply_json(ApiResponse&& response) {
  common::SecretBuffer out = text_before_body(response);
  common::SecretBuffer body = std::move(response.body).take_bytes();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const std::size_t quoted = json::escaped_size(text);
  // The body's text is escaped where it lies and the rest written around it; the closing brace
  // takes the last byte.
  if (body.front_room() > out.size() && body.capacity() >= quoted) {
    json::escape_in_place(body, quoted);
    body.prepend(out.span());
    append(body, "}");
    out.reset();
    return body;
  }
  out.reserve(out.size() + quoted + 1);
  json::append_escaped(out, text);
  append(out, "}");
  return out;
}

boost::asio::awaitable<std::expected<PageReply, std::string>> api_request(const ApiClient& client,
                                                                          daemon::Supervisor& supervisor,
                                                                          const ApiRequest& request) {
  co_return co_await request_for_page(client, supervisor, request, nullptr);
}

boost::asio::awaitable<void> answer_api_request(const ApiClient& client, daemon::Supervisor& supervisor,
                                                const ApiRequest& request, webshell::Responder reply) {
  auto stream = std::make_shared<PageStream>(reply);
  auto answer = co_await request_for_page(client, supervisor, request, stream);
  if (stream->begun()) co_return co_await stream->end(answer);
  if (!answer) co_return reply.reject(answer.error());
  reply.resolve_json_text(std::move(answer->text), std::make_shared<ReplyBudget::Grant>(std::move(answer->room)));
}

}  // namespace zelk::desktop::app
