#include "telemetry/transport.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/https.hpp"

namespace zelk::desktop::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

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

  // One POST through the shared HTTPS exchange; the result only counts.
  void post(const std::string& body) {
    net::Request request;
    request.method = "POST";
    request.url = options.url;
    request.headers.push_back({"Content-Type", common::SecretString("application/x-sentry-envelope")});
    request.headers.push_back({"X-Sentry-Auth", common::SecretString(options.auth_header)});
    request.headers.push_back({"User-Agent", common::SecretString(options.user_agent)});
    request.body = common::byte_view(body);
    net::ClientOptions client;
    client.total_timeout = options.request_timeout;
    client.connect_timeout = options.connect_timeout;
    client.ca_file = options.ca_file;
    client.protocols = "http,https";
    client.abort = &abort;
    const auto reply = net::perform(client, request, net::BodyMode::discard);
    std::lock_guard lock(mutex);
    if (!reply || reply->body_failed)
      ++stats.failed;
    else if (reply->status >= 200 && reply->status < 300)
      ++stats.delivered;
    else
      ++stats.refused;
  }

  static void run(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->changed.wait(lock, [&] { return !self->queue.empty() || self->closing; });
      if (self->abort.load() || (self->queue.empty() && self->closing)) break;
      std::string body = std::move(self->queue.front());
      self->queue.pop_front();
      self->in_flight = true;
      lock.unlock();
      self->post(body);
      lock.lock();
      self->in_flight = false;
      self->changed.notify_all();
    }
    self->stats.dropped += self->queue.size();
    self->queue.clear();
    self->exited = true;
    self->changed.notify_all();
  }
};

Transport::Transport(TransportOptions options) : state_(std::make_shared<State>()) {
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
