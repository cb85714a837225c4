// The relay task and its connections: the framed stream connection (event context, identity
// comparison, the WebSocket with the subprotocol and the resume cursor, reading into the
// sequencer) and the raw connection, over Beast's WebSocket client on a loopback TCP stream.
#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/supervisor.hpp"
#include "events/stream.hpp"
#include "session/manager.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/uuid.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::events {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace log = common::log;
using namespace std::chrono_literals;
using Socket = websocket::stream<beast::tcp_stream>;

constexpr std::size_t kContextLimit = 2048;
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

const common::SleepClock& clock_of(const RelayEnv& env) {
  return env.clock ? *env.clock : common::system_sleep_clock();
}

// Waits for the wake-up, then runs `on_wake` (which makes the raced operation give up).
asio::awaitable<void> wake_then(EventStream& stream, std::function<void()> on_wake) {
  const bool woken = co_await stream.wake().wait();
  if (woken && on_wake) on_wake();
}

// Runs `op` unless the stream's wake-up comes first; none when it was woken. An operation that
// does not give up when cancelled is ended by `on_wake` (a socket read: the socket is cancelled).
template <class T>
asio::awaitable<std::optional<T>> unless_woken(EventStream& stream, asio::awaitable<T> op,
                                               std::function<void()> on_wake = {}) {
  using namespace asio::experimental::awaitable_operators;
  if (stream.wake().try_take()) co_return std::nullopt;
  auto result = co_await (std::move(op) || wake_then(stream, std::move(on_wake)));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The currency check; `action` runs with the barrier, "supervisor state" and the state lock held.
template <class Fn>
auto while_current(EventStream& stream, const RelayEnv& env, const OpenStream& open, Fn&& action)
    -> std::optional<std::invoke_result_t<Fn&, EventStreamState&>> {
  using R = std::invoke_result_t<Fn&, EventStreamState&>;
  auto barrier = stream.barrier();
  auto barrier_guard = barrier->lock();
  return env.supervisor->with_connection_held(
      [&](const std::expected<daemon::DaemonConnection, std::string>& now) -> std::optional<R> {
        if (!now || !(*now == open.connection) || open.connection_generation != now->epoch) return std::nullopt;
        if (!(env.sessions->events_principal() == open.principal)) return std::nullopt;
        auto guard = stream.state_lock().lock();
        EventStreamState& s = stream.state();
        if (s.revision_exhausted || s.attempt == UINT64_MAX || s.attempt != open.attempt ||
            s.context_id != open.context_id || s.context_revision != open.context_revision ||
            s.mode != RelayMode::Framed) {
          return std::nullopt;
        }
        return std::optional<R>(action(s));
      });
}

bool is_device_id(std::string_view text) {
  return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

bool has_members(const Value& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return object.contains(n); });
}

// A header value of visible ASCII (and TAB) only, as the handshake reply must carry.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

bool token_bytes_ok(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != 0x09) || b == 0x7F;
  });
}

std::expected<WebSocketRequest, std::string> build_ws_request(std::string_view base_url,
                                                               const common::SecretString& token,
                                                               const std::optional<api::Pairs>& query,
                                                               bool subprotocol) {
  auto url = api::daemon_url(base_url, "/v1/events", query);
  if (!url) return std::unexpected(url.error());
  if (!url->url.starts_with("http://")) return fail("cannot set websocket scheme");
  url->url = "ws://" + url->url.substr(7);
  WebSocketRequest request;
  request.url = std::move(*url);
  if (!token_bytes_ok(token.view())) return fail("invalid token bytes");
  request.authorization = common::SecretString("Bearer ");
  request.authorization.append(token.view());
  request.subprotocol = subprotocol;
  return request;
}

