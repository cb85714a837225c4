/*
 * Runs the daemon's side of desktop pairing. A detached accept loop gives each connection its own
 * thread, which checks a Hello, answers it and then issues permits over that channel. The daemon
 * registers its accepted TCP connections and uses permits through `admit`, `authorize_body` and
 * `with_request`, in that order. Both sides meet in one process-wide slot behind a mutex, where
 * handles are looked up. A Hello fails until `set_device` has run, and a permit request waits
 * about three seconds at most for its connection to be registered.
 */
#include "core/pairing/pairing.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/control/channel.hpp"
#include "core/pairing/ack_fault.hpp"
#include "core/desktop_release/signed_release.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/proc/loopback.hpp"
#include "core/proc/snapshot.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::pairing {
namespace {

using common::UniqueFd;
using control::runtime_unavailable;
using proc::Deadline;
using namespace std::chrono_literals;

constexpr auto kHelloWindow = 3s;
// Each wait for a request gets a fresh window, so this bounds the idle time between two requests,
// not the life of the connection.
constexpr auto kPermitRequestWindow = 180s;
constexpr auto kRegisterWindow = 3s;
constexpr auto kAcceptPause = 5ms;

// A release at the largest size the release check accepts still fits in a Hello after JSON
// escaping: the record escapes to at most twice its size, a checksum line of at least 68 bytes
// grows by one for its line feed, a signature of control characters to six times its size, and a
// path of PATH_MAX bytes to six times its size; the keys and quotes take 83 bytes.
constexpr std::size_t kWorstEscapedHello = 2 * desktop_release::kMaxReleaseBytes +
                                           (desktop_release::kMaxSumsBytes + desktop_release::kMaxSumsBytes / 68) +
                                           6 * desktop_release::kMaxSignatureBytes + 6 * 4096 + 83;
static_assert(kWorstEscapedHello <= kHelloFrameLimit, "an accepted desktop release must fit in a Hello frame");

// One paired connection. Its thread and the permits issued on it share ownership, so it can
// outlive the connection; `open` then tells permit holders that it has ended, and nothing sets it
// back to true.
struct Channel {
  Channel(gui_image::ProtectedGuiImage image_, Device device_, std::shared_ptr<const proc::ObservedProcess> peer_,
          UniqueFd probe_)
      : image(std::move(image_)), device(std::move(device_)), peer(std::move(peer_)), probe(std::move(probe_)) {}

  gui_image::ProtectedGuiImage image;
  // The device as it stood in the HelloAck. `registered_socket` compares it with the current one,
  // so a channel from before a device change gets no permit.
  Device device;
  std::shared_ptr<const proc::ObservedProcess> peer;
  UniqueFd probe;  // a duplicate of the connection, only ever peeked
  std::atomic<bool> open{true};
};

struct AcceptedSocket {
  explicit AcceptedSocket(proc::TcpTuple tuple_) : tuple(tuple_) {}
  proc::TcpTuple tuple;  // local = the daemon's end
  std::atomic<bool> open{true};
};

// Leave to make one described request on one registered socket. It moves from issued to `admitted`
// to `body_authorized`. The flags are atomic because `with_request` reads them after letting go of
// the slot, while other calls may change them.
struct Permit {
  Permit(std::string socket_handle_, proc::ObservedIncoming incoming_, PermitRequest request_,
         std::shared_ptr<AcceptedSocket> socket_, std::shared_ptr<Channel> channel_)
      : socket_handle(std::move(socket_handle_)),
        incoming(std::move(incoming_)),
        request(std::move(request_)),
        socket(std::move(socket_)),
        channel(std::move(channel_)) {}

  std::string socket_handle;
  std::mutex proof_lock;  // the connection proof keeps a latch: one checker at a time
  proc::ObservedIncoming incoming;
  PermitRequest request;
  std::shared_ptr<AcceptedSocket> socket;
  std::shared_ptr<Channel> channel;
  // Held for the whole of an operation, so operations on one permit run one at a time while other
  // permits and the slot stay free.
  std::mutex admission;
  bool admission_poisoned = false;  // guarded by `admission`
  std::atomic<bool> admitted{false};
  std::atomic<bool> body_authorized{false};
  std::atomic<bool> live{true};
};

struct State {
  std::string generation;
  std::string install_id;
  std::string home;
  std::optional<Device> device;
  // Shared with the accept loop and connection threads, which can outlive this state after `close`
  // has taken it out of the slot.
  std::shared_ptr<std::atomic<bool>> stop;
  std::unordered_map<std::string, std::shared_ptr<AcceptedSocket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<Permit>> permits;
  std::shared_ptr<LeaseGate> gate;
};

struct Slot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<State> state;
};

