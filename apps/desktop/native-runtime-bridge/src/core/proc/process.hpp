// Observation of a local process from /proc: `Process` pins a pid with a pidfd, records the boot
// id, start ticks, four uids and the stamp and SHA-256 of the executable image, holds descriptors
// of its /proc directory, namespaces and image, and can re-check all of it cheaply (stamps, not
// re-hashing). It accepts only processes that run with this process's uids in this process's pid,
// network and user namespaces from a safe image. `ObservedProcess` adds the failure latch that
// every holder shares. Also here: the process's view of the TCP tables and the listener proof.
// Everything is synchronous on the caller's thread, returns a PeerError and takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "core/proc/peer_error.hpp"
#include "core/proc/procfs.hpp"
#include "core/proc/socket_diag.hpp"
#include "core/proc/tcp_table.hpp"
#include "core/records/runtime.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::proc {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::string boot_id;
  std::uint64_t start_ticks = 0;
  Uids user{};  // real, effective, saved, filesystem
  std::uint64_t image_device = 0;
  std::uint64_t image_inode = 0;
  std::uint64_t image_size = 0;
  common::Sha256Digest image_digest{};

  bool operator==(const ProcessIdentity&) const = default;

  // The recorded start is the Linux form with this boot id and the canonical decimal text of
  // these start ticks (so "007" never matches 7). The Windows form never matches.
  [[nodiscard]] bool matches_start(const ProcessStart& start) const;
};

class Process;

// One reading of the kernel's TCP sockets and of processes' socket sets, shared by the questions
// one step asks (the listener, the accepted socket, the other end), so that a step asks the kernel
// once however many of its questions it answers. A question names what it needs (the listening
// sockets on one port, the socket of one connection tuple), and the kernel's socket diagnostics
// answer just that (see socket_diag.hpp); where they cannot, the step reads the family's whole
// TCP table once instead, from the /proc directory of the first process asked about, and answers
// the rest of its questions from it. Every observed process runs in this process's network
// namespace (its re-check proves it), so all of them see the same sockets either way. A reading
// belongs to one step on one thread: the next step takes a fresh one.
class StepReading {
 public:
  // The whole TCP table of the family, read on first use.
  [[nodiscard]] PeerResult<std::span<const SocketRow>> rows(const Process& process, Family family,
                                                            Deadline deadline);
  // What one question needs to see: every listening socket of the family on `listen_port` (when
  // given) and the socket of exactly `tuple` (when given), each asked of the kernel once per
  // reading; or the whole table, once the diagnostics have failed this step. The span lasts
  // until the next question.
  [[nodiscard]] PeerResult<std::span<const SocketRow>> rows_for(const Process& process, Family family,
                                                                std::optional<std::uint16_t> listen_port,
                                                                const std::optional<TcpTuple>& tuple,
                                                                Deadline deadline);
  // The process's socket inodes, read on first use.
  [[nodiscard]] PeerResult<const InodeSet*> sockets(const Process& process, Deadline deadline);
  // Forgets everything read, so the next question reads again.
  void forget();
  // The step has fallen back on the whole table.
  [[nodiscard]] bool table_only() const { return table_only_; }

 private:
  struct Listening {
    Family family;
    std::uint16_t port;
    std::vector<SocketRow> rows;
  };
  Status ask_diagnostics(Family family, std::optional<std::uint16_t> listen_port, const std::optional<TcpTuple>& tuple,
                         Deadline deadline);

  std::optional<std::vector<SocketRow>> tables_[2];  // V4, V6
  std::vector<std::pair<const Process*, InodeSet>> sockets_;
  std::optional<SocketDiag> diagnostics_;
  bool table_only_ = false;
  std::vector<Listening> listening_;
  std::vector<std::pair<TcpTuple, std::optional<SocketRow>>> connections_;
  std::vector<SocketRow> answer_;
};

class Process {
 public:
  // Observes `pid` within the deadline. A negative pid is Invalid; an exited process, another
  // uid or namespace, or an unsafe or deleted image is Changed.
  static PeerResult<Process> from_pid(std::int64_t pid, Deadline deadline);

  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;

  // Still the same process: not exited, same boot id, start ticks, uids (its and ours), the same
  // namespaces as when observed and as ours now, image not deleted and its stamp unchanged both
  // through the held descriptor and through a fresh open of "exe".
  [[nodiscard]] Status recheck(Deadline deadline) const;
  // The image's path as the kernel reports it.
  [[nodiscard]] PeerResult<std::string> image_locator() const;
  // The open file is this process's image: same device, inode and size, one link.
  [[nodiscard]] Status assert_image_file(int fd) const;

