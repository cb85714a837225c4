// The event stream's state: subscription, reset and stop, the status records, the sequencer and
// the retained window.
#include "events/stream.hpp"

#include <array>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/supervisor.hpp"
#include "session/manager.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/uuid.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::events {
namespace {

namespace asio = boost::asio;
namespace log = common::log;

// A cursor up to this value still leaves room for cursor + 1 below protocol::kSeqLimit, which
// replay_retained needs for an empty window.
constexpr std::uint64_t kSeqCeiling = protocol::kSeqLimit - 2;  // 2^53 - 2
const Status kDisconnected{"disconnected", std::nullopt};
const Status kReady{"ready", std::nullopt};

// Saturates instead of wrapping, so an old attempt number can never come round again.
// sync_subscriber treats an attempt stuck at UINT64_MAX as not current, because it no longer tells
// two attempts apart.
std::uint64_t raise(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// The retained frame's "seq" when it is an unsigned integer.
std::optional<std::uint64_t> seq_of(const Value& frame) {
  if (!frame.is_object()) return std::nullopt;
  auto it = frame.find("seq");
  if (it == frame.end()) return std::nullopt;
  return protocol::unsigned_integer(*it);
}

Outcome send_frame(const EventStream& stream, const OpenStream& open, const Value& frame) {
  return stream.publish_frame(open, frame);
}

// Labels the status with the ids of the checked stream in `open`, as its frames are labelled;
// send_status takes the labels from the state instead.
Outcome send_labelled(const EventStream& stream, const OpenStream& open, const Status& status) {
  return stream.publish(status_record(open.context_id, open.context_revision, open.connection_generation, status.state,
                                      status.code));
}

std::string fail_frame() { return "events.invalid_frame"; }

}  // namespace

std::string_view mode_name(RelayMode mode) noexcept { return mode == RelayMode::Raw ? "Raw" : "Framed"; }

std::string random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  // There is no weaker fallback: ids tell one context from another, so the process ends rather
  // than hand out a predictable or repeated one.
  if (!common::system_random().fill(bytes)) {
    log::error(kLogTarget, "the secure random source failed");
    std::abort();
  }
  return common::uuid_v4_text(bytes);
}

Value status_record(std::string_view context_id, std::uint64_t context_revision, std::uint64_t connection_generation,
                    std::string_view state, const std::optional<std::string>& code) {
  Value record = Value::object();
  // The key is present even without a code, as null, so the record keeps the same shape for each
  // status.
  record["code"] = code ? Value(*code) : Value(nullptr);
  record["connection_generation"] = connection_generation;
  record["context_id"] = std::string(context_id);
  record["context_revision"] = context_revision;
  record["kind"] = "state";
  record["state"] = std::string(state);
  return record;
}

