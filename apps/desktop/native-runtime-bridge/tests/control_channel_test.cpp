#include "core/control/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "core/proc/snapshot.hpp"
#include "zelk/common/clock.hpp"
#include "support/children.hpp"

namespace zelk::bridge::control {
namespace {

using namespace std::chrono_literals;
using zelk::test::Child;
using zelk::test::ChildIo;

bool unavailable(const IoError& e) { return e.is(ErrorKind::PermissionDenied, kRuntimeUnavailable); }
bool closed(const IoError& e) { return e.is(ErrorKind::TimedOut, kChannelClosed); }

std::string fresh_name() { return *proc::random_generation(); }

void send_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}
void send_header(int fd, std::uint32_t length) {
  const std::uint8_t h[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                             std::uint8_t(length)};
  send_all(fd, h);
}

// A connected pair over a real abstract listener: the accepted end (non-blocking, as the
// daemon uses it) and the connecting end.
struct Pair {
  Stream server;
  Stream client;
};
Pair connected_pair(const std::string& name) {
  auto listener = Listener::bind(name);
  EXPECT_TRUE(listener) << listener.error().debug();
  auto client = Stream::connect(name);
  EXPECT_TRUE(client) << client.error().debug();
  IoResult<common::UniqueFd> accepted = fail(IoError::bare(ErrorKind::WouldBlock));
  for (int i = 0; i < 500 && !accepted; ++i) {
    accepted = listener->accept();
    if (!accepted) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(set_nonblocking(accepted->get()));
  return Pair{Stream(std::move(*accepted)), std::move(*client)};
}

const std::atomic<bool> kNoCancel{false};

// A clock that moves only as its script says, by the number of the reading (1 for the first),
// and counts its readings so another thread can wait for the call under test to reach its wait.
class ScriptedClock final : public common::MonotonicClock {
 public:
  explicit ScriptedClock(std::function<std::chrono::nanoseconds(int reading)> script) : script_(std::move(script)) {}
  std::chrono::steady_clock::time_point now() const override {
    const int n = readings_.fetch_add(1) + 1;
    readings_.notify_all();
    return kStart + script_(n);
  }
  int readings() const { return readings_.load(); }
  // Returns once the clock has been read `n` times.
  void await_readings(int n) const {
    for (int seen = readings_.load(); seen < n; seen = readings_.load()) readings_.wait(seen);
  }
  // A deadline `after` the clock's start, read on this clock.
  Deadline deadline(std::chrono::nanoseconds after) const { return Deadline(kStart + after, *this); }

  static constexpr std::chrono::steady_clock::time_point kStart{std::chrono::hours(1)};

 private:
  std::function<std::chrono::nanoseconds(int)> script_;
  mutable std::atomic<int> readings_{0};
};

// The first reading is before the deadline, every later one after it.
std::chrono::nanoseconds passes_after_first(int reading) { return reading == 1 ? 0ms : 2h; }

TEST(ControlAddress, NameBoundsAndForm) {
  auto longest = address(std::string(95, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->length, sizeof(sa_family_t) + 1 + 107);
  EXPECT_EQ(longest->address.sun_path[0], '\0');
  EXPECT_EQ(std::string_view(longest->address.sun_path + 1, 12), "zelk-native-");
  auto too_long = address(std::string(96, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is(ErrorKind::InvalidInput, "abstract socket name must be shorter than SUN_LEN"));
}

TEST(ControlListener, ASecondBindOfTheSameNameFails) {
  auto name = fresh_name();
  auto first = Listener::bind(name);
  ASSERT_TRUE(first);
  auto second = Listener::bind(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_error(), EADDRINUSE);
  EXPECT_EQ(first->accept().error().kind(), ErrorKind::WouldBlock);
}

TEST(ControlFrames, LengthBoundsOnBothSides) {
  auto p = connected_pair(fresh_name());
  // Nothing here waits for time: a deadline that never passes.
  const ScriptedClock still([](int) { return 0ms; });
  const auto soon = [&still] { return still.deadline(1h); };

  // Exactly the reader's maximum is read.
  std::vector<std::uint8_t> payload(300, 'x');
  ASSERT_TRUE(write_frame(p.client.fd(), payload, soon(), kNoCancel));
  auto got = read_frame(p.server.fd(), 300, soon(), kNoCancel);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload);

  // One over it is refused before any payload byte is taken: the byte after the header is still
  // there.
  send_header(p.client.fd(), 301);
  send_all(p.client.fd(), std::vector<std::uint8_t>{'!'});
  EXPECT_TRUE(unavailable(read_frame(p.server.fd(), 300, soon(), kNoCancel).error()));
  std::uint8_t next = 0;
  EXPECT_EQ(::recv(p.server.fd(), &next, 1, 0), 1);
  EXPECT_EQ(next, '!');

  // A zero header is refused.
  send_header(p.client.fd(), 0);
  EXPECT_TRUE(unavailable(read_frame(p.server.fd(), 300, soon(), kNoCancel).error()));

  // The writer takes 1 byte to 1 MiB.
  EXPECT_TRUE(unavailable(write_frame(p.client.fd(), std::span<const std::uint8_t>{}, soon(), kNoCancel).error()));
  std::vector<std::uint8_t> over(kMaxWritePayload + 1, 'y');
  EXPECT_TRUE(unavailable(write_frame(p.client.fd(), over, soon(), kNoCancel).error()));
  over.pop_back();
  std::thread reader([&] {
    auto big = read_frame(p.server.fd(), kMaxWritePayload, soon(), kNoCancel);
    ASSERT_TRUE(big) << big.error().debug();
    EXPECT_EQ(big->size(), kMaxWritePayload);
  });
  EXPECT_TRUE(write_frame(p.client.fd(), over, soon(), kNoCancel));
  reader.join();
}

TEST(ControlFrames, DeadlineAndCancelBeforeAndWhileWaiting) {
  auto p = connected_pair(fresh_name());
  // Already past or already cancelled when the call starts: refused at once.
  EXPECT_TRUE(unavailable(read_frame(p.server.fd(), 16, Deadline::after(-1ms), kNoCancel).error()));
  std::atomic<bool> cancelled{true};
  EXPECT_TRUE(unavailable(read_frame(p.server.fd(), 16, Deadline::after(1s), cancelled).error()));

  // Passing while nothing arrives: the channel is closed.
  {
    ScriptedClock clock(passes_after_first);
    EXPECT_TRUE(closed(read_frame(p.server.fd(), 16, clock.deadline(50ms), kNoCancel).error()));
    EXPECT_EQ(clock.readings(), 2);  // the start, then the wait that found no data
  }

  // A flag raised by another thread while the read waits ends it the same way, whichever check
  // of the wait sees it first. The clock never reaches the deadline.
  {
    ScriptedClock clock([](int) { return 0ms; });
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
      clock.await_readings(2);  // the read has found no data and waits
      cancel.store(true);
    });
    EXPECT_TRUE(closed(read_frame(p.server.fd(), 16, clock.deadline(1h), cancel).error()));
    raiser.join();
  }

  // A writer facing a full socket: the deadline passes while there is no room.
  {
    std::vector<std::uint8_t> filler(65536, 'f');
    while (::send(p.server.fd(), filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ScriptedClock clock(passes_after_first);
    std::vector<std::uint8_t> big(kMaxWritePayload, 'z');
    auto stuck = write_frame(p.server.fd(), big, clock.deadline(50ms), kNoCancel);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(closed(stuck.error())) << stuck.error().debug();
    // Passed already at the top of a round: refused without writing.
    ScriptedClock late([](int) { return 2h; });
    EXPECT_TRUE(unavailable(write_frame(p.server.fd(), big, late.deadline(50ms), kNoCancel).error()));
  }
}

TEST(ControlFrames, EndOfStreamInsideAHeader) {
  auto p = connected_pair(fresh_name());
  const std::uint8_t half[2] = {0, 0};
  send_all(p.client.fd(), half);
  p.client.handle().reset();
  auto got = read_frame(p.server.fd(), 16, Deadline::after(2s), kNoCancel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(ControlStream, StillConnectedPeeksWithoutConsuming) {
  auto p = connected_pair(fresh_name());
  EXPECT_TRUE(p.server.assert_connected());
  send_all(p.client.fd(), std::vector<std::uint8_t>{'a'});
  EXPECT_TRUE(p.server.assert_connected());
  p.client.handle().reset();
  // The unread byte is still there; once it is read, the closed end shows.
  EXPECT_TRUE(p.server.assert_connected());
  std::uint8_t byte = 0;
  ASSERT_EQ(::recv(p.server.fd(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_TRUE(unavailable(p.server.assert_connected().error()));
}

TEST(ControlStream, PeerIsObservedOnlyForTheSameUser) {
  auto name = fresh_name();
  auto listener = Listener::bind(name);
  ASSERT_TRUE(listener);
  auto accept_one = [&] {
    IoResult<common::UniqueFd> got = fail(IoError::bare(ErrorKind::WouldBlock));
    for (int i = 0; i < 2500 && !got; ++i) {
      got = listener->accept();
      if (!got) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(got);
    return Stream(std::move(*got));
  };

  // A child of this user: observed, with its pid.
  auto same = Child::fork([name](ChildIo& io) {
    auto s = Stream::connect(name);
    io.say(s ? "connected" : "failed");
    io.hear();
  });
  EXPECT_EQ(same.read_line(), "connected");
  auto ours = accept_one().peer();
  ASSERT_TRUE(ours) << ours.error().debug();
  EXPECT_EQ(ours->identity().pid, static_cast<std::uint32_t>(same.pid()));

  // A child that dropped to another uid before connecting: refused.
  auto other = Child::fork([name](ChildIo& io) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      io.say("no-drop");
      return;
    }
    auto s = Stream::connect(name);
    io.say(s ? "connected" : "failed");
    io.hear();
  });
  auto line = other.read_line();
  if (line == "no-drop") GTEST_SKIP() << "cannot change uid here";
  ASSERT_EQ(line, "connected");
  auto theirs = accept_one().peer();
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(unavailable(theirs.error()));
}

}  // namespace
}  // namespace zelk::bridge::control
