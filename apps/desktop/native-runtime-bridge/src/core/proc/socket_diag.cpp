/*
 * Asks the kernel for TCP sockets over a netlink diagnostics socket, either as a dump of listeners
 * on a port or as a look-up of one connection. Both kinds of question go through ask, which sends
 * one request and reads datagrams until an answer, an error or the deadline ends it. Two pieces of
 * state live across calls: a sequence number that pairs answers with questions, and a flag per
 * address family that records a completed dump. A connection look-up relies on that flag and runs
 * a dump first when it is not set.
 */
#include "core/proc/socket_diag.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zelk::bridge::proc {
namespace {

// Relaxed order is enough because the flag publishes no other data. It is read when a socket is
// opened, so a SocketDiag already open goes on working after it is cleared.
std::atomic<bool> g_enabled{true};

// Large enough for any message the kernel sends in one datagram of a dump; a truncated one is
// refused rather than half read.
constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::uint32_t kAllStates = 0xffffffffu;
// The request's state filter is a bit mask in which bit n selects state n.
constexpr std::uint32_t kListenOnly = 1u << kTcpListen;
constexpr int kTcpStates = 12;

// Header and body are sent as one contiguous message, so the order of the two members is the wire
// layout.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Address bytes are already in network order and are copied unswapped. For IPv4 only the first
// word is written; the other three stay zero because the request is value-initialized.
void put_address(std::uint32_t (&out)[4], const SocketAddress& address) {
  std::memcpy(out, address.address.data(), address.family == Family::V4 ? 4 : 16);
}

SocketAddress address_of(Family family, const std::uint32_t (&words)[4], std::uint16_t network_port) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), words, family == Family::V4 ? 4 : 16);
  const auto port = ntohs(network_port);
  if (family == Family::V4) return SocketAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  return SocketAddress::v6(bytes, port);
}

// The length is checked before the copy, so a short message is never read past its end. The family
// must be the one asked for, and the state must lie in 1 to 12.
PeerResult<SocketRow> row_of(const nlmsghdr& message, Family family) {
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::unexpected(PeerError::Malformed);
  inet_diag_msg diag{};
  std::memcpy(&diag, NLMSG_DATA(&message), sizeof diag);
  const int expected = family == Family::V4 ? AF_INET : AF_INET6;
  if (diag.idiag_family != expected || diag.idiag_state < 1 || diag.idiag_state > kTcpStates)
    return std::unexpected(PeerError::Malformed);
  SocketRow row;
  row.local = address_of(family, diag.id.idiag_src, diag.id.idiag_sport);
  row.remote = address_of(family, diag.id.idiag_dst, diag.id.idiag_dport);
  row.inode = diag.idiag_inode;
  row.uid = diag.idiag_uid;
  row.state = diag.idiag_state;
  return row;
}

