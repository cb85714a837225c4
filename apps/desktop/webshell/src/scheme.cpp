// The two URI schemes of the shell: the program's own scheme serving the embedded files, and
// "ipc" carrying command calls as POST requests whose replies are response bodies.
#include <optional>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>

#include "internal.hpp"
#include "reply_stream.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/random.hpp"
#include "zelk/webshell/serving.hpp"

namespace zelk::webshell::detail {
namespace {

namespace json = common::json;

// A nonce nobody can guess, or none at all: a fixed fallback would let injected script run.
std::optional<std::uint64_t> fresh_nonce() {
  std::uint64_t nonce = 0;
  std::uint8_t bytes[8];
  if (!common::system_random().fill(bytes)) return std::nullopt;
  for (auto b : bytes) nonce = (nonce << 8) | b;
  return nonce;
}

void finish_error(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  GError* error = g_error_new_literal(domain, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void append_header(SoupMessageHeaders* headers, const char* name, const std::string& value) {
  soup_message_headers_append(headers, name, value.c_str());
}

using ExtraHeaders = std::vector<std::pair<const char*, std::string>>;

// Finishes `request` with what `stream` yields as the response (`length` bytes, or -1 when not
// known yet). The content type goes first among the headers, then `extra` in order.
void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
                        const std::string& content_type, const ExtraHeaders& extra) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  append_header(headers, "Content-Type", content_type);
  for (const auto& [name, value] : extra) append_header(headers, name, value);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Finishes `request` with `body` as the response, kept alive by the response's bytes until WebKit
// has read it.
template <class Body>
void finish_with_body(WebKitURISchemeRequest* request, Body body, int status, const std::string& content_type,
                      const ExtraHeaders& extra) {
  auto* holder = new Body(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<Body*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), status, content_type, extra);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the embedded files ----

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  if (!app->context.assets) {
    finish_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded files");
    return;
  }
  const auto nonce = fresh_nonce();
  if (!nonce) {
    finish_error(request, G_IO_ERROR, G_IO_ERROR_FAILED, "no secure random bytes for the page's nonce");
    return;
  }
  auto served = serve_asset(*app->context.assets, app->context.config.security,
                            raw_path ? raw_path : "/", *nonce);
  if (!served) {
    const bool corrupt = served.error() == AssetError::corrupt;
    finish_error(request, G_IO_ERROR, corrupt ? G_IO_ERROR_INVALID_DATA : G_IO_ERROR_NOT_FOUND,
                 std::string(corrupt ? "the embedded file could not be decoded: " : "no embedded file at ") +
                     (raw_path ? raw_path : "/"));
    return;
  }
  std::vector<std::pair<const char*, std::string>> extra;
  if (!served->csp.empty()) extra.emplace_back("Content-Security-Policy", served->csp);
  finish_with_body(request, std::move(served->bytes), 200, served->content_type, extra);
}

// ---- the command channel ----

std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        std::string lower(name);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        (*static_cast<std::map<std::string, std::string>*>(data))[lower] = value;
      },
      &out);
  return out;
}

// A reply's body with what it keeps alive: both go when WebKit drops the body's bytes, which it
// does once it has read them all (or given up on the request).
struct HeldReply {
  common::SecretBuffer body;
  std::shared_ptr<const void> keep;
  const std::uint8_t* data() const { return body.data(); }
  std::size_t size() const { return body.size(); }
};

// The bytes a reply counts in the page's unread window: a reply written while it is read counts
// the room it may fill.
std::size_t counted_bytes(const Responder::Reply& reply) {
  return reply.stream ? reply.stream->state->window : reply.body.size();
}

