// Proofs that a loopback TCP connection joins the processes it is expected to join, taken from
// the kernel's socket tables and kept so that they can be re-checked before every use:
// `OwnedObservedTcp` (client side: the socket that accepted our connection belongs to the
// observed server) and `ObservedIncoming` (server side: we own the accepted socket and the other
// end belongs to the observed client). The first failed check latches a proof closed for good.
// This module owns the connected stream of a client proof; what is read or written on it between
// checks is the caller's.
#pragma once

#include <cstdint>
#include <memory>

#include "core/proc/peer_error.hpp"
#include "core/proc/process.hpp"
#include "core/proc/tcp_table.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::proc {

class OwnedObservedTcp {
 public:
  // Connects to `endpoint` (loopback) and proves that the observed server owns both the listener
  // and the socket that accepted this very connection. The deadline is capped at now + 3 s. The
  // shared observation is released again on failure.
  static PeerResult<OwnedObservedTcp> connect_shared(std::shared_ptr<const ObservedProcess> server,
                                                     const SocketAddress& endpoint, Deadline deadline);

  OwnedObservedTcp(OwnedObservedTcp&&) noexcept = default;
  OwnedObservedTcp& operator=(OwnedObservedTcp&&) noexcept = default;

  // The server is unchanged, the stream has no pending error, the same two addresses and is not
  // closed by the server, and the server still owns the recorded sockets. Every failure but the
  // first (already latched: Mismatch) latches the proof.
  [[nodiscard]] Status check(Deadline deadline);
  [[nodiscard]] Status recheck() { return check(Deadline::standard()); }
  // The same check, its table question answered from the step's reading (which the caller may
  // also have used to prove the server's listener in the same step).
  [[nodiscard]] Status check(Deadline deadline, StepReading& reading);

  // The connected stream, non-blocking. It stays owned by the proof.
  [[nodiscard]] int native_handle() const { return stream_.get(); }
  [[nodiscard]] const TcpTuple& tuple() const { return tuple_; }
  [[nodiscard]] const ServerRowIdentity& server_rows() const { return rows_; }
  [[nodiscard]] const std::shared_ptr<const ObservedProcess>& server() const { return server_; }
  [[nodiscard]] bool latched() const { return latch_; }

 private:
  OwnedObservedTcp(TcpTuple tuple, std::shared_ptr<const ObservedProcess> server, ServerRowIdentity rows,
                   common::UniqueFd stream)
      : tuple_(tuple), server_(std::move(server)), rows_(rows), stream_(std::move(stream)) {}
  Status run_check(Deadline deadline, StepReading& reading);

  TcpTuple tuple_;  // local = our end, remote = the server's endpoint
  std::shared_ptr<const ObservedProcess> server_;
  ServerRowIdentity rows_;
  common::UniqueFd stream_;
  bool latch_ = false;
};

class ObservedIncoming {
 public:
  // `tuple` is the accepted connection as the server sees it (local = server end). Polls until
  // the server's accepted socket and the client's socket are both visible and owned, then takes a
  // fresh observation of the server that must equal `server`. The deadline is capped at now + 3 s.
  static PeerResult<ObservedIncoming> capture(const ObservedProcess& server, ObservedProcess client,
                                              const TcpTuple& tuple, Deadline deadline);

  ObservedIncoming(ObservedIncoming&&) noexcept = default;
  ObservedIncoming& operator=(ObservedIncoming&&) noexcept = default;

  // Both processes unchanged and both sockets still theirs with the recorded inodes, both from
  // one reading of the table. Every failure latches the proof.
  [[nodiscard]] Status check(Deadline deadline);
  [[nodiscard]] Status recheck() { return check(Deadline::standard()); }

  [[nodiscard]] const ObservedProcess& server() const { return server_; }
  [[nodiscard]] const ObservedProcess& client() const { return client_; }
  [[nodiscard]] const TcpTuple& tuple() const { return tuple_; }
  [[nodiscard]] const ServerRowIdentity& server_rows() const { return rows_; }
  [[nodiscard]] std::uint64_t client_inode() const { return client_inode_; }
  [[nodiscard]] bool latched() const { return latch_; }

 private:
  ObservedIncoming(ObservedProcess server, ObservedProcess client, TcpTuple tuple, ServerRowIdentity rows,
                   std::uint64_t client_inode)
      : server_(std::move(server)),
        client_(std::move(client)),
        tuple_(tuple),
        rows_(rows),
        client_inode_(client_inode) {}
  Status run_check(Deadline deadline);

  ObservedProcess server_;
  ObservedProcess client_;
  TcpTuple tuple_;
  ServerRowIdentity rows_;
  std::uint64_t client_inode_ = 0;
  bool latch_ = false;
};

}  // namespace zelk::bridge::proc