int poll_millis(Deadline deadline) {
  // Rounding up turns 0.3 ms into 1 ms; rounding down would give 0 and make the caller spin until
  // the deadline. The cap of 1 << 30 fits an int, and a wait that reaches it is simply begun
  // again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

void use_socket_diag_for_tests(bool enabled) noexcept { g_enabled.store(enabled, std::memory_order_relaxed); }
bool socket_diag_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

PeerResult<SocketDiag> SocketDiag::open() {
  if (!socket_diag_enabled()) return std::unexpected(PeerError::Unavailable);
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected(PeerError::Unavailable);
  return SocketDiag(std::move(fd));
}

PeerResult<std::vector<SocketRow>> SocketDiag::listeners(Family family, std::uint16_t port, Deadline deadline) {
  auto unspecified = [family](std::uint16_t p) {
    return family == Family::V4 ? SocketAddress::v4({0, 0, 0, 0}, p)
                                : SocketAddress::v6(std::array<std::uint8_t, 16>{}, p);
  };
  // Unspecified addresses and a zero remote port leave the local port and the listen state as the
  // filter.
  auto rows = ask(family, true, kListenOnly, unspecified(port), unspecified(0), deadline);
  if (!rows) return rows;
  // The kernel filters by port and state already; what it answers is held to the question too.
  std::erase_if(*rows, [&](const SocketRow& r) { return r.state != kTcpListen || r.local.port != port; });
  drop_relisted_rows(*rows);
  return rows;
}

PeerResult<std::optional<SocketRow>> SocketDiag::connection(const TcpTuple& tuple, Deadline deadline) {
  // A look-up that finds nothing and a system without the diagnostics of this family answer
  // alike ("no such entry"), so the family is shown to answer, by a dump, before a look-up's
  // nothing is believed.
  if (!dumped_[tuple.local.family == Family::V6 ? 1 : 0]) {
    if (auto shown = listeners(tuple.local.family, tuple.local.port, deadline); !shown)
      return std::unexpected(shown.error());
  }
  auto rows = ask(tuple.local.family, false, kAllStates, tuple.local, tuple.remote, deadline);
  if (!rows) return std::unexpected(rows.error());
  // With no connection of the tuple, the look-up answers with the listener that would take it;
  // only the tuple's own socket is an answer.
  for (const auto& row : *rows)
    if (row.local == tuple.local && row.remote == tuple.remote) return std::optional<SocketRow>{row};
  // An empty optional means the kernel answered and has no such socket, which callers must keep
  // apart from an error.
  return std::optional<SocketRow>{};
}

PeerResult<std::vector<SocketRow>> SocketDiag::ask(Family family, bool dump, std::uint32_t states,
                                                   const SocketAddress& local, const SocketAddress& remote,
                                                   Deadline deadline) {
  if (auto d = deadline.check(); !d) return std::unexpected(d.error());
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  // Each question gets a new number, so messages left queued by a call that returned early can be
  // told from answers to this one.
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = family == Family::V4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  put_address(request.body.id.idiag_src, local);
  put_address(request.body.id.idiag_dst, remote);
  // With both cookie words set to this value the kernel matches by addresses and ports alone, as
  // no cookie is known beforehand.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::unexpected(PeerError::Io);

  // Rows are gathered outside the loop because a dump may spread over several datagrams.
  std::vector<SocketRow> rows;
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  while (true) {
    if (auto d = deadline.check(); !d) return std::unexpected(d.error());
    pollfd waiting{fd_.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, poll_millis(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PeerError::Io);
    }
    if (ready == 0) continue;  // the loop head decides whether time is left

    sockaddr_nl sender{};
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // The socket may have nothing to give even after poll reported it ready; EAGAIN then leads
    // back to the deadline check instead of blocking.
    ssize_t got = ::recvmsg(fd_.get(), &header, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(PeerError::Io);
    }
    // Netlink port id 0 belongs to the kernel, so a message from any other sender is refused.
    if ((header.msg_flags & MSG_TRUNC) != 0 || sender.nl_pid != 0) return std::unexpected(PeerError::Malformed);

    auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
    int left = static_cast<int>(got);
    // One datagram may carry many messages. NLMSG_NEXT reduces left by the aligned length of each,
    // and NLMSG_OK stops before a message that would run past the received bytes.
    for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;  // an answer to an earlier question
      if (message->nlmsg_type == NLMSG_DONE) {
        // Only a dump is closed by a DONE message, so one that answers a look-up breaks the
        // protocol.
        if (!dump) return std::unexpected(PeerError::Malformed);
        int status = 0;
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(message), sizeof status);
        // DONE can carry a negative error number for a dump that failed midway; the rows gathered
        // so far are then dropped rather than passed off as a full list.
        if (status < 0) return std::unexpected(PeerError::Io);
        dumped_[family == Family::V6 ? 1 : 0] = true;
        return rows;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(PeerError::Malformed);
        nlmsgerr error{};
        std::memcpy(&error, NLMSG_DATA(message), sizeof error);
        // A look-up that finds no socket says so; every other refusal is the caller's cue to read
        // the table instead.
        if (!dump && error.error == -ENOENT) return rows;
        // Error 0 is an acknowledgement, which the request flags never ask for, hence Malformed.
        return std::unexpected(error.error == 0 ? PeerError::Malformed : PeerError::Unavailable);
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::unexpected(PeerError::Malformed);
      // Tested before the append, so exactly kMaxTcpRows rows are accepted and the next one fails
      // the whole call.
      if (rows.size() >= kMaxTcpRows) return std::unexpected(PeerError::Malformed);
      auto row = row_of(*message, family);
      if (!row) return std::unexpected(row.error());
      rows.push_back(*row);
      // A look-up is answered by a single message with no DONE after it, so waiting for more would
      // last until the deadline.
      if (!dump) return rows;
    }
  }
}

}  // namespace zelk::bridge::proc
