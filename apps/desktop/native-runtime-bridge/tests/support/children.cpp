/*
 * Runs real child processes and loopback sockets for tests that need live peers. A Child holds the
 * test's ends of two pipes: lines the child reports come back through read_line, and send passes
 * commands the other way. A forked child runs a function such as serve_role with a ChildIo on the
 * opposite ends, while an exec'd child gets the command pipe as its standard input. The process is
 * killed and reaped when its Child is destroyed, and fixture folders are removed when the test
 * program exits.
 */
#include "support/children.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelk::test {
namespace {

using bridge::proc::Family;
using bridge::proc::SocketAddress;

// Repeats after short writes and interrupted calls. Any other error ends it silently, so a lost
// line shows up only as the other side waiting.
void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keeps only the given descriptors (moved to 3, 4, …) and stdio in a freshly forked child.
void keep_only(std::initializer_list<int> fds) {
  std::vector<int> high;
  // Copying to 100 and above first keeps dup2 from overwriting a descriptor still to be moved.
  // With {5, 3}, for example, moving 5 straight to 3 would destroy the second source.
  for (int fd : fds) high.push_back(::fcntl(fd, F_DUPFD, 100));
  int next = 3;
  for (int fd : high) ::dup2(fd, next++);
  ::syscall(SYS_close_range, next, ~0U, 0);
}

// Empty when the link cannot be read, which the wait in Child::exec treats as not there yet.
std::string exe_of(pid_t pid) {
  char buf[4096];
  auto link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void ChildIo::say(std::string_view line) const {
  std::string text(line);
  text.push_back('\n');
  write_text(report, text);
}

// Reads byte by byte so that nothing after the line feed is taken. A second command stays in the
// pipe, where the poll in serve_role still sees it.
std::string ChildIo::hear() const {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(command, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

Child Child::fork(std::function<void(ChildIo&)> body) {
  int report[2], command[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(command[1]);
    // The report end becomes 3 and the command end 4, the numbers given to ChildIo on the next
    // line; the two orders must agree.
    keep_only({report[1], command[0]});
    ChildIo io{3, 4};
    body(io);
    ::_exit(0);
  }
  // The parent closes the child's ends below. If it kept the report pipe's write end, read_line
  // would never see end of file when the child dies.
  Child c;
  c.pid_ = pid;
  c.report_.reset(report[0]);
  c.command_.reset(command[1]);
  ::close(report[1]);
  ::close(command[0]);
  return c;
}

Child Child::exec(const std::vector<std::string>& argv, bool report_stdout) {
  int command[2];
  int report[2] = {-1, -1};
  if (::pipe2(command, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  if (report_stdout && ::pipe2(report, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(command[0], 0);
    // dup2 clears close-on-exec on the copy, so standard input and output survive the exec while
    // everything from 3 up is closed.
    if (report_stdout) ::dup2(report[1], 1);
    ::syscall(SYS_close_range, 3, ~0U, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(command[0]);
  Child c;
  c.pid_ = pid;
  c.command_.reset(command[1]);
  if (report_stdout) {
    ::close(report[1]);
    c.report_.reset(report[0]);
  }
  // The /proc link holds a resolved path, so argv[0] is made canonical before comparing.
  auto target = std::filesystem::canonical(argv.at(0)).string();
  // Until execv succeeds, the child still shows the test program's image. This polls for up to
  // 1000 * 5 ms, about five seconds, and the expectation below then reports a child that never got
  // there.
  for (int i = 0; i < 1000 && exe_of(pid) != target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(exe_of(pid), target);
  return c;
}

// The source's pid becomes -1, so its destructor does not kill the process that now belongs to the
// new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      report_(std::move(other.report_)),
      command_(std::move(other.command_)),
      buffered_(std::move(other.buffered_)) {}

Child::~Child() {
  // Covers moved-from objects and a failed fork. It must come before the kill, since kill(-1)
  // would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string Child::read_line(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks in the buffer before reading, because one read can bring several lines: with "a\nb\n"
    // the first call returns "a" and the next returns "b" without touching the pipe.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "child " << pid_ << " reported nothing";
      return {};
    }
    struct pollfd p {report_.get(), POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline is checked again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(report_.get(), buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "child " << pid_ << " closed its report pipe";
      return {};
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::send(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_text(command_.get(), text);
}

void Child::kill_now() { ::kill(pid_, SIGKILL); }

void Child::wait_exited() {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so its /proc entry stays and the destructor can still reap
  // it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Removes this program's fixture folders when it ends (forked children _exit and leave them).
struct FixtureSweeper {
  std::vector<std::filesystem::path> dirs;
  ~FixtureSweeper() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

std::filesystem::path fixture_dir(std::string_view name) {
  static std::atomic<int> counter{0};
  // A static object, so its destructor runs at normal program exit.
  static FixtureSweeper sweeper;
  // The pid separates test programs running at once and the counter separates calls with the same
  // name.
  auto dir = std::filesystem::path(ZELK_TEST_BUILD_DIR) / "test-fixtures" / "proc" /
             (std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same pid may have left a folder of this name.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sweeper.dirs.push_back(dir);
  return dir;
}

common::UniqueFd listen_on(const SocketAddress& address, bool reuse_port) {
  int domain = address.family == Family::V4 ? AF_INET : AF_INET6;
  common::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Both options must be set before bind to affect it. IPV6_V6ONLY keeps an IPv6 listener from
  // taking IPv4 connections on the same port.
  if (reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (domain == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = address.to_native(ss);
  // A failed bind or listen gives back an invalid descriptor, which ipv6_loopback_available and
  // serve_role test for.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) fd.reset();
  return fd;
}

SocketAddress local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddress::from_native(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress{});
}

SocketAddress peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddress::from_native(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress{});
}

bool ipv6_loopback_available() {
  auto fd = listen_on(SocketAddress::loopback_v6(0));
  return fd.valid();
}

void serve_role(ChildIo& io, SocketAddress address, bool accept, bool reuse_port) {
  auto listener = listen_on(address, reuse_port);
  if (!listener) {
    io.say("error listen");
    return;
  }
  // Reads the port back from the socket, since the address may have asked for port 0.
  io.say("port " + std::to_string(local_address(listener.get()).port));
  std::vector<common::UniqueFd> accepted;
  std::string pending;
  while (true) {
    // Without `accept` the listener is polled for no events. Clients can still connect, because
    // the kernel completes the handshake, but their connections stay in the backlog.
    struct pollfd p[2] = {{io.command, POLLIN, 0}, {listener.get(), static_cast<short>(accept ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted.emplace_back(fd);
        io.say("accepted");
      }
    }
    // POLLHUP means the test closed its end. hear() then returns an empty line, which like any
    // unknown command ends the role.
    if (p[0].revents & (POLLIN | POLLHUP)) {
      std::string line = io.hear();
      if (line == "write") {
        for (auto& a : accepted) write_text(a.get(), "x");
        io.say("written");
      } else if (line == "close") {
        accepted.clear();
        io.say("closed");
      } else {
        return;
      }
    }
  }
}

}  // namespace zelk::test
