/*
 * Finds the daemon through the records in its home folder, proves that the running process, its
 * installed files and its listening socket match them, and exchanges HTTP requests with it over
 * one TCP connection. `discover` builds the peer, `connect` adds the socket and the token, and
 * `request` carries the traffic, with `handshake` built on top of it. The proof is repeated before
 * each send and each read, because the process, the records or the socket may change in between. A
 * `StepReading` passed between neighbouring proofs lets them count as one step. Once a peer's
 * proof fails, that peer stays closed.
 */
#include "core/client/runtime_client.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <sys/random.h>
#include <sys/socket.h>

#include "core/control/channel.hpp"
#include "core/pairing/pairing.hpp"
#include "core/registration/registration.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::bridge::client {
namespace {

using control::runtime_unavailable;
using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using protected_files::RecordKind;
using namespace std::chrono_literals;

constexpr std::size_t kHeadChunk = 1024;
constexpr std::size_t kBodyChunk = 4096;
constexpr auto kWaitStep = 2ms;

// Record bytes are wiped when the RecordBytes value goes; decoding copies what it keeps.
IoResult<RuntimeDescriptor> read_descriptor(const ProtectedHome& home) {
  // Two failures are kept apart: a read that went wrong passes its own error on, while a record
  // that is simply absent becomes "runtime unavailable".
  auto bytes = home.read_record(RecordKind::Runtime);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail(runtime_unavailable());
  return registration::decode((*bytes)->bytes());
}

IoResult<RuntimeInstance> read_instance(const ProtectedHome& home) {
  auto bytes = home.read_record(RecordKind::RuntimeInstance);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail(runtime_unavailable());
  auto instance = read_record<RuntimeInstance>((*bytes)->view());
  if (!instance) return fail(runtime_unavailable());
  return std::move(*instance);
}

// Checks the instance record by itself and against the descriptor's install id. The start time
// must parse and end in 'Z', so a time with an offset such as +02:00 is refused although RFC 3339
// allows it.
bool instance_holds(const RuntimeInstance& instance, const RuntimeDescriptor& descriptor) {
  return instance.schema == kInstanceSchema && instance.install_id == descriptor.install_id &&
         uuid(instance.generation) && instance.pid > 0 && !instance.started_at.empty() &&
         instance.started_at.back() == 'Z' && common::parse_rfc3339(instance.started_at).has_value();
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Overwrites the content but keeps the size; the memory is released later by its owner.
void wipe(std::vector<std::uint8_t>& bytes) { common::secure_zero(bytes.data(), bytes.size()); }
void wipe(std::string& text) { common::secure_zero(text.data(), text.size()); }



// Admits visible ASCII only. A space or a line break in the path would otherwise end the request
// line early or start a header of its own.
bool valid_path(std::string_view path) {
  return path.size() >= 4 && path.starts_with("/v1/") &&
         std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string host_text(const proc::SocketAddress& address) {
  // The usual text form: "127.0.0.1:27100" or "[::1]:27100".
  return address.text();
}

// Gives the offset just past the blank line, which is also the size of the head: a blank line
// found at 40 gives 44, where the body starts. Nothing is returned until all four bytes have
// arrived.
std::optional<std::size_t> head_end(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  auto text = text_of(bytes);
  auto at = text.find(kEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kEnd.size();
}

// One read of at most `limit` bytes (never more than a body chunk) onto `in`; a socket with
// nothing to read yet pauses a turn. The other end closing is "runtime unavailable".
IoResult<void> receive_some(int fd, common::SecretBuffer& in, std::size_t limit, const Deadline& deadline,
                            const std::atomic<bool>& cancel);

}  // namespace

IoError operation_unavailable() { return IoError::fixed(ErrorKind::TimedOut, kOperationUnavailable); }

std::string HttpFailure::text() const { return "native HTTP status " + std::to_string(status); }
// Both texts give the status alone; the reply body stays in the failure value and out of messages.
std::string HttpFailure::debug() const { return "HttpFailure { status: " + std::to_string(status) + ", .. }"; }

RequestError::RequestError(HttpFailure failure)
    : error(IoError::other(ErrorKind::Other, failure.text())), http(std::move(failure)) {}

bool uuid(std::string_view text) noexcept { return common::is_uuid_v4_text(text); }

// Accepts 64 lowercase hex digits with at most one closing newline. A second newline or a CRLF
// ending leaves a character over and is refused.
IoResult<common::SecretString> exact_token(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxTokenFile) return fail(runtime_unavailable());
  auto text = text_of(bytes);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!common::is_hex_text(text, 64, common::HexCase::lower)) return fail(runtime_unavailable());
  return common::SecretString(text);
}

// Cancellation and an expired deadline give the same error, so a caller cannot tell them apart,
// but it differs from "runtime unavailable".
IoResult<void> tick(const Deadline& deadline, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire) || deadline.passed()) return fail(operation_unavailable());
  return {};
}