// Never destroyed: detached connection threads may still reach it while the process exits.
Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

// Holds the slot's mutex; a holder left by an exception poisons the slot for good.
class SlotGuard {
 public:
  SlotGuard() : slot_(slot()), lock_(slot_.mutex), uncaught_(std::uncaught_exceptions()) {}
  ~SlotGuard() {
    // Comparing counts lets a guard made during an earlier unwinding react to new exceptions
    // alone: with one already in flight, 1 > 1 is false. The body runs before `lock_` is
    // destroyed, so the flag is written under the mutex.
    if (std::uncaught_exceptions() > uncaught_) slot_.poisoned = true;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  // The state, or nothing when the slot is poisoned or empty.
  State* state() { return slot_.poisoned || !slot_.state ? nullptr : &*slot_.state; }
  bool poisoned() const { return slot_.poisoned; }
  // Ignores poisoning, so callers test `poisoned()` first, as `start` and `close` do.
  std::optional<State>& raw() { return slot_.state; }

 private:
  // Must stay declared before `lock_`, whose initialiser uses `slot_.mutex`; members are
  // initialised in declaration order.
  Slot& slot_;
  std::lock_guard<std::mutex> lock_;
  int uncaught_;
};

// The lease gate of the running pairing, taken out of the slot so that the lease is never
// consulted while the slot is held.
IoResult<std::shared_ptr<LeaseGate>> current_gate() {
  SlotGuard guard;
  State* state = guard.state();
  if (!state || !state->gate) return fail(runtime_unavailable());
  // The caller gets its own share, so the gate stays alive even if `close` empties the slot right
  // afterwards.
  return state->gate;
}

void wipe(std::vector<std::uint8_t>& bytes) { common::secure_zero(bytes.data(), bytes.size()); }

// The checks every use of a permit runs: the pairing connection is still open, the permit, its
// socket and its channel are, the desktop executable and process are unchanged, and the TCP
// connection still joins this process to the desktop process.
IoResult<void> permit_checks(Permit& permit) {
  if (auto connected = control::Stream::assert_connected(permit.channel->probe.get()); !connected) return connected;
  if (!permit.live.load() || !permit.socket->open.load() || !permit.channel->open.load()) {
    return fail(runtime_unavailable());
  }
  if (auto image = permit.channel->image.assert_current(); !image) return image;
  // The slot does not protect this check: `with_request` gets here without holding it, while
  // another call may check the same permit under it.
  std::lock_guard proof(permit.proof_lock);
  if (!permit.incoming.check(Deadline::standard())) return fail(runtime_unavailable());
  return {};
}

std::shared_ptr<Permit> find_permit(State& state, std::string_view handle) {
  auto it = state.permits.find(std::string(handle));
  return it == state.permits.end() ? nullptr : it->second;
}

bool permitted_request(const PermitRequest& request) {
  return request.method == kPermittedMethod && request.path == kPermittedPath && request.body_length >= 1 &&
         request.body_length <= kMaxPermittedBody && is_lower_hex64(request.body_sha256);
}

// Waits, without holding the slot between polls, for the daemon to register the TCP connection
// the desktop program named.
IoResult<std::pair<std::string, std::shared_ptr<AcceptedSocket>>> registered_socket(const proc::TcpTuple& tuple,
                                                                                    const Channel& channel,
                                                                                    Deadline deadline) {
  while (true) {
    {
      SlotGuard guard;
      State* state = guard.state();
      // Checked again on each poll, so a `close` or a change of device ends the wait at once
      // instead of at the deadline.
      if (!state || !state->device || *state->device != channel.device) return fail(runtime_unavailable());
      for (const auto& [handle, socket] : state->sockets) {
        if (socket->open.load() && socket->tuple == tuple) return std::pair{handle, socket};
      }
    }
    // Tested after the scan, so a connection that is already registered is found even when no time
    // is left.
    if (deadline.passed()) return fail(runtime_unavailable());
    std::this_thread::sleep_for(control::kWaitStep);
  }
}

IoResult<void> issue_permit(const control::Stream& stream, const std::shared_ptr<Channel>& channel,
                            const std::atomic<bool>& stop, LeaseGate& gate, std::vector<std::uint8_t>& frame) {
  auto request = read_permit_request(frame);
  // Wiped before the result is looked at, so that no return path leaves the request text in the
  // buffer.
  wipe(frame);
  if (!request || !permitted_request(*request)) return fail(runtime_unavailable());
  if (auto image = channel->image.assert_current(); !image) return image;
  if (auto lease = gate.assert_current(); !lease) return lease;

  // The request is written from the desktop's point of view, so its remote end is the daemon's
  // local end. A desktop at port 50000 talking to port 8080 names 8080 as remote, and the tuple
  // gets 8080 as local, the same orientation `register_socket` stores.
  auto daemon_end = endpoint_address(request->socket.remote);
  if (!daemon_end) return fail(daemon_end.error());
  auto desktop_end = endpoint_address(request->socket.local);
  if (!desktop_end) return fail(desktop_end.error());
  auto tuple = proc::TcpTuple::make(*daemon_end, *desktop_end);
  if (!tuple) return fail(runtime_unavailable());

  // One deadline covers both the wait for registration and the capture of the connection below.
  const Deadline deadline = Deadline::after(kRegisterWindow);
  auto found = registered_socket(*tuple, *channel, deadline);
  if (!found) return fail(found.error());

  auto self = proc::ObservedProcess::from_pid(::getpid());
  if (!self) return fail(runtime_unavailable());
  auto desktop = proc::ObservedProcess::from_pid(channel->peer->identity().pid);
  // A process id can be reused once its process has exited, so the fresh observation must have the
  // identity seen when the channel was made.
  if (!desktop || desktop->identity() != channel->peer->identity()) return fail(runtime_unavailable());
  auto incoming = proc::ObservedIncoming::capture(*self, std::move(*desktop), *tuple, deadline);
  if (!incoming) return fail(runtime_unavailable());

  auto text = proc::random_generation();
  if (!text) return fail(text.error());
  {
    SlotGuard guard;
    if (guard.poisoned()) return fail(runtime_unavailable());
    State* state = guard.state();
    // The slot was free during the wait and the capture, so its state is examined anew. `close`
    // and `close_socket` mark the socket closed, which keeps a permit from being stored for a
    // connection given up meanwhile. Used permits count towards the limit until they are removed.
    if (!state || state->permits.size() >= kMaxPermits || !found->second->open.load()) {
      return fail(runtime_unavailable());
    }
    state->permits.insert_or_assign(*text, std::make_shared<Permit>(found->first, std::move(*incoming),
                                                                    std::move(*request), found->second, channel));
  }
  // The permit is stored before the answer is sent, so the desktop can use it as soon as it reads
  // the text. If the write fails, `serve` closes the channel, and the stored permit then fails its
  // checks.
  auto ack = PermitAck::to_vec(*text);
  apply_test_ack_fault(AckFrame::PermitAck, ack);
  return control::write_frame(stream.fd(), ack, Deadline::after(control::Deadline::kWindow), stop);
}

IoResult<void> permit_loop(const control::Stream& stream, const std::shared_ptr<Channel>& channel,
                           const std::atomic<bool>& stop, LeaseGate& gate) {
  while (true) {
    auto frame = control::read_frame(stream.fd(), kPermitRequestFrameLimit, Deadline::after(kPermitRequestWindow), stop);
    if (!frame) return fail(frame.error());
    // One refused request ends the loop, and with it the connection and the permits issued on it.
    if (auto issued = issue_permit(stream, channel, stop, gate, *frame); !issued) return issued;
  }
}

IoResult<void> serve(control::Stream stream, const std::atomic<bool>& stop, LeaseGate& gate) {
  // However the connection ends, the desktop program sees it end: permits issued on it keep a
  // duplicate of the descriptor, which alone would hold the socket open.
  struct EndConnection {
    int fd;
    // Runs while `stream` still exists, since the guard is destroyed before the parameter.
    // Shutdown acts on the socket itself and so reaches the duplicate in the channel as well.
    ~EndConnection() { ::shutdown(fd, SHUT_RDWR); }
  } end_connection{stream.fd()};
  auto observed = stream.peer();
  if (!observed) return fail(observed.error());
  auto peer = std::make_shared<const proc::ObservedProcess>(std::move(*observed));

  auto frame = control::read_frame(stream.fd(), kHelloFrameLimit, Deadline::after(kHelloWindow), stop);
  if (!frame) return fail(frame.error());
  auto hello = read_hello(*frame);
  wipe(*frame);
  if (!hello || !hello_rules_hold(*hello)) return fail(runtime_unavailable());

  // Called with the slot free, because the gate takes the lease.
  auto image = gate.verify_desktop(*hello, peer);
  if (!image) return fail(image.error());

  HelloAck ack;
  {
    SlotGuard guard;
    State* state = guard.state();
    if (!state || !state->device) return fail(runtime_unavailable());
    // Copied under the guard so that all four values belong to the same pairing; the write below
    // runs without the slot.
    ack = HelloAck{std::string(kHelloSchema), state->install_id, state->generation, state->home, *state->device};
  }
  UniqueFd probe(::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0));
  if (!probe) return fail(IoError::last_os());
  auto channel = std::make_shared<Channel>(std::move(*image), ack.device, peer, std::move(probe));

