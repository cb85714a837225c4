// The daemon event stream as the program holds it: the shared state the relay task, the framed
// stream connection and the subscription commands read and write, the one relay task slot, the
// wake-up signal, the publisher of `daemon:event-frame` and the handle to the session store's
// "Events identity barrier". It also holds the sequencer that decides whether a frame may come
// now, keeps the cursor and the retained window of 200 frames, and tells the page when the
// stream is reset, in error or ready.
//
// Lock order: the "Events identity barrier", the relay slot, "supervisor state", then the state
// lock; statuses and frames are sent while the state lock is held, so the page sees them in the
// order the state changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "api/client.hpp"
#include "daemon/status.hpp"
#include "events/protocol.hpp"
#include "session/status.hpp"
#include "zelk/common/sleep_clock.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::webshell {
class AppHandle;
}
namespace zelk::desktop::daemon {
class Supervisor;
}
namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::events {

using Value = common::json::Value;
using Outcome = std::expected<void, std::string>;

inline constexpr std::string_view kLogTarget = "zelk_desktop_lib::events";
inline constexpr std::string_view kFrameEvent = "daemon:event-frame";
inline constexpr std::string_view kRawEvent = "daemon:event";
inline constexpr std::string_view kSubprotocol = "zelk-events.v1";
inline constexpr std::string_view kConnectionChanged = api::CONNECTION_CHANGED;
// Context revisions stay exact as doubles on the page.
inline constexpr std::uint64_t kRevisionLimit = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kRetainedLimit = 200;

enum class RelayMode { Raw, Framed };
std::string_view mode_name(RelayMode mode) noexcept;

// A status the page is told: its text and optional code.
struct Status {
  std::string state;
  std::optional<std::string> code;
  bool operator==(const Status&) const = default;
};

// The stream that is open now, as it was checked; compared whole to tell whether it is current.
struct OpenStream {
  std::string context_id;
  daemon::DaemonConnection connection;
  session::EventsPrincipal principal;
  std::uint64_t context_revision = 0;
  std::uint64_t attempt = 0;
  std::uint64_t connection_generation = 0;
  bool operator==(const OpenStream&) const = default;
};

struct EventStreamState {
  std::string context_id;
  std::deque<Value> retained;  // oldest first; the oldest leaves at the front
  std::optional<std::string> stream_generation;
  std::optional<OpenStream> open_stream;
  std::uint64_t context_revision = 0;
  std::uint64_t cursor = 0;
  std::uint64_t connection_generation = 0;
  std::optional<Status> status;
  std::uint64_t replay_base = 0;
  std::uint64_t attempt = 0;
  bool replay_open = false;
  bool subscriber_waiting = false;
  bool replay_reset = false;
  bool revision_exhausted = false;
  std::optional<RelayMode> mode;
};

// A new random version-4 UUID text from the secure random source (a failing source is fatal).
std::string random_uuid();

// {"code", "connection_generation", "context_id", "context_revision", "kind": "state", "state"}.
Value status_record(std::string_view context_id, std::uint64_t context_revision, std::uint64_t connection_generation,
                    std::string_view state, const std::optional<std::string>& code);

// A wake-up signal with one stored permit: a signal nobody watches is kept (several keep one) and
// ends the next watched wait at once. One watcher at a time (the relay task), on its own strand.
class WakeSignal {
 public:
  void signal();
  bool try_take();
  // Ends when a signal is given (or a stored one is taken); cancellable, and a signal that came
  // just as it was cancelled is kept for the next wait.
  // True when a signal ended it, false when it was cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  struct Watcher;
  std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<Watcher> watcher_;
};

// What the relay task works with, taken from the program's managed states (or a test's).
struct RelayEnv {
  std::shared_ptr<daemon::Supervisor> supervisor;
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<api::ApiClient> client;
  // Emits `daemon:event` with the text as a JSON string; the window shell's refusal as text.
  std::function<Outcome(std::string_view)> emit_raw;
  const common::SleepClock* clock = nullptr;  // the real clock when unset
};

using Publisher = std::function<Outcome(const Value&)>;
// Hands a frame's envelope text to the pages; `value` builds the envelope for whoever needs it as
// a value.
using TextPublisher = std::function<void(std::string text, const std::function<Value()>& value)>;

// The per-connection sequencing variables of a framed stream connection.
struct Sequencer {
  std::optional<std::string> replay_generation;
  std::uint64_t replay_through = 0;
  std::uint64_t next_seq = 0;
  bool replay_ended = false;
  // The generation and cursor the connection sent as its "after" query.
  std::optional<std::pair<std::string, std::uint64_t>> resume_cursor;
};

class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  explicit EventStream(boost::asio::any_io_executor executor);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The session store's barrier and the publisher of `daemon:event-frame` to every web view;
  // each is set once, later calls change nothing.
  void attach(const webshell::AppHandle& app);
  void attach(Publisher publisher, std::shared_ptr<common::NamedMutex> barrier);

  // Hands one value to the publisher; "Events publisher not initialized" when there is none.
  Outcome publish(const Value& value) const;
  // Hands `frame` in its envelope to the publisher, as text where the publisher takes it.
  Outcome publish_frame(const OpenStream& open, const Value& frame) const;
  // Runs `fn`, whose publishing goes to the pages in one hand-over when it returns (the window
  // shell's emit_together); simply runs it before `attach`.
  void publish_together(const std::function<void()>& fn) const;

  // The barrier's handle (a private stand-in before `attach`).
  std::shared_ptr<common::NamedMutex> barrier() const;
  common::NamedMutex& state_lock() { return state_mutex_; }
  // Only with `state_lock` held.
  EventStreamState& state() { return state_; }
  template <class Fn>
  decltype(auto) with_state(Fn&& fn) {
    auto guard = state_mutex_.lock();
    return std::forward<Fn>(fn)(state_);
  }
  WakeSignal& wake() { return wake_; }

  // `events_subscribe` after the protocol was decided and `attach` ran.
  Outcome subscribe(const RelayEnv& env, RelayMode mode);
  // Brings a late framed subscriber up to date (barrier and slot lock held by the caller).
  Outcome sync_subscriber(const RelayEnv& env);
  // The caller holds the barrier.
  void reset(bool context_changed);
  void stop_relay();
  // Whether a relay task is in the slot and has not ended.
  bool relay_running();

  // The relay's step for a framed subscriber when no daemon connection can be had.
  void tell_unreachable(daemon::Supervisor& supervisor);

 private:
  struct RelayHandle {
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<std::atomic<bool>> stopped;
    boost::asio::any_io_executor strand;
  };
  boost::asio::any_io_executor executor_;
  common::NamedMutex state_mutex_{"event stream state"};
  EventStreamState state_;
  common::NamedMutex relay_mutex_{"event stream state"};
  std::optional<RelayHandle> relay_;
  WakeSignal wake_;
  common::SetOnce<Publisher> publisher_;
  common::SetOnce<TextPublisher> text_publisher_;
  common::SetOnce<std::function<void(const std::function<void()>&)>> together_;
  common::SetOnce<std::shared_ptr<common::NamedMutex>> barrier_;
  std::shared_ptr<common::NamedMutex> private_barrier_ = std::make_shared<common::NamedMutex>("Events identity barrier");
};

