/*
 * Builds a throwaway folder tree for one test and gives tests the small file operations that shape
 * it: folders, files, FIFOs, modes and owners. The constructor checks the build tree's whole
 * ancestor chain before it makes its own folder through make_dir, and the destructor removes that
 * folder with whatever the test left in it. The creating helpers finish with set_mode, so a
 * requested mode holds whatever the umask is.
 */
#include "support/private_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelk::test {

namespace {

[[noreturn]] void raise(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

PrivateTree::PrivateTree() {
  static std::atomic<int> counter{0};
  std::filesystem::path build = ZELK_TEST_BUILD_DIR;
  // Every ancestor must be one the privacy checks accept, or no refusal a test shows would mean
  // anything; say so plainly instead of failing in odd places.
  for (auto p = std::filesystem::absolute(build); ; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) raise("cannot stat", p);
    // 022 covers the write bits of group and others: 0755 passes, while 0775 and 1777 are refused,
    // since the sticky bit is not weighed. The owner must be root or the effective user.
    if ((st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()))
      throw std::runtime_error("build tree ancestor " + p.string() + " is writable by others; fixtures need a private chain");
    // The root is its own parent, so the walk ends after "/" itself has been checked.
    if (p == p.parent_path()) break;
  }
  auto root = build / "bridge-fixtures";
  std::filesystem::create_directories(root);
  if (::chmod(root.c_str(), 0755) != 0) raise("cannot chmod", root);

  std::string name = "case";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests have slashes in their names, which would turn into subfolders:
    // "Inst/Suite.Case/0" becomes "Inst_Suite.Case_0".
    std::replace(name.begin(), name.end(), '/', '_');
  }
  // The pid keeps test programs running side by side apart, the counter several trees within one
  // program.
  path_ = root / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Pids are reused, and mkdir in make_dir fails on a folder left by an earlier run.
  std::filesystem::remove_all(path_);
  make_dir(path_, 0700);
}

PrivateTree::~PrivateTree() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void make_dir(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) raise("cannot create", path);
  set_mode(path, mode);
}

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) raise("cannot write", path);
  }
  set_mode(path, mode);
}

void make_fifo(const std::filesystem::path& path, mode_t mode) {
  if (::mkfifo(path.c_str(), mode) != 0) raise("cannot make fifo", path);
  set_mode(path, mode);
}

void set_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) raise("cannot chmod", path);
}

void set_owner(const std::filesystem::path& path, uid_t uid) {
  // lchown changes a link itself rather than its target, and a gid of -1 leaves the group as it
  // is.
  if (::lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) raise("cannot chown", path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) raise("cannot open", path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) raise("cannot stat", path);
  return st.st_mode & 07777;
}

void expect_unprotected(const bridge::IoError& e) {
  EXPECT_TRUE(e.is(bridge::ErrorKind::PermissionDenied, "unprotected runtime path")) << e.debug();
}

}  // namespace zelk::test
