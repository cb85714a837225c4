/*
 * Builds proofs about loopback connections and re-checks them against the kernel's socket tables.
 * Both factories cap the deadline, recheck the processes, poll the tables until the wanted sockets
 * show up, then build the proof and put it through its own check before handing it out. A check
 * goes through the latch into `run_check`, which reads the tables between two rechecks of the
 * processes and compares what it finds with the recorded rows. A `StepReading` is passed along so
 * that several questions can be answered from one reading of the table.
 */
#include "core/proc/loopback.hpp"

#include <cerrno>
#include <chrono>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk::bridge::proc {
namespace {

// Rounds up, so that 0.2 ms left becomes a wait of 1 ms; rounded down it would be 0 and the
// caller's loop would spin until the deadline. The upper bound keeps the count within an int.
int poll_millis(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// A non-blocking stream connected within the deadline; any failure, the time-out included, is Io.
PeerResult<common::UniqueFd> connect_stream(const SocketAddress& endpoint, Deadline deadline) {
  sockaddr_storage addr{};
  socklen_t length = endpoint.to_native(addr);
  int domain = endpoint.family == Family::V4 ? AF_INET : AF_INET6;
  common::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(PeerError::Io);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0) return fd;
  // After EINTR the connection attempt goes on in the background just as after EINPROGRESS, so
  // connect is not called again and both cases wait for the socket to become writable.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(PeerError::Io);
  while (true) {
    if (deadline.passed()) return std::unexpected(PeerError::Io);
    struct pollfd p {fd.get(), POLLOUT, 0};
    int r = ::poll(&p, 1, poll_millis(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PeerError::Io);
    }
    if (r == 0) continue;  // the loop head decides whether time is left
    // A refused connection also wakes poll, so writability alone proves nothing; SO_ERROR tells
    // whether the attempt succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return std::unexpected(PeerError::Io);
    return fd;
  }
}

// The tuple is seen from this descriptor: local is its own address, remote the peer's. A stream
// that is no longer connected fails in getpeername and gives Io.
PeerResult<TcpTuple> stream_tuple(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::unexpected(PeerError::Io);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::unexpected(PeerError::Io);
  auto l = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&local), local_len);
  auto p = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&peer), peer_len);
  if (!l || !p) return std::unexpected(PeerError::Io);
  return TcpTuple::make(*l, *p);
}

// A proof's rows were seen before, so one that seems gone may only have been skipped by a
// listing read in pieces while its hash chain changed: it is looked for once more, in a fresh
// reading.
template <typename Read>
auto looked_for_again(StepReading& reading, Read read) -> decltype(read()) {
  // `found` has two layers: an outer error is returned at once, and only a successful but empty
  // answer is tried again. `read` must use this same `reading`, or forgetting it would have no
  // effect. The second answer is final.
  auto found = read();
  if (found && !*found) {
    reading.forget();
    found = read();
  }
  return found;
}

}  // namespace

PeerResult<OwnedObservedTcp> OwnedObservedTcp::connect_shared(std::shared_ptr<const ObservedProcess> server,
                                                              const SocketAddress& endpoint, Deadline deadline) {
  if (!endpoint.is_loopback()) return std::unexpected(PeerError::Invalid);
  if (!server) return std::unexpected(PeerError::Invalid);
  Deadline working = deadline.capped();
  if (auto d = working.check(); !d) return std::unexpected(d.error());
  if (auto r = server->recheck(working); !r) return std::unexpected(r.error());

  if (auto d = working.check(); !d) return std::unexpected(d.error());
  auto stream = connect_stream(endpoint, working);
  if (!stream) return std::unexpected(stream.error());
  auto tuple = stream_tuple(stream->get());
  if (!tuple) return std::unexpected(tuple.error());
  if (tuple->remote != endpoint) return std::unexpected(PeerError::Mismatch);

  while (true) {
    if (auto d = working.check(); !d) return std::unexpected(d.error());
    // The server's accepted socket shows up in its tables only once it has accepted us.
    StepReading reading;
    // The server's row has the ends swapped: if ours runs from port 50000 to port 8080, the
    // server's accepted socket has local 8080 and remote 50000. The reading is new on each pass,
    // so an earlier listing cannot hide a row that has since appeared.
    auto rows = server->process().server(tuple->reversed(), working, reading);
    if (!rows) return std::unexpected(rows.error());
    if (!*rows) {
      if (auto p = working.pause(); !p) return std::unexpected(p.error());
      continue;
    }
    // `server` is moved from here, which is sound inside the loop only because each path below
    // returns.
    OwnedObservedTcp proof(*tuple, std::move(server), **rows, std::move(*stream));
    // The rows just found are not proof enough: the check reads the table again after the stream
    // and the server were checked.
    if (auto c = proof.check(working); !c) return std::unexpected(c.error());
    return proof;
  }
}

Status OwnedObservedTcp::check(Deadline deadline) {
  StepReading reading;
  return check(deadline, reading);
}

Status OwnedObservedTcp::check(Deadline deadline, StepReading& reading) {
  if (latch_) return std::unexpected(PeerError::Mismatch);
  auto s = run_check(deadline, reading);
  // Running out of time latches too, so a deadline that is too short costs the caller the proof.
  if (!s) latch_ = true;
  return s;
}

