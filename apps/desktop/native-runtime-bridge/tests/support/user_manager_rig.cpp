/*
 * Runs a test body as an unprivileged account inside a private mount namespace and hands back its
 * result as an exit status. Three processes take part: the test process, which forks and waits; a
 * root child, which sets up mounts, bus socket and manager; and a runner forked from that child,
 * which drops its privileges and calls the body. The statuses travel back up the same chain, and
 * the root child stops the manager in between. The mounts vanish with the namespace, while cgroups
 * are visible machine-wide and must be removed by hand.
 */
#include "support/user_manager_rig.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/private_tree.hpp"

namespace zelk::test {

namespace {

constexpr const char* kAccountName = "zelk-runtime-test";
constexpr const char* kAccountHome = "/home/zelk-runtime-test";

// Used in forked children, so it leaves with _exit, which skips the exit handlers and static
// destructors inherited from the test process. Status 70 tells a failed set-up step from a failed
// body, which gives 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "user manager rig: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stderr);
  ::_exit(70);
}

void must(bool ok, const std::string& what) {
  if (!ok) die(what);
}

// Runs a program with its input and output on /dev/null. There is no PATH search, so argv[0] must
// be a full path. Returns 127 when the exec fails and 128 plus the signal number after a signal,
// such as 137 for SIGKILL.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The order matters: changing groups needs root, so the uid goes last. Setting the real, effective
// and saved ids together leaves no root id to switch back to.
void drop_to(const TestAccount& account) {
  must(::setgroups(0, nullptr) == 0, "setgroups");
  must(::setresgid(account.gid, account.gid, account.gid) == 0, "setresgid");
  must(::setresuid(account.uid, account.uid, account.uid) == 0, "setresuid");
}

void account_env(const TestAccount& account) {
  ::setenv("HOME", account.home.c_str(), 1);
  ::setenv("USER", account.name.c_str(), 1);
  ::setenv("LOGNAME", account.name.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", ("/run/user/" + std::to_string(account.uid)).c_str(), 1);
  // Left in place, these would send the account's programs to the folders or the bus of whoever
  // started the tests.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                        "DBUS_SESSION_BUS_ADDRESS", "SYSTEMD_UNIT_PATH"})
    ::unsetenv(v);
}

// A listening socket of the account at the bus path: what systemctl is given as its bus. The
// manager itself is reached through its private socket, so nothing needs to answer on it.
int make_bus(const TestAccount& account) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  must(fd >= 0, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/run/user/" + std::to_string(account.uid) + "/bus";
  // The address is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  must(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind bus");
  must(::listen(fd, 4) == 0, "listen bus");
  // Root created the socket, and connecting to a Unix socket needs write permission on it.
  must(::chown(path.c_str(), account.uid, account.gid) == 0, "chown bus");
  return fd;
}

// A pid of -1 means there is no process to stop. The cgroup folders are recorded as they are made,
// so stop_real_manager can also clean up after a start that failed halfway.
struct RealManager {
  pid_t pid = -1;
  std::vector<std::string> cgroups;
};

// systemd --user needs a cgroup subtree it may write; each run gets its own, removed afterwards.
bool start_real_manager(const TestAccount& account, RealManager& real) {
  const std::string name = "zelk-user-manager-" + std::to_string(::getpid());
  // A hybrid machine has the first two hierarchies and gets a folder in both; a unified-only
  // machine has just the last. A mount point without cgroup.procs is passed over.
  for (const char* hierarchy : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
    struct stat st {};
    if (::stat((std::string(hierarchy) + "/cgroup.procs").c_str(), &st) != 0) continue;
    const std::string dir = std::string(hierarchy) + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    real.cgroups.push_back(dir);
    // The empty string stands for the folder itself. Which of the files exist depends on the
    // cgroup version, so failures are ignored.
    for (const char* f : {"", "/cgroup.procs", "/cgroup.subtree_control", "/cgroup.threads", "/tasks"})
      ::chown((dir + f).c_str(), account.uid, account.gid);
    std::ofstream procs(dir + "/cgroup.procs");
    // This process joins the cgroup before the fork, because a child starts in the cgroup of its
    // parent.
    procs << ::getpid() << "\n";
    procs.flush();
    if (!procs) return false;
    if (std::string(hierarchy) == "/sys/fs/cgroup") break;  // a unified-only machine
  }
  if (real.cgroups.empty()) return false;
  must(::mkdir("/run/systemd", 0755) == 0 || errno == EEXIST, "mkdir /run/systemd");
  // systemd's tools take this folder as the sign that the machine was booted with systemd; the
  // fresh tmpfs over /run lacks it.
  must(::mkdir("/run/systemd/system", 0755) == 0 || errno == EEXIST, "mkdir /run/systemd/system");

  real.pid = ::fork();
  if (real.pid == 0) {
    drop_to(account);
    account_env(account);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/lib/systemd/systemd", "systemd", "--user", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string private_socket = "/run/user/" + std::to_string(account.uid) + "/systemd/private";
  // The private socket shows that the manager takes requests. The wait is at most about 10 seconds
  // (500 times 20 ms). On a timeout the pid stays set, so the caller's stop_real_manager still
  // ends the process.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(private_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    int status = 0;
    if (::waitpid(real.pid, &status, WNOHANG) == real.pid) {
      // The process has been reaped, so its pid must not be signalled later.
      real.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The iterator yields a folder before its subfolders, so the reversed list removes the deepest
// first. Only rmdir works here: the control files of a cgroup cannot be unlinked and go with their
// folder.
void remove_cgroup_tree(const std::string& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) dirs.push_back(it->path());
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
  ::rmdir(dir.c_str());
}

// Asks with SIGTERM, allows about 5 seconds (250 times 20 ms), then uses SIGKILL. Does nothing for
// a RealManager that was never started.
void stop_real_manager(RealManager& real) {
  if (real.pid > 0) {
    ::kill(real.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(real.pid, &status, WNOHANG) == real.pid) {
        real.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (real.pid > 0) {
      ::kill(real.pid, SIGKILL);
      ::waitpid(real.pid, &status, 0);
    }
  }
  for (const auto& dir : real.cgroups) {
    // This process leaves the subtree first, then anything the manager left in it goes.
    const auto parent = std::filesystem::path(dir).parent_path();
    std::ofstream(parent / "cgroup.procs") << ::getpid() << "\n";
    // Only cgroup v2 can have this file. Writing 1 kills the processes of the whole subtree, and a
    // cgroup that still holds processes cannot be removed.
    if (std::filesystem::exists(dir + "/cgroup.kill")) std::ofstream(dir + "/cgroup.kill") << "1\n";
    remove_cgroup_tree(dir);
  }
}

[[noreturn]] void child(const TestAccount& account, const RigOptions& options, const std::filesystem::path& home_source,
                        const std::function<void()>& body) {
  must(::unshare(CLONE_NEWNS) == 0, "unshare");
  // Must come before the first mount: under shared propagation the mounts below would also appear
  // on the machine itself.
  must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
  must(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "tmpfs /run");
  must(::mkdir("/run/user", 0755) == 0, "mkdir /run/user");
  const std::string run_dir = "/run/user/" + std::to_string(account.uid);
  must(::mkdir(run_dir.c_str(), 0700) == 0, "mkdir runtime folder");
  must(::chown(run_dir.c_str(), account.uid, account.gid) == 0, "chown runtime folder");
  must(::mount(home_source.c_str(), account.home.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind home");
  must(::mount("tmpfs", "/var/lib/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0,
       "tmpfs /var/lib/systemd");
  // As on a machine booted with systemd, where logind keeps the (empty) linger folder.
  must(::mkdir("/var/lib/systemd/linger", 0755) == 0, "mkdir linger");
  const int bus = make_bus(account);

  RealManager real;
  if (options.manager == Manager::StandIn) {
    const std::string standin = std::string(ZELK_TEST_SOURCE_DIR) + "/testing/systemd-standin/systemctl";
    must(::mount(standin.c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) == 0, "bind systemctl");
  } else if (!start_real_manager(account, real)) {
    // The cgroups outlive this process, so they are cleared before the status is reported.
    stop_real_manager(real);
    ::_exit(kNoRealManager);
  }
  if (options.prepare) options.prepare(home_source);

  // The body runs in a grandchild so that the manager can be stopped whatever the body does.
  pid_t runner = ::fork();
  if (runner == 0) {
    ::close(bus);
    // The mounts and chowns above needed root; from here on the process has the account's rights
    // only.
    drop_to(account);
    account_env(account);
    must(::chdir("/") == 0, "chdir");
    body();
    // _exit does not flush stdio, so the body's buffered output would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  stop_real_manager(real);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

// The static makes this run once per process, and the file lock keeps separate test programs from
// running useradd at the same time.
const TestAccount& test_account() {
  static const TestAccount account = [] {
    // One set-up for every test program: the account is made once, under a lock.
    std::filesystem::path lock_path = std::filesystem::path(ZELK_TEST_BUILD_DIR) / "test-account.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path.string());
    if (::getpwnam(kAccountName) == nullptr) {
      int rc = run_program({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", kAccountHome,
                            "--shell", "/usr/sbin/nologin", "--user-group", kAccountName});
      // A failed useradd is accepted if the account exists by now.
      if (rc != 0 && ::getpwnam(kAccountName) == nullptr)
        throw std::runtime_error("useradd failed with status " + std::to_string(rc));
    }
    if (::mkdir(kAccountHome, 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create the home mount point");
    ::close(lock);
    const struct passwd* pw = ::getpwnam(kAccountName);
    if (pw == nullptr) throw std::runtime_error("test account missing");
    return TestAccount{kAccountName, pw->pw_uid, pw->pw_gid, pw->pw_dir};
  }();
  return account;
}

// The home is a folder of the PrivateTree, owned by the account, and goes when this function
// returns. Besides the body's result, the status can be 70 for a failed set-up step or 128 plus a
// signal number.
int run_as_account(const RigOptions& options, const std::function<void()>& body) {
  const TestAccount& account = test_account();
  PrivateTree tree;
  const auto home_source = tree / "home";
  make_dir(home_source, 0700);
  if (::chown(home_source.c_str(), account.uid, account.gid) != 0) throw std::runtime_error("cannot chown the home");
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) child(account, options, home_source, body);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Built from the effective uid, so it names the account's folder only after drop_to has run.
std::filesystem::path runtime_dir() { return std::filesystem::path("/run/user") / std::to_string(::geteuid()); }

void standin_control(const std::string& json) {
  auto dir = runtime_dir() / "systemctl-standin";
  std::filesystem::create_directories(dir);
  // Opening truncates the file, so each call replaces the earlier switches as a whole.
  std::ofstream(dir / "control.json") << json;
}

std::vector<std::string> standin_calls() {
  std::vector<std::string> calls;
  // If the file does not exist, the stream yields no lines and the list is empty.
  std::ifstream in(runtime_dir() / "systemctl-standin" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace zelk::test
