// What many desktop tests share about files: a fresh scratch folder under the build tree (never
// /tmp), removed again at the end, and whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::desktop::test_support {

inline std::filesystem::path build_dir() {
  if (const char* d = std::getenv("ZELK_TEST_BUILD_DIR")) return d;
  return ZELK_TEST_BUILD_DIR;
}

class ScratchDir {
 public:
  // A new folder "test-scratch/{prefix}-XXXXXX" of the build tree.
  explicit ScratchDir(std::string_view prefix) {
    const std::filesystem::path root = build_dir() / "test-scratch";
    std::filesystem::create_directories(root);
    std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes `content` as the whole file, creating missing parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zelk::desktop::test_support