// Connects and performs the handshake; the reply's Sec-WebSocket-Protocol value, if any.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> open_socket(Socket& ws,
                                                                                  const WebSocketRequest& request) {
  auto [connect_error] =
      co_await ws.next_layer().async_connect(request.url.endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return fail("websocket connect: " + connect_error.message());
  ws.read_message_max(kMessageLimit);
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), true});
  // The bearer header stays in wiped storage until the handshake writes it.
  auto authorization = std::make_shared<common::SecretString>(request.authorization.copy());
  const bool subprotocol = request.subprotocol;
  ws.set_option(websocket::stream_base::decorator([authorization, subprotocol](websocket::request_type& req) {
    req.set(beast::http::field::authorization, authorization->view());
    if (subprotocol) req.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
  }));
  websocket::response_type reply;
  auto [handshake_error] = co_await ws.async_handshake(reply, request.url.authority, request.url.target,
                                                       asio::as_tuple(asio::use_awaitable));
  // A header value with a control byte in it cannot be read at all: such a reply does not speak
  // the protocol, as a subprotocol of the wrong bytes does not, rather than a lost connection.
  if (request.subprotocol && (handshake_error == beast::http::error::bad_value ||
                              handshake_error == beast::http::error::bad_line_ending))
    co_return fail("events.unsupported");
  if (handshake_error) co_return fail("websocket connect: " + handshake_error.message());
  auto it = reply.find(beast::http::field::sec_websocket_protocol);
  if (it == reply.end()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(it->value()));
}

bool orderly_end(const beast::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof;
}

// Frames one read of the socket brought are handed over together: one currency check after the
// last of them was read, then each to the sequencer in turn while that check's locks are held.
// A frame is thus delivered only if a check made after its read holds, as when each had its own.
constexpr std::size_t kFramesAtOnce = 64;
// A round that took every message waiting is followed by the next one no sooner than this after
// its start. Events that trickle in (a daemon sending thousands a second in small writes) then
// cross to the page a few dozen at a time rather than one or two per wake-up of every thread on
// their way; a flood, whose rounds are full, is read without a pause, and an event that comes
// alone after a quiet moment is read at once.
constexpr auto kReadSpacing = 12ms;

struct ReadFrame {
  protocol::EventFrame frame;
  Value value;
};

// Whether the next message can be read at once: the socket holds bytes not yet taken.
bool more_waiting(Socket& ws) {
  boost::system::error_code ec;
  const std::size_t bytes = beast::get_lowest_layer(ws).socket().available(ec);
  return !ec && bytes > 0;
}

// Reads messages until the stream connection reaches an outcome, each frame handed to the
// sequencer under the currency check.
asio::awaitable<Outcome> read_frames(EventStream& stream, const RelayEnv& env, const daemon::DaemonConnection& connection,
                                     const OpenStream& open, Socket& ws, Sequencer& seq,
                                     const std::string& context_generation) {
  beast::flat_buffer buffer;
  std::vector<ReadFrame> frames;
  frames.reserve(kFramesAtOnce);
  auto current = [&] { return env.supervisor->connection_is_current(connection); };
  // Whether a check has held since the last wait: a read started right after it needs none of
  // its own.
  bool checked = false;
  for (;;) {
    if (!checked && !current()) co_return fail(kConnectionChanged);
    frames.clear();
    const auto round_start = std::chrono::steady_clock::now();
    // How the reading of this round ended when it was not by a frame, told after the frames
    // read before it.
    std::optional<Outcome> ended;
    do {
      buffer.clear();
      auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (ec == websocket::error::closed) {
        const auto code = ws.reason().code;
        if (code == 1002) {
          ended = fail("events.invalid_frame");
        } else if (code == 1013) {
          ended = fail("events.gap");
        } else {
          ended = Outcome{};
        }
        break;
      }
      if (orderly_end(ec)) {
        ended = Outcome{};
        break;
      }
      if (ec) {
        ended = fail("events.disconnected");
        break;
      }
      const auto data = buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      std::optional<Value> value;
      std::optional<protocol::EventFrame> frame;
      if (ws.got_text()) {
        if (auto read = protocol::read_json_object(text)) {
          if (auto parsed = protocol::parse_frame(*read)) {
            frame.emplace(std::move(*parsed));
            value.emplace(std::move(*read));
          }
        }
      }
      if (!frame) {
        ended = fail("events.invalid_frame");
        break;
      }
      frames.push_back(ReadFrame{std::move(*frame), std::move(*value)});
    } while (frames.size() < kFramesAtOnce && more_waiting(ws));

    if (frames.empty()) {
      if (!current()) co_return fail(kConnectionChanged);
      co_return std::move(*ended);
    }
    // The page gets them in one hand-over, made once the locks are released.
    std::optional<Outcome> applied;
    stream.publish_together([&] {
      applied = while_current(stream, env, open, [&](EventStreamState& s) -> Outcome {
        for (ReadFrame& f : frames) {
          auto done = apply_frame(stream, s, seq, f.frame, std::move(f.value), context_generation, open);
          if (!done) return done;
        }
        return {};
      });
    });
    if (!applied) co_return fail(kConnectionChanged);
    if (!*applied) co_return *applied;
    if (ended) co_return std::move(*ended);
    checked = true;
    if (frames.size() < kFramesAtOnce) {
      asio::steady_timer spacing(co_await asio::this_coro::executor, round_start + kReadSpacing);
      auto [waited] = co_await spacing.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return fail(kConnectionChanged);
    }
  }
}

