/*
 * Moves length-prefixed frames over abstract-namespace Unix stream sockets and finds out which
 * process holds the other end. Bind and connect build their address with one function, so both
 * sides arrive at the same name byte for byte. A frame is two spans, header and payload, and each
 * span goes through one loop, transfer, which carries on after partial moves and sleeps when the
 * socket has nothing to give or take. Nothing remembers how far a failed frame got, so after such
 * a failure the stream may stand in the middle of a frame and must not be used for another.
 */
#include "core/control/channel.hpp"

#include "zelk/common/secret.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace zelk::bridge::control {
namespace {

bool stopped(const Deadline& deadline, const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_acquire) || deadline.passed();
}

// A wait that ends by the deadline or the cancel flag ends as a closed channel, also when the
// flag or the deadline is found right after the pause rather than before it.
IoResult<void> wait_turn(const Deadline& deadline, const std::atomic<bool>& cancel) {
  if (stopped(deadline, cancel)) return fail(channel_closed());
  // The sleep is not cut short by the flag, so a cancel raised during it is noticed when the 2 ms
  // are over.
  std::this_thread::sleep_for(kWaitStep);
  if (stopped(deadline, cancel)) return fail(channel_closed());
  return {};
}

// Moves the whole span through `step` (one send or recv). A call that moves nothing ends with
// `on_zero`; a socket with no data or no room waits its 2 ms turns. The turn has just looked at
// the flag and the deadline, so the next attempt does not look again: one found in between
// would otherwise end a call that was waiting as if it had never begun.
template <class Byte, class Step>
IoResult<void> transfer(std::span<Byte> bytes, const Deadline& deadline, const std::atomic<bool>& cancel, Step step,
                        ErrorKind on_zero) {
  // Counts what has moved over all attempts: if a 4-byte header arrives as 3 bytes, the next
  // attempt asks for 1 byte at offset 3. An empty span succeeds without a look at the flag or the
  // deadline.
  std::size_t done = 0;
  bool after_turn = false;
  while (done < bytes.size()) {
    // Progress leads back to this check, so a peer that sends one byte at a time cannot stretch
    // the call past the deadline.
    if (!after_turn && stopped(deadline, cancel)) return fail(runtime_unavailable());
    after_turn = false;
    ssize_t n = step(bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // The loop never asks for zero bytes, so a recv of 0 can only mean that the peer has ended its
    // stream.
    if (n == 0) return fail(IoError::bare(on_zero));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_turn(deadline, cancel); !waited) return waited;
      after_turn = true;
      continue;
    }
    return fail(IoError::last_os());
  }
  return {};
}

IoResult<void> write_piece(int fd, std::span<const std::uint8_t> piece, const Deadline& deadline,
                           const std::atomic<bool>& cancel) {
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
  // default end the process. MSG_DONTWAIT keeps the call from blocking even on an accepted socket
  // that is still in blocking mode.
  return transfer(
      piece, deadline, cancel,
      [fd](const std::uint8_t* at, std::size_t size) { return ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT); },
      ErrorKind::WriteZero);
}

}  // namespace

IoError runtime_unavailable() { return IoError::fixed(ErrorKind::PermissionDenied, kRuntimeUnavailable); }
IoError channel_closed() { return IoError::fixed(ErrorKind::TimedOut, kChannelClosed); }

IoResult<SocketName> address(std::string_view name) {
  // The prefix has 12 bytes, so the caller's part may have up to 95 of the 107.
  std::size_t full = kNamePrefix.size() + name.size();
  if (full > kMaxFullName) {
    return fail(IoError::fixed(ErrorKind::InvalidInput, "abstract socket name must be shorter than SUN_LEN"));
  }
  SocketName out;
  out.address.sun_family = AF_UNIX;
  out.address.sun_path[0] = '\0';
  std::memcpy(out.address.sun_path + 1, kNamePrefix.data(), kNamePrefix.size());
  std::memcpy(out.address.sun_path + 1 + kNamePrefix.size(), name.data(), name.size());
  // An abstract name is exactly the bytes this length covers, zeros included. For the name "a" it
  // is 2 + 1 + 13 = 16; passing the size of the whole structure would make the trailing zeros part
  // of a different name.
  out.length = static_cast<socklen_t>(sizeof(sa_family_t) + 1 + full);
  return out;
}

