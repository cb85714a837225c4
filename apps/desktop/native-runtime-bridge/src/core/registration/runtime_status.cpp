/*
 * Works out whether a registered home's daemon is stopped, starting or running, and stops it on
 * request. The status path proves the registration first, then probes the home's lock without
 * waiting, then looks for the instance record, and connects to the daemon only when a record is
 * there. Stopping runs the same status path, attests the daemon a second time and watches that
 * attested process until it ends. Each call opens its own handles and keeps nothing between calls.
 */
#include "core/registration/runtime_status.hpp"

#include <atomic>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/file.h>

#include "core/client/runtime_client.hpp"
#include "core/registration/registered_home.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::bridge::registration {

namespace {

using protected_files::RecordKind;

std::string endpoint_text(const Endpoint& e) {
  const std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  return "http://" + host + ":" + std::to_string(e.port);
}

// The enum's value is the index into the name table, so the table must keep the order of the
// enumerators.
std::string_view lifecycle_name(Lifecycle l) {
  return common::json::EnumNames<Lifecycle>::names[static_cast<std::size_t>(l)];
}

// The attested connection to the daemon the home's records name.
IoResult<client::HttpConnection> attest(std::string_view home) {
  auto peer = client::RuntimePeer::discover(home);
  if (!peer) return fail(peer.error());
  auto connection = client::HttpConnection::connect(std::move(*peer), client::Deadline::after(kConnectBound));
  if (!connection) return fail(connection.error());
  // The handshake requires a cancel flag; this one stays false, so the caller has no way to
  // cancel.
  const std::atomic<bool> not_cancelled{false};
  auto shook = connection->handshake(not_cancelled);
  if (!shook) return fail(std::move(shook.error().error));
  return connection;
}

}  // namespace

// The sorted order comes from the order of the calls below, so a new key has to be written at its
// alphabetical place.
std::string status_json(const RuntimeStatus& s) {
  common::json::Writer w;
  w.begin_object();
  if (s.state == RuntimeStatus::State::not_ready) {
    w.key("state").string("not_ready").end_object();
    return w.take();
  }
  const bool running = s.state == RuntimeStatus::State::running;
  w.key("canonicalHome").string(s.canonical_home);
  w.key("endpoint");
  if (running && s.endpoint) w.string(*s.endpoint);
  else w.null();
  w.key("generation");
  if (running && s.generation) w.string(*s.generation);
  else w.null();
  w.key("installId").string(s.install_id);
  w.key("lifecycle").string(lifecycle_name(s.lifecycle));
  w.key("state").string(running ? "running" : "stopped");
  w.end_object();
  return w.take();
}

IoResult<RuntimeStatus> runtime_status(std::string_view home) {
  auto proven = registered_home(home);
  if (!proven) return fail(proven.error());
  const auto authority = (*proven)->authority();
  const RuntimeDescriptor& d = (*proven)->descriptor();
  // Only a persistent daemon has its autostart entry checked as configured here; a desktop one
  // goes straight on.
  if (d.lifecycle == Lifecycle::persistent) {
    if (auto c = autostart::assert_configured(authority); !c) return fail(c.error());
  }
  RuntimeStatus status;
  status.canonical_home = d.home;
  status.install_id = d.install_id;
  status.lifecycle = d.lifecycle;

  auto lock = (*proven)->home.open_existing_lock();
  if (!lock) return fail(lock.error());
  int rc;
  do {
    // The lock serves as a question: LOCK_NB makes a held lock answer at once with EWOULDBLOCK.
    // Only an interrupted call is repeated.
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // Nobody holds the home; the lock goes with the descriptor.
    if (auto c = autostart::assert_current(authority); !c) return fail(c.error());
    // The state is still its default, stopped, and endpoint and generation stay empty.
    return status;
  }
  // Saved before the reset, because closing the descriptor may overwrite errno.
  const int err = errno;
  lock->reset();
  if (err != EWOULDBLOCK) return fail(refusal());

  auto instance = (*proven)->home.read_record(RecordKind::RuntimeInstance);
  if (!instance) return fail(instance.error());
  // A held lock without a record can be a daemon still starting. The autostart entry and the
  // registry descriptor are checked again before a second look, so not_ready is reported only for
  // an unchanged registration. A record that appears in between leads on to the attestation below.
  if (!*instance) {
    if (auto c = autostart::assert_current(authority); !c) return fail(c.error());
    auto again = read_descriptor((*proven)->registry);
    if (!again) return fail(again.error());
    if (!*again || !((*again)->descriptor == d)) return fail(refusal());
    auto second = (*proven)->home.read_record(RecordKind::RuntimeInstance);
    if (!second) return fail(second.error());
    if (!*second) {
      RuntimeStatus not_ready;
      not_ready.state = RuntimeStatus::State::not_ready;
      return not_ready;
    }
  }
  // The record's bytes are dropped (and wiped); the client reads and proves the record itself.
  instance->reset();
  auto connection = attest(d.home);
  if (!connection) return fail(connection.error());
  status.state = RuntimeStatus::State::running;
  // Generation and endpoint come from the attested peer, not from the record read above, which may
  // have been replaced since.
  status.generation = connection->peer().instance().generation;
  status.endpoint = endpoint_text(connection->peer().instance().endpoint);
  return status;
}

IoResult<void> runtime_stop(std::string_view home, std::chrono::milliseconds wait) {
  auto status = runtime_status(home);
  if (!status) return fail(status.error());
  // A stopped home is a success. One that is not ready goes on to attest, and a failure there is
  // returned.
  if (status->state == RuntimeStatus::State::stopped) return {};

  auto connection = attest(home);
  if (!connection) return fail(connection.error());
  const auto process = connection->peer().process();
  if (!process) return fail(refusal());
  const std::atomic<bool> not_cancelled{false};
  static constexpr std::string_view kEmpty = "{}";
  // Whatever the answer (or a connection closed by the exiting daemon), the wait decides.
  (void)connection->request("POST", client::kShutdownPath,
                            {reinterpret_cast<const std::uint8_t*>(kEmpty.data()), kEmpty.size()}, std::nullopt,
                            not_cancelled);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // A pidfd becomes readable when its process ends, and unlike a pid number it can't come to
    // mean a later process. The zero timeout makes this a single look; the sleep below sets the
    // pace.
    pollfd p{process->process().pidfd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno != EINTR) return fail(refusal());
    if (rc > 0) {
      // An event such as POLLERR or POLLNVAL doesn't prove an exit, so it is refused.
      if ((p.revents & ~(POLLIN | POLLHUP)) != 0) return fail(refusal());
      return {};
    }
    // Tested after the poll, so even a zero wait gets one look. The default 12 s at 20 ms a step
    // allows about 600.
    if (std::chrono::steady_clock::now() >= deadline) return fail(refusal());
    std::this_thread::sleep_for(kStopPoll);
  }
}

}  // namespace zelk::bridge::registration
