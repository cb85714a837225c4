/*
 * Turns the kernel's TCP table text, native socket addresses and descriptor links into plain
 * values, and decides from them whether a process owns a socket. Table text goes through
 * parse_tcp_table, which checks the header and hands each later line to parse_row; a process's
 * "fd" directory goes through socket_inodes, which collects the inodes named by its links. The two
 * results meet in owned_row and connection_rows, which match on address, state, uid and inode.
 * There is no shared state between calls, and the first malformed piece ends a parse with an error
 * instead of a partial result.
 */
#include "core/proc/tcp_table.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "core/proc/procfs.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::bridge::proc {
namespace {

constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The third name is left empty because it differs between the two tables, so header_ok tests that
// position separately.
constexpr std::string_view kHeader[] = {"sl", "local_address", "", "st", "tx_queue", "rx_queue",
                                        "tr", "tm->when",      "retrnsmt", "uid", "timeout", "inode"};


bool header_ok(std::string_view line) {
  auto fields = split_ascii_space(line);
  if (fields.size() != 12) return false;
  for (std::size_t i = 0; i < 12; ++i) {
    if (i == 2) {
      // The IPv4 table heads this column "rem_address" and the IPv6 table "remote_address"; either
      // is accepted whichever family is being read.
      if (fields[i] != "rem_address" && fields[i] != "remote_address") return false;
    } else if (fields[i] != kHeader[i]) {
      return false;
    }
  }
  return true;
}

// "hhhhhhhh:hhhhhhhh" and the like: two hex fields of the given widths joined by ":".
Status hex_pair(std::string_view text, std::size_t first, std::size_t second) {
  if (text.size() != first + 1 + second || text[first] != ':') return std::unexpected(PeerError::Malformed);
  if (auto a = hex(text.substr(0, first), first); !a) return std::unexpected(a.error());
  if (auto b = hex(text.substr(first + 1), second); !b) return std::unexpected(b.error());
  return {};
}

// A row has fewer fields than the header has names, because the two queue sizes are joined by ":"
// in one field and the timer kind and expiry in another. The twelve names therefore become ten
// fields, which puts the uid at index 7 and the inode at 9. Fields past the tenth are counted but
// not read.
PeerResult<SocketRow> parse_row(std::string_view line, Family family) {
  if (line.empty() || line.size() > kMaxRowBytes) return std::unexpected(PeerError::Malformed);
  auto f = split_ascii_space(line);
  if (f.size() < 10 || f.size() > 32) return std::unexpected(PeerError::Malformed);
  SocketRow row;
  // Checked in a fixed order so that the first fault found is always the same one.
  if (!f[0].ends_with(':')) return std::unexpected(PeerError::Malformed);
  if (auto sl = decimal_u32(f[0].substr(0, f[0].size() - 1)); !sl) return std::unexpected(sl.error());
  auto state = hex(f[3], 2);
  if (!state) return std::unexpected(state.error());
  if (*state < 1 || *state > 12) return std::unexpected(PeerError::Malformed);
  row.state = static_cast<std::uint8_t>(*state);
  // The queues, timer, retransmit count and timeout are checked only for form and their values
  // dropped; a row that fails here shows the columns are not where the later indexes expect them.
  if (auto q = hex_pair(f[4], 8, 8); !q) return std::unexpected(q.error());
  if (auto t = hex_pair(f[5], 2, 8); !t) return std::unexpected(t.error());
  if (auto r = hex(f[6], 8); !r) return std::unexpected(r.error());
  if (auto timeout = decimal_u64(f[8]); !timeout) return std::unexpected(timeout.error());
  auto local = parse_tcp_address(f[1], family);
  if (!local) return std::unexpected(local.error());
  auto remote = parse_tcp_address(f[2], family);
  if (!remote) return std::unexpected(remote.error());
  auto uid = decimal_u32(f[7]);
  if (!uid) return std::unexpected(uid.error());
  auto inode = decimal_u64(f[9]);
  if (!inode) return std::unexpected(inode.error());
  row.local = *local;
  row.remote = *remote;
  row.uid = *uid;
  row.inode = *inode;
  return row;
}

// Writes the lowest byte first on any host, which undoes the table's printing of address words:
// 0x0100007F becomes 7F 00 00 01, that is 127.0.0.1.
void put_le(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

// The twelve unused bytes stay zero from the default initializer, so the defaulted comparison of
// two IPv4 addresses depends only on the four given bytes and the port.
SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::V4;
  std::copy(bytes.begin(), bytes.end(), a.address.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t flowinfo,
                                std::uint32_t scope_id) {
  SocketAddress a;
  a.family = Family::V6;
  a.address = bytes;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

SocketAddress SocketAddress::loopback_v6(std::uint16_t port) { return v6(kLoopback6, port); }

// The length is tested against the full structure of the claimed family before anything past the
// family is read, so a truncated address gives nothing. The bytes are copied into a local
// structure rather than read through a cast pointer, which avoids alignment and aliasing trouble.
std::optional<SocketAddress> SocketAddress::from_native(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b, ntohs(in.sin_port));
  }
  if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in{};
    std::memcpy(&in, addr, sizeof in);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in.sin6_addr, 16);
    // Port and flow information arrive in network order and are swapped; the scope id is an
    // interface index in host order and is taken as it is.
    return v6(b, ntohs(in.sin6_port), ntohl(in.sin6_flowinfo), in.sin6_scope_id);
  }
  return std::nullopt;
}

