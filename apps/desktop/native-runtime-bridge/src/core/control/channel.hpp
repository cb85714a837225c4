// The pairing socket between the desktop program and the daemon: an abstract-namespace Unix
// stream socket whose messages are frames (a 4-byte big-endian length, then that many bytes of
// JSON). Both ends use this module: the address rule, the daemon's non-blocking listener, the two
// checks on a connected socket (still open? which process is the other end?) and the framed read
// and write with a deadline and a cancel flag. Nothing here blocks: sockets are non-blocking and
// a wait is a 2 ms sleep between attempts, so a deadline or a raised cancel flag is honoured
// without poll or a second thread. What the frames mean is the pairing module's business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "core/errors/io_error.hpp"
#include "core/proc/peer_error.hpp"
#include "core/proc/process.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::control {

using proc::Deadline;

inline constexpr std::string_view kNamePrefix = "zelk-native-";
// The full name (prefix and the caller's part) must leave room for the leading zero byte.
inline constexpr std::size_t kMaxFullName = sizeof(sockaddr_un::sun_path) - 1;  // 107
inline constexpr std::size_t kMaxWritePayload = 1048576;
inline constexpr std::chrono::milliseconds kWaitStep{2};

inline constexpr std::string_view kRuntimeUnavailable = "runtime unavailable";
inline constexpr std::string_view kChannelClosed = "native channel closed";

// The refusals every pairing step shares.
IoError runtime_unavailable();
IoError channel_closed();

struct SocketName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// "\0zelk-native-<name>", no terminating zero; InvalidInput "abstract socket name must be shorter
// than SUN_LEN" when the full name would not fit.
IoResult<SocketName> address(std::string_view name);

// One connected socket, non-blocking once it is used for frames.
class Stream {
 public:
  explicit Stream(common::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  // Connects to the abstract name (the desktop side, and tests); the stream comes back
  // non-blocking and close-on-exec.
  static IoResult<Stream> connect(std::string_view name);

  int fd() const noexcept { return fd_.get(); }
  common::UniqueFd& handle() noexcept { return fd_; }

  // Peeks one byte without waiting or consuming: pending data or nothing pending is success,
  // end of stream is "runtime unavailable", another error is returned.
  IoResult<void> assert_connected() const { return assert_connected(fd_.get()); }
  static IoResult<void> assert_connected(int fd);

  // The process at the other end: same effective uid, a real pid, observed from /proc within 3 s.
  // Every failure is "runtime unavailable".
  IoResult<proc::ObservedProcess> peer() const;

 private:
  common::UniqueFd fd_;
};

class Listener {
 public:
  // A close-on-exec stream socket bound to the abstract name, listening with the system's largest
  // backlog, then non-blocking. The failing step's system error is returned.
  static IoResult<Listener> bind(std::string_view name);

  int fd() const noexcept { return fd_.get(); }
  // One pending connection (close-on-exec, still blocking as accept gives it), or the accept
  // error (WouldBlock when none is pending).
  IoResult<common::UniqueFd> accept() const;

 private:
  explicit Listener(common::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// Switches a descriptor to non-blocking mode.
IoResult<void> set_nonblocking(int fd);

// Fills the whole buffer or fails. A cancel flag or deadline found at the start of an attempt is
// "runtime unavailable"; found while the socket has no data, TimedOut "native channel closed";
// end of stream is UnexpectedEof; other errors come back unchanged.
IoResult<void> read_exact(int fd, std::span<std::uint8_t> buffer, Deadline deadline, const std::atomic<bool>& cancel);

// One frame of 1 to `max_length` bytes under one deadline. A length of 0 or over the maximum is
// "runtime unavailable" before any payload byte is read.
IoResult<std::vector<std::uint8_t>> read_frame(int fd, std::uint64_t max_length, Deadline deadline,
                                               const std::atomic<bool>& cancel);

// One frame of 1 to 1 MiB: the header, then the payload, under one deadline. The same rules as
// reading, with WriteZero for a write that took nothing.
IoResult<void> write_frame(int fd, std::span<const std::uint8_t> payload, Deadline deadline,
                           const std::atomic<bool>& cancel);
inline IoResult<void> write_frame(int fd, std::string_view payload, Deadline deadline,
                                  const std::atomic<bool>& cancel) {
  return write_frame(fd, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), deadline,
                     cancel);
}

}  // namespace zelk::bridge::control