// The check comes before the sleep, so a wait can run past the deadline by about one step; the
// caller's next check notices.
IoResult<void> pause(const Deadline& deadline, const std::atomic<bool>& cancel) {
  if (auto t = tick(deadline, cancel); !t) return t;
  std::this_thread::sleep_for(kWaitStep);
  return {};
}

// --- discovery and re-proof -------------------------------------------------------------------

IoResult<RuntimePeer> RuntimePeer::discover(std::string_view home_path,
                                            std::shared_ptr<const proc::ObservedProcess> process) {
  auto home = ProtectedHome::open_named(home_path, HomeFolder::Local);
  if (!home) return fail(home.error());
  auto descriptor = read_descriptor(*home);
  if (!descriptor) return fail(descriptor.error());
  // The descriptor must name the very path it was opened under, so one copied from another home is
  // refused.
  if (descriptor->home != home_path) return fail(runtime_unavailable());
  auto instance = read_instance(*home);
  if (!instance) return fail(instance.error());
  if (!instance_holds(*instance, *descriptor)) return fail(runtime_unavailable());
  // Only tests that the endpoint can be read; the address is worked out again wherever it is used.
  if (auto address = pairing::endpoint_address(instance->endpoint); !address) return fail(address.error());

  // Without a process from the caller, the one with the recorded pid is observed. Either way it
  // goes through the same comparison below.
  if (!process) {
    auto observed = proc::ObservedProcess::from_pid(instance->pid);
    if (!observed) return fail(runtime_unavailable());
    process = std::make_shared<const proc::ObservedProcess>(std::move(*observed));
  }
  // A pid can be reused after its process exits, so the start must match as well.
  if (process->identity().pid != instance->pid || !process->identity().matches_start(instance->process_start)) {
    return fail(runtime_unavailable());
  }

  // The folder holding the manifest is the install folder: "/opt/app/manifest.json" gives
  // "/opt/app". A manifest directly under "/" would leave an empty folder name and is refused.
  const auto slash = descriptor->manifest_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return fail(runtime_unavailable());
  auto payload = installed_files::verify_remote_daemon(descriptor->manifest_path.substr(0, slash), process);
  if (!payload) return fail(payload.error());
  if (auto bound = registration::exact_current_binding(*descriptor, *payload, home_path); !bound) {
    return fail(bound.error());
  }
  // Ties the instance record to the verified files: the digest recorded for the running daemon
  // must be the one in the manifest.
  if (instance->daemon_sha256 != payload->manifest().record().daemon.sha256) return fail(runtime_unavailable());

  RuntimePeer peer(std::move(*payload), std::move(*descriptor), std::move(*instance), std::move(*home),
                   std::move(process));
  // Up to here nothing has shown that the process owns the listening socket. This first full proof
  // does, and it also rereads the records in case they changed during discovery.
  if (auto current = peer.assert_current(); !current) return fail(current.error());
  return peer;
}

IoResult<void> RuntimePeer::assert_current() {
  proc::StepReading reading;
  return assert_current(reading);
}

// A failure is final, even one from a passing read error: later calls are refused without another
// attempt, and the caller has to discover again.
IoResult<void> RuntimePeer::assert_current(proc::StepReading& reading) {
  if (closed_) return fail(runtime_unavailable());
  auto proven = prove(reading);
  if (!proven) closed_ = true;
  return proven;
}

