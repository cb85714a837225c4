/*
 * Builds and uses a desktop session with a running daemon over two channels: a control stream for
 * pairing and an HTTP connection for requests. connect proves the daemon's payload, the release
 * and this process's own image, exchanges hello and acknowledgement on the control stream, and
 * only then opens the HTTP connection. post_session first obtains a permit on the control stream
 * for one exact body on one exact socket pair, then sends the body with it over HTTP.
 * assert_current ties the two channels to the same process and is repeated around each exchange,
 * since files and processes can change in between.
 */
#include "core/client/desktop_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/desktop_release/signed_release.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/pairing/pairing.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::client {
namespace {

// Wraps anything an IoError can be built from. Functions returning RequestResult use it too, where
// the IoError converts to that result's error type.
template <class T>
std::unexpected<IoError> fail(T error) {
  return std::unexpected(IoError(std::move(error)));
}

IoError refused() { return control::runtime_unavailable(); }

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Only the family and port are taken from the address; the host is written as the loopback
// literal. The caller must have checked is_loopback first, or the endpoint would name the wrong
// host.
Endpoint endpoint_of(const proc::SocketAddress& address) {
  return Endpoint{address.family == proc::Family::V4 ? "127.0.0.1" : "::1", address.port};
}

std::optional<proc::SocketAddress> socket_name(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (rc != 0) return std::nullopt;
  return proc::SocketAddress::from_native(reinterpret_cast<sockaddr*>(&storage), length);
}

// Compares with a loopback address built from the same port, so the port cannot make the test fail
// and only the host part decides.
bool is_loopback(const proc::SocketAddress& address) {
  if (address.family == proc::Family::V4) return address == proc::SocketAddress::loopback_v4(address.port);
  return address == proc::SocketAddress::loopback_v6(address.port);
}

}  // namespace

IoResult<DesktopPeer> DesktopPeer::connect(std::string_view home, std::shared_ptr<const proc::ObservedProcess> daemon,
                                           const ReleaseMetadata& metadata) {
  auto runtime = RuntimePeer::discover(home, std::move(daemon));
  if (!runtime) return std::unexpected(runtime.error());
  if (auto current = runtime->payload().assert_current(); !current) return std::unexpected(current.error());

  auto release = desktop_release::verify(metadata.release, metadata.sums, metadata.signature, runtime->payload());
  // The reason given by the release check is dropped, and the caller sees just one fixed refusal.
  if (!release) return fail(IoError::fixed(ErrorKind::PermissionDenied, installed_files::kPayloadUnavailable));

  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(IoError::from_code(ec));
  const pid_t self = ::getpid();
  if (self <= 0) return fail(refused());
  auto observed = proc::ObservedProcess::from_pid(self, proc::Deadline::standard());
  if (!observed) return fail(refused());
  // The observation is shared because the image check takes it as evidence of which process runs
  // the file at gui_path.
  auto self_observation = std::make_shared<const proc::ObservedProcess>(std::move(*observed));
  const std::string gui_path = exe.native();
  auto image = gui_image::ProtectedGuiImage::verify(gui_path, *release, self_observation);
  if (!image) return std::unexpected(image.error());

  // The address is checked for length before any socket is made.
  if (auto name = control::address(runtime->instance().generation); !name) return std::unexpected(name.error());
  auto pairing = control::Stream::connect(runtime->instance().generation);
  if (!pairing) return std::unexpected(pairing.error());
  auto other_end = pairing->peer();
  if (!other_end) return std::unexpected(other_end.error());
  // A stream opened by generation could be answered by another process, so the process at its
  // other end must be the one discovery found.
  if (!(other_end->identity() == runtime->process()->identity())) return fail(refused());
  if (auto current = runtime->assert_current(); !current) return std::unexpected(current.error());
  if (auto current = image->assert_current(); !current) return std::unexpected(current.error());

  const auto& m = metadata;
  // These four values travel as text in the hello frame, so bytes that are not UTF-8 are refused
  // before anything is sent.
  if (!common::is_valid_utf8(text_of(m.release)) || !common::is_valid_utf8(text_of(m.sums)) ||
      !common::is_valid_utf8(text_of(m.signature)) || !common::is_valid_utf8(gui_path)) {
    return fail(refused());
  }
  pairing::Hello hello{std::string(pairing::kHelloSchema), gui_path, std::string(text_of(m.release)),
                       std::string(text_of(m.sums)), std::string(text_of(m.signature))};
  // Nothing sets this flag, so the steps of connect that take it are ended by their deadlines and
  // not by a cancel.
  const std::atomic<bool> cancel{false};
  if (auto sent = control::write_frame(pairing->fd(), pairing::write_hello(hello), proc::Deadline::standard(), cancel);
      !sent) {
    return std::unexpected(sent.error());
  }
  auto frame = control::read_frame(pairing->fd(), kHelloAckFrameLimit, proc::Deadline::standard(), cancel);
  if (!frame) return std::unexpected(frame.error());
  auto ack = pairing::read_hello_ack(text_of(*frame));
  if (!ack) return fail(refused());
  // The acknowledgement must repeat the installation, generation and home of the discovered
  // runtime. One that belongs to an earlier generation is refused.
  if (!pairing::hello_ack_matches(*ack, runtime->descriptor().install_id, runtime->instance().generation,
                                  runtime->descriptor().home)) {
    return fail(refused());
  }

  // The runtime moves into the connection here, so its descriptor and instance must be used before
  // this line; later code reaches it through connection_.peer().
  auto connection = HttpConnection::connect(std::move(*runtime), proc::Deadline::standard());
  if (!connection) return std::unexpected(connection.error());
  if (auto handshake = connection->handshake(cancel); !handshake) return std::unexpected(handshake.error().error);

  // The device is written as JSON and read back to turn the typed record into the generic value
  // the peer stores.
  auto device = common::json::read_value(pairing::write_device(ack->device));
  if (!device) return fail(refused());

  DesktopPeer peer(std::move(*connection), std::move(*image), std::move(*device), std::move(*pairing));
  // The finished object is checked as a whole before it is handed out, because the earlier checks
  // were made on its separate parts.
  if (auto current = peer.assert_current(); !current) return std::unexpected(current.error());
  return peer;
}