// Shared between the wait and the handler that signal() posts, so the timer outlives whichever
// finishes first. `fired` is read and written under the signal's mutex.
struct WakeSignal::Watcher {
  explicit Watcher(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool fired = false;
};

void WakeSignal::signal() {
  std::lock_guard lock(mutex_);
  // A watcher that has already fired but not yet resumed does not take a second signal; that one
  // becomes the permit and ends the next wait. Two quick signals during one wait therefore cause
  // two wake-ups, and a third adds nothing.
  if (watcher_ && !watcher_->fired) {
    watcher_->fired = true;
    // The timer is touched only on the watcher's executor (its strand).
    asio::post(watcher_->timer.get_executor(), [w = watcher_] { w->timer.cancel(); });
    return;
  }
  permit_ = true;
}

bool WakeSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

// Waits on a timer that never expires and is ended by cancelling it. Since a signal and an outside
// cancellation both end the timer wait, `fired` and the coroutine's cancellation state tell them
// apart.
asio::awaitable<bool> WakeSignal::wait() {
  auto watcher = std::make_shared<Watcher>(co_await asio::this_coro::executor);
  watcher->timer.expires_at(asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // Taking the permit and registering the watcher happen under one lock, so no signal can fall
    // between them. A signal given right after the unlock posts its cancel to the strand, where it
    // runs once this coroutine has suspended on the timer.
    if (std::exchange(permit_, false)) co_return true;
    watcher_ = watcher;
  }
  // The tuple form delivers the timer's abort as a value; an exception here would skip the
  // bookkeeping below.
  auto [ec] = co_await watcher->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  std::lock_guard lock(mutex_);
  // Clears just its own registration, so a watcher installed by another wait stays in place.
  if (watcher_ == watcher) watcher_.reset();
  // Cancelled by whoever raced this wait while a signal was on its way: the signal is kept.
  if (cancelled && watcher->fired) permit_ = true;
  co_return !cancelled && watcher->fired;
}

// --- the managed state ---

EventStream::EventStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// An empty argument is skipped and leaves its slot open for a later call.
void EventStream::attach(Publisher publisher, std::shared_ptr<common::NamedMutex> barrier) {
  if (barrier) barrier_.set(std::move(barrier));
  if (publisher) publisher_.set(std::move(publisher));
}

void EventStream::attach(const webshell::AppHandle& app) {
  auto& sessions = app.state<session::SessionManager>();
  // The value goes as it is: the shell writes it once for the pages, in the same compact form.
  Publisher publisher = [app](const Value& value) -> Outcome {
    app.emit(kFrameEvent, value);
    return {};
  };
  attach(std::move(publisher), sessions.identity_barrier());
  // A frame's envelope is written once, as text, and never read back on its way to the pages.
  text_publisher_.set([app](std::string text, const std::function<Value()>& value) {
    app.emit_written(kFrameEvent, std::move(text), value);
  });
  together_.set([app](const std::function<void()>& fn) { app.emit_together(fn); });
}

Outcome EventStream::publish(const Value& value) const {
  // Before `attach` this is an ordinary error, which callers pass on or log.
  const Publisher* publisher = publisher_.get();
  if (!publisher) return std::unexpected(std::string("Events publisher not initialized"));
  return (*publisher)(value);
}

Outcome EventStream::publish_frame(const OpenStream& open, const Value& frame) const {
  // Built on demand, so the text path pays for a value when someone asks for it. It captures by
  // reference and is valid until this call returns.
  auto envelope = [&] {
    return protocol::frame_envelope(open.context_id, open.context_revision, open.connection_generation, frame);
  };
  // Set only by `attach(app)`, with the value publisher beside it.
  const TextPublisher* text = text_publisher_.get();
  if (!text) return publish(envelope());
  (*text)(protocol::frame_envelope_text(open.context_id, open.context_revision, open.connection_generation, frame),
          envelope);
  return {};
}

void EventStream::publish_together(const std::function<void()>& fn) const {
  if (const auto* together = together_.get()) {
    (*together)(fn);
  } else {
    fn();
  }
}

std::shared_ptr<common::NamedMutex> EventStream::barrier() const {
  if (const auto* b = barrier_.get()) return *b;
  return private_barrier_;
}

// The slot stays filled after a relay ends by itself, so the flag set by its completion handler
// has to be read too.
bool EventStream::relay_running() {
  auto guard = relay_mutex_.lock();
  return relay_ && !relay_->ended->load();
}

// Starts a relay when the slot is empty or its task has ended; otherwise joins the running one if
// the mode matches. Barrier and slot stay locked throughout, so two subscribers cannot both start
// a relay and a stop cannot come in between.
Outcome EventStream::subscribe(const RelayEnv& env, RelayMode mode) {
  // The handle is declared before the guard so that it is destroyed after it, keeping the mutex
  // alive until it is unlocked.
  auto barrier_handle = barrier();
  auto barrier_guard = barrier_handle->lock();
  auto slot = relay_mutex_.lock();
  if (!relay_ || relay_->ended->load()) {
    with_state([&](EventStreamState& s) {
      s.mode = mode;
      // A new attempt number makes an OpenStream recorded under an earlier relay fail the
      // comparison in sync_subscriber.
      s.attempt = raise(s.attempt);
    });
    RelayHandle handle{std::make_shared<asio::cancellation_signal>(), std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<bool>>(false), asio::make_strand(executor_)};
    // Copied out because `handle` is moved into the slot below. Each relay has its own flag, so a
    // late completion of a stopped relay cannot mark its successor as ended.
    auto ended = handle.ended;
    // The signal lives as long as the task whose slot it feeds: the completion keeps it.
    asio::co_spawn(handle.strand, relay_task(shared_from_this(), env, mode, handle.stopped),
                   asio::bind_cancellation_slot(handle.cancel->slot(), [ended, cancel = handle.cancel](std::exception_ptr error) {
                     ended->store(true);
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       // An aborted operation is the normal result of stop_relay's cancellation
                       // and is not worth a warning.
                       if (e.code() != asio::error::operation_aborted) log::warn(kLogTarget, std::string("event relay ended: ") + e.what());
                     } catch (const std::exception& e) {
                       log::warn(kLogTarget, std::string("event relay ended: ") + e.what());
                     }
                   }));
    relay_ = std::move(handle);
    log::debug(kLogTarget, "event relay started (" + std::string(mode_name(mode)) + ")");
    return {};
  }
  const std::optional<RelayMode> running = with_state([](EventStreamState& s) { return s.mode; });
  // One relay serves one mode: with a Raw relay running, a Framed request is refused and the relay
  // is left alone. A missing mode compares unequal and is refused as well.
  if (running != mode) return std::unexpected(std::string("events.unsupported"));
  // Raw subscribers have no status records or retained window to catch up with.
  if (mode == RelayMode::Raw) return {};
  return sync_subscriber(env);
}

