/*
 * Carries a command call from its arguments to its single answer. Copies of a Responder share one
 * State, whose flag lets the first answer through to the sink and drops later ones. An answer is
 * either a whole body or a stream: then a ReplyWriter pushes pieces into a StreamState while the
 * reader held by the reply takes them out.
 */
#include "zelk/webshell/ipc.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "reply_stream.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::webshell {

namespace json = common::json;

std::expected<json::Value, std::string> Invocation::args() const {
  // A byte body or an empty one gives an empty object, not an error; a JSON body such as [1]
  // parses but is refused for not being an object.
  if (body_kind != BodyKind::Json || body.empty()) return json::Value::object();
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto value = json::read_value(text);
  if (!value) return std::unexpected("invalid args for command " + name + ": " + value.error().text());
  if (!value->is_object()) return std::unexpected("invalid args for command " + name + ": expected an object");
  return std::move(*value);
}

std::optional<std::string> Invocation::header(std::string_view lower_name) const {
  auto found = headers.find(std::string(lower_name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  // Runs when the last Responder copy goes. A command that dropped its responder unanswered is
  // rejected here, so the caller is not left waiting.
  ~State() {
    if (!answered.exchange(true) && sink) {
      Reply reply;
      reply.ok = false;
      const auto text = json::dump_compact(json::Value("command " + command + " ended without an answer"));
      reply.body = common::SecretBuffer(common::byte_view(text));
      sink(std::move(reply));
    }
  }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Responder::finish(Reply reply) const {
  // The exchange decides between racing threads: just one sees false and goes on to use the sink.
  if (state_->answered.exchange(true)) return;
  // Moved to a local so that whatever the sink holds is released when this call ends, even if
  // Responder copies live on.
  auto sink = std::move(state_->sink);
  state_->sink = nullptr;
  if (sink) sink(std::move(reply));
}

void Responder::resolve(const json::Value& value) const {
  const auto text = json::dump_compact(value);
  Reply reply;
  reply.body = common::SecretBuffer(common::byte_view(text));
  finish(std::move(reply));
}

// The text goes out as given, without being parsed, so the caller must pass valid JSON.
void Responder::resolve_json_text(common::SecretBuffer json_text, std::shared_ptr<const void> keep) const {
  Reply reply;
  reply.body = std::move(json_text);
  reply.keep = std::move(keep);
  finish(std::move(reply));
}

void Responder::resolve_bytes(common::SecretBuffer bytes) const {
  Reply reply;
  reply.kind = Reply::Kind::Bytes;
  reply.body = std::move(bytes);
  finish(std::move(reply));
}

void Responder::reject_value(const json::Value& value) const {
  const auto text = json::dump_compact(value);
  Reply reply;
  reply.ok = false;
  reply.body = common::SecretBuffer(common::byte_view(text));
  finish(std::move(reply));
}

void Responder::reject(std::string_view message) const { reject_value(json::Value(std::string(message))); }

bool Responder::answered() const { return state_->answered.load(); }

ReplyWriter Responder::resolve_stream(common::SecretBuffer first, std::size_t bytes,
                                     std::shared_ptr<const void> keep) const {
  ReplyWriter writer;
  writer.command_ = state_->command;
  writer.state_ = std::make_shared<detail::StreamState>(bytes);
  if (state_->answered.load()) {
    // The call already has its answer, so no reader will come; marking it gone lets the writer's
    // next write() return false instead of waiting for room.
    writer.state_->reader_gone();
    return writer;
  }
  (void)writer.state_->try_push(first);  // nothing waits yet: always taken
  Reply reply;
  reply.keep = std::move(keep);
  reply.stream = std::make_shared<detail::StreamReader>(writer.state_);
  finish(std::move(reply));
  return writer;
}

ReplyWriter& ReplyWriter::operator=(ReplyWriter&& other) noexcept {
  if (this != &other) {
    // The stream being replaced is failed first; otherwise its reader would wait for an end that
    // no writer can send any more.
    if (state_) fail(json::Value("reply of command " + command_ + " ended before it was complete"));
    command_ = std::move(other.command_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// A writer dropped midway, for instance by an exception, ends the reply as a failure rather than
// as a short but seemingly complete body. A moved-from writer holds no state and does nothing.
ReplyWriter::~ReplyWriter() {
  if (state_) fail(json::Value("reply of command " + command_ + " ended before it was complete"));
}

boost::asio::awaitable<bool> ReplyWriter::write(common::SecretBuffer piece) {
  if (!state_) co_return false;
  for (;;) {
    switch (state_->try_push(piece)) {
      case detail::StreamState::Push::taken: co_return true;
      case detail::StreamState::Push::gone: co_return false;
      // The break leaves only the switch: after the wait the same piece is tried again, as another
      // push may have filled the room first. False from write() means that nobody reads any more
      // and the command can stop producing.
      case detail::StreamState::Push::full: co_await state_->room.wait(); break;
    }
  }
}

// Blocks its thread until the stream ends or fails, so the writer must be able to run on another
// one.
Responder::Reply read_stream_whole(Responder::Reply reply) {
  if (!reply.stream) return reply;
  auto& state = *reply.stream->state;
  {
    std::unique_lock lock(state.mutex);
    for (;;) {
      std::array<std::uint8_t, 65536> chunk;
      std::size_t taken = 0;
      const auto read = state.take_locked(chunk.data(), chunk.size(), taken);
      if (read == detail::StreamState::Read::data) {
        reply.body.append(std::span<const std::uint8_t>(chunk.data(), taken));
        // Bodies may hold secrets, so the stack copy is wiped after each piece.
        common::secure_zero(chunk.data(), taken);
        continue;
      }
      if (read == detail::StreamState::Read::end) break;
      if (read == detail::StreamState::Read::error) {
        reply.ok = false;
        // A failure replaces the pieces gathered so far: the caller gets the error value alone,
        // never a partial body with it.
        reply.body = common::SecretBuffer(common::byte_view(*state.failed));
        break;
      }
      state.changed.wait(lock);
    }
  }
  reply.stream.reset();
  return reply;
}

void ReplyWriter::finish() {
  if (state_) state_->finish();
}

void ReplyWriter::fail(const json::Value& value) {
  if (state_) state_->fail(json::dump_compact(value));
}

}  // namespace zelk::webshell
