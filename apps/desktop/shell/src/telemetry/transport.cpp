#include "telemetry/transport.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>

namespace zelk::desktop::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

struct Transport::State {
  TransportOptions options;
  // A plain mutex, since the worker and the waiters sleep on a condition variable with it;
  // nothing here can throw while it is held. Guards everything below except `abort`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool in_flight = false;
  bool closing = false;
  bool exited = false;
  std::atomic<bool> abort{false};
  TransportStats stats;

  // Whether the queue is empty and nothing is being sent.
  bool drained() const { return queue.empty() && !in_flight; }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<State*>(self)->abort.load() ? 1 : 0;
  }

  // One POST; the result only counts.
  void post(CURL* curl, const std::string& body) {
    curl_easy_reset(curl);
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + options.auth_header).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    std::lock_guard lock(mutex);
    if (rc != CURLE_OK)
      ++stats.failed;
    else if (status >= 200 && status < 300)
      ++stats.delivered;
    else
      ++stats.refused;
  }

  static void run(std::shared_ptr<State> self) {
    CURL* curl = curl_easy_init();
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->changed.wait(lock, [&] { return !self->queue.empty() || self->closing; });
      if (self->abort.load() || (self->queue.empty() && self->closing)) break;
      std::string body = std::move(self->queue.front());
      self->queue.pop_front();
      self->in_flight = true;
      lock.unlock();
      if (curl)
        self->post(curl, body);
      else {
        std::lock_guard count(self->mutex);
        ++self->stats.failed;
      }
      lock.lock();
      self->in_flight = false;
      self->changed.notify_all();
    }
    self->stats.dropped += self->queue.size();
    self->queue.clear();
    self->exited = true;
    self->changed.notify_all();
    lock.unlock();
    if (curl) curl_easy_cleanup(curl);
  }
};

Transport::Transport(TransportOptions options) : state_(std::make_shared<State>()) {
  global_init();
  state_->options = std::move(options);
  // The worker keeps the state alive, so a close that gives up waiting can let it finish alone.
  std::thread(&State::run, state_).detach();
}

Transport::~Transport() { close(std::chrono::milliseconds(0)); }

bool Transport::send(std::string envelope) {
  std::lock_guard lock(state_->mutex);
  if (state_->closing || state_->queue.size() >= state_->options.capacity) {
    ++state_->stats.dropped;
    return false;
  }
  state_->queue.push_back(std::move(envelope));
  state_->changed.notify_all();
  return true;
}

bool Transport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, Clock::now() + timeout,
                                    [&] { return state_->drained() || state_->exited; }) &&
         state_->drained();
}

bool Transport::close(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  if (state_->closing) return state_->drained();
  state_->changed.wait_until(lock, deadline, [&] { return state_->drained(); });
  const bool drained = state_->drained();
  state_->closing = true;
  if (!drained) state_->abort.store(true);
  state_->changed.notify_all();
  // A request cut off by the abort ends at libcurl's next progress call; do not wait past the
  // caller's bound for it.
  state_->changed.wait_until(lock, deadline, [&] { return state_->exited; });
  return drained;
}

TransportStats Transport::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

}  // namespace zelk::desktop::telemetry