// The framed connection after its start: statuses, context, identity, WebSocket, reading.
asio::awaitable<Outcome> run_framed(EventStream& stream, const RelayEnv& env, const daemon::DaemonConnection& connection,
                                    const OpenStream& open, std::chrono::seconds& delay) {
  // Publish "connecting".
  auto connecting = while_current(stream, env, open, [&](EventStreamState& s) {
    s.status = Status{"connecting", std::nullopt};
    return send_status(stream, s, *s.status);
  });
  if (!connecting) co_return fail(kConnectionChanged);
  if (!*connecting) co_return *connecting;

  // The event context.
  api::ApiRequest request;
  request.method = "GET";
  request.path = "/v1/events/context";
  auto reply = co_await unless_woken(stream, env.client->send(*env.supervisor, connection, request));
  if (!reply) co_return fail(kConnectionChanged);
  if (!*reply) co_return fail(reply->error());
  auto no_change = [](EventStreamState&) { return true; };
  if (!while_current(stream, env, open, no_change)) co_return fail(kConnectionChanged);
  if ((*reply)->status == 404) co_return fail("events.unsupported");
  if ((*reply)->status != 200) co_return fail("events.disconnected");
  auto context = read_context((*reply)->body.view());
  reply->value().body = common::SecretString();
  if (!context) {
    log::debug(kLogTarget, "event context refused: " + context.error());
    co_return fail("events.invalid_frame");
  }
  if (!while_current(stream, env, open, no_change)) co_return fail(kConnectionChanged);

  // The identity the stream belongs to.
  const auto& expected = open.principal;
  if (session::is_unavailable(expected) || session::is_unavailable(context->principal))
    co_return fail("events.disconnected");
  if (!context_principal_matches(expected, context->principal)) co_return fail("events.context_changed");

  // The resume cursor.
  auto resume = while_current(stream, env, open, [&](EventStreamState& s) {
    std::optional<std::pair<std::string, std::uint64_t>> cursor;
    if (s.stream_generation && *s.stream_generation == context->generation)
      cursor.emplace(*s.stream_generation, s.cursor);
    return cursor;
  });
  if (!resume) co_return fail(kConnectionChanged);

  auto ws_request = websocket_request(connection.base_url, connection.token, *resume);
  if (!ws_request) co_return fail(ws_request.error());
  Socket ws(co_await asio::this_coro::executor);
  std::function<void()> cancel_socket = [&ws] { beast::get_lowest_layer(ws).cancel(); };
  auto opened = co_await unless_woken(stream, open_socket(ws, *ws_request), cancel_socket);
  if (!opened) co_return fail(kConnectionChanged);
  if (!*opened) co_return fail(opened->error());
  const auto& offered = opened->value();
  if (!offered || !visible_ascii(*offered) || *offered != kSubprotocol) co_return fail("events.unsupported");

  delay = 1s;
  Sequencer seq;
  seq.resume_cursor = *resume;
  // One watch of the wake-up for the whole reading, not one per message: a signal cancels the
  // socket, which ends the read in progress (or the next one).
  auto outcome = co_await unless_woken(
      stream, read_frames(stream, env, connection, open, ws, seq, context->generation), cancel_socket);
  if (!outcome) co_return fail(kConnectionChanged);
  co_return std::move(*outcome);
}

}  // namespace

