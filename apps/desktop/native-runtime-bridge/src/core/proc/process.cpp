/*
 * Pins a process by pid through /proc descriptors and a pidfd, then answers whether it is still
 * the same process and which TCP sockets it owns. Process::from_pid gathers the identity and the
 * descriptors, and recheck compares fresh readings with them. Socket questions go through a
 * StepReading, which tries the kernel's socket diagnostics first and falls back to the whole TCP
 * table, and the rows found are then matched with the process's own socket inodes. ObservedProcess
 * puts a latch on top and brackets its file and listener proofs with two rechecks, so that the
 * answer belongs to the observed process.
 */
#include "core/proc/process.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zelk::bridge::proc {
namespace {

constexpr long kProcSuperMagic = 0x9fa0;
// The order must match the slots of namespaces_: from_pid fills slot i from entry i, and recheck
// compares the two by the same index.
constexpr const char* kNamespaces[3] = {"ns/pid", "ns/net", "ns/user"};
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

PeerResult<common::UniqueFd> open_self() {
  // /proc/self is itself a link, so it is opened following it.
  int fd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PeerError::Unavailable);
  return common::UniqueFd(fd);
}

PeerResult<Uids> status_uids(int directory, Deadline deadline) {
  auto text = proc_text(directory, "status", deadline);
  if (!text) return std::unexpected(text.error());
  return parse_uids(*text);
}

PeerResult<std::pair<std::uint64_t, std::uint64_t>> namespace_id(int directory, const char* name) {
  // The namespace entries are links into nsfs and must be followed to reach the namespace.
  auto fd = open_at(directory, name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return file_id(fd->get());
}

// Called through syscall(), and the raw descriptor belongs to the caller, who must wrap it at
// once. Every failure, including a pid that no longer exists, becomes Unavailable.
PeerResult<int> pidfd_open(std::int64_t pid) {
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(PeerError::Unavailable);
  return static_cast<int>(fd);
}

Status not_latched(const ObservedProcess& o) {
  if (o.latched()) return std::unexpected(PeerError::Changed);
  return {};
}

}  // namespace

bool ProcessIdentity::matches_start(const ProcessStart& start) const {
  const auto* linux_start = std::get_if<LinuxStart>(&start);
  if (linux_start == nullptr) return false;
  return linux_start->boot_id == boot_id && linux_start->start_ticks == std::to_string(start_ticks);
}

