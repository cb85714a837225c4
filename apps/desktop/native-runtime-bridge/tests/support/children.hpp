// Real child processes and sockets for the peer tests: a forked child that runs a role and talks
// to the test over two pipes, an exec'd child, loopback listeners, and a private fixture folder
// under the build tree. A Child is killed and reaped when it goes out of scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/proc/tcp_table.hpp"
#include "zelk/common/files.hpp"

namespace zelk::test {

// The child's ends of its two pipes.
struct ChildIo {
  int report = -1;   // child -> test
  int command = -1;  // test -> child
  void say(std::string_view line) const;
  // One line from the test; empty at end of file.
  std::string hear() const;
};

class Child {
 public:
  // Forks; the child closes every other descriptor it inherited, runs `body`, then _exits.
  static Child fork(std::function<void(ChildIo&)> body);
  // Forks and execs `argv` (absolute path first); its stdin is the command pipe. Returns once the
  // child's image is the program named by argv[0]. With `report_stdout`, its standard output is
  // the report pipe that read_line reads.
  static Child exec(const std::vector<std::string>& argv, bool report_stdout = false);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // One line the child reported, without its line feed; fails the test after the time-out. The
  // line is an event the test waits for: the bound only ends a test whose child never reports,
  // so it is generous enough for a machine with every core busy.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void send(std::string_view line);
  // SIGKILL without reaping: the /proc entry stays (a zombie) until the Child is dropped.
  void kill_now();
  // Waits until the child is a zombie (exited, not reaped).
  void wait_exited();

 private:
  Child() = default;
  pid_t pid_ = -1;
  common::UniqueFd report_;
  common::UniqueFd command_;
  std::string buffered_;
};

// A private folder for this test program's fixtures (not under /tmp).
std::filesystem::path fixture_dir(std::string_view name);

// A listening TCP socket bound to `address` (port 0 picks one); SO_REUSEPORT when asked.
common::UniqueFd listen_on(const bridge::proc::SocketAddress& address, bool reuse_port = false);
bridge::proc::SocketAddress local_address(int fd);
bridge::proc::SocketAddress peer_address(int fd);
bool ipv6_loopback_available();

// The forked-child role of a loopback server: listens on `address` and reports "port N"; accepts
// connections when `accept` is set and keeps them open. Commands: "write" sends one byte on every
// accepted connection, "close" closes them, "quit" ends the child.
void serve_role(ChildIo& io, bridge::proc::SocketAddress address, bool accept, bool reuse_port = false);

}  // namespace zelk::test