std::expected<EventContext, std::string> read_context(std::string_view body) {
  if (body.size() > kContextLimit) return fail("context response exceeds 2048 bytes");
  auto value = protocol::read_json_object(body);
  if (!value) return fail("invalid context response");
  if (!value->is_object()) return fail("context response is not an object");
  if (!has_members(*value, {"protocol", "generation", "principal"})) return fail("unknown or missing event-context field");
  const Value& proto = value->at("protocol");
  if (!proto.is_string() || proto.get_ref<const std::string&>() != "zelk-events-context/v1")
    return fail("unsupported context protocol");
  const Value& generation = value->at("generation");
  if (!generation.is_string() || !protocol::is_generation(generation.get_ref<const std::string&>()))
    return fail("invalid context generation");
  const Value& principal = value->at("principal");
  if (!principal.is_object()) return fail("invalid context principal");
  auto state = principal.find("state");
  if (state == principal.end() || !state->is_string()) return fail("invalid context principal state");
  const std::string& kind = state->get_ref<const std::string&>();
  EventContext context;
  context.generation = generation.get<std::string>();
  if (kind == "known") {
    if (!has_members(principal, {"state", "user_id", "workspace_id", "device_id", "signing_public_key"}))
      return fail("unknown or missing event-context field");
    for (std::string_view member : {"user_id", "workspace_id", "device_id", "signing_public_key"}) {
      if (!principal.at(member).is_string()) return std::unexpected(protocol::member_message(member));
    }
    session::PrincipalKnown known{principal.at("user_id").get<std::string>(),
                                  principal.at("workspace_id").get<std::string>(),
                                  principal.at("device_id").get<std::string>(),
                                  principal.at("signing_public_key").get<std::string>()};
    if (!common::is_canonical_uuid_text(known.user_id) || !common::is_canonical_uuid_text(known.workspace_id) ||
        !is_device_id(known.device_id) || !is_signing_key(known.device_sign_pub)) {
      return fail("invalid known context principal");
    }
    context.principal = std::move(known);
  } else if (kind == "confirmed_signed_out") {
    if (!has_members(principal, {"state"})) return fail("unknown or missing event-context field");
    context.principal = session::PrincipalSignedOut{};
  } else if (kind == "unavailable") {
    if (!has_members(principal, {"state", "reason"})) return fail("unknown or missing event-context field");
    const Value& reason = principal.at("reason");
    if (!reason.is_string()) return std::unexpected(protocol::member_message("reason"));
    const std::string& r = reason.get_ref<const std::string&>();
    if (r != "pending" && r != "unknown") return fail("invalid unavailable context reason");
    context.principal = session::PrincipalUnavailable{r == "pending" ? session::PrincipalUnavailable::Reason::pending
                                                                     : session::PrincipalUnavailable::Reason::unknown};
  } else {
    return fail("invalid context principal state");
  }
  return context;
}

bool is_signing_key(std::string_view text) {
  if (text.size() != 44) return false;
  auto bytes = common::base64_decode(text);
  return bytes && bytes->size() == 32 && common::base64_encode(*bytes) == text;
}

bool context_principal_matches(const session::EventsPrincipal& expected, const session::EventsPrincipal& context) {
  if (std::holds_alternative<session::PrincipalSignedOut>(expected))
    return std::holds_alternative<session::PrincipalSignedOut>(context);
  const auto* a = std::get_if<session::PrincipalKnown>(&expected);
  const auto* b = std::get_if<session::PrincipalKnown>(&context);
  return a && b && *a == *b;
}

std::expected<WebSocketRequest, std::string> websocket_request(
    std::string_view base_url, const common::SecretString& token,
    const std::optional<std::pair<std::string, std::uint64_t>>& resume) {
  std::optional<api::Pairs> query;
  if (resume) query = api::Pairs{{"after", resume->first + ":" + std::to_string(resume->second)}};
  return build_ws_request(base_url, token, query, true);
}

std::expected<WebSocketRequest, std::string> websocket_url(std::string_view base_url, const common::SecretString& token) {
  return build_ws_request(base_url, token, std::nullopt, false);
}

asio::awaitable<Outcome> stream_session(std::shared_ptr<EventStream> stream, const RelayEnv& env,
                                        const daemon::DaemonConnection& connection, std::chrono::seconds& delay) {
  OpenStream open;
  {
    auto barrier = stream->barrier();
    auto barrier_guard = barrier->lock();
    session::EventsPrincipal principal = env.sessions->events_principal();
    stream->with_state([&](EventStreamState& s) {
      ensure_context_id(s);
      s.attempt = s.attempt == UINT64_MAX ? s.attempt : s.attempt + 1;
      s.connection_generation = connection.epoch;
      open = OpenStream{s.context_id, connection, std::move(principal), s.context_revision, s.attempt, connection.epoch};
    });
  }
  Outcome outcome = co_await run_framed(*stream, env, connection, open, delay);
  // Finishing: the end status, only while the stream is still the current one.
  const std::string text = outcome ? std::string("events.disconnected") : outcome.error();
  (void)while_current(*stream, env, open, [&](EventStreamState& s) { return apply_end_status(*stream, s, text); });
  co_return outcome;
}

