/*
 * Checks that a loopback TCP endpoint or connection can be tied to one observed process, and that
 * doubtful cases are refused. Forked children play server, client or bystander and talk to the
 * test in single lines such as "ready" or "port N", which also order the steps between the
 * processes. The test observes a child by pid, then asks about a listener, connects to it, or
 * accepts from it and captures both ends. The error tells what failed: Mismatch for sockets that
 * do not fit, Changed for an observation that no longer holds. Observations and proofs each have
 * their own latch, so many tests also check which of them was set.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proc/loopback.hpp"
#include "support/children.hpp"

using namespace zelk::bridge::proc;
using zelk::test::Child;
using zelk::test::ChildIo;

namespace {

// The prefix "port " is five characters long, so "port 40123" gives 40123. Another line, such as
// "error" from a child that could not bind, fails the expectation and gives 0 without ending the
// test.
std::uint16_t reported_port(Child& child) {
  auto line = child.read_line();
  EXPECT_TRUE(line.starts_with("port ")) << line;
  return line.starts_with("port ") ? static_cast<std::uint16_t>(std::stoi(line.substr(5))) : 0;
}

// The endpoint holds the port the child reported, not the one that was asked for.
struct Server {
  Child child;
  SocketAddress endpoint;
};

Server serve(SocketAddress where, bool accept = true, bool reuse_port = false) {
  auto child = Child::fork([=](ChildIo& io) { zelk::test::serve_role(io, where, accept, reuse_port); });
  auto port = reported_port(child);
  SocketAddress endpoint = where;
  endpoint.port = port;
  return Server{std::move(child), endpoint};
}

// Gives null after a failed expectation, so callers must assert the result before using it. The
// pointer is shared because each proof from connect_shared keeps a reference to the observation.
std::shared_ptr<const ObservedProcess> observe(pid_t pid) {
  auto o = ObservedProcess::from_pid(pid);
  EXPECT_TRUE(o) << peer_error_name(o.error());
  return o ? std::make_shared<const ObservedProcess>(std::move(*o)) : nullptr;
}

// The child says "ready" and then blocks in hear, which keeps it alive as a process that opens no
// socket of its own. Reading the line first means the child is already running its body when it is
// observed.
Child idle_child() {
  auto c = Child::fork([](ChildIo& io) {
    io.say("ready");
    io.hear();
  });
  EXPECT_EQ(c.read_line(), "ready");
  return c;
}

// The IPv6 entry is left out on machines without ::1, so loops over this list still cover IPv4
// there.
std::vector<SocketAddress> loopbacks() {
  std::vector<SocketAddress> out{SocketAddress::loopback_v4(0)};
  if (zelk::test::ipv6_loopback_available()) out.push_back(SocketAddress::loopback_v6(0));
  return out;
}

}  // namespace

TEST(LoopbackListener, ChildOwnsItsListener) {
  for (const auto& where : loopbacks()) {
    auto server = serve(where, false);
    auto observed = observe(server.child.pid());
    ASSERT_TRUE(observed);
    EXPECT_TRUE(observed->owns_listener(server.endpoint)) << server.endpoint.text();

    // Another port: nobody listens there; the failure is the question's, not the process's.
    auto elsewhere = server.endpoint;
    // Port 65535 plus one would wrap to 0, which is refused as Invalid and not as Mismatch, so 1
    // is used instead. Otherwise 40123 becomes 40124.
    elsewhere.port = static_cast<std::uint16_t>(elsewhere.port == 65535 ? 1 : elsewhere.port + 1);
    auto missing = observed->owns_listener(elsewhere);
    EXPECT_EQ(missing.error(), PeerError::Mismatch);
    EXPECT_FALSE(observed->latched());
  }
}

TEST(LoopbackListener, InvalidEndpointsLeaveTheLatchAlone) {
  auto server = serve(SocketAddress::loopback_v4(0), false);
  auto observed = observe(server.child.pid());
  ASSERT_TRUE(observed);
  // Sixteen bytes with only the last one set are the address ::1.
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  for (const auto& bad : {SocketAddress::v4({127, 0, 0, 2}, server.endpoint.port), SocketAddress::loopback_v4(0),
                          SocketAddress::v6(one, server.endpoint.port, 0, 1),
                          SocketAddress::v6(one, server.endpoint.port, 3, 0)}) {
    EXPECT_EQ(observed->owns_listener(bad).error(), PeerError::Invalid) << bad.text();
    EXPECT_EQ(OwnedObservedTcp::connect_shared(observed, bad, Deadline::standard()).error(), PeerError::Invalid);
  }
  EXPECT_FALSE(observed->latched());
  // The same observation still answers a proper question after the refused ones.
  EXPECT_TRUE(observed->owns_listener(server.endpoint));
}

TEST(LoopbackListener, ForeignAndAmbiguousListenersAreRefused) {
  // The test program's own listener: the observed child does not hold it.
  auto child = idle_child();
  auto observed = observe(child.pid());
  ASSERT_TRUE(observed);
  auto mine = zelk::test::listen_on(SocketAddress::loopback_v4(0));
  auto my_endpoint = zelk::test::local_address(mine.get());
  EXPECT_EQ(observed->owns_listener(my_endpoint).error(), PeerError::Mismatch);
  EXPECT_FALSE(observed->latched());

  // A wildcard listener on the port does not prove the loopback endpoint.
  auto wildcard = serve(SocketAddress::v4({0, 0, 0, 0}, 0), false);
  auto observed_wildcard = observe(wildcard.child.pid());
  ASSERT_TRUE(observed_wildcard);
  EXPECT_EQ(observed_wildcard->owns_listener(SocketAddress::loopback_v4(wildcard.endpoint.port)).error(),
            PeerError::Mismatch);

  // Two listeners on one endpoint (port reuse): either could take the connection.
  auto first = serve(SocketAddress::loopback_v4(0), false, true);
  // The second server is given the first one's actual port, so both listen on the same address and
  // port. The kernel allows this only when both sockets asked for port reuse before binding.
  auto second = serve(first.endpoint, false, true);
  auto observed_first = observe(first.child.pid());
  ASSERT_TRUE(observed_first);
  EXPECT_EQ(observed_first->owns_listener(first.endpoint).error(), PeerError::Mismatch);

  // A listener next to a wildcard listener on the same port.
  auto any = serve(SocketAddress::v4({0, 0, 0, 0}, 0), false, true);
  // The wildcard server picks the port and this one binds the same number on 127.0.0.1. The
  // observed process does own the exact endpoint here, yet the wildcard listener beside it is
  // enough for a refusal.
  auto beside = serve(SocketAddress::loopback_v4(any.endpoint.port), false, true);
  auto observed_beside = observe(beside.child.pid());
  ASSERT_TRUE(observed_beside);
  EXPECT_EQ(observed_beside->owns_listener(beside.endpoint).error(), PeerError::Mismatch);
}

TEST(LoopbackListener, SocketOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket under another uid";
  // The process runs with our uids, but its listening socket was made while its filesystem uid
  // was another one, so the kernel lists the socket under that uid.
  auto child = Child::fork([](ChildIo& io) {
    ::setfsuid(65534);
    // The kernel takes a socket's owner from the filesystem uid at creation. The uid is therefore
    // switched only around this call, and bind and listen run under the normal one without
    // changing the owner.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setfsuid(0);
    auto addr = SocketAddress::loopback_v4(0);
    sockaddr_storage ss{};
    socklen_t len = addr.to_native(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
      io.say("error");
      return;
    }
    io.say("port " + std::to_string(zelk::test::local_address(fd).port));
    io.hear();
  });
  auto port = reported_port(child);
  auto observed = observe(child.pid());
  ASSERT_TRUE(observed);
  // The child really holds this listener, so the refusal comes from the socket's uid and not from
  // a missing descriptor.
  EXPECT_EQ(observed->owns_listener(SocketAddress::loopback_v4(port)).error(), PeerError::Mismatch);
}

TEST(LoopbackClient, ProvesTheServerOwnsTheAcceptedSocket) {
  for (const auto& where : loopbacks()) {
    auto server = serve(where);
    auto observed = observe(server.child.pid());
    ASSERT_TRUE(observed);
    auto proof = OwnedObservedTcp::connect_shared(observed, server.endpoint, Deadline::standard());
    ASSERT_TRUE(proof) << peer_error_name(proof.error()) << " " << server.endpoint.text();
    EXPECT_EQ(server.child.read_line(), "accepted");
    EXPECT_EQ(proof->tuple().remote, server.endpoint);
    EXPECT_EQ(proof->tuple().local, zelk::test::local_address(proof->native_handle()));
    // Accepting creates a new socket beside the listening one, so the proof must have found two
    // different rows.
    EXPECT_NE(proof->server_rows().listener, proof->server_rows().accepted);
    // One reference is the test's own and the other is held by the proof.
    EXPECT_EQ(observed.use_count(), 2);
    EXPECT_TRUE(proof->recheck());

    // Data the caller has not read yet does not fail the proof.
    server.child.send("write");
    EXPECT_EQ(server.child.read_line(), "written");
    struct pollfd p {proof->native_handle(), POLLIN, 0};
    // Waits up to two seconds for the byte to arrive, so that the recheck below really runs with
    // unread data in the socket.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(proof->recheck());

    // The server closes its end: the proof fails and stays failed without looking again.
    server.child.send("close");
    // Waiting for this line makes sure the server has closed its socket before the proof is
    // checked again.
    EXPECT_EQ(server.child.read_line(), "closed");
    char byte;
    ASSERT_EQ(::recv(proof->native_handle(), &byte, 1, 0), 1);  // drain the byte, leaving end of file
    EXPECT_EQ(proof->recheck().error(), PeerError::Mismatch);
    EXPECT_TRUE(proof->latched());
    EXPECT_EQ(proof->recheck().error(), PeerError::Mismatch);
    // The process itself is still the observed one.
    EXPECT_FALSE(observed->latched());
    // Only the accepted socket was closed. The listener is still open, so the observation can
    // still vouch for the endpoint.
    EXPECT_TRUE(observed->owns_listener(server.endpoint));
  }
}

TEST(LoopbackClient, ServerExitClosesEverySharedProof) {
  auto server = serve(SocketAddress::loopback_v4(0));
  auto observed = observe(server.child.pid());
  ASSERT_TRUE(observed);
  auto first = OwnedObservedTcp::connect_shared(observed, server.endpoint, Deadline::standard());
  ASSERT_TRUE(first);
  auto second = OwnedObservedTcp::connect_shared(observed, server.endpoint, Deadline::standard());
  ASSERT_TRUE(second);
  server.child.kill_now();
  // The exit has to be complete before the recheck; otherwise the process could still look alive.
  server.child.wait_exited();
  // This recheck finds the process gone and latches the shared observation. The second proof and
  // the direct listener question use the same observation, so they report Changed as well.
  EXPECT_EQ(first->recheck().error(), PeerError::Changed);
  EXPECT_TRUE(observed->latched());
  EXPECT_EQ(second->recheck().error(), PeerError::Changed);
  EXPECT_EQ(observed->owns_listener(server.endpoint).error(), PeerError::Changed);
}

TEST(LoopbackClient, RefusesWhenTheEndpointIsNotTheObservedProcesss) {
  auto server = serve(SocketAddress::loopback_v4(0));
  auto bystander = idle_child();
  auto observed = observe(bystander.pid());
  ASSERT_TRUE(observed);
  EXPECT_EQ(OwnedObservedTcp::connect_shared(observed, server.endpoint, Deadline::standard()).error(),
            PeerError::Mismatch);
  EXPECT_EQ(observed.use_count(), 1);  // the failed proof let its reference go

  auto wildcard = serve(SocketAddress::v4({0, 0, 0, 0}, 0));
  auto observed_wildcard = observe(wildcard.child.pid());
  ASSERT_TRUE(observed_wildcard);
  EXPECT_EQ(OwnedObservedTcp::connect_shared(observed_wildcard, SocketAddress::loopback_v4(wildcard.endpoint.port),
                                             Deadline::standard())
                .error(),
            PeerError::Mismatch);
}

TEST(LoopbackClient, AmbiguousListenersAreRefused) {
  // Two sockets listening on the endpoint (port reuse): either may take the connection, so the
  // accepted socket proves nothing about the observed process, whichever of them accepts.
  auto first = serve(SocketAddress::loopback_v4(0), true, true);
  auto second = serve(first.endpoint, true, true);
  auto observed = observe(first.child.pid());
  ASSERT_TRUE(observed);
  EXPECT_EQ(OwnedObservedTcp::connect_shared(observed, first.endpoint, Deadline::standard()).error(),
            PeerError::Mismatch);
  EXPECT_EQ(observed.use_count(), 1);
  // The refusal concerns the endpoint, so the observed process can still be used for other
  // questions.
  EXPECT_FALSE(observed->latched());

  // A wildcard listener beside the one on the endpoint.
  auto any = serve(SocketAddress::v4({0, 0, 0, 0}, 0), true, true);
  auto beside = serve(SocketAddress::loopback_v4(any.endpoint.port), true, true);
  auto observed_beside = observe(beside.child.pid());
  ASSERT_TRUE(observed_beside);
  EXPECT_EQ(OwnedObservedTcp::connect_shared(observed_beside, beside.endpoint, Deadline::standard()).error(),
            PeerError::Mismatch);
}

TEST(LoopbackClient, WaitsForTheAcceptUntilTheDeadline) {
  // The connection completes in the kernel, but the server never accepts it, so its accepted
  // socket never gets an inode.
  auto server = serve(SocketAddress::loopback_v4(0), false);
  auto observed = observe(server.child.pid());
  ASSERT_TRUE(observed);
  // Taken before the deadline is computed, so a call that waits until the deadline cannot measure
  // less than 300 milliseconds.
  auto start = Deadline::Clock::now();
  auto r = OwnedObservedTcp::connect_shared(observed, server.endpoint, Deadline::after(std::chrono::milliseconds(300)));
  // The observed process does own the listener, so the missing accepted socket ends as a timeout
  // and not as Mismatch.
  EXPECT_EQ(r.error(), PeerError::TimedOut);
  EXPECT_GE(Deadline::Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_FALSE(observed->latched());

  // Nobody listening: the connect itself fails.
  auto closed = zelk::test::listen_on(SocketAddress::loopback_v4(0));
  // Binding and then closing gives a port that was free a moment ago. The number must be read
  // before the reset, while the descriptor is still open.
  auto port = zelk::test::local_address(closed.get()).port;
  closed.reset();
  EXPECT_EQ(OwnedObservedTcp::connect_shared(observed, SocketAddress::loopback_v4(port), Deadline::standard()).error(),
            PeerError::Io);
}

namespace {

// Keeps both descriptors open for as long as the connection is examined, since the proof needs the
// listening socket as well as the accepted one. The tuple is seen from the server: local is this
// program's end and remote is the client's.
struct Incoming {
  zelk::common::UniqueFd listener;
  zelk::common::UniqueFd accepted;
  TcpTuple tuple;
};

// The test program is the server: a child connects to its listener and the test accepts.
Incoming accept_from(Child& client, zelk::common::UniqueFd listener) {
  Incoming in;
  in.listener = std::move(listener);
  auto endpoint = zelk::test::local_address(in.listener.get());
  // Sends the family number and the port, separated by a space. The address is left out because
  // the child always connects to loopback, which is also how it reaches a wildcard listener.
  client.send(std::to_string(static_cast<int>(endpoint.family)) + " " + std::to_string(endpoint.port));
  // The kernel completes the connection from the listen queue before accept is called, so waiting
  // for this line first does not deadlock, and the accept below finds a connection ready.
  EXPECT_EQ(client.read_line(), "connected");
  in.accepted.reset(::accept4(in.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  in.tuple = TcpTuple{zelk::test::local_address(in.accepted.get()), zelk::test::peer_address(in.accepted.get())};
  return in;
}

// Starts a client that waits for its target, connects, and closes its socket when told to. Callers
// create it before they open their listener, so the child inherits no copy of the listening
// socket.
Child connecting_child() {
  auto c = Child::fork([](ChildIo& io) {
    io.say("ready");
    auto line = io.hear();
    auto space = line.find(' ');
    auto family = static_cast<Family>(std::stoi(line.substr(0, space)));
    auto port = static_cast<std::uint16_t>(std::stoi(line.substr(space + 1)));
    auto to = family == Family::V4 ? SocketAddress::loopback_v4(port) : SocketAddress::loopback_v6(port);
    sockaddr_storage ss{};
    socklen_t len = to.to_native(ss);
    int fd = ::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      io.say("error");
      return;
    }
    io.say("connected");
    io.hear();  // "close"
    ::close(fd);
    io.say("closed");
    // Stays alive after closing the socket, so that a later failure is due to the connection and
    // not to the process having exited.
    io.hear();
  });
  EXPECT_EQ(c.read_line(), "ready");
  return c;
}

}  // namespace

TEST(LoopbackIncoming, ProvesBothEndsOfAnAcceptedConnection) {
  for (const auto& where : loopbacks()) {
    auto client = connecting_child();
    auto in = accept_from(client, zelk::test::listen_on(where));
    ASSERT_TRUE(in.tuple.valid()) << in.tuple.local.text() << " " << in.tuple.remote.text();
    auto self = ObservedProcess::from_pid(::getpid());
    ASSERT_TRUE(self);
    auto client_obs = ObservedProcess::from_pid(client.pid());
    ASSERT_TRUE(client_obs);

    // The client observation is moved into the capture, while the server's is passed without a
    // move and can be compared or used again afterwards.
    auto proof = ObservedIncoming::capture(*self, std::move(*client_obs), in.tuple, Deadline::standard());
    ASSERT_TRUE(proof) << peer_error_name(proof.error());
    EXPECT_EQ(proof->server().identity(), self->identity());
    EXPECT_NE(proof->server_rows().listener, proof->server_rows().accepted);
    // A TCP row without an owning socket file shows inode 0, so a nonzero value means a socket was
    // found for the client's end.
    EXPECT_NE(proof->client_inode(), 0u);
    EXPECT_TRUE(proof->recheck());

    // The client hangs up: our accepted socket is no longer established.
    client.send("close");
    EXPECT_EQ(client.read_line(), "closed");
    // Mismatch and not Changed, because both processes are still running and only the connection
    // has gone.
    EXPECT_EQ(proof->recheck().error(), PeerError::Mismatch);
    EXPECT_TRUE(proof->latched());
    EXPECT_EQ(proof->recheck().error(), PeerError::Mismatch);
  }
}

TEST(LoopbackIncoming, RefusesAConnectionOwnedByAnotherProcess) {
  auto client = connecting_child();
  auto in = accept_from(client, zelk::test::listen_on(SocketAddress::loopback_v4(0)));
  auto self = ObservedProcess::from_pid(::getpid());
  ASSERT_TRUE(self);

  // A process that holds no socket of this connection is not its client.
  auto bystander = idle_child();
  auto other = ObservedProcess::from_pid(bystander.pid());
  ASSERT_TRUE(other);
  EXPECT_EQ(ObservedIncoming::capture(*self, std::move(*other), in.tuple, Deadline::standard()).error(),
            PeerError::Mismatch);

  // Nor is the real client the server of it.
  auto client_as_server = ObservedProcess::from_pid(client.pid());
  ASSERT_TRUE(client_as_server);
  // Two observations of one pid are needed, because the client argument is moved from. The client
  // part is true here, so the refusal comes from the server part: this process holds neither the
  // listener nor the accepted socket.
  auto client_again = ObservedProcess::from_pid(client.pid());
  ASSERT_TRUE(client_again);
  EXPECT_EQ(ObservedIncoming::capture(*client_as_server, std::move(*client_again), in.tuple, Deadline::standard())
                .error(),
            PeerError::Mismatch);

  auto fine = ObservedProcess::from_pid(client.pid());
  ASSERT_TRUE(fine);
  // Both processes are the right ones, but the deadline has already passed when the capture
  // starts. The result TimedOut also shows that the two refusals above did not latch self, since a
  // latched server gives Changed.
  EXPECT_EQ(ObservedIncoming::capture(*self, std::move(*fine), in.tuple,
                                      Deadline(Deadline::Clock::now()))
                .error(),
            PeerError::TimedOut);
  auto invalid = ObservedProcess::from_pid(client.pid());
  ASSERT_TRUE(invalid);
  // Both ends of this tuple are the same address and port, which is refused as Invalid although
  // the processes are right.
  EXPECT_EQ(ObservedIncoming::capture(*self, std::move(*invalid), TcpTuple{in.tuple.local, in.tuple.local},
                                      Deadline::standard())
                .error(),
            PeerError::Invalid);
}

TEST(LoopbackIncoming, WildcardListenerIsRefused) {
  // The connection reaches 127.0.0.1, but through a listener on every address of the port.
  auto client = connecting_child();
  auto in = accept_from(client, zelk::test::listen_on(SocketAddress::v4({0, 0, 0, 0}, 0)));
  ASSERT_TRUE(in.tuple.valid()) << in.tuple.local.text() << " " << in.tuple.remote.text();
  auto self = ObservedProcess::from_pid(::getpid());
  ASSERT_TRUE(self);
  auto client_obs = ObservedProcess::from_pid(client.pid());
  ASSERT_TRUE(client_obs);
  EXPECT_EQ(ObservedIncoming::capture(*self, std::move(*client_obs), in.tuple, Deadline::standard()).error(),
            PeerError::Mismatch);
  EXPECT_FALSE(self->latched());
}

TEST(LoopbackIncoming, LatchedServerObservationIsRefused) {
  auto client = connecting_child();
  auto in = accept_from(client, zelk::test::listen_on(SocketAddress::loopback_v4(0)));
  auto self = ObservedProcess::from_pid(::getpid());
  ASSERT_TRUE(self);
  // Set by hand on an observation whose process is still running. The connection and the client
  // are both good, so Changed can only come from the server's latch.
  self->latch();
  auto client_obs = ObservedProcess::from_pid(client.pid());
  ASSERT_TRUE(client_obs);
  EXPECT_EQ(ObservedIncoming::capture(*self, std::move(*client_obs), in.tuple, Deadline::standard()).error(),
            PeerError::Changed);
}
