// Socket addresses and the kernel's TCP tables as a process sees them: the loopback rule, the
// connection tuple, strict parsers of /proc/<pid>/net/tcp and net/tcp6 and of descriptor links,
// the socket inode set of a process, and the row matching that the ownership proofs are made of.
// The parsers refuse anything not in the exact expected form (Malformed); nothing here opens a
// connection or holds a descriptor beyond a call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

#include "core/proc/peer_error.hpp"

namespace zelk::bridge::proc {

enum class Family : std::uint8_t { V4, V6 };

// An IPv4 or IPv6 socket address. For IPv4 only the first four address bytes are used (and zero
// otherwise), and flow information and scope id are always 0.
struct SocketAddress {
  Family family = Family::V4;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  bool operator==(const SocketAddress&) const = default;

  static SocketAddress v4(std::array<std::uint8_t, 4> bytes, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t flowinfo = 0,
                          std::uint32_t scope_id = 0);
  static SocketAddress loopback_v4(std::uint16_t port) { return v4({127, 0, 0, 1}, port); }
  static SocketAddress loopback_v6(std::uint16_t port);

  // From what getsockname/getpeername/accept give; nothing for another family.
  static std::optional<SocketAddress> from_native(const sockaddr* addr, socklen_t length);
  socklen_t to_native(sockaddr_storage& out) const;

  // 0.0.0.0 or :: (any port).
  [[nodiscard]] bool has_unspecified_host() const;
  // 127.0.0.1 or ::1 with a port other than 0 (and, for IPv6, flow information and scope id 0).
  [[nodiscard]] bool is_loopback() const;
  // "127.0.0.1:80", "[::1]:80", for logs and test messages.
  [[nodiscard]] std::string text() const;
};

// The two ends of one TCP connection, both loopback, of one family, and not the same address.
struct TcpTuple {
  SocketAddress local;
  SocketAddress remote;

  bool operator==(const TcpTuple&) const = default;
  [[nodiscard]] TcpTuple reversed() const { return TcpTuple{remote, local}; }
  [[nodiscard]] bool valid() const;
  static PeerResult<TcpTuple> make(const SocketAddress& local, const SocketAddress& remote);
};

inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpSynReceived = 3;
inline constexpr std::uint8_t kTcpListen = 10;

struct SocketRow {
  SocketAddress local;
  SocketAddress remote;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint8_t state = 0;
  bool operator==(const SocketRow&) const = default;
};

using InodeSet = std::unordered_set<std::uint64_t>;

// The listening and the accepted socket of one connection, both owned by the server process.
struct ServerRowIdentity {
  std::uint64_t listener = 0;
  std::uint64_t accepted = 0;
  bool operator==(const ServerRowIdentity&) const = default;
};

inline constexpr std::size_t kTcpTableBound = 8388608;
inline constexpr std::size_t kMaxTcpRows = 65536;
inline constexpr std::size_t kMaxRowBytes = 1024;
inline constexpr std::size_t kMaxDescriptorEntries = 65536;

// Exactly `width` hexadecimal digits of either case.
PeerResult<std::uint32_t> hex(std::string_view text, std::size_t width);
// "0100007F:1F90" (IPv4) or 32 hex digits, ":" and the port (IPv6); each group of 8 digits is a
// little-endian word of the address in network order.
PeerResult<SocketAddress> parse_tcp_address(std::string_view text, Family family);
// A whole net/tcp or net/tcp6 file: ASCII, 1 byte to 8 MiB, ending in a line feed, the 12-field
// header, then at most 65536 rows of 1 to 1024 bytes and 10 to 32 fields each.
PeerResult<std::vector<SocketRow>> parse_tcp_table(std::string_view content, Family family);
// The kernel hands a TCP table out one page per read and finds its place again between reads
// by counting sockets in a hash chain, so a chain that changes meanwhile can list a socket twice.
// Two rows equal in every field are one socket: the later copies are dropped, the order kept.
void drop_relisted_rows(std::vector<SocketRow>& rows);
// A descriptor's link text: the inode of "socket:[N]" (N canonical and not 0), nothing for any
// other kind of file, Malformed for a "socket:[" text not in that form.
PeerResult<std::optional<std::uint64_t>> parse_socket_link(std::string_view link);
// The inodes of every socket the process holds open, from its "fd" directory.
PeerResult<InodeSet> socket_inodes(int directory, Deadline deadline);

// The row's inode when the row is owned by the process: a real inode, the process's uid, and
// among its open sockets.
PeerResult<std::uint64_t> owned_row(const SocketRow& row, const InodeSet& set, std::uint32_t uid);
// The connection row of the tuple: nothing while it is not visible yet (no row, a row still in
// the handshake, or inode 0), Mismatch when it is duplicated, not established or not the
// process's.
PeerResult<std::optional<std::uint64_t>> connection_rows(std::span<const SocketRow> rows, const InodeSet& set,
                                                         std::uint32_t uid, const TcpTuple& tuple);

}  // namespace zelk::bridge::proc
