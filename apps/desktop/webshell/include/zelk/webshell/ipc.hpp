// One command call from a page and the means to answer it. The shell's command channel carries
// the call over its own URI scheme as an HTTP request (the arguments as a JSON body, or raw
// bytes with named headers), so a reply of any size travels as a response body and is never
// turned into script text. This module owns the call and reply records; it must not decide
// admission (acl.hpp) or know any command.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/acl.hpp"

namespace zelk::webshell {

namespace detail {
struct StreamState;
struct StreamReader;
}  // namespace detail

struct Invocation {
  enum class BodyKind { Json, Bytes };

  std::string name;       // the full name as sent ("plugin:fs|read_text_file", "settings_get")
  CommandName parts;      // its namespace and command
  BodyKind body_kind = BodyKind::Json;
  // The request body as sent: the JSON text of the named arguments, or raw bytes. Request bodies
  // can carry secrets, so they stay in a wiped buffer.
  common::SecretBuffer body;
  // Request headers with lower-case names (for raw-body calls, their named arguments).
  std::map<std::string, std::string> headers;
  std::string window_label;
  std::string webview_label;
  bool local = true;
  std::vector<CommandGrant> grants;

  // The named arguments: the body parsed as one JSON object (an empty body is the empty object).
  // Fails with a text naming the command when the body is not a JSON object.
  std::expected<common::json::Value, std::string> args() const;
  std::optional<std::string> header(std::string_view lower_name) const;
};

// The writing end of a reply the page reads while it is written (Responder::resolve_stream).
// Safe from any thread, one writer at a time. A writer dropped before finish() or fail() fails its
// reply, so a page never waits on a text nobody ends.
class ReplyWriter {
 public:
  ReplyWriter() = default;
  ReplyWriter(ReplyWriter&& other) noexcept = default;
  ReplyWriter& operator=(ReplyWriter&& other) noexcept;
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;
  ~ReplyWriter();

  // Appends the next bytes of the JSON text; waits while the reply's window of bytes waits
  // unread. False once nothing more will be read (the page is gone, or the call was answered
  // before): the writer should stop.
  boost::asio::awaitable<bool> write(common::SecretBuffer piece);
  // The text is whole.
  void finish();
  // The call is rejected with `value` (a text, an error object), whatever of the text went out.
  void fail(const common::json::Value& value);

 private:
  friend class Responder;
  std::string command_;
  std::shared_ptr<detail::StreamState> state_;
};

// Answers one call. Copies share the call; the first answer wins and later ones are ignored.
// Safe from any thread: the answer is carried to the main thread. A call whose every copy is
// dropped unanswered is rejected with "command <name> ended without an answer", so a page never
// waits forever on a handler that forgot it.
class Responder {
 public:
  struct Reply {
    enum class Kind { Json, Bytes };
    bool ok = true;
    Kind kind = Kind::Json;
    common::SecretBuffer body;
    // Whatever must live as long as the body (the room it takes in a caller's budget): dropped
    // with the body, once the page's web view has read all of it, not when the handler answers.
    std::shared_ptr<const void> keep;
    // A reply written while the page reads it (resolve_stream); `body` is then empty.
    std::shared_ptr<detail::StreamReader> stream;
  };
  // Receives the finished reply once, on whatever thread answered.
  using Sink = std::function<void(Reply)>;

  Responder(std::string command, Sink sink);

  void resolve(const common::json::Value& value) const;
  // `json_text` is already serialised JSON; it is handed on without being parsed. `keep` is
  // held with it until the web view has read it (see Reply::keep).
  void resolve_json_text(common::SecretBuffer json_text, std::shared_ptr<const void> keep = {}) const;
  // A JSON text the handler writes while the page reads it: large replies then reach the page
  // as they arrive rather than once they are whole. The page's call resolves with the text's
  // value once it is whole, or is rejected with the value given to ReplyWriter::fail, which
  // reaches the page as that rejection even after part of the text went out. `bytes` is what
  // the reply counts while the page has not read it (as a whole reply counts its size), and
  // how many written bytes may wait unread before a write waits. `keep` is held as with
  // resolve_json_text. `first` is the text's opening bytes, there before the reply reaches the
  // page: WebKit hands the page a response only with the first bytes it reads, and only a page
  // that has the response can learn of a failure after it. A call answered before gets a writer
  // whose writes return false.
  ReplyWriter resolve_stream(common::SecretBuffer first, std::size_t bytes, std::shared_ptr<const void> keep = {}) const;
  // Raw bytes; the page receives an ArrayBuffer.
  void resolve_bytes(common::SecretBuffer bytes) const;
  // The page's invoke call is rejected with `value` (a text, an error object).
  void reject_value(const common::json::Value& value) const;
  void reject(std::string_view message) const;
  bool answered() const;

 private:
  struct State;
  void finish(Reply reply) const;
  std::shared_ptr<State> state_;
};

// A reply written while it is read (Reply::stream), read here whole once its writer ends it, for
// a caller without a web view: the same reply with its text as the body, or with `ok` false and
// the rejection's value when it failed. A reply of any other kind comes back as it is. Blocks the
// calling thread, which must not be the writer's.
Responder::Reply read_stream_whole(Responder::Reply reply);

}  // namespace zelk::webshell
