/*
 * Tests the parsing of the kernel's TCP tables and the rules that turn their rows into an answer
 * about one connection. Text becomes SocketRow values through parse_tcp_table, repeated rows are
 * dropped, and connection_rows then picks the row of a TcpTuple whose inode belongs to the process
 * and whose uid fits. The inodes come from the process's descriptor links, read by socket_inodes.
 * Most inputs are written out here, while the live tables and this program's own descriptors show
 * that the real formats are accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/proc/tcp_table.hpp"
#include "zelk/common/files.hpp"

using namespace zelk::bridge::proc;

namespace {

// The remote column is called rem_address here and remote_address in the IPv6 header. The parser
// has to know both names.
const std::string kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";
const std::string kListen4 =
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
    "0000000000000000 100 0 0 10 0\n";

// Builds a row of exactly ten fields that ends at the inode, the shortest form accepted. The
// arguments are inserted unchecked, so tests can place a faulty value in a single column.
std::string row(std::string_view sl, std::string_view local, std::string_view remote, std::string_view state,
                std::string_view uid = "0", std::string_view inode = "99") {
  return std::string(sl) + " " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000 " + std::string(uid) + " 0 " + std::string(inode) + "\n";
}

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddress::v4({a, b, c, d}, port);
}

}  // namespace

TEST(TcpTable, AddressesAreLittleEndianWords) {
  // The address is a 32-bit word printed by a little-endian machine, so its bytes read backwards:
  // 0100007F is 7F 00 00 01, or 127.0.0.1. The port is not reversed: 1F90 is 8080.
  auto a = parse_tcp_address("0100007F:1F90", Family::V4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, SocketAddress::loopback_v4(8080));
  EXPECT_EQ(parse_tcp_address("0100007f:1f90", Family::V4), a);  // either case
  EXPECT_EQ(*parse_tcp_address("0200A8C0:0050", Family::V4), v4(192, 168, 0, 2, 80));

  // An IPv6 address is four such words, each reversed on its own. The last word, 01000000, becomes
  // 00 00 00 01, which gives ::1. Reversing all sixteen bytes at once would put the 1 at the
  // front.
  auto one = parse_tcp_address("00000000000000000000000001000000:0050", Family::V6);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, SocketAddress::loopback_v6(80));
  // ::ffff:127.0.0.1 as a dual-stack socket shows it: an IPv6 address, never the IPv4 loopback.
  auto mapped = parse_tcp_address("0000000000000000FFFF00000100007F:0050", Family::V6);
  ASSERT_TRUE(mapped);
  std::array<std::uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_EQ(*mapped, SocketAddress::v6(bytes, 80));
  // Treating the mapped form as loopback would let an IPv6 socket pass for an IPv4 one with the
  // same last four bytes.
  EXPECT_FALSE(mapped->is_loopback());
  EXPECT_EQ(mapped->text(), "[::ffff:127.0.0.1]:80");

  // Widths are exact, eight digits and four for IPv4. "-1F9" does have four characters, so only
  // the check of each digit refuses it.
  for (const char* bad : {"0100007:1F90", "0100007F1F90", "0100007F:1F9", "0100007F:1F900", "0100007G:1F90",
                          "0100007F:-1F9", ""})
    EXPECT_EQ(parse_tcp_address(bad, Family::V4).error(), PeerError::Malformed) << bad;
  // The width follows from the family the caller names and is not inferred from the text.
  EXPECT_EQ(parse_tcp_address("0100007F:1F90", Family::V6).error(), PeerError::Malformed);
  EXPECT_EQ(parse_tcp_address("0000000000000000000000000100000:0050", Family::V6).error(), PeerError::Malformed);
}

TEST(TcpTable, HeaderAndRows) {
  auto rows = parse_tcp_table(kHeader4 + kListen4, Family::V4);
  ASSERT_TRUE(rows) << peer_error_name(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  // State, address and port are hexadecimal, whereas uid and inode are decimal: 4242 stays 4242,
  // and 0A is the listening state.
  EXPECT_EQ((*rows)[0], (SocketRow{SocketAddress::loopback_v4(8080), v4(0, 0, 0, 0, 0), 4242, 0, kTcpListen}));
  // A header without rows is a valid table with no sockets, unlike an empty text, which is
  // malformed.
  EXPECT_TRUE(parse_tcp_table(kHeader4, Family::V4)->empty());
  // Either spelling of the remote column is accepted in either file.
  auto swapped4 = kHeader6 + kListen4;
  EXPECT_TRUE(parse_tcp_table(swapped4, Family::V4));
  auto six = parse_tcp_table(
      kHeader4 + row("0:", "00000000000000000000000001000000:0050", "00000000000000000000000000000000:0000", "0A"),
      Family::V6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->at(0).local, SocketAddress::loopback_v6(80));
  // CRLF line ends and rows of exactly ten fields.
  EXPECT_TRUE(parse_tcp_table("sl local_address rem_address st tx_queue rx_queue tr tm->when retrnsmt uid timeout inode\r\n" +
                                  row("7:", "0100007F:0050", "00000000:0000", "01"),
                              Family::V4));

  // One bad row fails the whole table and is not skipped. Later steps treat a second matching row
  // as ambiguous, so a row dropped in silence could turn a refusal into an answer. The final line
  // feed is required because its absence may mean the text was cut off inside a row.
  const std::string malformed[] = {
      "",
      kHeader4 + kListen4.substr(0, kListen4.size() - 1),  // no final line feed
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout\n",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode x\n",
      "  sl  local_address remote   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
      kHeader4 + "0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0\n",  // 9 fields
      kHeader4 + row("0:", "0100007F:0050", "00000000:0000", "00"),
      kHeader4 + row("0:", "0100007F:0050", "00000000:0000", "0D"),
      kHeader4 + row("0005:", "0100007F:0050", "00000000:0000", "0A"),
      kHeader4 + row("5", "0100007F:0050", "00000000:0000", "0A"),
      kHeader4 + row("0:", "0100007:0050", "00000000:0000", "0A"),
      kHeader4 + row("0:", "0100007F:0050", "00000000:0000", "0A", "01"),
      kHeader4 + row("0:", "0100007F:0050", "00000000:0000", "0A", "0", "-1"),
      kHeader4 + row("0:", "0100007F:0050", "00000000:0000", "A"),
      kHeader4 + "\n",                                          // empty row
      kHeader4 + kListen4 + "\n",
      kHeader4 + row("0:", "0100007F:0050", "00000000:0000", "0A").insert(3, "\xc3\xa9"),  // not ASCII
      kHeader4 + std::string(1030, ' ') + kListen4,             // a row over 1024 bytes
      kHeader4 + "0: 0100007F:0050 00000000:0000 0A 0000000:00000000 00:00000000 00000000 0 0 1\n",
      kHeader4 + "0: 0100007F:0050 00000000:0000 0A 00000000:00000000 000:0000000 00000000 0 0 1\n",
  };
  for (const auto& text : malformed) EXPECT_EQ(parse_tcp_table(text, Family::V4).error(), PeerError::Malformed) << text;
  std::string wide = kHeader4.substr(0, kHeader4.size() - 1);
  for (int i = 0; i < 23; ++i) wide += " x";
  std::string long_row = kListen4.substr(0, kListen4.size() - 1);
  for (int i = 0; i < 22; ++i) long_row += " 0";
  EXPECT_EQ(parse_tcp_table(kHeader4 + long_row + "\n", Family::V4).error(), PeerError::Malformed);  // 33 fields
}

TEST(TcpTable, RowCountBound) {
  // The same row is repeated on purpose: the parser keeps duplicates, and dropping them is a
  // separate step.
  std::string line = row("0:", "0100007F:0050", "00000000:0000", "0A");
  std::string table = kHeader4;
  // Room for one row above the limit is reserved up front, which avoids repeated copying while the
  // large text grows.
  table.reserve(kHeader4.size() + line.size() * (kMaxTcpRows + 1));
  for (std::size_t i = 0; i < kMaxTcpRows; ++i) table += line;
  auto full = parse_tcp_table(table, Family::V4);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxTcpRows);
  // The limit is inclusive, and one row more is an error, not a table cut to size.
  EXPECT_EQ(parse_tcp_table(table + line, Family::V4).error(), PeerError::Malformed);
  EXPECT_EQ(parse_tcp_table(std::string(kTcpTableBound + 1, '\n'), Family::V4).error(), PeerError::Malformed);
}

TEST(TcpTable, LiveTablesParse) {
  for (auto [path, family] : {std::pair{"/proc/self/net/tcp", Family::V4}, std::pair{"/proc/self/net/tcp6", Family::V6}}) {
    std::FILE* f = std::fopen(path, "r");
    // A kernel without IPv6 has no tcp6 file, and that is no failure of the parser.
    if (f == nullptr) continue;
    std::string text;
    // The file is read in pieces until nothing more comes, since /proc gives no usable size. Just
    // the n bytes delivered each time are appended.
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    EXPECT_TRUE(parse_tcp_table(text, family)) << path;
  }
}

TEST(TcpTable, SocketLinks) {
  // There are three outcomes: an inode for a socket link, an empty value for a descriptor of
  // another kind, and Malformed for a link that starts like a socket's but has no proper number.
  EXPECT_EQ(parse_socket_link("socket:[42]").value(), std::optional<std::uint64_t>(42));
  EXPECT_EQ(parse_socket_link("socket:[18446744073709551615]").value(), std::optional<std::uint64_t>(18446744073709551615ull));
  for (const char* other : {"pipe:[42]", "/dev/null", "anon_inode:[eventpoll]", "socket", ""})
    EXPECT_EQ(parse_socket_link(other).value(), std::optional<std::uint64_t>{}) << other;
  // Zero is refused because the tables use inode 0 for a connection that has no socket attached,
  // so it must never enter a set of owned inodes.
  for (const char* bad : {"socket:[0]", "socket:[0123]", "socket:[12", "socket:[]", "socket:[1a]", "socket:[-1]",
                          "socket:[18446744073709551616]"})
    EXPECT_EQ(parse_socket_link(bad).error(), PeerError::Malformed) << bad;
}

TEST(TcpTable, TupleRules) {
  auto a = SocketAddress::loopback_v4(5000);
  auto b = SocketAddress::loopback_v4(27100);
  EXPECT_TRUE(TcpTuple::make(a, b));
  EXPECT_TRUE(TcpTuple::make(SocketAddress::loopback_v6(1), SocketAddress::loopback_v6(2)));
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  const std::pair<SocketAddress, SocketAddress> invalid[] = {
      {SocketAddress::loopback_v4(0), b},
      {v4(127, 0, 0, 2, 5000), b},
      {a, SocketAddress::loopback_v6(27100)},
      {a, a},
      {SocketAddress::v6(one, 5000, 0, 1), SocketAddress::loopback_v6(27100)},
      {SocketAddress::v6(one, 5000, 7, 0), SocketAddress::loopback_v6(27100)},
      {v4(0, 0, 0, 0, 5000), b},
  };
  for (const auto& [l, r] : invalid) EXPECT_EQ(TcpTuple::make(l, r).error(), PeerError::Invalid) << l.text() << " " << r.text();
}

TEST(TcpTable, ConnectionRows) {
  // The local end comes first, so this is the connection as the process on port 27100 sees it.
  auto tuple = *TcpTuple::make(SocketAddress::loopback_v4(27100), SocketAddress::loopback_v4(50000));
  SocketRow est{tuple.local, tuple.remote, 77, 1000, kTcpEstablished};
  InodeSet mine{77, 78};
  using Found = PeerResult<std::optional<std::uint64_t>>;
  // Keeps uid 1000 and the tuple fixed, so each check below varies only the rows or the set of
  // owned inodes.
  auto run = [&](std::vector<SocketRow> rows, const InodeSet& set = {77, 78}) {
    return connection_rows(rows, set, 1000, tuple);
  };
  EXPECT_EQ(run({est}), Found(std::optional<std::uint64_t>(77)));
  // An empty value means that the connection is not visible yet, so looking again may find it.
  // Mismatch means that a row was found and contradicts the claim.
  EXPECT_EQ(run({}), Found(std::optional<std::uint64_t>{}));
  SocketRow reversed{tuple.remote, tuple.local, 78, 1000, kTcpEstablished};
  EXPECT_EQ(run({reversed}), Found(std::optional<std::uint64_t>{}));  // the other end's row is not ours
  SocketRow fresh = est;
  fresh.inode = 0;
  EXPECT_EQ(run({fresh}), Found(std::optional<std::uint64_t>{}));  // accepted but not attached yet
  SocketRow closing = est;
  closing.state = 8;
  // The ends match but the connection is not established, so this is a refusal and not the "not
  // yet" answer.
  EXPECT_EQ(run({closing}).error(), PeerError::Mismatch);
  // Two rows for one tuple are ambiguous even when they are equal. Dropping relisted copies
  // therefore has to happen before this call.
  EXPECT_EQ(run({est, est}).error(), PeerError::Mismatch);
  SocketRow foreign_uid = est;
  foreign_uid.uid = 0;
  EXPECT_EQ(run({foreign_uid}).error(), PeerError::Mismatch);
  // The row is sound, but inode 77 is not among the process's sockets, so the connection belongs
  // to someone else.
  EXPECT_EQ(run({est}, InodeSet{78}).error(), PeerError::Mismatch);
  EXPECT_EQ(run({est}, InodeSet{}).error(), PeerError::Mismatch);
  // A connection still in the server's handshake is a request without a socket: not visible yet,
  // also when a listing shows it next to the connection it has just become.
  SocketRow handshake{tuple.local, tuple.remote, 0, 1000, kTcpSynReceived};
  EXPECT_EQ(run({handshake}), Found(std::optional<std::uint64_t>{}));
  EXPECT_EQ(run({handshake, est}), Found(std::optional<std::uint64_t>(77)));
  EXPECT_EQ(run({est, handshake}), Found(std::optional<std::uint64_t>(77)));
  SocketRow handshake_with_inode = handshake;
  // A handshake row is passed over only while its inode is zero. With an inode it claims a socket
  // and has to meet the same rules as any other row.
  handshake_with_inode.inode = 77;
  EXPECT_EQ(run({handshake_with_inode}).error(), PeerError::Mismatch);

  EXPECT_EQ(owned_row(est, mine, 1000), 77u);
  // The set does contain zero here, so the refusal comes from the inode being zero and not from a
  // failed look-up.
  EXPECT_EQ(owned_row(fresh, InodeSet{0}, 1000).error(), PeerError::Mismatch);
  EXPECT_EQ(owned_row(est, mine, 1001).error(), PeerError::Mismatch);
}

// The second argument is the exact number of digits, not a maximum. Signs and the "0x" prefix are
// refused, which C's strtoul would not do for "+1".
TEST(TcpTable, HexWidths) {
  EXPECT_EQ(hex("0A", 2), 10u);
  EXPECT_EQ(hex("ffffFFFF", 8), 0xffffffffu);
  EXPECT_EQ(hex("A", 2).error(), PeerError::Malformed);
  EXPECT_EQ(hex("00A", 2).error(), PeerError::Malformed);
  EXPECT_EQ(hex("0x", 2).error(), PeerError::Malformed);
  EXPECT_EQ(hex("+1", 2).error(), PeerError::Malformed);
}

TEST(TcpTable, SocketInodesOfThisProcess) {
  // The directory is held open and passed as a descriptor, so the reading stays with this process
  // entry and resolves no path again.
  zelk::common::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(self.valid());
  zelk::common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A pipe serves as the counterexample: its link has a number in brackets too, and that number
  // must not be taken for a socket.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  zelk::common::UniqueFd p0(pipe_fds[0]), p1(pipe_fds[1]);
  struct stat sock_st {}, pipe_st {};
  // For a socket, fstat gives the same inode number that its descriptor link shows, which makes it
  // an independent source for the expected value.
  ASSERT_EQ(::fstat(sock.get(), &sock_st), 0);
  ASSERT_EQ(::fstat(p0.get(), &pipe_st), 0);

  auto set = socket_inodes(self.get(), Deadline::standard());
  ASSERT_TRUE(set) << peer_error_name(set.error());
  EXPECT_TRUE(set->contains(sock_st.st_ino));
  EXPECT_FALSE(set->contains(pipe_st.st_ino));
  // Closing the socket shows that each call reads the descriptors afresh and returns no earlier
  // set.
  sock.reset();
  auto after = socket_inodes(self.get(), Deadline::standard());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->contains(sock_st.st_ino));
  EXPECT_EQ(socket_inodes(self.get(), Deadline(Deadline::Clock::now())).error(), PeerError::TimedOut);
  // A pipe is not a directory, so no descriptor list can be opened beneath it.
  EXPECT_EQ(socket_inodes(p0.get(), Deadline::standard()).error(), PeerError::Unavailable);
}

TEST(TcpTable, RelistedRowsAreOneSocket) {
  auto a = SocketAddress::loopback_v4(27100), b = SocketAddress::loopback_v4(50000);
  SocketRow listener{a, SocketAddress::v4({0, 0, 0, 0}, 0), 70, 1000, kTcpListen};
  SocketRow est{a, b, 77, 1000, kTcpEstablished};
  // The two variants differ from est in one field each, so comparing only the addresses would
  // wrongly merge them.
  SocketRow other_inode = est;
  other_inode.inode = 78;
  SocketRow other_state = est;
  other_state.state = 8;
  SocketRow waiting{a, b, 0, 0, 6};
  // Copies stand apart from their originals, so comparing neighbours would not be enough. Of the
  // eight rows, the second listener, est and waiting go, which leaves five.
  std::vector<SocketRow> rows{listener, est, waiting, listener, est, other_inode, other_state, waiting};
  drop_relisted_rows(rows);
  // Copies of one row go, rows that differ in any field stay, and the first copies keep their order.
  EXPECT_EQ(rows, (std::vector<SocketRow>{listener, est, waiting, other_inode, other_state}));

  // A relisted connection row is no longer the duplicate that makes a connection ambiguous.
  auto tuple = *TcpTuple::make(a, b);
  // A table is read in pieces, and a change between two of them can list one socket twice. The
  // same rows are refused before the clean-up and yield inode 77 after it.
  std::vector<SocketRow> torn{est, est};
  EXPECT_EQ(connection_rows(torn, InodeSet{77}, 1000, tuple).error(), PeerError::Mismatch);
  drop_relisted_rows(torn);
  EXPECT_EQ(connection_rows(torn, InodeSet{77}, 1000, tuple), 77u);
}