// --- under the state lock ---
// Makes `context_id` when it is empty.
void ensure_context_id(EventStreamState& state);
// Sends the record of `status` labelled with the state's context and generation.
Outcome send_status(const EventStream& stream, const EventStreamState& state, const Status& status);
// The sequencing of one parsed frame of a framed stream connection; an event's value is kept in
// the retained window as it is given (moved in by a caller that needs it no more).
Outcome apply_frame(const EventStream& stream, EventStreamState& state, Sequencer& seq,
                    const protocol::EventFrame& frame, Value frame_value, std::string_view context_generation,
                    const OpenStream& open);
// The end status of a stream connection ("events.disconnected" for an orderly end).
Outcome apply_end_status(const EventStream& stream, EventStreamState& state, std::string_view outcome);
// The retained window sent to a late subscriber, labelled by `open`.
Outcome replay_retained(const EventStream& stream, EventStreamState& state, const OpenStream& open);

// --- the event context ---
struct EventContext {
  std::string generation;
  session::EventsPrincipal principal;  // the context's principal in the store's terms
};
// Checks a context reply body; the defect's text on refusal.
std::expected<EventContext, std::string> read_context(std::string_view body);
bool is_signing_key(std::string_view text);
// Both confirmed signed out, or both known with the same four texts.
bool context_principal_matches(const session::EventsPrincipal& expected, const session::EventsPrincipal& context);

// --- the WebSocket request ---
struct WebSocketRequest {
  api::DaemonUrl url;  // scheme "ws"
  common::SecretString authorization;
  bool subprotocol = false;
};
// The framed request: "after" = generation ":" cursor when resuming, the subprotocol asked for.
std::expected<WebSocketRequest, std::string> websocket_request(
    std::string_view base_url, const common::SecretString& token,
    const std::optional<std::pair<std::string, std::uint64_t>>& resume);
// The raw request: no query, no subprotocol.
std::expected<WebSocketRequest, std::string> websocket_url(std::string_view base_url, const common::SecretString& token);

// --- the relay ---
// Never ends by itself; `stopped` is raised by a stop.
boost::asio::awaitable<void> relay_task(std::shared_ptr<EventStream> stream, RelayEnv env, RelayMode mode,
                                        std::shared_ptr<std::atomic<bool>> stopped);
// One framed stream connection.
boost::asio::awaitable<Outcome> stream_session(std::shared_ptr<EventStream> stream, const RelayEnv& env,
                                               const daemon::DaemonConnection& connection,
                                               std::chrono::seconds& delay);
// One raw connection.
boost::asio::awaitable<Outcome> raw_session(std::shared_ptr<EventStream> stream, const RelayEnv& env,
                                            const daemon::DaemonConnection& connection, std::chrono::seconds& delay);

// The program's environment for the relay, from the managed states.
RelayEnv relay_env(const webshell::AppHandle& app);

}  // namespace zelk::desktop::events
