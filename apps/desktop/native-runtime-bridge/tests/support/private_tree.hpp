// Fixture trees for the protected-file tests. They live under the build tree, never under /tmp:
// the privacy checks refuse any ancestor that group or others may write, and /tmp is 1777. Tests
// run as root, where mode bits do not stop reads, so refusals are shown with trees owned by
// another uid, links, writable ancestors and FIFOs rather than by modes alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/errors/io_error.hpp"

namespace zelk::test {

// An unprivileged uid that owns nothing on the machine.
inline constexpr uid_t kOtherUid = 65534;

class PrivateTree {
 public:
  // A fresh folder with mode 0700 under <build>/bridge-fixtures, named after the running test.
  PrivateTree();
  ~PrivateTree();
  PrivateTree(const PrivateTree&) = delete;
  PrivateTree& operator=(const PrivateTree&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void make_dir(const std::filesystem::path& path, mode_t mode);
void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode);
void make_fifo(const std::filesystem::path& path, mode_t mode);
void set_mode(const std::filesystem::path& path, mode_t mode);
void set_owner(const std::filesystem::path& path, uid_t uid);
std::string read_file(const std::filesystem::path& path);
// Names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);
// Permission bits (07777), not following a link.
unsigned mode_of(const std::filesystem::path& path);

// The common refusal of the protected home and install tree.
void expect_unprotected(const bridge::IoError& e);

}  // namespace zelk::test
