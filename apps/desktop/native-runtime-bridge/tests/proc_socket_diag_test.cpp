// The kernel's socket diagnostics answer a proof's questions exactly as the TCP table does, and a
// step that cannot ask them falls back on the table.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proc/process.hpp"
#include "core/proc/socket_diag.hpp"
#include "support/children.hpp"

using namespace zelk::bridge::proc;
using zelk::common::UniqueFd;

namespace {

std::vector<SocketAddress> loopbacks() {
  std::vector<SocketAddress> out{SocketAddress::loopback_v4(0)};
  if (zelk::test::ipv6_loopback_available()) out.push_back(SocketAddress::loopback_v6(0));
  return out;
}

SocketAddress unspecified(Family family, std::uint16_t port) {
  return family == Family::V4 ? SocketAddress::v4({0, 0, 0, 0}, port)
                              : SocketAddress::v6(std::array<std::uint8_t, 16>{}, port);
}

UniqueFd connect_to(const SocketAddress& to) {
  UniqueFd fd(::socket(to.family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = to.to_native(ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) fd.reset();
  return fd;
}

// Every answer of the three questions as one comparable text.
template <class T>
std::string text(const PeerResult<T>& r) {
  if (!r) return std::string(peer_error_name(r.error()));
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::optional<ServerRowIdentity>>) {
    return *r ? std::to_string((*r)->listener) + "/" + std::to_string((*r)->accepted) : "none";
  } else {
    return *r ? std::to_string(**r) : "none";
  }
}

struct Answers {
  std::vector<std::string> listener, server, connection;
  bool fell_back = false;  // whether a step read the whole table
  bool operator==(const Answers& o) const {
    return listener == o.listener && server == o.server && connection == o.connection;
  }
  friend std::ostream& operator<<(std::ostream& out, const Answers& a) {
    for (const auto* list : {&a.listener, &a.server, &a.connection}) {
      for (const auto& answer : *list) out << answer << " ";
      out << "| ";
    }
    return out;
  }
};

// Asks the questions of one step each, with the diagnostics on or off.
Answers ask(const Process& self, bool diagnostics, const std::vector<SocketAddress>& endpoints,
            const std::vector<TcpTuple>& tuples) {
  use_socket_diag_for_tests(diagnostics);
  Answers a;
  for (const auto& endpoint : endpoints) {
    StepReading step;
    a.listener.push_back(text(self.listener(endpoint, Deadline::standard(), step)));
    a.fell_back = a.fell_back || step.table_only();
  }
  for (const auto& tuple : tuples) {
    StepReading step;
    a.server.push_back(text(self.server(tuple, Deadline::standard(), step)));
    a.connection.push_back(text(self.connection(tuple.reversed(), Deadline::standard(), step)));
    a.fell_back = a.fell_back || step.table_only();
  }
  use_socket_diag_for_tests(true);
  return a;
}

}  // namespace

// The test program is both ends: every question about its listeners and connections, asked of
// the diagnostics and of the table, gets the same answer, including the refusals (a wildcard or a
// second listener on the port, a connection no longer established, one not yet accepted, a
// listener nobody holds).
TEST(SocketDiag, AnswersEveryQuestionAsTheTableDoes) {
  auto self = Process::from_pid(::getpid(), Deadline::standard());
  ASSERT_TRUE(self) << peer_error_name(self.error());
  for (const auto& where : loopbacks()) {
    const Family family = where.family;
    auto listener = zelk::test::listen_on(where);
    const auto endpoint = zelk::test::local_address(listener.get());
    auto client = connect_to(endpoint);
    ASSERT_TRUE(client);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const TcpTuple open{endpoint, zelk::test::local_address(client.get())};

    // Hung up by the client: the accepted socket is left in CLOSE_WAIT.
    auto leaving = connect_to(endpoint);
    UniqueFd left(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const TcpTuple closed{endpoint, zelk::test::local_address(leaving.get())};
    leaving.reset();
    pollfd hung_up{left.get(), POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hung_up, 1, 5000), 1);

    // Connected in the kernel but not accepted yet: its socket has no inode.
    auto waiting = connect_to(endpoint);
    const TcpTuple unaccepted{endpoint, zelk::test::local_address(waiting.get())};

    // Two listeners on one endpoint, and one beside a wildcard listener on its port.
    auto reused = zelk::test::listen_on(where, true);
    const auto reused_endpoint = zelk::test::local_address(reused.get());
    auto reused_twin = zelk::test::listen_on(reused_endpoint, true);
    auto wildcard = zelk::test::listen_on(unspecified(family, 0), true);
    auto beside_wildcard = where;
    beside_wildcard.port = zelk::test::local_address(wildcard.get()).port;
    auto beside = zelk::test::listen_on(beside_wildcard, true);
    ASSERT_TRUE(reused && reused_twin && wildcard && beside);

    // A port nobody listens on any more.
    auto gone = zelk::test::listen_on(where);
    auto nobody = zelk::test::local_address(gone.get());
    gone.reset();

    const std::vector<SocketAddress> endpoints{endpoint, reused_endpoint, beside_wildcard, nobody};
    const std::vector<TcpTuple> tuples{open, unaccepted, closed};
    const auto with = ask(*self, true, endpoints, tuples);
    const auto without = ask(*self, false, endpoints, tuples);
    EXPECT_EQ(with, without) << endpoint.text();
    EXPECT_FALSE(with.fell_back);
    EXPECT_TRUE(without.fell_back);

    EXPECT_EQ(with.listener, (std::vector<std::string>{"ok", "Mismatch", "Mismatch", "Mismatch"}));
    ASSERT_EQ(with.server.size(), 3u);
    EXPECT_NE(with.server[0], "none");
    EXPECT_EQ(with.server[1], "none");
    EXPECT_EQ(with.server[2], "Mismatch");
    EXPECT_NE(with.connection[0], "none");
    EXPECT_NE(with.connection[0], "Mismatch");
  }
}

// A look-up of a tuple that has no connection is answered by the kernel with the listener that
// would take it; that listener is not the tuple's socket. The listening sockets on a port are all
// listed, the wildcard one among them.
TEST(SocketDiag, LooksUpOnlyTheTupleAndListsEveryListenerOnThePort) {
  auto diag = SocketDiag::open();
  ASSERT_TRUE(diag) << peer_error_name(diag.error());
  for (const auto& where : loopbacks()) {
    auto listener = zelk::test::listen_on(where, true);
    const auto endpoint = zelk::test::local_address(listener.get());
    auto nobody = zelk::test::listen_on(where);
    auto absent_peer = zelk::test::local_address(nobody.get());
    nobody.reset();
    auto none = diag->connection(TcpTuple{endpoint, absent_peer}, Deadline::standard());
    ASSERT_TRUE(none) << peer_error_name(none.error());
    EXPECT_FALSE(*none);

    auto client = connect_to(endpoint);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const TcpTuple tuple{zelk::test::local_address(client.get()), endpoint};
    auto found = diag->connection(tuple, Deadline::standard());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->state, kTcpEstablished);
    EXPECT_EQ((*found)->uid, ::geteuid());
    EXPECT_NE((*found)->inode, 0u);

    auto twin = zelk::test::listen_on(endpoint, true);
    auto wildcard = zelk::test::listen_on(unspecified(where.family, endpoint.port), true);
    auto rows = diag->listeners(where.family, endpoint.port, Deadline::standard());
    ASSERT_TRUE(rows) << peer_error_name(rows.error());
    std::size_t exact = 0, any = 0;
    for (const auto& row : *rows) {
      EXPECT_EQ(row.state, kTcpListen);
      EXPECT_EQ(row.local.port, endpoint.port);
      exact += row.local == endpoint;
      any += row.local.has_unspecified_host();
    }
    EXPECT_EQ(exact, 2u);
    EXPECT_EQ(any, wildcard ? 1u : 0u);
  }
}