IoResult<void> set_nonblocking(int fd) {
  // F_SETFL replaces the status flags as a set, so the present ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(IoError::last_os());
  return {};
}

IoResult<Listener> Listener::bind(std::string_view name) {
  auto addr = address(name);
  if (!addr) return fail(addr.error());
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(IoError::last_os());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->address), addr->length) != 0) {
    return fail(IoError::last_os());
  }
  if (::listen(fd.get(), -1) != 0) return fail(IoError::last_os());
  if (auto nb = set_nonblocking(fd.get()); !nb) return fail(nb.error());
  return Listener(std::move(fd));
}

IoResult<common::UniqueFd> Listener::accept() const {
  int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail(IoError::last_os());
  return common::UniqueFd(fd);
}

IoResult<Stream> Stream::connect(std::string_view name) {
  auto addr = address(name);
  if (!addr) return fail(addr.error());
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(IoError::last_os());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->address), addr->length) != 0) {
    return fail(IoError::last_os());
  }
  if (auto nb = set_nonblocking(fd.get()); !nb) return fail(nb.error());
  return Stream(std::move(fd));
}

IoResult<void> Stream::assert_connected(int fd) {
  std::uint8_t byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Unread data hides an end of stream behind it: a peer that wrote and then closed counts as
  // connected until its bytes have been read.
  if (n > 0) return {};
  if (n == 0) return fail(runtime_unavailable());
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
  return fail(IoError::last_os());
}

IoResult<proc::ObservedProcess> Stream::peer() const {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return fail(runtime_unavailable());
  }
  // The kernel supplies these credentials, not the peer's messages. It reports pid 0 for a process
  // that is not visible from this pid namespace, and such a peer is refused.
  if (cred.uid != ::geteuid() || cred.pid <= 0) return fail(runtime_unavailable());
  auto observed = proc::ObservedProcess::from_pid(cred.pid, Deadline::standard());
  if (!observed) return fail(runtime_unavailable());
  return std::move(*observed);
}

IoResult<void> read_exact(int fd, std::span<std::uint8_t> buffer, Deadline deadline, const std::atomic<bool>& cancel) {
  return transfer(
      buffer, deadline, cancel, [fd](std::uint8_t* at, std::size_t size) { return ::recv(fd, at, size, MSG_DONTWAIT); },
      ErrorKind::UnexpectedEof);
}

IoResult<std::vector<std::uint8_t>> read_frame(int fd, std::uint64_t max_length, Deadline deadline,
                                               const std::atomic<bool>& cancel) {
  std::uint8_t header[4] = {};
  if (auto got = read_exact(fd, header, deadline, cancel); !got) return fail(got.error());
  // The bytes 00 00 01 2C give 256 + 44 = 300. Each byte is widened before its shift, so the top
  // one cannot run into a sign bit.
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the allocation, since the header alone could otherwise ask for nearly 4 GiB.
  if (length == 0 || length > max_length) return fail(runtime_unavailable());
  std::vector<std::uint8_t> payload(length, 0);
  if (auto got = read_exact(fd, payload, deadline, cancel); !got) {
    // Part of the payload may already be here, and freeing the vector alone would leave it in the
    // heap.
    common::secure_zero(payload.data(), payload.size());
    return fail(got.error());
  }
  return payload;
}

IoResult<void> write_frame(int fd, std::span<const std::uint8_t> payload, Deadline deadline,
                           const std::atomic<bool>& cancel) {
  // The upper bound also makes the cast to 32 bits below lossless.
  if (payload.empty() || payload.size() > kMaxWritePayload) return fail(runtime_unavailable());
  auto length = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Once the header is out, the reader expects the full payload, so a failure in the second write
  // leaves it waiting for the rest.
  if (auto sent = write_piece(fd, header, deadline, cancel); !sent) return sent;
  return write_piece(fd, payload, deadline, cancel);
}

}  // namespace zelk::bridge::control