IoResult<void> RuntimePeer::prove(proc::StepReading& reading) {
  if (process_->latched()) return fail(runtime_unavailable());
  if (!process_->recheck(Deadline::standard())) return fail(runtime_unavailable());
  if (auto current = payload_.assert_current(); !current) return current;

  // The home is opened again by path and both records are read afresh, so a replaced folder or
  // record is noticed.
  auto home = ProtectedHome::open_named(home_.path(), HomeFolder::Local);
  if (!home) return fail(home.error());
  auto descriptor = read_descriptor(*home);
  if (!descriptor) return fail(descriptor.error());
  auto instance = read_instance(*home);
  if (!instance) return fail(instance.error());
  // Whole records are compared, so a daemon that restarts and writes a new instance record ends
  // this peer even if the install is unchanged.
  if (*descriptor != descriptor_ || *instance != instance_) return fail(runtime_unavailable());

  auto address = pairing::endpoint_address(instance->endpoint);
  if (!address) return fail(address.error());
  // Matching records do not show who is listening; this ties the endpoint to the observed process.
  if (!process_->owns_listener(*address, reading)) return fail(runtime_unavailable());
  return {};
}

IoResult<common::SecretString> RuntimePeer::token() {
  proc::StepReading before;
  proc::StepReading after;
  return token(before, after);
}

// The token is read between two proofs, so it is returned only if the daemon was the proven one
// both before and after the read. It is read anew on each call, which lets `request` notice a
// changed token.
IoResult<common::SecretString> RuntimePeer::token(proc::StepReading& before, proc::StepReading& after) {
  if (auto current = assert_current(before); !current) return fail(current.error());
  auto root = ProtectedHome::open_named(home_.path(), HomeFolder::Home);
  if (!root) return fail(root.error());
  auto bytes = root->read_record(RecordKind::DaemonToken);
  if (!bytes) return fail(bytes.error());
  // A missing token file is reported as ENOENT, unlike a missing runtime record.
  if (!*bytes) return fail(IoError::os(ENOENT));
  auto token = exact_token((*bytes)->bytes());
  if (!token) return fail(token.error());
  if (auto current = assert_current(after); !current) return fail(current.error());
  return std::move(*token);
}

// --- the connection ----------------------------------------------------------------------------

namespace {

IoResult<void> receive_some(int fd, common::SecretBuffer& in, std::size_t limit, const Deadline& deadline,
                            const std::atomic<bool>& cancel) {
  std::uint8_t chunk[kBodyChunk];
  ssize_t n = ::recv(fd, chunk, std::min(limit, sizeof chunk), MSG_DONTWAIT);
  if (n > 0) {
    in.append(std::span(chunk, static_cast<std::size_t>(n)));
    // The stack copy is cleared because the received bytes now live in the secret buffer.
    common::secure_zero(chunk, sizeof chunk);
    return {};
  }
  if (n == 0) return fail(runtime_unavailable());
  // Having nothing to read counts as success after a pause, with `in` unchanged. Callers must
  // therefore loop on the buffer's size or content, not on the number of calls.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return pause(deadline, cancel);
  return fail(IoError::last_os());
}

}  // namespace

// Takes the peer by value and moves it into the connection. The token is read only after the
// socket has been checked against the daemon's process.
IoResult<HttpConnection> HttpConnection::connect(RuntimePeer peer, Deadline deadline) {
  if (auto current = peer.assert_current(); !current) return fail(current.error());
  auto address = pairing::endpoint_address(peer.instance().endpoint);
  if (!address) return fail(address.error());
  auto tcp = proc::OwnedObservedTcp::connect_shared(peer.process(), *address, deadline);
  if (!tcp) return fail(runtime_unavailable());
  // The connection's check and the token's first re-proof are one step, read from one table.
  proc::StepReading checked;
  if (!tcp->check(Deadline::standard(), checked)) return fail(runtime_unavailable());
  // The token's closing re-proof and the assembled connection's proof are one step too.
  proc::StepReading assembled;
  auto token = peer.token(checked, assembled);
  if (!token) return fail(token.error());

  HttpConnection connection(std::move(peer), std::move(*token), std::move(*tcp));
  if (auto current = connection.assert_current(assembled); !current) return fail(current.error());
  return connection;
}

IoResult<void> HttpConnection::assert_current() {
  proc::StepReading reading;
  return assert_current(reading);
}

// Proves the peer first and then the socket, both from the caller's reading.
IoResult<void> HttpConnection::assert_current(proc::StepReading& reading) {
  if (auto current = peer_.assert_current(reading); !current) return current;
  if (!tcp_.check(Deadline::standard(), reading)) return fail(runtime_unavailable());
  return {};
}

