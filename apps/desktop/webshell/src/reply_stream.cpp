/*
 * Carries reply bytes from a writer on one thread to a GIO input stream read elsewhere. The writer
 * queues pieces under one mutex, and a read either copies from that queue at once, blocks on a
 * condition variable, or parks itself as the single pending read. Whichever side changes the state
 * settles the parked read under the lock, but completes its task only after letting go. Taking the
 * pending slot under the lock is what decides who completes a read, so a writer and a cancel
 * cannot both do it.
 */
#include "reply_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zelk::webshell::detail {

// On full or gone the piece is not moved from, so the caller still owns its bytes and can retry.
// With a window of 100 and 60 bytes queued, a piece of 50 is refused, yet a piece of 500 is taken
// when nothing is queued, since otherwise it could never pass.
StreamState::Push StreamState::try_push(common::SecretBuffer& piece) {
  std::optional<std::pair<Pending, gssize>> ready;
  {
    std::lock_guard lock(mutex);
    if (gone || finished || failed) return Push::gone;
    if (queued > 0 && queued + piece.size() > window) return Push::full;
    queued += piece.size();
    pieces.push_back(std::move(piece));
    ready = settle_pending_locked();
  }
  changed.notify_all();
  if (ready) complete(ready->first, ready->second);
  return Push::taken;
}

// The first outcome stands: finishing after a failure, or failing after a finish, changes nothing.
void StreamState::finish() {
  std::optional<std::pair<Pending, gssize>> ready;
  {
    std::lock_guard lock(mutex);
    if (finished || failed) return;
    finished = true;
    ready = settle_pending_locked();
  }
  changed.notify_all();
  if (ready) complete(ready->first, ready->second);
}

void StreamState::fail(std::string value_json) {
  std::optional<std::pair<Pending, gssize>> ready;
  {
    std::lock_guard lock(mutex);
    if (finished || failed) return;
    // What waits is still read first: WebKit hands the page the response only with the first
    // bytes it reads, and a page that has the response can ask for the failure.
    failed = std::move(value_json);
    ready = settle_pending_locked();
  }
  changed.notify_all();
  if (ready) complete(ready->first, ready->second);
}

void StreamState::reader_gone() {
  // Swapped out under the lock but destroyed on return, so freeing the unread pieces does not hold
  // up the other side.
  std::deque<common::SecretBuffer> dropped;
  {
    std::lock_guard lock(mutex);
    gone = true;
    dropped.swap(pieces);
    queued = 0;
    offset = 0;
  }
  room.notify();
}

std::optional<std::string> StreamState::failure() const {
  std::lock_guard lock(mutex);
  return failed;
}

bool StreamState::failed_unread() const {
  std::lock_guard lock(mutex);
  return failed && !read_any;
}

// Copies across piece boundaries: with pieces of 5 and 3 bytes and a count of 6, it takes 5 and
// then 1, leaving offset 1 and 2 bytes queued. Data wins over a failure, and a failure over the
// end, so neither is reported while bytes wait.
StreamState::Read StreamState::take_locked(void* buffer, std::size_t count, std::size_t& taken) {
  taken = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  bool freed = false;
  while (taken < count && !pieces.empty()) {
    auto& front = pieces.front();
    const std::size_t n = std::min(count - taken, front.size() - offset);
    std::memcpy(out + taken, front.data() + offset, n);
    taken += n;
    offset += n;
    queued -= n;
    if (offset == front.size()) {
      pieces.pop_front();
      offset = 0;
      freed = true;
    }
  }
  // Room is signalled only once a whole piece is used up, not for each partial copy.
  if (freed) room.notify();
  if (taken > 0) {
    read_any = true;
    return Read::data;
  }
  if (failed) return Read::error;
  return finished ? Read::end : Read::wait;
}

std::optional<std::pair<StreamState::Pending, gssize>> StreamState::settle_pending_locked() {
  if (!pending) return std::nullopt;
  std::size_t taken = 0;
  const Read read = take_locked(pending->buffer, pending->count, taken);
  // The read stays parked until there are bytes, an end or a failure; an end settles it with 0,
  // which GIO takes as end of stream.
  if (read == Read::wait) return std::nullopt;
  Pending done = *pending;
  pending.reset();
  return std::pair{done, read == Read::error ? gssize{-1} : static_cast<gssize>(taken)};
}

// Must run without the mutex: g_cancellable_disconnect waits for a running handler, and
// on_cancelled needs that mutex, so holding it could deadlock. GTask delivers the callback in the
// main context the read was started from, even when the writer calls this.
void StreamState::complete(Pending pending, gssize result) {
  // A cancel handler that has not been told this read is done yet is disconnected by whoever
  // registered it, once it learns the read is gone (see read_async).
  if (pending.cancellable && pending.cancel_handler) g_cancellable_disconnect(pending.cancellable, pending.cancel_handler);
  if (result < 0) {
    g_task_return_new_error(pending.task, G_IO_ERROR, G_IO_ERROR_FAILED, "the reply failed");
  } else {
    g_task_return_int(pending.task, result);
  }
  g_object_unref(pending.task);
}