// Builds the observation in stages and returns at the first failure; the descriptors gathered so
// far are closed by their owners. The /proc directory is opened once and later reads go through
// that descriptor, which stays tied to the process it was opened for, so a reused pid cannot
// redirect them to another process.
PeerResult<Process> Process::from_pid(std::int64_t pid, Deadline deadline) {
  if (pid < 0) return std::unexpected(PeerError::Invalid);

  int proc_fd = ::open("/proc", kDirFlags | O_CLOEXEC);
  if (proc_fd < 0) return std::unexpected(PeerError::Unavailable);
  common::UniqueFd proc(proc_fd);
  struct statfs fs {};
  // Confirms by filesystem type that /proc is a procfs mount before anything below it is believed;
  // an ordinary directory mounted there gives Unavailable.
  if (::fstatfs(proc.get(), &fs) != 0 || fs.f_type != kProcSuperMagic) return std::unexpected(PeerError::Unavailable);

  Process p;
  auto dir = open_at(proc.get(), std::to_string(pid), kDirFlags);
  // Pid 0 or a number beyond the kernel's pid range has no entry and ends here, so the narrowing
  // casts of pid further down only see values that fit.
  if (!dir) return std::unexpected(PeerError::Unavailable);
  p.directory_ = std::move(*dir);

  auto pidfd = pidfd_open(pid);
  if (!pidfd) return std::unexpected(pidfd.error());
  p.pidfd_.reset(*pidfd);
  if (auto l = live(p.pidfd_.get()); !l) return std::unexpected(l.error());

  auto boot = boot_id(deadline);
  if (!boot) return std::unexpected(boot.error());
  auto ticks = start(p.directory_.get(), static_cast<std::int32_t>(pid), deadline);
  if (!ticks) return std::unexpected(ticks.error());

  auto target_uids = status_uids(p.directory_.get(), deadline);
  if (!target_uids) return std::unexpected(target_uids.error());
  auto self = open_self();
  if (!self) return std::unexpected(self.error());
  auto own_uids = status_uids(self->get(), deadline);
  if (!own_uids) return std::unexpected(own_uids.error());
  // All four uids must agree, not just the real one: a target with 1000, 0, 0, 0 is refused when
  // ours are 1000 four times.
  if (*target_uids != *own_uids) return std::unexpected(PeerError::Changed);

  // The descriptors stay open for the life of the Process. An open one keeps its namespace alive,
  // so the kernel cannot give the same id to a new namespace while recheck still compares against
  // it.
  for (std::size_t i = 0; i < 3; ++i) {
    auto ns = open_at(p.directory_.get(), kNamespaces[i], O_RDONLY);
    if (!ns) return std::unexpected(ns.error());
    p.namespaces_[i] = std::move(*ns);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto theirs = file_id(p.namespaces_[i].get());
    if (!theirs) return std::unexpected(theirs.error());
    auto ours = namespace_id(self->get(), kNamespaces[i]);
    if (!ours) return std::unexpected(ours.error());
    if (*theirs != *ours) return std::unexpected(PeerError::Changed);
  }

  // Called only for its verdict on the link; the path itself is dropped here and read again by
  // image_locator.
  if (auto d = image_link(p.directory_.get()); !d) return std::unexpected(d.error());
  auto image = open_at(p.directory_.get(), "exe", O_RDONLY);
  if (!image) return std::unexpected(image.error());
  p.image_ = std::move(*image);
  // The stamp is taken before hashing and handed to image_digest, so the digest belongs to that
  // state of the file and recheck can compare stamps alone.
  auto stamp = image_stamp(p.image_.get());
  if (!stamp) return std::unexpected(stamp.error());
  auto digest = image_digest(p.image_.get(), *stamp, deadline);
  if (!digest) return std::unexpected(digest.error());

  // The stamp and identity must be set before the recheck below, which compares against them.
  p.stamp_ = *stamp;
  p.identity_ = ProcessIdentity{static_cast<std::uint32_t>(pid), std::move(*boot), *ticks, *target_uids,
                                stamp->device, stamp->inode, stamp->size, *digest};
  // Hashing a large image takes time, so everything is compared once more before the result is
  // handed out; a process that changed meanwhile is never returned as observed.
  if (auto r = p.recheck(deadline); !r) return std::unexpected(r.error());
  return p;
}

// Compares fresh readings with the recorded ones and modifies nothing; setting a latch is left to
// ObservedProcess. Liveness and the deadline are tested both first and last, so a process that
// exits midway or a check that overruns does not pass on the strength of earlier readings.
Status Process::recheck(Deadline deadline) const {
  if (auto d = deadline.check(); !d) return d;
  if (auto l = live(pidfd_.get()); !l) return l;

  auto boot = boot_id(deadline);
  if (!boot) return std::unexpected(boot.error());
  if (*boot != identity_.boot_id) return std::unexpected(PeerError::Changed);
  // Start ticks count from boot, so they tell apart two users of one pid only together with the
  // boot id compared just above.
  auto ticks = start(directory_.get(), static_cast<std::int32_t>(identity_.pid), deadline);
  if (!ticks) return std::unexpected(ticks.error());
  if (*ticks != identity_.start_ticks) return std::unexpected(PeerError::Changed);

  // Our own entry is opened afresh on every call, so a uid or namespace change in this process
  // after the observation also gives Changed.
  auto self = open_self();
  if (!self) return std::unexpected(self.error());
  auto target_uids = status_uids(directory_.get(), deadline);
  if (!target_uids) return std::unexpected(target_uids.error());
  if (*target_uids != identity_.user) return std::unexpected(PeerError::Changed);
  auto own_uids = status_uids(self->get(), deadline);
  if (!own_uids) return std::unexpected(own_uids.error());
  if (*own_uids != *target_uids) return std::unexpected(PeerError::Changed);

  for (std::size_t i = 0; i < 3; ++i) {
    auto held = file_id(namespaces_[i].get());
    if (!held) return std::unexpected(held.error());
    auto theirs = namespace_id(directory_.get(), kNamespaces[i]);
    if (!theirs) return std::unexpected(theirs.error());
    auto ours = namespace_id(self->get(), kNamespaces[i]);
    if (!ours) return std::unexpected(ours.error());
    // The first comparison shows the target has not moved since it was observed, the second that
    // it still shares our namespace. If the target enters another network namespace, held and ours
    // still agree but theirs differs, which is Changed.
    if (*held != *theirs || *theirs != *ours) return std::unexpected(PeerError::Changed);
  }

  if (auto d = image_link(directory_.get()); !d) return std::unexpected(d.error());
  // The file now behind "exe" and the one held since the observation must both still carry the
  // stamp the digest was bound to; a replaced image differs in the first, an edited one in both.
  auto current = open_at(directory_.get(), "exe", O_RDONLY);
  if (!current) return std::unexpected(current.error());
  auto now_stamp = image_stamp(current->get());
  if (!now_stamp) return std::unexpected(now_stamp.error());
  if (*now_stamp != stamp_) return std::unexpected(PeerError::Changed);
  auto held_stamp = image_stamp(image_.get());
  if (!held_stamp) return std::unexpected(held_stamp.error());
  if (*held_stamp != stamp_) return std::unexpected(PeerError::Changed);

  if (auto l = live(pidfd_.get()); !l) return l;
  return deadline.check();
}