IoResult<void> HttpConnection::prove_turn(const Deadline& deadline, const std::atomic<bool>& cancel) {
  proc::StepReading reading;
  return prove_turn(deadline, cancel, reading);
}

// The cheap check for cancellation and time comes first, so a cancelled request stops before any
// records are read again.
IoResult<void> HttpConnection::prove_turn(const Deadline& deadline, const std::atomic<bool>& cancel,
                                          proc::StepReading& reading) {
  if (auto t = tick(deadline, cancel); !t) return t;
  return assert_current(reading);
}

// Sends one request and reads one reply. Proofs and argument checks come before the first byte is
// sent, and a status other than the expected one is returned as an HTTP failure together with its
// body.
RequestResult<std::vector<std::uint8_t>> HttpConnection::request(std::string_view method, std::string_view path,
                                                                 std::span<const std::uint8_t> body,
                                                                 std::optional<std::string_view> permit,
                                                                 const std::atomic<bool>& cancel) {
  // One deadline covers sending, head and body together; progress does not extend it.
  const Deadline deadline = Deadline::after(Deadline::kWindow);
  // The opening proof and the token's first re-proof are one step: one reading of the table.
  proc::StepReading opening;
  // The token's closing re-proof and the first turn of sending are one step as well: nothing
  // passes between this end and the daemon in between.
  proc::StepReading sending;
  if (auto current = assert_current(opening); !current) return std::unexpected(current.error());
  {
    // The token on disk must still equal the one this connection was opened with, so a replaced
    // token calls for a new connection. The block drops the second copy as soon as it has been
    // compared.
    auto token = peer_.token(opening, sending);
    if (!token) return std::unexpected(token.error());
    if (!(*token == token_)) return std::unexpected(runtime_unavailable());
  }
  // Requiring a UUID for the permit also keeps line breaks out of its header.
  if (body.size() > kMaxRequestBody || (method != "GET" && method != "POST") || !valid_path(path) ||
      (permit && !uuid(*permit))) {
    return std::unexpected(runtime_unavailable());
  }
  auto address = pairing::endpoint_address(peer_.instance().endpoint);
  if (!address) return std::unexpected(address.error());

  // The request holds the bearer token, so it is put together in a secret buffer.
  common::SecretBuffer out;
  auto put = [&](std::string_view text) { out.append(common::byte_view(text)); };
  put(method), put(" "), put(path), put(" HTTP/1.1\r\n");
  put("Host: "), put(host_text(*address)), put("\r\n");
  put("Authorization: Bearer "), put(token_.view()), put("\r\n");
  put("Content-Type: application/json\r\n");
  put("Content-Length: "), put(std::to_string(body.size())), put("\r\n");
  put("Connection: keep-alive\r\n");
  // The commas keep all four pieces under the one `if`; as separate statements, the last three
  // would be sent without a permit too.
  if (permit) put(kPermitHeader), put(": "), put(*permit), put("\r\n");
  put("\r\n");
  out.append(body);

  const int fd = tcp_.native_handle();
  bool first_turn = true;
  // A send may take only part of the data: if 3000 of 5000 bytes go out, the next turn starts at
  // offset 3000 after a fresh proof. Only the first turn uses the reading shared with the token's
  // closing proof.
  for (std::size_t sent = 0; sent < out.size();) {
    auto turn = first_turn ? prove_turn(deadline, cancel, sending) : prove_turn(deadline, cancel);
    first_turn = false;
    if (!turn) return std::unexpected(turn.error());
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default end the program.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(runtime_unavailable());
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto t = pause(deadline, cancel); !t) return std::unexpected(t.error());
    } else {
      return std::unexpected(IoError::last_os());
    }
  }

  common::SecretBuffer in;
  std::size_t head_size = 0;
  while (true) {
    if (auto turn = prove_turn(deadline, cancel); !turn) return std::unexpected(turn.error());
    if (auto end = head_end(in.span())) {
      head_size = *end;
      break;
    }
    // The limit is tested before each read, so the buffer can reach 8191 + 1024 = 9215 bytes, and
    // a head that ends within that last chunk still goes to `parse_head`.
    if (in.size() >= kMaxResponseHead) return std::unexpected(runtime_unavailable());
    if (auto got = receive_some(fd, in, kHeadChunk, deadline, cancel); !got) return std::unexpected(got.error());
  }

  auto head = parse_head(text_of(in.span().first(head_size)));
  if (!head) return std::unexpected(head.error());
  // The head reads may already have brought in part of the body, but bytes beyond the declared
  // length belong to no request and refuse the reply.
  if (in.size() - head_size > head->body_length) return std::unexpected(runtime_unavailable());

  while (in.size() < head_size + head->body_length) {
    if (auto turn = prove_turn(deadline, cancel); !turn) return std::unexpected(turn.error());
    // Asks for no more than is missing, so nothing past the body is taken from the socket. With a
    // 200-byte head, a 5000-byte body and 1024 bytes already in, 4176 remain: at most 4096 are
    // asked for first, then the rest.
    const std::size_t want = std::min(head_size + head->body_length - in.size(), kBodyChunk);
    if (auto got = receive_some(fd, in, want, deadline, cancel); !got) return std::unexpected(got.error());
  }

  // Covers the time since the last read: the reply is handed on only if the daemon is still the
  // proven one after its final byte.
  if (auto current = assert_current(); !current) return std::unexpected(current.error());
  if (auto t = tick(deadline, cancel); !t) return std::unexpected(t.error());

  auto body_bytes = in.span().subspan(head_size);
  std::vector<std::uint8_t> reply(body_bytes.begin(), body_bytes.end());
  // Exactly one status counts as success for a path, so a 200 to the shutdown request is a failure
  // as well.
  const std::uint16_t expected = path == kShutdownPath ? 202 : 200;
  if (head->status != expected) return std::unexpected(RequestError(HttpFailure{std::move(reply), head->status}));
  return reply;
}