// Finishes `request` with `reply`. `document` is the page that asked (none for a web view that is
// not one of the windows'); a reply that keeps room counts against it until that page has read
// it, and keeps nothing once that page is gone.
void respond(AppInner& app, WebKitURISchemeRequest* request, const std::string& origin,
             const std::optional<PageDocument>& document, Responder::Reply reply) {
  if (reply.stream && reply.stream->state->failed_unread()) {
    // Failed before WebKit had any of it: the failure is the reply, as for any other call.
    reply.ok = false;
    reply.body = common::SecretBuffer(common::byte_view(*reply.stream->state->failure()));
    reply.stream.reset();
    reply.keep.reset();
  }
  const char* type = reply.kind == Responder::Reply::Kind::Json ? "application/json" : "application/octet-stream";
  ExtraHeaders extra{{"Access-Control-Allow-Origin", origin.empty() ? "null" : origin}, {"Cache-Control", "no-store"}};
  // A reply written while it is read carries its number even when it keeps nothing: a failure
  // part-way is asked for by that number.
  if ((reply.keep || reply.stream) && document) {
    const std::size_t bytes = counted_bytes(reply);
    switch (app.replies.fate(*document, bytes)) {
      case AppInner::Replies::Fate::gone:
        // WebKit cancelled the requests of that document with it, and no page will ever say it
        // has read this reply: what it keeps goes now, and a reply still being written stops.
        finish_error(request, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page that asked is gone");
        return;
      case AppInner::Replies::Fate::waits:
        app.replies.wait(*document, bytes, AppInner::PendingReply{RequestRef(request), origin, *document, std::move(reply)});
        return;
      case AppInner::Replies::Fate::goes: {
        std::shared_ptr<StreamState> state = reply.stream ? reply.stream->state : nullptr;
        const auto number = app.replies.take(*document, bytes, AppInner::KeptReply{std::move(reply.keep), std::move(state)});
        extra.emplace_back(kReplyHeader.data(), std::to_string(number));
        extra.emplace_back("Access-Control-Expose-Headers", std::string(kReplyHeader));
        break;
      }
    }
  }
  if (reply.stream) {
    GInputStream* stream = new_reply_input_stream(std::move(reply.stream));
    finish_with_stream(request, stream, -1, 200, type, extra);
    g_object_unref(stream);
    return;
  }
  finish_with_body(request, HeldReply{std::move(reply.body), std::move(reply.keep)}, reply.ok ? 200 : 400, type, extra);
}

void answer_preflight(WebKitURISchemeRequest* request, const std::string& origin) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 204, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  append_header(headers, "Access-Control-Allow-Origin", origin.empty() ? "null" : origin);
  append_header(headers, "Access-Control-Allow-Methods", "POST");
  append_header(headers, "Access-Control-Allow-Headers", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A Responder sink: the reply goes back to the main thread, where the request is finished.
Responder::Sink reply_sink(AppInner& app, WebKitURISchemeRequest* request, std::string origin,
                           std::optional<PageDocument> document) {
  g_object_ref(request);
  auto weak = app.weak_from_this();
  return [weak, request, origin = std::move(origin), document = std::move(document)](Responder::Reply reply) mutable {
    auto app = weak.lock();
    if (!app) return;  // the shell is gone with the process
    auto finish = [weak, request, origin, document, reply = std::make_shared<Responder::Reply>(std::move(reply))]() {
      if (auto app = weak.lock()) respond(*app, request, origin, document, std::move(*reply));
      g_object_unref(request);
    };
    if (std::this_thread::get_id() == app->main_thread) {
      finish();
    } else if (!post_to_main(*app, std::move(finish))) {
      // No loop to finish on: the request is dropped with the process.
    }
  };
}

void dispatch(AppInner& app, Invocation& call, const Responder& reply) {
  AppHandle handle = app.handle();
  try {
    if (!call.parts.plugin) {
      if (!app.invoke_handler || !app.invoke_handler(handle, call, reply)) {
        reply.reject("Command " + call.name + " not found");
      }
      return;
    }
    if (serves_core_namespace(call.parts.ns)) {
      handle_core_command(app, call, reply);
      return;
    }
    for (const auto& plugin : app.plugins) {
      if (plugin->name() == call.parts.ns) {
        if (!plugin->handle(handle, call, reply)) reply.reject("Command " + call.name + " not found");
        return;
      }
    }
    reply.reject("plugin " + call.parts.ns + " not found");
  } catch (const std::exception& e) {
    reply.reject(std::string(e.what()));
  } catch (...) {
    reply.reject("command " + call.name + " failed");
  }
}

struct BodyRead {
  std::weak_ptr<AppInner> app;
  WebKitURISchemeRequest* request = nullptr;
  GInputStream* stream = nullptr;
  Invocation call;
  std::string origin;
  std::optional<PageDocument> document;
  std::array<std::uint8_t, 65536> chunk{};
};

void finish_body(BodyRead* read) {
  if (auto app = read->app.lock()) {
    Responder reply(read->call.name, reply_sink(*app, read->request, read->origin, read->document));
    dispatch(*app, read->call, reply);
  }
  common::secure_zero(read->chunk.data(), read->chunk.size());
  g_object_unref(read->request);
  if (read->stream) g_object_unref(read->stream);
  delete read;
}

void on_body_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<BodyRead*>(data);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    finish_error(read->request, G_IO_ERROR, G_IO_ERROR_FAILED,
                 std::string("could not read the request body: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
    read->app.reset();
    finish_body(read);
    return;
  }
  if (n == 0) {
    finish_body(read);
    return;
  }
  read->call.body.append(std::span<const std::uint8_t>(read->chunk.data(), static_cast<std::size_t>(n)));
  g_input_stream_read_async(read->stream, read->chunk.data(), read->chunk.size(), G_PRIORITY_DEFAULT,
                            nullptr, on_body_chunk, read);
}

void hold(AppInner& app, WebKitWebView* view, WebKitURISchemeRequest* request) {
  WindowRecord* record = app.window_by_webview(view);
  if (!record) return;  // not one of ours: nothing is kept, nothing is answered
  g_object_ref(request);
  record->held.push_back(request);
  if (record->held.size() > kMaxHeldRequests) {
    WebKitURISchemeRequest* oldest = record->held.front();
    record->held.pop_front();
    finish_error(oldest, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
    g_object_unref(oldest);
  }
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  auto headers = request_headers(request);
  const std::string origin = headers.contains("origin") ? headers["origin"] : std::string();
  const std::string method = webkit_uri_scheme_request_get_http_method(request)
                                 ? webkit_uri_scheme_request_get_http_method(request)
                                 : "GET";
  if (method == "OPTIONS") {
    answer_preflight(request, origin);
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowRecord* record = app->window_by_webview(view);
  // The page that asks: its reply keeps room for it only while it is on show.
  std::optional<PageDocument> document;
  if (record) document = app->replies.current(record->config.label);

  std::string_view raw_path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  const std::string name = common::percent_decode_lenient(raw_path);

  const std::string key_name(kInvokeKeyHeader);
  std::string key_header;
  if (auto found = headers.find(key_name); found != headers.end()) key_header = found->second;
  const bool key_ok = method == "POST" && app->invoke_key == std::string_view(key_header);

  AdmissionRequest admission_request;
  admission_request.command = name;
  admission_request.window_label = record ? std::string_view(record->config.label) : std::string_view();
  admission_request.webview_label = admission_request.window_label;
  admission_request.local = record != nullptr && origin == app->origin();
  admission_request.invoke_key_matches = key_ok;
  auto admission = admit(app->context.access_control, admission_request);

  if (std::holds_alternative<Drop>(admission)) {
    hold(*app, view, request);
    return;
  }
  if (auto* refusal = std::get_if<Refusal>(&admission)) {
    Responder reply(name, reply_sink(*app, request, origin, document));
    reply.reject(refusal->text);
    return;
  }
  auto& dispatch_info = std::get<Dispatch>(admission);

  auto* read = new BodyRead;
  read->app = app->weak_from_this();
  read->request = request;
  g_object_ref(request);
  read->origin = origin;
  read->document = std::move(document);
  read->call.name = name;
  read->call.parts = std::move(dispatch_info.name);
  read->call.grants = std::move(dispatch_info.grants);
  read->call.window_label = std::string(admission_request.window_label);
  read->call.webview_label = std::string(admission_request.webview_label);
  read->call.local = admission_request.local;
  const auto type = headers.contains("content-type") ? headers["content-type"] : std::string();
  read->call.body_kind = type.starts_with("application/json") || type.empty() ? Invocation::BodyKind::Json
                                                                                : Invocation::BodyKind::Bytes;
  headers.erase(key_name);
  read->call.headers = std::move(headers);
  read->stream = webkit_uri_scheme_request_get_http_body(request);  // transfer full
  if (!read->stream) {
    finish_body(read);
    return;
  }
  g_input_stream_read_async(read->stream, read->chunk.data(), read->chunk.size(), G_PRIORITY_DEFAULT,
                            nullptr, on_body_chunk, read);
}

// Hands waiting replies to WebKit, in order, while the page has room for them.
void send_pending_replies(AppInner& app) {
  while (auto next = app.replies.next_waiting()) {
    respond(app, next->request.get(), next->origin, next->document, std::move(next->reply));
  }
}

struct ReplyReader {
  AppInner* app;
  std::string view;
};

// The page of `view` has read the reply it names, or failed to: what the reply kept goes. The
// answer is the value the call is rejected with when the reply failed part-way, null otherwise.
// A number from another web view than the one the reply went to counts for nothing.
gboolean on_reply_read(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* reader = static_cast<ReplyReader*>(data);
  AppInner& app = *reader->app;
  std::optional<std::string> failure;
  if (jsc_value_is_number(value)) {
    // Numbers start at 1 and stay far below 2^53; anything else a page sends names no reply.
    const double number = jsc_value_to_double(value);
    if (number >= 1 && number <= 9007199254740991.0 && number == std::floor(number)) {
      if (auto kept = app.replies.read(reader->view, static_cast<std::uint64_t>(number)); kept && kept->stream)
        failure = kept->stream->failure();
    }
    send_pending_replies(app);
  }
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer = failure ? jsc_value_new_from_json(context, failure->c_str()) : jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

void register_reply_read_handler(AppInner& app, WebKitUserContentManager* manager, const std::string& view) {
  const std::string name(kReplyReadHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  g_signal_connect_data(manager, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_reply_read),
                        new ReplyReader{&app, view},
                        [](gpointer data, GClosure*) { delete static_cast<ReplyReader*>(data); }, GConnectFlags{});
}

void page_replaced(AppInner& app, const std::string& webview) {
  app.replies.replace(webview);
  send_pending_replies(app);
}

void release_held_requests(WindowRecord& record) {
  for (auto* request : record.held) g_object_unref(request);
  record.held.clear();
}

void register_schemes(AppInner& app) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_web_context_register_uri_scheme(app.web_context, app.scheme.c_str(), on_app_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(app.web_context, std::string(kIpcScheme).c_str(), on_ipc_request,
                                         &app, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, app.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
}

}  // namespace zelk::webshell::detail
