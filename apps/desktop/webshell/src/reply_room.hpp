// The room the pages' replies take while WebKit holds them unread. WebKit reads a reply's body
// from the shell long before the page has it, so a reply that keeps something (its budget room)
// keeps it until the page says it has read the reply, by the number the reply carries. Only the
// document that asked can say so: a reply counts for the document of the web view it was asked
// from, an acknowledgement counts only from that web view, and once the document is replaced (a
// reload, another page) or its window is gone, its replies give their room back, those that end
// later as well, since no page will ever acknowledge them. The replies that have to wait for the
// page to read what it holds wait here in order.
//
// Bookkeeping only, on the main thread: it knows nothing of WebKit, finishes no request and
// never decides what a reply holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelk::webshell::detail {

// One document a web view shows: the view's label and the number of its load (each committed
// load, and the view's end, move it on).
struct PageDocument {
  std::string view;
  std::uint64_t load = 0;
  bool operator==(const PageDocument&) const = default;
};

// `Kept` is what an unread reply holds until it is read; `Waiting` is a reply not yet handed to
// WebKit, let go of when its document goes.
template <class Kept, class Waiting>
class ReplyRoom {
 public:
  // `limit`: the bytes of replies a page may have unread at once; one larger reply goes alone.
  explicit ReplyRoom(std::size_t limit) : limit_(limit) {}

  PageDocument current(std::string_view view) const {
    auto found = loads_.find(view);
    return PageDocument{std::string(view), found == loads_.end() ? 0 : found->second};
  }

  // `view` shows a new document, or is gone: the replies of the one before give their room back
  // and those still waiting go.
  void replace(std::string_view view) {
    auto found = loads_.find(view);
    if (found == loads_.end()) found = loads_.emplace(std::string(view), 0).first;
    ++found->second;
    for (auto it = unread_.begin(); it != unread_.end();) {
      if (it->second.document.view == view) {
        bytes_ -= std::min(bytes_, it->second.bytes);
        it = unread_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(waiting_, [&](const Queued& queued) { return queued.document.view == view; });
  }

  enum class Fate {
    gone,   // its document is gone: nothing will read it, it keeps nothing
    waits,  // the page holds too much unread: it waits its turn
    goes,   // it may be handed over now
  };
  Fate fate(const PageDocument& document, std::size_t bytes) const {
    if (document != current(document.view)) return Fate::gone;
    return fits(bytes) ? Fate::goes : Fate::waits;
  }

  // Counts a reply that goes; the number is what its page acknowledges it by.
  std::uint64_t take(const PageDocument& document, std::size_t bytes, Kept kept) {
    const std::uint64_t number = next_++;
    bytes_ += bytes;
    unread_.emplace(number, Unread{document, bytes, std::move(kept)});
    return number;
  }

  void wait(const PageDocument& document, std::size_t bytes, Waiting waiting) {
    waiting_.push_back(Queued{document, bytes, std::move(waiting)});
  }

  // The page in `view` has read reply `number`: what the reply kept, when it went to that view's
  // document; a word from any other view changes nothing.
  std::optional<Kept> read(std::string_view view, std::uint64_t number) {
    auto found = unread_.find(number);
    if (found == unread_.end() || found->second.document.view != view) return std::nullopt;
    Kept kept = std::move(found->second.kept);
    bytes_ -= std::min(bytes_, found->second.bytes);
    unread_.erase(found);
    return kept;
  }

  // The first waiting reply, off the queue, once the page has room for it.
  std::optional<Waiting> next_waiting() {
    if (waiting_.empty() || !fits(waiting_.front().bytes)) return std::nullopt;
    Waiting next = std::move(waiting_.front().waiting);
    waiting_.pop_front();
    return next;
  }

  std::size_t unread_bytes() const { return bytes_; }
  std::size_t waiting_count() const { return waiting_.size(); }

 private:
  bool fits(std::size_t bytes) const { return bytes_ == 0 || bytes_ + bytes <= limit_; }

  struct Unread {
    PageDocument document;
    std::size_t bytes = 0;
    Kept kept;
  };
  struct Queued {
    PageDocument document;
    std::size_t bytes = 0;
    Waiting waiting;
  };
  std::size_t limit_;
  std::map<std::string, std::uint64_t, std::less<>> loads_;
  std::unordered_map<std::uint64_t, Unread> unread_;
  std::uint64_t next_ = 1;
  std::size_t bytes_ = 0;
  std::deque<Queued> waiting_;
};

}  // namespace zelk::webshell::detail