// Sends a fresh random nonce and accepts the answer only if it repeats that nonce and agrees with
// the records proven on this side.
RequestResult<Handshake> HttpConnection::handshake(const std::atomic<bool>& cancel) {
  std::array<std::uint8_t, 32> random{};
  // `getrandom` may be interrupted or return fewer bytes than asked, so the loop runs until all 32
  // are filled.
  for (std::size_t filled = 0; filled < random.size();) {
    ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n == 0 ? IoError::bare(ErrorKind::UnexpectedEof) : IoError::last_os());
    filled += static_cast<std::size_t>(n);
  }
  const std::string nonce = common::base64url_encode(random);
  common::secure_zero(random.data(), random.size());

  common::json::Writer w;
  w.begin_object();
  w.key("nonce").string(nonce);
  w.key("protocol").string(kRuntimeSchema);
  w.end_object();
  std::string body = w.take();

  auto reply = request("POST", kHandshakePath, common::byte_view(body), std::nullopt, cancel);
  wipe(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto answer = read_handshake(std::span<const std::uint8_t>(*reply));
  // The reply is wiped before the answer is examined, so the decoded answer must hold its own
  // copies.
  wipe(*reply);
  if (!answer) return std::unexpected(runtime_unavailable());

  const RuntimeDescriptor& d = peer_.descriptor();
  const RuntimeInstance& i = peer_.instance();
  bool same_nonce = answer->nonce.size() == nonce.size() &&
                    common::constant_time_equal(common::byte_view(answer->nonce), common::byte_view(nonce));
  // Equal counts, with each expected name found exactly once, rule out missing, extra and repeated
  // names while leaving the order free. For expected {a, b}, the answer {a, a} fails because a is
  // counted twice.
  bool capabilities = answer->capabilities.size() == kCapabilities.size() &&
                      std::all_of(kCapabilities.begin(), kCapabilities.end(), [&](std::string_view name) {
                        return std::count(answer->capabilities.begin(), answer->capabilities.end(), name) == 1;
                      });
  // Fixed facts of the install are compared with the descriptor, and those of this run, such as
  // pid and generation, with the instance record. One mismatch refuses the whole answer without
  // saying which.
  if (!same_nonce || answer->protocol != d.protocol || answer->install_id != d.install_id ||
      answer->generation != i.generation || answer->app_version != d.app_version || answer->target != d.target ||
      answer->pid != i.pid || answer->home != d.home || answer->daemon_sha256 != i.daemon_sha256 ||
      answer->auth_protocol != d.auth_protocol || answer->engine_ticket != kEngineTicket ||
      answer->lifecycle != d.lifecycle || !capabilities) {
    return std::unexpected(runtime_unavailable());
  }
  if (auto current = assert_current(); !current) return std::unexpected(current.error());
  return std::move(*answer);
}

}  // namespace zelk::bridge::client