namespace {

struct WebshellReplyStream {
  // The parent instance has to come first, as the casts between GInputStream and this type rely on
  // it.
  GInputStream parent;
  // A plain pointer, because GObject allocates the instance without running C++ constructors or
  // destructors; finalize deletes it.
  std::shared_ptr<StreamReader>* reader;
};
struct WebshellReplyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(WebshellReplyStream, webshell_reply_stream, G_TYPE_INPUT_STREAM)

StreamState& state_of(GInputStream* stream) {
  return *(*reinterpret_cast<WebshellReplyStream*>(stream)->reader)->state;
}

// A read from another thread than the main one: waits for the writer.
gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  StreamState& state = state_of(stream);
  std::unique_lock lock(state.mutex);
  for (;;) {
    std::size_t taken = 0;
    switch (state.take_locked(buffer, count, taken)) {
      case StreamState::Read::data: return static_cast<gssize>(taken);
      case StreamState::Read::end: return 0;
      case StreamState::Read::error:
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the reply failed");
        return -1;
      case StreamState::Read::wait: break;
    }
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    // Cancelling does not signal this condition variable, so the wait is cut to 100 ms to notice a
    // cancel soon.
    state.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void on_cancelled(GCancellable*, gpointer data) {
  auto state = static_cast<std::weak_ptr<StreamState>*>(data)->lock();
  if (!state) return;
  std::optional<StreamState::Pending> cancelled;
  {
    std::lock_guard lock(state->mutex);
    if (state->pending) {
      // Emptying the slot here claims the read; if the writer got there first, the slot is empty
      // and the handler does nothing.
      cancelled = *state->pending;
      state->pending.reset();
    }
  }
  if (!cancelled) return;
  // Disconnecting from within the handler would wait for itself: the read's owner does it.
  g_task_return_new_error(cancelled->task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
  g_object_unref(cancelled->task);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  auto state = (*reinterpret_cast<WebshellReplyStream*>(stream)->reader)->state;
  {
    std::unique_lock lock(state->mutex);
    std::size_t taken = 0;
    const auto read = state->take_locked(buffer, count, taken);
    if (read != StreamState::Read::wait) {
      // Released first because complete must not run under the lock.
      lock.unlock();
      StreamState::complete({task, buffer, count, nullptr, 0},
                            read == StreamState::Read::error ? gssize{-1} : static_cast<gssize>(taken));
      return;
    }
    state->pending = StreamState::Pending{task, buffer, count, cancellable, 0};
  }
  if (!cancellable) return;
  // Connected without the lock: if the cancellable is already cancelled, GIO calls on_cancelled
  // right here, which locks the mutex, and returns 0 as the handler.
  const gulong handler = g_cancellable_connect(
      cancellable, G_CALLBACK(on_cancelled), new std::weak_ptr<StreamState>(state),
      [](gpointer p) { delete static_cast<std::weak_ptr<StreamState>*>(p); });
  bool still_pending = false;
  {
    std::lock_guard lock(state->mutex);
    // The slot may be empty or hold a later read by now, so the task is compared before the
    // handler is stored.
    if (state->pending && state->pending->task == task) {
      state->pending->cancel_handler = handler;
      still_pending = true;
    }
  }
  // Completed meanwhile (by the writer or a cancel): nobody else knows the handler to drop.
  if (!still_pending && handler) g_cancellable_disconnect(cancellable, handler);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
  // Closing stops the writer at once, without waiting for the stream object to be finalized.
  state_of(stream).reader_gone();
  return TRUE;
}

void finalize(GObject* object) {
  // Drops this stream's hold on the reader; if it was the last one, the StreamReader destructor
  // marks the reader as gone.
  delete reinterpret_cast<WebshellReplyStream*>(object)->reader;
  G_OBJECT_CLASS(webshell_reply_stream_parent_class)->finalize(object);
}

void webshell_reply_stream_class_init(WebshellReplyStreamClass* type) {
  G_OBJECT_CLASS(type)->finalize = finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(type);
  input->read_fn = read_fn;
  input->read_async = read_async;
  input->read_finish = read_finish;
  input->close_fn = close_fn;
}

void webshell_reply_stream_init(WebshellReplyStream* stream) { stream->reader = nullptr; }

}  // namespace

GInputStream* new_reply_input_stream(std::shared_ptr<StreamReader> reader) {
  auto* stream = static_cast<WebshellReplyStream*>(g_object_new(webshell_reply_stream_get_type(), nullptr));
  stream->reader = new std::shared_ptr<StreamReader>(std::move(reader));
  return G_INPUT_STREAM(stream);
}

}  // namespace zelk::webshell::detail