// The whole storage is cleared first, so no stale bytes remain behind the shorter IPv4 form. The
// returned length is that of the structure written, not of the storage, and is what socket calls
// expect beside the pointer.
socklen_t SocketAddress::to_native(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(port);
  in.sin6_flowinfo = htonl(flowinfo);
  in.sin6_scope_id = scope_id;
  std::memcpy(&in.sin6_addr, address.data(), 16);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

bool SocketAddress::has_unspecified_host() const {
  std::size_t n = family == Family::V4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (address[i] != 0) return false;
  return true;
}

bool SocketAddress::is_loopback() const {
  if (port == 0) return false;
  if (family == Family::V4) {
    // The fields are public and can be filled without v4(), so the unused bytes are tested too.
    for (std::size_t i = 4; i < 16; ++i)
      if (address[i] != 0) return false;
    return address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1 && flowinfo == 0 &&
           scope_id == 0;
  }
  return address == kLoopback6 && flowinfo == 0 && scope_id == 0;
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    ::inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

// The conditions treat both ends alike, so reversing a valid tuple gives a valid one. With both
// hosts fixed to the family's loopback address, the last condition means that the ports must
// differ.
bool TcpTuple::valid() const {
  return local.is_loopback() && remote.is_loopback() && local.family == remote.family && local != remote;
}

PeerResult<TcpTuple> TcpTuple::make(const SocketAddress& local, const SocketAddress& remote) {
  TcpTuple t{local, remote};
  if (!t.valid()) return std::unexpected(PeerError::Invalid);
  return t;
}

// The width limit of 8 digits keeps the shifted value within 32 bits, so no overflow test is
// needed in the loop.
PeerResult<std::uint32_t> hex(std::string_view text, std::size_t width) {
  if (width == 0 || width > 8 || text.size() != width) return std::unexpected(PeerError::Malformed);
  std::uint32_t v = 0;
  for (char c : text) {
    int d = common::hex_digit_value(c, common::HexCase::either);
    if (d < 0) return std::unexpected(PeerError::Malformed);
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

PeerResult<SocketAddress> parse_tcp_address(std::string_view text, Family family) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(PeerError::Malformed);
  // The port is printed as a plain number, so unlike the address it needs no byte swap: "1F90" is
  // 8080.
  auto port = hex(text.substr(colon + 1), 4);
  if (!port) return std::unexpected(port.error());
  std::string_view host = text.substr(0, colon);
  std::array<std::uint8_t, 16> bytes{};
  if (family == Family::V4) {
    auto word = hex(host, 8);
    if (!word) return std::unexpected(word.error());
    put_le(bytes.data(), *word);
    return SocketAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, static_cast<std::uint16_t>(*port));
  }
  if (host.size() != 32) return std::unexpected(PeerError::Malformed);
  for (std::size_t g = 0; g < 4; ++g) {
    auto word = hex(host.substr(g * 8, 8), 8);
    if (!word) return std::unexpected(word.error());
    put_le(bytes.data() + g * 4, *word);
  }
  // The table has no flow information or scope id, so both stay 0 here, and a tuple compared with
  // such a row matches only if its own are 0 as well.
  return SocketAddress::v6(bytes, static_cast<std::uint16_t>(*port));
}

// A table with only its header gives an empty list, not an error. A blank line after the header is
// refused, since parse_row rejects empty text.
PeerResult<std::vector<SocketRow>> parse_tcp_table(std::string_view content, Family family) {
  if (content.empty() || content.size() > kTcpTableBound || content.back() != '\n')
    return std::unexpected(PeerError::Malformed);
  // The cast matters where char is signed: bytes above 0x7f would be negative there and pass the
  // comparison.
  for (char c : content)
    if (static_cast<unsigned char>(c) > 0x7f) return std::unexpected(PeerError::Malformed);
  std::vector<SocketRow> rows;
  bool header = true;
  std::size_t pos = 0;
  while (pos < content.size()) {
    auto nl = content.find('\n', pos);  // always found: the content ends with one
    std::string_view line = content.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      if (!header_ok(line)) return std::unexpected(PeerError::Malformed);
      header = false;
      continue;
    }
    if (rows.size() >= kMaxTcpRows) return std::unexpected(PeerError::Malformed);
    auto row = parse_row(line, family);
    if (!row) return std::unexpected(row.error());
    rows.push_back(*row);
  }
  return rows;
}

// The hash leaves out addresses and uid, which is sound because equal rows still hash alike and
// the set compares every field before calling two rows the same.
void drop_relisted_rows(std::vector<SocketRow>& rows) {
  struct RowHash {
    std::size_t operator()(const SocketRow& r) const noexcept {
      std::size_t h = std::hash<std::uint64_t>{}(r.inode);
      auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
      mix(r.local.port);
      mix(r.remote.port);
      mix(r.state);
      return h;
    }
  };
  std::unordered_set<SocketRow, RowHash> seen;
  seen.reserve(rows.size());
  // The insertion fails exactly when an equal row was seen earlier, so the first copy stays and
  // later ones go.
  std::erase_if(rows, [&seen](const SocketRow& r) { return !seen.insert(r).second; });
}

PeerResult<std::optional<std::uint64_t>> parse_socket_link(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix)) return std::optional<std::uint64_t>{};
  if (!link.ends_with(']') || link.size() < kPrefix.size() + 1) return std::unexpected(PeerError::Malformed);
  // For "socket:[4711]" the prefix takes 8 of 13 characters and the bracket 1, leaving the 4
  // digits from index 8.
  auto inode = decimal_u64(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
  if (!inode || *inode == 0) return std::unexpected(PeerError::Malformed);
  return std::optional<std::uint64_t>{*inode};
}