  auto text = write_hello_ack(ack);
  apply_test_ack_fault(AckFrame::HelloAck, text);
  auto result = control::write_frame(stream.fd(), text, Deadline::after(kHelloWindow), stop);
  if (result) result = permit_loop(stream, channel, stop, gate);
  // Permits may still hold the channel, and from here on `permit_checks` refuses them.
  channel->open.store(false);
  return result;
}

// An error without a system code arrives as 0, which is not in the list, and ends the accept loop.
bool transient_accept_error(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EMFILE ||
         err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Linux keeps 15 bytes of a thread name, so the two names used here appear as "zelk-native-pee"
// and "zelk-native-pai".
void name_thread(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

void accept_loop(control::Listener listener, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<LeaseGate> gate) {
  name_thread("zelk-native-peer");
  // Shared because connection threads are detached and may lower the count after this loop has
  // returned.
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  while (!stop->load()) {
    auto accepted = listener.accept();
    if (!accepted) {
      // Running out of descriptors or buffers, a signal, or a client that gave up before we
      // took its connection must not end pairing for the rest of the daemon's life.
      if (transient_accept_error(accepted.error().os_error().value_or(0))) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      break;
    }
    if (auto nonblocking = control::set_nonblocking(accepted->get()); !nonblocking) {
      accepted->reset();
      if (nonblocking.error().kind() == ErrorKind::WouldBlock) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      break;
    }
    // A connection over the limit is closed without an answer and the loop goes on. Testing and
    // then adding is enough here, because this thread alone raises the count.
    if (live->load() >= kMaxConnections) {
      accepted->reset();
      continue;
    }
    live->fetch_add(1);
    try {
      std::thread([stream = control::Stream(std::move(*accepted)), stop, gate, live]() mutable {
        name_thread("zelk-native-pair");
        try {
          (void)serve(std::move(stream), *stop, *gate);
        } catch (...) {
          // A connection's failure is its closed socket; nothing else may leave the thread.
        }
        live->fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      // The thread did not start, so its own decrement will not run.
      live->fetch_sub(1);
      break;
    }
  }
  // Set on each normal way out of the loop: connection threads see it, and `register_socket`
  // refuses from then on. The state stays in the slot until `close` runs.
  stop->store(true);
}

}  // namespace

IoResult<gui_image::ProtectedGuiImage> verify_desktop(const Hello& hello,
                                                      const installed_files::VerifiedInstalledPayload& payload,
                                                      std::shared_ptr<const proc::ObservedProcess> peer) {
  // The payload must still be current before the release is measured against it. Any release
  // failure is reported as the same permission error, without its cause.
  if (auto current = payload.assert_current(); !current) return fail(current.error());
  auto release = desktop_release::verify(common::byte_view(hello.release), common::byte_view(hello.sums),
                                         common::byte_view(hello.signature), payload);
  if (!release) return fail(IoError::fixed(ErrorKind::PermissionDenied, installed_files::kPayloadUnavailable));
  return gui_image::ProtectedGuiImage::verify(hello.gui_path, *release, std::move(peer));
}

IoResult<proc::SocketAddress> endpoint_address(const Endpoint& endpoint) {
  if (endpoint.port == 0) return fail(runtime_unavailable());
  if (endpoint.host == "127.0.0.1") return proc::SocketAddress::loopback_v4(endpoint.port);
  if (endpoint.host == "::1") return proc::SocketAddress::loopback_v6(endpoint.port);
  return fail(runtime_unavailable());
}

IoResult<void> start(std::string_view generation, std::string_view install_id, std::string_view home,
                     std::shared_ptr<LeaseGate> gate) {
  // Bound before the slot is touched, so a failed bind leaves the slot as it was.
  auto listener = control::Listener::bind(generation);
  if (!listener) return fail(listener.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    SlotGuard guard;
    // An occupied slot refuses a second start; `close` has to empty it first.
    if (guard.poisoned() || guard.raw() || !gate) return fail(runtime_unavailable());
    guard.raw() = State{std::string(generation), std::string(install_id), std::string(home), std::nullopt, stop,
                        {}, {}, gate};
  }
  try {
    std::thread(accept_loop, std::move(*listener), stop, std::move(gate)).detach();
  } catch (const std::system_error& error) {
    return fail(IoError::from_code(error.code()));
  }
  return {};
}

IoResult<void> set_device(std::string_view device_json) {
  auto device = read_device(device_json);
  if (!device || !device_rules_hold(*device)) return fail(runtime_unavailable());
  auto gate = current_gate();
  if (!gate) return fail(gate.error());
  if (auto lease = (*gate)->check_app_version(device->app_version); !lease) return lease;

  SlotGuard guard;
  State* state = guard.state();
  if (!state) return fail(runtime_unavailable());
  // Setting an equal device again keeps the permits. For a different one, closing the channels
  // matters as well as clearing the map, since a running `with_request` holds its permit outside
  // the map.
  if (state->device && *state->device != *device) {
    // Permits were issued for the old device; they and their channels end.
    for (auto& [text, permit] : state->permits) permit->channel->open.store(false);
    state->permits.clear();
  }
  state->device = std::move(*device);
  return {};
}

IoResult<std::string> register_socket(std::string_view endpoints_json) {
  auto endpoints = read_socket_endpoints(endpoints_json);
  if (!endpoints) return fail(runtime_unavailable());
  auto local = endpoint_address(endpoints->local);
  if (!local) return fail(local.error());
  auto remote = endpoint_address(endpoints->remote);
  if (!remote) return fail(remote.error());
  auto tuple = proc::TcpTuple::make(*local, *remote);
  if (!tuple) return fail(runtime_unavailable());
  auto handle = proc::random_generation();
  if (!handle) return fail(handle.error());

  SlotGuard guard;
  State* state = guard.state();
  if (!state || state->stop->load() || state->sockets.size() >= kMaxSockets) return fail(runtime_unavailable());
  for (const auto& [existing, socket] : state->sockets) {
    // `registered_socket` looks a connection up by its tuple, so two open entries with the same
    // tuple would make the answer ambiguous.
    if (socket->open.load() && socket->tuple == *tuple) return fail(runtime_unavailable());
  }
  state->sockets.insert_or_assign(*handle, std::make_shared<AcceptedSocket>(*tuple));
  return std::move(*handle);
}

IoResult<void> close_socket(std::string_view handle) {
  SlotGuard guard;
  if (guard.poisoned()) return fail(runtime_unavailable());
  State* state = guard.state();
  // An empty slot or an unknown handle counts as success, so closing twice does no harm.
  if (!state) return {};
  if (auto it = state->sockets.find(std::string(handle)); it != state->sockets.end()) {
    // Permits share this object, so an operation already running on the socket fails its final
    // checks even though the entry is gone.
    it->second->open.store(false);
    state->sockets.erase(it);
  }
  std::erase_if(state->permits, [&](const auto& entry) { return entry.second->socket_handle == handle; });
  return {};
}

IoResult<std::string> admit(std::string_view admit_json) {
  auto gate = current_gate();
  if (!gate) return fail(gate.error());
  if (auto lease = (*gate)->assert_current(); !lease) return fail(lease.error());
  auto request = read_admit_request(admit_json);
  if (!request) return fail(runtime_unavailable());

  SlotGuard guard;
  State* state = guard.state();
  if (!state) return fail(runtime_unavailable());
  auto permit = find_permit(*state, request->permit);
  if (!permit) return fail(runtime_unavailable());
  if (auto checks = permit_checks(*permit); !checks) return fail(checks.error());
  if (permit->admitted.load()) return fail(runtime_unavailable());
  // Only the request the permit describes, framed by a plain Content-Length.
  const PermitRequest& described = permit->request;
  // The length is compared as text: for a body of 42 bytes "42" matches, while "042" and "+42" do
  // not. A mismatch returns before the permit is marked, so it is not used up.
  if (request->socket != permit->socket_handle || request->method != described.method ||
      request->path != described.path || request->transfer_encoding ||
      request->content_length != std::to_string(described.body_length)) {
    return fail(runtime_unavailable());
  }
  // Makes the permit good for one admission: the exchange returns the old value, so a second call
  // finds true and fails.
  if (permit->admitted.exchange(true)) return fail(runtime_unavailable());
  return AdmissionReply::to_vec(request->permit, state->generation, state->install_id, state->home,
                                permit->channel->device);
}

IoResult<void> assert_request(std::string_view handle) {
  auto gate = current_gate();
  if (!gate) return fail(gate.error());
  if (auto lease = (*gate)->assert_current(); !lease) return lease;

  SlotGuard guard;
  State* state = guard.state();
  if (!state) return fail(runtime_unavailable());
  auto permit = find_permit(*state, handle);
  // Admission is enough here; the body need not have been authorised yet.
  if (!permit || !permit->admitted.load()) return fail(runtime_unavailable());
  return permit_checks(*permit);
}

IoResult<void> authorize_body(std::string_view handle, std::string_view sha256) {
  SlotGuard guard;
  State* state = guard.state();
  if (!state) return fail(runtime_unavailable());
  auto permit = find_permit(*state, handle);
  if (!permit) return fail(runtime_unavailable());
  if (auto checks = permit_checks(*permit); !checks) return fail(runtime_unavailable());
  // The caller supplies the digest. It is compared as text with the lower-case hex from the permit
  // request, so the same digest in upper case fails.
  if (!permit->admitted.load() || sha256 != permit->request.body_sha256) return fail(runtime_unavailable());
  permit->body_authorized.store(true);
  return {};
}

IoResult<void> with_request(std::string_view handle, const std::function<IoResult<void>()>& operation) {
  auto gate = current_gate();
  if (!gate) return fail(gate.error());
  if (auto lease = (*gate)->assert_current(); !lease) return lease;

  // This share keeps the permit alive after the slot is released, even if `close_request` erases
  // its entry during the operation.
  std::shared_ptr<Permit> permit;
  {
    SlotGuard guard;
    State* state = guard.state();
    if (!state) return fail(runtime_unavailable());
    permit = find_permit(*state, handle);
    if (!permit) return fail(runtime_unavailable());
  }

  // The slot must not be held here, because the operation may itself call functions that take it.
  // The operation must not call `with_request` for the same handle, since this mutex is not
  // recursive.
  std::lock_guard admission(permit->admission);
  if (permit->admission_poisoned) return fail(runtime_unavailable());
  if (auto checks = permit_checks(*permit); !checks) return checks;
  if (!permit->admitted.load() || !permit->body_authorized.load()) return fail(runtime_unavailable());
  IoResult<void> result;
  try {
    result = operation();
  } catch (...) {
    // An exception may have left the work half done, so later calls on this permit are refused.
    permit->admission_poisoned = true;
    return fail(runtime_unavailable());
  }
  if (!result) return result;
  // The checks run again because the connection or desktop process may have changed meanwhile. A
  // failure here therefore does not mean that the operation had no effect.
  return permit_checks(*permit);
}

IoResult<void> close_request(std::string_view handle) {
  SlotGuard guard;
  if (guard.poisoned()) return fail(runtime_unavailable());
  State* state = guard.state();
  if (!state) return {};
  if (auto it = state->permits.find(std::string(handle)); it != state->permits.end()) {
    // Reaches a `with_request` that already holds the permit, which erasing the entry alone would
    // not.
    it->second->live.store(false);
    state->permits.erase(it);
  }
  return {};
}

IoResult<void> close() {
  // Declared outside the guarded block so that the old state is destroyed after the slot's mutex
  // is released.
  std::optional<State> taken;
  {
    SlotGuard guard;
    if (guard.poisoned()) return fail(runtime_unavailable());
    if (!guard.raw()) return {};
    taken = std::move(guard.raw());
    guard.raw().reset();
    // Threads are told to stop but not waited for, so some may still be running when this returns.
    taken->stop->store(true);
    for (auto& [handle, socket] : taken->sockets) socket->open.store(false);
    for (auto& [text, permit] : taken->permits) permit->channel->open.store(false);
  }
  return {};
}

}  // namespace zelk::bridge::pairing