// Takes one of three routes: with no open stream it repeats the last status; with a current one it
// replays the window or lets the subscriber wait for the running replay; with a stale one, or a
// failed replay, it sends a fresh status and wakes the relay.
Outcome EventStream::sync_subscriber(const RelayEnv& env) {
  // Copied so that the supervisor can be asked without the state lock, which comes after the
  // supervisor's in the lock order.
  std::optional<OpenStream> open = with_state([](EventStreamState& s) { return s.open_stream; });
  std::string carried(kConnectionChanged);
  if (!open) {
    const std::uint64_t generation = env.supervisor->snapshot().epoch;
    return with_state([&](EventStreamState& s) -> Outcome {
      // The generation never goes backwards, even if the snapshot is older than what the state
      // already holds.
      s.connection_generation = std::max(s.connection_generation, generation);
      // apply_replay_end sees this flag and sends the retained window once the next stream is
      // ready.
      s.subscriber_waiting = true;
      ensure_context_id(s);
      return send_status(*this, s, s.status.value_or(kDisconnected));
    });
  }
  const bool connection_current = env.supervisor->with_connection_held(
      [&](const std::expected<daemon::DaemonConnection, std::string>& now) {
        return now && *now == open->connection && open->connection_generation == now->epoch;
      });
  if (connection_current && env.sessions->events_principal() == open->principal) {
    // The outer optional says whether the stream was still current, the inner Outcome whether
    // serving it worked. Empty falls through to the stale route with kConnectionChanged; an error
    // falls through carrying its own text.
    std::optional<Outcome> offered = with_state([&](EventStreamState& s) -> std::optional<Outcome> {
      // Compared again under the lock, because the state may have moved on since `open` was
      // copied.
      const bool current = !s.revision_exhausted && s.attempt != UINT64_MAX && s.attempt == open->attempt &&
                           s.context_id == open->context_id && s.context_revision == open->context_revision &&
                           s.mode == RelayMode::Framed;
      if (!current) return std::nullopt;
      if (!s.replay_open && s.status && s.status->state == "ready") return replay_retained(*this, s, *open);
      // A replay is still coming in, so the window is incomplete; the subscriber gets it from
      // apply_replay_end.
      s.subscriber_waiting = true;
      return Outcome{};
    });
    if (offered && *offered) return {};
    if (offered) carried = offered->error();
  }
  const std::uint64_t generation = env.supervisor->snapshot().epoch;
  return with_state([&](EventStreamState& s) -> Outcome {
    s.connection_generation = std::max(s.connection_generation, generation);
    s.subscriber_waiting = true;
    // A damaged window is reported as an error; other failures, such as a publisher error or a
    // changed connection, appear as disconnected.
    s.status = carried == "events.invalid_frame" ? Status{"error", "events.invalid_frame"} : kDisconnected;
    auto sent = send_status(*this, s, *s.status);
    if (!sent) return sent;
    wake_.signal();
    return {};
  });
}

// Drops the open stream and raises the attempt in both cases. A changed context also gets a new id
// and revision and loses its window and cursor; otherwise these are kept along with the stream
// generation.
void EventStream::reset(bool context_changed) {
  with_state([&](EventStreamState& s) {
    s.open_stream.reset();
    s.attempt = raise(s.attempt);
    s.replay_open = false;
    if (context_changed) {
      // The last increment goes from 2^53 - 2 to 2^53 - 1. After that the revision and id stay put
      // and revision_exhausted makes sync_subscriber treat no stream as current.
      if (s.context_revision <= kRevisionLimit - 1) {
        ++s.context_revision;
        s.context_id = random_uuid();
      } else {
        s.revision_exhausted = true;
      }
      s.stream_generation.reset();
      s.cursor = 0;
      s.retained.clear();
      s.replay_reset = false;
      s.status = Status{"reset", "events.context_changed"};
    } else {
      s.status = kDisconnected;
    }
    // With a Raw relay or none at all, the status is recorded but not sent.
    if (s.mode == RelayMode::Framed) {
      ensure_context_id(s);
      if (auto sent = send_status(*this, s, *s.status); !sent)
        log::warn(kLogTarget, "emit " + std::string(kFrameEvent) + ": " + sent.error());
    }
    wake_.signal();
  });
}

