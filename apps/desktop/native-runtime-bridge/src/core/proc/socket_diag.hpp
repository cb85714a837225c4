// The kernel's socket diagnostics (NETLINK_SOCK_DIAG), asked only what a connection proof needs:
// the listening TCP sockets on one port, and the socket of one exact connection tuple, as
// `SocketRow`s in the same form the TCP table parser gives.
//
// Why not only the TCP table: reading /proc/<pid>/net/tcp walks every bucket of the kernel's
// connection hash twice (once to list it, and once more for the read that finds its end, which
// cannot resume where the first stopped), so each reading costs milliseconds however few sockets
// there are, and a permit's round trip takes several. Here the listening sockets are a walk of the
// far smaller listener hash, and a connection is one hash look-up, which finds the socket the
// kernel itself delivers that tuple's segments to.
//
// The answers are those of this process's network namespace: observed processes are proven to
// share it by their re-checks. Any failure here (no netlink, no diagnostics module, a refused or
// malformed answer) is an error the caller meets by reading the TCP table instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/proc/peer_error.hpp"
#include "core/proc/tcp_table.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::proc {

class SocketDiag {
 public:
  // A netlink socket of the diagnostics family; Unavailable when the system has none, or when
  // the diagnostics are switched off for tests (see below).
  static PeerResult<SocketDiag> open();

  SocketDiag(SocketDiag&&) noexcept = default;
  SocketDiag& operator=(SocketDiag&&) noexcept = default;

  // Every listening socket of the family whose local port is `port`, whatever its address (so a
  // wildcard listener on the port is among them), each listed once.
  [[nodiscard]] PeerResult<std::vector<SocketRow>> listeners(Family family, std::uint16_t port, Deadline deadline);
  // The socket whose local and remote addresses are exactly the tuple's, in any state; nothing
  // when there is none. The first question of a family also dumps its listeners on the tuple's
  // local port, so that "none" is known to come from diagnostics that are there.
  [[nodiscard]] PeerResult<std::optional<SocketRow>> connection(const TcpTuple& tuple, Deadline deadline);

 private:
  explicit SocketDiag(common::UniqueFd fd) : fd_(std::move(fd)) {}
  // Sends one request and gathers the rows of its answer; a dump ends with its done message, a
  // look-up after its one answer (a look-up that finds nothing answers "no such entry").
  PeerResult<std::vector<SocketRow>> ask(Family family, bool dump, std::uint32_t states, const SocketAddress& local,
                                         const SocketAddress& remote, Deadline deadline);

  common::UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  bool dumped_[2] = {false, false};  // a dump of the family (V4, V6) has been answered
};

// Tests switch the diagnostics off to run the proofs over the TCP table alone, as on a system
// without them. On by default; process-wide.
void use_socket_diag_for_tests(bool enabled) noexcept;
[[nodiscard]] bool socket_diag_enabled() noexcept;

}  // namespace zelk::bridge::proc