IoResult<void> DesktopPeer::assert_current() {
  if (auto open = pairing_.assert_connected(); !open) return open;
  if (auto image = image_.assert_current(); !image) return image;
  auto other_end = pairing_.peer();
  if (!other_end) return std::unexpected(other_end.error());
  // Both channels must lead to the same process; otherwise a permit from one daemon could be spent
  // at another.
  if (!(other_end->identity() == connection_.peer().process()->identity())) return fail(refused());
  // The runtime records and then the owner-checked loopback connection.
  if (auto current = connection_.assert_current(); !current) return fail(refused());
  return {};
}

RequestResult<std::vector<std::uint8_t>> DesktopPeer::post_session(std::span<const std::uint8_t> body) {
  // An empty or oversized body is refused before any check or traffic.
  if (body.empty() || body.size() > kMaxRequestBody) return fail(refused());
  if (auto current = assert_current(); !current) return std::unexpected(current.error());
  // The digest covers the same bytes that are sent below, so the permit request describes exactly
  // this body.
  const std::string digest = common::sha256_hex(body);
  if (auto current = connection_.assert_current(); !current) return fail(refused());

  const auto& tuple = connection_.tuple();
  // Both ends are asked from the kernel and compared with the recorded tuple, so the permit
  // request names the socket that is really in use. A difference in address or port on either side
  // is refused.
  auto local = socket_name(connection_.native_handle(), false);
  auto remote = socket_name(connection_.native_handle(), true);
  if (!local || !remote) return fail(IoError::last_os());
  if (!is_loopback(*local) || !is_loopback(*remote) || *local != tuple.local || *remote != tuple.remote) {
    return fail(refused());
  }
  pairing::PermitRequest request{std::string(pairing::kPermittedMethod), std::string(kSessionPath), digest,
                                 body.size(), pairing::SocketEndpoints{endpoint_of(*local), endpoint_of(*remote)}};
  if (auto sent = control::write_frame(pairing_.fd(), pairing::write_permit_request(request),
                                       proc::Deadline::standard(), *cancel_);
      !sent) {
    return std::unexpected(sent.error());
  }
  // The acknowledgement is read from the same stream right after the request, so calls on one peer
  // must not overlap or their frames could be mixed up.
  auto frame = control::read_frame(pairing_.fd(), kPermitAckFrameLimit, proc::Deadline::standard(), *cancel_);
  if (!frame) return std::unexpected(frame.error());
  auto ack = pairing::read_permit_ack(text_of(*frame));
  if (!ack || !pairing::permit_ack_rules_hold(*ack)) return fail(refused());
  // Waiting for the permit took time, so the whole state is checked again before the permit and
  // body go out.
  if (auto current = assert_current(); !current) return std::unexpected(current.error());

  auto reply = connection_.request("POST", kSessionPath, body, std::string_view(ack->permit), *cancel_);
  if (!reply) return reply;
  if (auto current = assert_current(); !current) {
    // The request has been carried out by now, but its reply is not given out if the state no
    // longer holds. Its bytes are wiped before the memory is released.
    common::secure_zero(reply->data(), reply->size());
    return std::unexpected(current.error());
  }
  return reply;
}

// No HTTP answer gives nothing at all, while an answer whose code cannot be used still gives its
// status. For example, status 409 with {"error":"session.busy"} gives both, but {"error":"Not
// Found"} gives only 409 because of the capitals and the space.
std::optional<HttpFailureCode> http_failure_code(const RequestError& error) {
  if (!error.http) return std::nullopt;
  HttpFailureCode out{error.http->status, std::nullopt};
  const auto& body = error.http->body;
  auto value = common::json::read_value(text_of(body));
  if (!value || !value->is_object()) return out;
  auto found = value->find("error");
  if (found == value->end() || !found->is_string()) return out;
  const auto& code = found->get_ref<const std::string&>();
  // The length and the small character set limit what text from a response body can reach the
  // caller as a code. An empty string passes both tests and is returned as an empty code.
  if (code.size() > kMaxErrorCode) return out;
  for (char c : code) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!allowed) return out;
  }
  out.code = code;
  return out;
}

}  // namespace zelk::bridge::client