PeerResult<std::string> Process::image_locator() const { return image_link(directory_.get()); }

// Borrows the descriptor and leaves it open. The link count is part of the test: an image with a
// second hard link has st_nlink 2 and is a Mismatch even when device, inode and size agree.
Status Process::assert_image_file(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PeerError::Unavailable);
  if (static_cast<std::uint64_t>(st.st_dev) != identity_.image_device ||
      static_cast<std::uint64_t>(st.st_ino) != identity_.image_inode || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) != identity_.image_size)
    return std::unexpected(PeerError::Mismatch);
  return {};
}

// Reads through the held /proc directory, so the table is the one of this process's network
// namespace. Nothing is cached here; StepReading::rows keeps the result for a step.
PeerResult<std::vector<SocketRow>> Process::rows(Family family, Deadline deadline) const {
  auto fd = open_at(directory_.get(), family == Family::V6 ? "net/tcp6" : "net/tcp", O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = read_file(std::move(*fd), kTcpTableBound, deadline);
  if (!bytes) return std::unexpected(bytes.error());
  auto table = parse_tcp_table(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), family);
  // Must happen before any caller sees the rows, because listener and server take a second
  // matching row for a second socket and answer Mismatch.
  if (table) drop_relisted_rows(*table);
  return table;
}

// The process matters only for the first successful read of a family; later calls return the kept
// table whichever process they name. A failed read stores nothing, so the next call tries again.
// The span points into tables_ and ends with forget().
PeerResult<std::span<const SocketRow>> StepReading::rows(const Process& process, Family family, Deadline deadline) {
  auto& table = tables_[family == Family::V6 ? 1 : 0];
  if (!table) {
    auto read = process.rows(family, deadline);
    if (!read) return std::unexpected(read.error());
    table = std::move(*read);
  }
  return std::span<const SocketRow>(*table);
}

// Any diagnostics error switches the reading to the table, which is read under the same deadline,
// so falling back gains no extra time. A diagnostics answer holds just the rows asked for while
// the table holds unrelated ones too, so callers must filter by state and address in both cases.
PeerResult<std::span<const SocketRow>> StepReading::rows_for(const Process& process, Family family,
                                                             std::optional<std::uint16_t> listen_port,
                                                             const std::optional<TcpTuple>& tuple, Deadline deadline) {
  if (!table_only_) {
    if (ask_diagnostics(family, listen_port, tuple, deadline)) return std::span<const SocketRow>(answer_);
    // The table answers every question the diagnostics could, and the rest of the step keeps to it.
    table_only_ = true;
  }
  return rows(process, family, deadline);
}

// Composes answer_ from two per-step caches, asking the kernel only for what they lack. A question
// with port 8080 and a tuple yields the listeners on 8080 followed by at most one connection row.
// If the second part fails, the listener rows already in answer_ are not used, since rows_for then
// goes to the table.
Status StepReading::ask_diagnostics(Family family, std::optional<std::uint16_t> listen_port,
                                    const std::optional<TcpTuple>& tuple, Deadline deadline) {
  if (!diagnostics_) {
    auto opened = SocketDiag::open();
    if (!opened) return std::unexpected(opened.error());
    diagnostics_.emplace(std::move(*opened));
  }
  answer_.clear();
  if (listen_port) {
    auto known = std::find_if(listening_.begin(), listening_.end(),
                              [&](const Listening& l) { return l.family == family && l.port == *listen_port; });
    if (known == listening_.end()) {
      auto asked = diagnostics_->listeners(family, *listen_port, deadline);
      if (!asked) return std::unexpected(asked.error());
      listening_.push_back(Listening{family, *listen_port, std::move(*asked)});
      known = std::prev(listening_.end());
    }
    answer_.insert(answer_.end(), known->rows.begin(), known->rows.end());
  }
  if (tuple) {
    auto known = std::find_if(connections_.begin(), connections_.end(),
                              [&](const auto& entry) { return entry.first == *tuple; });
    if (known == connections_.end()) {
      auto asked = diagnostics_->connection(*tuple, deadline);
      if (!asked) return std::unexpected(asked.error());
      // An absent connection is remembered too, as an empty optional, so asking again in the same
      // reading gives the same nothing until forget() is called.
      connections_.emplace_back(*tuple, *asked);
      known = std::prev(connections_.end());
    }
    if (known->second) answer_.push_back(*known->second);
  }
  return {};
}

