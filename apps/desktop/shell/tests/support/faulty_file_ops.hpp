// File operations that fail one chosen step of a private write, for tests of write failures
// (CI runs as root, so file modes never make a write fail).
#pragma once

#include <atomic>
#include <filesystem>
#include <span>
#include <string>

#include "zelk/common/private_write.hpp"

namespace zelk::desktop::test_support {

class FaultyFileOps final : public common::secret_store::FileOps {
 public:
  enum class Step { none, write_new, replace, sync_dir };
  explicit FaultyFileOps(Step fail_at = Step::none) : fail_at_(fail_at) {}
  void fail_at(Step step) { fail_at_.store(step); }

  common::secret_store::FileResult write_new(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes) override {
    if (fail_at_.load() == Step::write_new) return std::unexpected(std::string("injected write failure"));
    return common::secret_store::write_new_file(path, bytes);
  }
  common::secret_store::FileResult replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (fail_at_.load() == Step::replace) return std::unexpected(std::string("injected replace failure"));
    return common::secret_store::replace(from, to);
  }
  common::secret_store::FileResult sync_dir(const std::filesystem::path& dir) override {
    if (fail_at_.load() == Step::sync_dir) return std::unexpected(std::string("injected sync failure"));
    return common::secret_store::sync_dir(dir);
  }

 private:
  std::atomic<Step> fail_at_;
};

}  // namespace zelk::desktop::test_support