// Empties the slot and asks the task to end without waiting for it, so a new subscribe may start
// another relay while the old one winds down. The context id, its revision and the connection
// generation survive the stop.
void EventStream::stop_relay() {
  auto barrier_handle = barrier();
  auto barrier_guard = barrier_handle->lock();
  std::optional<RelayHandle> handle;
  {
    auto slot = relay_mutex_.lock();
    handle = std::exchange(relay_, std::nullopt);
  }
  if (handle) {
    // Raised before the cancellation is posted, so code that the cancellation wakes already finds
    // the flag set.
    handle->stopped->store(true);
    // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on.
    // The captured pointer keeps it alive after the handle is gone.
    asio::post(handle->strand, [cancel = handle->cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  with_state([&](EventStreamState& s) {
    s.mode.reset();
    s.stream_generation.reset();
    s.cursor = 0;
    s.retained.clear();
    s.open_stream.reset();
    s.attempt = raise(s.attempt);
    s.replay_open = false;
    s.subscriber_waiting = false;
    s.status.reset();
    wake_.signal();
    log::debug(kLogTarget, "event relay stopped");
  });
}

void EventStream::tell_unreachable(daemon::Supervisor& supervisor) {
  auto barrier_handle = barrier();
  auto barrier_guard = barrier_handle->lock();
  const std::uint64_t generation = supervisor.snapshot().epoch;
  with_state([&](EventStreamState& s) {
    if (s.mode != RelayMode::Framed) return;
    const std::uint64_t old = s.connection_generation;
    s.connection_generation = std::max(old, generation);
    ensure_context_id(s);
    s.open_stream.reset();
    s.replay_open = false;
    // Repeated failures at an unchanged generation send one disconnected record, not one for each
    // try.
    if (s.status == kDisconnected && generation == old) return;
    s.status = kDisconnected;
    (void)send_status(*this, s, kDisconnected);
  });
}

void ensure_context_id(EventStreamState& state) {
  if (state.context_id.empty()) state.context_id = random_uuid();
}

Outcome send_status(const EventStream& stream, const EventStreamState& state, const Status& status) {
  return stream.publish(
      status_record(state.context_id, state.context_revision, state.connection_generation, status.state, status.code));
}

// --- the sequencer ---

namespace {

// Accepts the opening of a replay after checking that its numbers agree with the cursor the
// connection resumed from. It then drops the window if continuity is lost, and sets up the
// sequencer for apply_event and apply_replay_end.
Outcome apply_replay_begin(const EventStream& stream, EventStreamState& s, Sequencer& seq,
                           const protocol::EventFrame::ReplayBegin& r, const Value& value,
                           std::string_view context_generation, const OpenStream& open) {
  // One connection carries one replay; a second opening is refused.
  if (seq.replay_generation) return std::unexpected(fail_frame());
  if (r.generation != context_generation) return std::unexpected(fail_frame());
  const std::uint64_t o = r.oldest_seq, f = r.from_seq, t = r.through_seq;
  if (seq.resume_cursor) {
    const std::uint64_t c = seq.resume_cursor->second;
    if (r.reset == "none") {
      // With cursor 10 the oldest event may be at most 11, since 11 is the next one needed, and
      // the replay must reach at least 10.
      if (!(o - 1 <= c && c <= t)) return std::unexpected(fail_frame());
      // t + 1 == f means an empty replay, such as from 11 through 10. Otherwise it has to start
      // after the cursor.
      if (t + 1 != f && !(f > c)) return std::unexpected(fail_frame());
      // With cursor 10, starting at 11 is gapless and starting at 31 skips 11 to 30, which must be
      // declared as truncated.
      if (r.truncated != (f > c + 1)) return std::unexpected(fail_frame());
    } else if (r.reset == "cursor_expired") {
      // With cursor 10 this needs an oldest event of 12 or later, so that event 11 is really gone.
      if (!(c + 1 < o)) return std::unexpected(fail_frame());
    } else {
      return std::unexpected(fail_frame());
    }
  } else {
    if (r.reset != "none") return std::unexpected(fail_frame());
    // Without a cursor a complete replay starts at 1; a start at 5 must be marked as truncated.
    if (r.truncated != (f > 1)) return std::unexpected(fail_frame());
  }
  const bool changed = s.stream_generation && *s.stream_generation != r.generation;
  // The kept frames would no longer join up with the new ones, so the page is told of the reset
  // before the replay opening goes out.
  if (r.reset != "none" || r.truncated || changed) {
    s.retained.clear();
    s.cursor = 0;
    // Remembered so that replay_retained also reports the loss to subscribers who come later.
    s.replay_reset = r.reset != "none" || r.truncated;
    const Status reset{"reset", changed ? "events.context_changed" : "events.gap"};
    if (auto sent = send_labelled(stream, open, reset); !sent) return sent;
  }
  s.stream_generation = r.generation;
  s.open_stream = open;
  // The point apply_end_status goes back to if the replay breaks off; it is 0 when the window was
  // just cleared.
  s.replay_base = s.cursor;
  s.replay_open = true;
  s.status = Status{"connecting", std::nullopt};
  seq.replay_generation = r.generation;
  seq.replay_through = t;
  seq.next_seq = f;
  return send_frame(stream, open, value);
}

// Checks generation and exact order, stores the event in the window and passes it on. Any gap or
// repeat within the connection is refused as an invalid frame.
Outcome apply_event(const EventStream& stream, EventStreamState& s, Sequencer& seq, const protocol::EventFrame::Event& e,
                    Value value, const OpenStream& open) {
  if (!seq.replay_generation || *seq.replay_generation != e.generation) return std::unexpected(fail_frame());
  if (e.seq != seq.next_seq) return std::unexpected(fail_frame());
  // Until the replay end arrives, no event may lie beyond the range announced by its opening.
  if (!seq.replay_ended && e.seq > seq.replay_through) return std::unexpected(fail_frame());
  seq.next_seq = e.seq + 1;
  const auto last = s.retained.empty() ? std::nullopt : seq_of(s.retained.back());
  const Value* sent_value = &value;
  // An event whose number the window has already reached is sent on but not stored twice, which
  // keeps the window's numbers strictly rising.
  if (!(last && *last >= e.seq)) {
    s.retained.push_back(std::move(value));
    // `value` has been moved from, so the stored copy is sent. Removing the front of a deque
    // leaves a reference to its back valid.
    sent_value = &s.retained.back();
    if (s.retained.size() > kRetainedLimit) s.retained.pop_front();
  }
  if (auto sent = send_frame(stream, open, *sent_value); !sent) return sent;
  // During a replay the cursor stays put, so a broken replay does not count as received;
  // apply_replay_end moves it in one step.
  if (seq.replay_ended) s.cursor = e.seq;
  return {};
}

Outcome apply_replay_end(const EventStream& stream, EventStreamState& s, Sequencer& seq,
                         const protocol::EventFrame::ReplayEnd& r, const Value& value, const OpenStream& open) {
  // next_seq proves completeness: a replay from 5 through 7 must have brought it to 8, and an
  // empty one from 8 through 7 starts there.
  if (!seq.replay_generation || *seq.replay_generation != r.generation || seq.replay_ended ||
      r.through_seq != seq.replay_through || seq.next_seq != r.through_seq + 1) {
    return std::unexpected(fail_frame());
  }
  if (auto sent = send_frame(stream, open, value); !sent) return sent;
  s.cursor = r.through_seq;
  s.replay_open = false;
  s.status = kReady;
  if (auto sent = send_labelled(stream, open, kReady); !sent) return sent;
  // Runs after the cursor has moved and the replay is closed, because replay_retained requires the
  // cursor to match the last kept event.
  if (s.subscriber_waiting) {
    if (auto sent = replay_retained(stream, s, open); !sent) return sent;
  }
  // Set last, so the sequencer does not enter the live phase when one of the sends above failed.
  seq.replay_ended = true;
  return {};
}

}  // namespace

Outcome apply_frame(const EventStream& stream, EventStreamState& state, Sequencer& seq,
                    const protocol::EventFrame& frame, Value frame_value, std::string_view context_generation,
                    const OpenStream& open) {
  using protocol::EventFrame;
  if (const auto* r = std::get_if<EventFrame::ReplayBegin>(&frame.body))
    return apply_replay_begin(stream, state, seq, *r, frame_value, context_generation, open);
  if (const auto* e = std::get_if<EventFrame::Event>(&frame.body))
    return apply_event(stream, state, seq, *e, std::move(frame_value), open);
  return apply_replay_end(stream, state, seq, std::get<EventFrame::ReplayEnd>(frame.body), frame_value, open);
}

// Turns the reason a connection ended into a status and decides what survives. A gap or a changed
// context empties the window, while other outcomes keep what was fully received.
Outcome apply_end_status(const EventStream& stream, EventStreamState& s, std::string_view outcome) {
  s.open_stream.reset();
  Status status = kDisconnected;
  if (outcome == "events.gap") {
    s.retained.clear();
    s.cursor = 0;
    s.replay_reset = true;
    status = Status{"reset", "events.gap"};
  } else if (outcome == "events.invalid_frame" || outcome == "events.unsupported") {
    status = Status{"error", std::string(outcome)};
  } else if (outcome == "events.context_changed") {
    s.retained.clear();
    s.stream_generation.reset();
    s.cursor = 0;
    status = Status{"reset", "events.context_changed"};
  }
  // The connection ended mid-replay, so its frames are taken back: with base 10 and events 11 to
  // 14 already stored, those four go and the cursor stays at 10. The minimum respects a cursor
  // that a branch above set to 0.
  if (s.replay_open) {
    s.cursor = std::min(s.cursor, s.replay_base);
    std::erase_if(s.retained, [&](const Value& frame) {
      const auto n = seq_of(frame);
      // A frame without a readable number cannot be placed before the cursor and is dropped too.
      return !(n && *n <= s.cursor);
    });
    s.replay_open = false;
  }
  s.status = status;
  return send_status(stream, s, status);
}

// Checks the whole window before sending anything, then presents it as a complete replay: ready,
// opening, events, end, ready. A window that fails the check therefore never reaches the page in
// part.
Outcome replay_retained(const EventStream& stream, EventStreamState& s, const OpenStream& open) {
  if (!s.stream_generation || s.retained.size() > kRetainedLimit || s.cursor > kSeqCeiling)
    return std::unexpected(fail_frame());
  const std::uint64_t n = s.retained.size();
  // An empty window starts just past the cursor: cursor 50 gives from 51 through 50, the same
  // empty form apply_replay_begin accepts.
  const std::uint64_t first = n == 0 ? s.cursor + 1 : seq_of(s.retained.front()).value_or(s.cursor + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    // A retained frame that no longer reads as an event is the window's fault, reported as such
    // (the subscriber is then told "error", not "disconnected").
    auto parsed = protocol::parse_frame(s.retained[i]);
    if (!parsed) return std::unexpected(fail_frame());
    const auto* e = std::get_if<protocol::EventFrame::Event>(&parsed->body);
    if (!e || e->generation != *s.stream_generation || e->seq != first + i) return std::unexpected(fail_frame());
  }
  // The window must end exactly at the cursor: 20 events starting at 31 need a cursor of 50.
  if (n > 0 && s.cursor != first + n - 1) return std::unexpected(fail_frame());
  if (auto sent = send_labelled(stream, open, kReady); !sent) return sent;
  Value begin = Value::object();
  begin["protocol"] = std::string(protocol::kFrameProtocol);
  begin["type"] = "replay.begin";
  begin["generation"] = *s.stream_generation;
  begin["oldest_seq"] = first;
  begin["from_seq"] = first;
  begin["through_seq"] = s.cursor;
  begin["reset"] = "none";
  // A window of 200 events at cursor 500 lacks the first 300, so it is truncated; n equals the
  // cursor when the window starts at event 1. An earlier reset counts as truncation even then.
  begin["truncated"] = n < s.cursor || s.replay_reset;
  if (auto sent = send_frame(stream, open, begin); !sent) return sent;
  for (const Value& frame : s.retained) {
    if (auto sent = send_frame(stream, open, frame); !sent) return sent;
  }
  Value end = Value::object();
  end["protocol"] = std::string(protocol::kFrameProtocol);
  end["type"] = "replay.end";
  end["generation"] = *s.stream_generation;
  end["through_seq"] = s.cursor;
  if (auto sent = send_frame(stream, open, end); !sent) return sent;
  if (auto sent = send_labelled(stream, open, kReady); !sent) return sent;
  // Cleared after the last send succeeded, so a failed replay leaves the subscriber marked as
  // waiting.
  s.subscriber_waiting = false;
  return {};
}

}  // namespace zelk::desktop::events