// Sets are keyed by the address of the Process, so it must not be moved or destroyed while the
// reading is in use. The returned pointer points into a growing vector: it lasts until a set for
// another process is added or forget() is called.
PeerResult<const InodeSet*> StepReading::sockets(const Process& process, Deadline deadline) {
  for (const auto& [owner, set] : sockets_)
    if (owner == &process) return &set;
  auto read = socket_inodes(process.directory_.get(), deadline);
  if (!read) return std::unexpected(read.error());
  sockets_.emplace_back(&process, std::move(*read));
  return &sockets_.back().second;
}

// Keeps the diagnostics socket and table_only_, so a new attempt reuses the open socket, and a
// step that has fallen back stays on the table. Spans and set pointers handed out earlier become
// invalid.
void StepReading::forget() {
  tables_[0].reset();
  tables_[1].reset();
  sockets_.clear();
  listening_.clear();
  connections_.clear();
  answer_.clear();
}

Status Process::listener(const SocketAddress& endpoint, Deadline deadline) const {
  StepReading reading;
  return listener(endpoint, deadline, reading);
}

Status Process::listener(const SocketAddress& endpoint, Deadline deadline, StepReading& reading) const {
  std::span<const SocketRow> table;
  const InodeSet* set = nullptr;
  const SocketRow* candidate = nullptr;
  // A listing read in pieces can miss a socket whose hash chain changed between two reads, so a
  // listener that seems absent is looked for once more in a fresh reading before the answer is no.
  for (int attempt = 0; attempt < 2 && candidate == nullptr; ++attempt) {
    // The loop repeats only while there is no candidate, so no row pointer survives into the
    // reading cleared here.
    if (attempt > 0) reading.forget();
    auto read = reading.rows_for(*this, endpoint.family, endpoint.port, std::nullopt, deadline);
    if (!read) return std::unexpected(read.error());
    auto inodes = reading.sockets(*this, deadline);
    if (!inodes) return std::unexpected(inodes.error());
    table = *read;
    set = *inodes;
    for (const auto& row : table) {
      if (row.state != kTcpListen || row.local.port != endpoint.port) continue;
      if (!row.local.has_unspecified_host() && row.local != endpoint) continue;
      // A second socket that would also take connections for this endpoint means we cannot tell
      // which one a client reaches.
      if (candidate != nullptr) return std::unexpected(PeerError::Mismatch);
      candidate = &row;
    }
  }
  // Both a listener still absent after two readings and a lone wildcard one, which passed the
  // filter above, are refused here.
  if (candidate == nullptr || candidate->local != endpoint) return std::unexpected(PeerError::Mismatch);
  // A listening socket has no peer, so its remote end must be the unspecified address with port 0.
  if (!candidate->remote.has_unspecified_host() || candidate->remote.port != 0)
    return std::unexpected(PeerError::Mismatch);
  // The address alone proves nothing about the owner: the row must also pass owned_row against
  // this process's socket inodes and filesystem uid. A candidate implies that set was filled in
  // the same pass.
  if (auto owned = owned_row(*candidate, *set, uid()); !owned) return std::unexpected(owned.error());
  return {};
}

PeerResult<std::optional<ServerRowIdentity>> Process::server(const TcpTuple& tuple, Deadline deadline) const {
  StepReading reading;
  return server(tuple, deadline, reading);
}

