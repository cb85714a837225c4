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

#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/acl.hpp"

namespace zelk::webshell {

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
  };
  // Receives the finished reply once, on whatever thread answered.
  using Sink = std::function<void(Reply)>;

  Responder(std::string command, Sink sink);

  void resolve(const common::json::Value& value) const;
  // `json_text` is already serialised JSON; it is handed on without being parsed. `keep` is
  // held with it until the web view has read it (see Reply::keep).
  void resolve_json_text(common::SecretBuffer json_text, std::shared_ptr<const void> keep = {}) const;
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

}  // namespace zelk::webshell