  [[nodiscard]] const ProcessIdentity& identity() const { return identity_; }
  [[nodiscard]] const Uids& uids() const { return identity_.user; }
  // The uid the socket tables are compared with: the filesystem uid.
  [[nodiscard]] std::uint32_t uid() const { return identity_.user[3]; }
  [[nodiscard]] const ImageStamp& stamp() const { return stamp_; }
  // The process's pidfd: readable once it has exited.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

  // The TCP table of the family as this process's network namespace shows it.
  [[nodiscard]] PeerResult<std::vector<SocketRow>> rows(Family family, Deadline deadline) const;
  // This process owns the one listening socket bound to exactly `endpoint` (a wildcard listener
  // on its port, or a second listener, is Mismatch).
  [[nodiscard]] Status listener(const SocketAddress& endpoint, Deadline deadline) const;
  // As the server of `tuple` (local = its end): its listener on exactly the local end and the
  // accepted socket of the tuple, both its own. Nothing while the accepted socket is not visible.
  [[nodiscard]] PeerResult<std::optional<ServerRowIdentity>> server(const TcpTuple& tuple, Deadline deadline) const;
  // As one end of `tuple` (local = its end): the inode of its connected socket. Nothing while the
  // connection is not visible.
  [[nodiscard]] PeerResult<std::optional<std::uint64_t>> connection(const TcpTuple& tuple, Deadline deadline) const;
  // The same three questions answered from the step's reading (read on first use).
  [[nodiscard]] Status listener(const SocketAddress& endpoint, Deadline deadline, StepReading& reading) const;
  [[nodiscard]] PeerResult<std::optional<ServerRowIdentity>> server(const TcpTuple& tuple, Deadline deadline,
                                                                    StepReading& reading) const;
  [[nodiscard]] PeerResult<std::optional<std::uint64_t>> connection(const TcpTuple& tuple, Deadline deadline,
                                                                    StepReading& reading) const;

 private:
  friend class StepReading;
  Process() = default;

  ProcessIdentity identity_;
  ImageStamp stamp_;
  common::UniqueFd directory_;
  common::UniqueFd pidfd_;
  std::array<common::UniqueFd, 3> namespaces_;  // pid, net, user
  common::UniqueFd image_;
};

// A `Process` and its latch. Once a re-check fails the latch is set for good and every later
// operation answers Changed without touching /proc. Holders share it through shared_ptr; the
// latch is atomic so holders on different threads may check and set it.
class ObservedProcess {
 public:
  // Deadline now + 3 s, or the caller's.
  static PeerResult<ObservedProcess> from_pid(std::int64_t pid);
  static PeerResult<ObservedProcess> from_pid(std::int64_t pid, Deadline deadline);

  ObservedProcess(ObservedProcess&&) noexcept = default;
  ObservedProcess& operator=(ObservedProcess&&) noexcept = default;

  // Latched: Changed. Otherwise Process::recheck; a failure sets the latch.
  [[nodiscard]] Status recheck(Deadline deadline) const;
  // Re-checks (latching on failure), then the image link; a bad link does not latch.
  [[nodiscard]] PeerResult<std::string> image_locator() const;
  // Re-check, the file is the image, re-check; any failure latches.
  [[nodiscard]] Status assert_image_file(int fd) const;
  // Re-check, the process owns the one listener on exactly this loopback endpoint, re-check. A
  // non-loopback endpoint (Invalid) or a missing or foreign listener does not latch.
  [[nodiscard]] Status owns_listener(const SocketAddress& endpoint) const;
  // The same, answered from the step's reading.
  [[nodiscard]] Status owns_listener(const SocketAddress& endpoint, StepReading& reading) const;

  [[nodiscard]] const Process& process() const { return process_; }
  [[nodiscard]] const ProcessIdentity& identity() const { return process_.identity(); }
  [[nodiscard]] bool latched() const { return latch_->load(std::memory_order_acquire); }
  void latch() const { latch_->store(true, std::memory_order_release); }

 private:
  explicit ObservedProcess(Process process)
      : process_(std::move(process)), latch_(std::make_unique<std::atomic<bool>>(false)) {}

  Process process_;
  std::unique_ptr<std::atomic<bool>> latch_;
};

}  // namespace zelk::bridge::proc
