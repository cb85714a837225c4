// A reply handed to WebKit while its handler is still writing it: the pieces written so far wait
// here, WebKit reads them through an input stream of the shell's own, and a failure part-way ends
// that stream in an error and stays here for the page to ask for (its text is the call's
// rejection). The writer may run on any thread; WebKit reads on the main thread.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelk/common/secret.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::webshell::detail {

struct StreamState {
  explicit StreamState(std::size_t window_bytes) : window(window_bytes) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // The bytes the reply counts while the page has not read it, and how many written bytes may
  // wait unread before the writer waits for room.
  const std::size_t window;

  enum class Push { taken, full, gone };
  // Takes `piece` unless the window is full (a piece is always taken when nothing waits), or
  // nothing more will be read.
  Push try_push(common::SecretBuffer& piece);
  // Woken whenever written bytes have been read or the reader is gone.
  common::Notifier room;
  // The text is whole: the reader gets its end once it has read what waits.
  void finish();
  // The reply failed; `value_json` is the JSON text of the value the call is rejected with.
  // The reader's read fails once it has read what waits.
  void fail(std::string value_json);
  // Nothing will read the reply any more (WebKit dropped it, or it never reached WebKit).
  void reader_gone();

  std::optional<std::string> failure() const;
  // Failed before any byte was read, so the failure can still be the reply itself.
  bool failed_unread() const;

  // The input stream side (reply_stream.cpp).
  struct Pending {
    GTask* task = nullptr;
    void* buffer = nullptr;
    std::size_t count = 0;
    GCancellable* cancellable = nullptr;
    gulong cancel_handler = 0;
  };
  enum class Read { data, end, error, wait };
  // Under the lock: copies what waits into `buffer` (up to `count` bytes).
  Read take_locked(void* buffer, std::size_t count, std::size_t& taken);
  // Under the lock: the pending read, completed if there is now something for it; the caller
  // finishes it (complete) after letting go of the lock.
  std::optional<std::pair<Pending, gssize>> settle_pending_locked();
  static void complete(Pending pending, gssize result);

  mutable std::mutex mutex;
  std::condition_variable changed;  // for a blocking read
  std::deque<common::SecretBuffer> pieces;
  std::size_t offset = 0;  // read of the front piece
  std::size_t queued = 0;  // unread bytes
  bool finished = false;
  bool gone = false;
  bool read_any = false;
  std::optional<std::string> failed;
  std::optional<Pending> pending;
};

// The reading end held by WebKit's input stream (and by a reply not yet handed to WebKit): when
// the last holder lets go, nothing will read the reply any more and its writer stops.
struct StreamReader {
  explicit StreamReader(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
  ~StreamReader() {
    if (state) state->reader_gone();
  }
  std::shared_ptr<StreamState> state;
};

// A new input stream reading `reader`'s reply (transfer full).
GInputStream* new_reply_input_stream(std::shared_ptr<StreamReader> reader);

}  // namespace zelk::webshell::detail