Status OwnedObservedTcp::run_check(Deadline deadline, StepReading& reading) {
  if (auto r = server_->recheck(deadline); !r) return r;

  int pending = 0;
  socklen_t len = sizeof pending;
  // Reading SO_ERROR also clears it. A second call would find 0, so the failure must be remembered
  // by the latch.
  if (::getsockopt(stream_.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return std::unexpected(PeerError::Io);
  if (pending != 0) return std::unexpected(PeerError::Mismatch);

  auto now = stream_tuple(stream_.get());
  if (!now) return std::unexpected(now.error());
  if (*now != tuple_) return std::unexpected(PeerError::Mismatch);

  // Unread data is the caller's business; only a closed or failed stream fails the proof.
  std::uint8_t byte = 0;
  ssize_t n;
  do {
    n = ::recv(stream_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // One byte peeked means data is waiting and stays queued for the caller; 0 means the peer has
  // ended its side; EAGAIN means open but idle.
  if (n == 0) return std::unexpected(PeerError::Mismatch);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(PeerError::Mismatch);

  auto rows = looked_for_again(reading, [&] { return server_->process().server(tuple_.reversed(), deadline, reading); });
  if (!rows) return std::unexpected(rows.error());
  if (!*rows || **rows != rows_) return std::unexpected(PeerError::Mismatch);

  // The table was read between two rechecks, so the rows are credited to a process that was the
  // observed one both before and after.
  if (auto r = server_->recheck(deadline); !r) return r;
  return deadline.check();
}

PeerResult<ObservedIncoming> ObservedIncoming::capture(const ObservedProcess& server, ObservedProcess client,
                                                       const TcpTuple& tuple, Deadline deadline) {
  if (!tuple.valid()) return std::unexpected(PeerError::Invalid);
  Deadline working = deadline.capped();
  if (auto d = working.check(); !d) return std::unexpected(d.error());
  if (auto r = server.recheck(working); !r) return std::unexpected(r.error());
  if (auto r = client.recheck(working); !r) return std::unexpected(r.error());

  ServerRowIdentity rows;
  std::uint64_t client_inode = 0;
  while (true) {
    if (auto d = working.check(); !d) return std::unexpected(d.error());
    // Both ends are looked for in one reading of the table.
    StepReading reading;
    // The tuple is already the server's view, so here the client's lookup is the one that reverses
    // it. A pass that finds just one end is thrown away and both are looked for again.
    auto ours = server.process().server(tuple, working, reading);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = client.process().connection(tuple.reversed(), working, reading);
    if (!theirs) return std::unexpected(theirs.error());
    if (*ours && *theirs) {
      rows = **ours;
      client_inode = **theirs;
      break;
    }
    if (auto p = working.pause(); !p) return std::unexpected(p.error());
  }

  // The proof keeps an observation of its own, which must be of the very process the caller
  // observed.
  auto fresh = ObservedProcess::from_pid(server.identity().pid);
  if (!fresh) return std::unexpected(fresh.error());
  // A pid may have been reused since the caller's observation, so the identities are compared, and
  // the caller's observation is then rechecked to show that it still held after the new one was
  // taken.
  if (fresh->identity() != server.identity()) return std::unexpected(PeerError::Changed);
  if (auto r = server.recheck(working); !r) return std::unexpected(r.error());

  ObservedIncoming proof(std::move(*fresh), std::move(client), tuple, rows, client_inode);
  if (auto c = proof.check(working); !c) return std::unexpected(c.error());
  return proof;
}

Status ObservedIncoming::check(Deadline deadline) {
  if (latch_) return std::unexpected(PeerError::Mismatch);
  auto s = run_check(deadline);
  if (!s) latch_ = true;
  return s;
}

Status ObservedIncoming::run_check(Deadline deadline) {
  if (auto r = server_.recheck(deadline); !r) return r;
  if (auto r = client_.recheck(deadline); !r) return r;

  // One reading answers for both ends; when either end seems gone, both are looked for again in
  // a fresh one.
  StepReading reading;
  // Gives an error, an empty value when either end is absent, or both identities. Only the empty
  // value leads to a second reading; server rows that are present but differ are an error and end
  // the check at once.
  auto both = [&]() -> PeerResult<std::optional<std::pair<ServerRowIdentity, std::uint64_t>>> {
    auto ours = server_.process().server(tuple_, deadline, reading);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) return std::optional<std::pair<ServerRowIdentity, std::uint64_t>>{};
    if (**ours != rows_) return std::unexpected(PeerError::Mismatch);
    auto theirs = client_.process().connection(tuple_.reversed(), deadline, reading);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) return std::optional<std::pair<ServerRowIdentity, std::uint64_t>>{};
    return std::optional{std::pair{**ours, **theirs}};
  };
  auto found = looked_for_again(reading, both);
  if (!found) return std::unexpected(found.error());
  // Still empty after the second reading means the connection is gone. The client's inode is
  // compared only here.
  if (!*found || (*found)->first != rows_ || (*found)->second != client_inode_) return std::unexpected(PeerError::Mismatch);

  if (auto r = server_.recheck(deadline); !r) return r;
  if (auto r = client_.recheck(deadline); !r) return r;
  return deadline.check();
}

}  // namespace zelk::bridge::proc