// The deadline is tested before each entry and again at the end, so a set is not returned after
// time has run out. Descriptors that share one socket add its inode once.
PeerResult<InodeSet> socket_inodes(int directory, Deadline deadline) {
  auto fds = open_at(directory, "fd", O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  if (!fds) return std::unexpected(PeerError::Unavailable);
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate while the original stays open for link_at.
  int copy = ::fcntl(fds->get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(PeerError::Unavailable);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return std::unexpected(PeerError::Unavailable);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};

  InodeSet set;
  std::size_t entries = 0;
  while (true) {
    if (auto d = deadline.check(); !d) return std::unexpected(d.error());
    // readdir returns null both at the end and on failure; only errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(PeerError::Unavailable);
      if (auto d = deadline.check(); !d) return std::unexpected(d.error());
      return set;
    }
    if (entries >= kMaxDescriptorEntries) return std::unexpected(PeerError::Malformed);
    ++entries;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    for (char c : name)
      if (c < '0' || c > '9') return std::unexpected(PeerError::Malformed);
    auto link = link_at(fds->get(), entry->d_name);
    if (!link) {
      // A descriptor closed while the listing runs is simply gone.
      if (link.error().os_error() == ENOENT) continue;
      return std::unexpected(PeerError::Io);
    }
    auto inode = parse_socket_link(*link);
    if (!inode) return std::unexpected(inode.error());
    if (*inode) set.insert(**inode);
  }
}

// Inode 0 is refused explicitly because the kernel prints it for sockets that no longer belong to
// any file, so it identifies nothing.
PeerResult<std::uint64_t> owned_row(const SocketRow& row, const InodeSet& set, std::uint32_t uid) {
  if (row.inode == 0 || row.uid != uid || !set.contains(row.inode)) return std::unexpected(PeerError::Mismatch);
  return row.inode;
}

PeerResult<std::optional<std::uint64_t>> connection_rows(std::span<const SocketRow> rows, const InodeSet& set,
                                                         std::uint32_t uid, const TcpTuple& tuple) {
  const SocketRow* found = nullptr;
  for (const auto& row : rows) {
    if (row.local != tuple.local || row.remote != tuple.remote) continue;
    // The server lists a connection still in its handshake as a request without a socket of its
    // own; it becomes the accepted connection's row once the handshake completes, and a listing
    // read meanwhile may show both.
    if (row.state == kTcpSynReceived && row.inode == 0) continue;
    // Two rows for one tuple cannot both be the connection; refuse rather than guess.
    if (found != nullptr) return std::unexpected(PeerError::Mismatch);
    found = &row;
  }
  if (found == nullptr) return std::optional<std::uint64_t>{};
  // The state is judged before the inode: a closing row that shows inode 0 is a Mismatch, while an
  // established row with inode 0 is merely not visible yet. Swapping the two tests would make the
  // closing row look like one worth waiting for.
  if (found->state != kTcpEstablished) return std::unexpected(PeerError::Mismatch);
  if (found->inode == 0) return std::optional<std::uint64_t>{};
  if (found->uid != uid || set.empty() || !set.contains(found->inode)) return std::unexpected(PeerError::Mismatch);
  return std::optional<std::uint64_t>{found->inode};
}

}  // namespace zelk::bridge::proc