// Tests only liveness; a full recheck is up to the caller. An empty result means that the listener
// or the accepted socket is not visible, while an ambiguous or foreign listener is an error.
// Unlike listener, it does not read a second time when the listener is absent.
PeerResult<std::optional<ServerRowIdentity>> Process::server(const TcpTuple& tuple, Deadline deadline,
                                                             StepReading& reading) const {
  if (auto l = live(pidfd_.get()); !l) return std::unexpected(l.error());
  auto table = reading.rows_for(*this, tuple.local.family, tuple.local.port, tuple, deadline);
  if (!table) return std::unexpected(table.error());
  auto set = reading.sockets(*this, deadline);
  if (!set) return std::unexpected(set.error());

  for (const auto& row : *table)
    if (row.state == kTcpListen && row.local.port == tuple.local.port && row.local.has_unspecified_host())
      return std::unexpected(PeerError::Mismatch);

  const SocketRow* listening = nullptr;
  for (const auto& row : *table) {
    if (row.state != kTcpListen || row.local != tuple.local) continue;
    if (listening != nullptr) return std::unexpected(PeerError::Mismatch);
    listening = &row;
  }
  if (listening == nullptr) return std::optional<ServerRowIdentity>{};
  if (!listening->remote.has_unspecified_host() || listening->remote.port != 0)
    return std::unexpected(PeerError::Mismatch);
  auto listener_inode = owned_row(*listening, **set, uid());
  if (!listener_inode) return std::unexpected(listener_inode.error());

  auto accepted = connection_rows(*table, **set, uid(), tuple);
  if (!accepted) return std::unexpected(accepted.error());
  // Two layers: the outer result carries an error, the inner optional says whether the accepted
  // socket was seen. Only with both inodes known is an identity returned.
  if (!*accepted) return std::optional<ServerRowIdentity>{};
  return std::optional<ServerRowIdentity>{ServerRowIdentity{*listener_inode, **accepted}};
}

PeerResult<std::optional<std::uint64_t>> Process::connection(const TcpTuple& tuple, Deadline deadline) const {
  StepReading reading;
  return connection(tuple, deadline, reading);
}

// No listening port is asked for, so listeners play no part in the answer and a client end can be
// proved the same way as a server end.
PeerResult<std::optional<std::uint64_t>> Process::connection(const TcpTuple& tuple, Deadline deadline,
                                                             StepReading& reading) const {
  if (auto l = live(pidfd_.get()); !l) return std::unexpected(l.error());
  auto table = reading.rows_for(*this, tuple.local.family, std::nullopt, tuple, deadline);
  if (!table) return std::unexpected(table.error());
  auto set = reading.sockets(*this, deadline);
  if (!set) return std::unexpected(set.error());
  return connection_rows(*table, **set, uid(), tuple);
}

PeerResult<ObservedProcess> ObservedProcess::from_pid(std::int64_t pid) { return from_pid(pid, Deadline::standard()); }

PeerResult<ObservedProcess> ObservedProcess::from_pid(std::int64_t pid, Deadline deadline) {
  auto p = Process::from_pid(pid, deadline);
  if (!p) return std::unexpected(p.error());
  return ObservedProcess(std::move(*p));
}

// Every failure latches, a timeout included: a call with an expired deadline returns TimedOut, and
// all later calls return Changed even if the process is unharmed.
Status ObservedProcess::recheck(Deadline deadline) const {
  if (auto l = not_latched(*this); !l) return l;
  auto r = process_.recheck(deadline);
  if (!r) latch();
  return r;
}

PeerResult<std::string> ObservedProcess::image_locator() const {
  if (auto r = recheck(Deadline::standard()); !r) return std::unexpected(r.error());
  return process_.image_locator();
}

Status ObservedProcess::assert_image_file(int fd) const {
  auto deadline = Deadline::standard();
  // Gathers the three steps into one status so that a single place latches. A wrong file therefore
  // ends the observation for all holders, not just this call. One 3 s deadline covers both
  // rechecks.
  auto run = [&]() -> Status {
    if (auto r = recheck(deadline); !r) return r;
    if (auto a = process_.assert_image_file(fd); !a) return a;
    return recheck(deadline);
  };
  auto s = run();
  if (!s) latch();
  return s;
}

Status ObservedProcess::owns_listener(const SocketAddress& endpoint) const {
  StepReading reading;
  return owns_listener(endpoint, reading);
}

Status ObservedProcess::owns_listener(const SocketAddress& endpoint, StepReading& reading) const {
  // Refused before the recheck, so a bad argument costs no /proc reads and cannot set the latch.
  if (!endpoint.is_loopback()) return std::unexpected(PeerError::Invalid);
  auto deadline = Deadline::standard();
  if (auto r = recheck(deadline); !r) return r;
  if (auto l = process_.listener(endpoint, deadline, reading); !l) return l;
  // The second recheck shows that the process whose sockets were just read is still the observed
  // one; without it, an exit or change during the listener proof would go unnoticed.
  return recheck(deadline);
}

}  // namespace zelk::bridge::proc