asio::awaitable<Outcome> raw_session(std::shared_ptr<EventStream> stream, const RelayEnv& env,
                                     const daemon::DaemonConnection& connection, std::chrono::seconds& delay) {
  (void)stream;
  auto current = [&] { return env.supervisor->connection_is_current(connection); };
  if (!current()) co_return fail(kConnectionChanged);
  auto request = websocket_url(connection.base_url, connection.token);
  if (!request) co_return fail(request.error());
  Socket ws(co_await asio::this_coro::executor);
  auto opened = co_await open_socket(ws, *request);
  if (!current()) co_return fail(kConnectionChanged);
  if (!opened) co_return fail(opened.error());
  delay = 1s;
  log::debug(kLogTarget, "event stream connected");
  for (;;) {
    if (!current()) co_return fail(kConnectionChanged);
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (!current()) co_return fail(kConnectionChanged);
    if (ec == websocket::error::closed || orderly_end(ec)) co_return Outcome{};
    if (ec) co_return fail("websocket read: " + ec.message());
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    if (!protocol::raw_text_passes(text)) {
      log::debug(kLogTarget, "raw event frame dropped: it may carry a private field");
      continue;
    }
    if (env.emit_raw) {
      if (auto sent = env.emit_raw(text); !sent)
        log::warn(kLogTarget, "emit " + std::string(kRawEvent) + ": " + sent.error());
    }
  }
}

asio::awaitable<void> relay_task(std::shared_ptr<EventStream> stream, RelayEnv env, RelayMode mode,
                                 std::shared_ptr<std::atomic<bool>> stopped) {
  using namespace asio::experimental::awaitable_operators;
  const common::SleepClock& clock = clock_of(env);
  std::chrono::seconds delay = 1s;
  // The wait between passes; true when the wake-up ended it.
  auto wait = [&](std::chrono::seconds d, bool watch) -> asio::awaitable<bool> {
    if (!watch) {
      co_await clock.sleep(d);
      co_return false;
    }
    if (stream->wake().try_take()) co_return true;
    auto ended = co_await (clock.sleep(d) || stream->wake().wait());
    co_return ended.index() == 1;
  };
  while (!stopped->load()) {
    auto connection = env.supervisor->connection();
    if (!connection) {
      delay = 1s;
      if (mode == RelayMode::Framed) stream->tell_unreachable(*env.supervisor);
      co_await wait(1s, true);
      continue;
    }
    // Two statements, not one conditional: g++ 12 destroys the result of a co_await inside a
    // conditional expression twice.
    Outcome outcome;
    if (mode == RelayMode::Framed) {
      outcome = co_await stream_session(stream, env, *connection, delay);
    } else {
      outcome = co_await raw_session(stream, env, *connection, delay);
    }
    if (stopped->load()) break;
    if (outcome) {
      log::debug(kLogTarget, "event stream closed by the daemon");
      delay = 1s;
    } else {
      if (outcome.error() == kConnectionChanged) delay = 1s;
      log::debug(kLogTarget, "event stream: " + outcome.error() + "; retrying in " + std::to_string(delay.count()) + "s");
    }
    const bool woken = co_await wait(delay, mode == RelayMode::Framed);
    delay = woken ? 1s : std::clamp(delay * 2, std::chrono::seconds(1), std::chrono::seconds(30));
  }
}

RelayEnv relay_env(const webshell::AppHandle& app) {
  RelayEnv env;
  env.supervisor = app.try_state<daemon::Supervisor>();
  env.sessions = app.try_state<session::SessionManager>();
  env.client = app.try_state<api::ApiClient>();
  env.emit_raw = [app](std::string_view text) -> Outcome {
    app.emit(kRawEvent, Value(std::string(text)));
    return {};
  };
  return env;
}

}  // namespace zelk::desktop::events
