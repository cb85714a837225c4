/*
 * Keeps a list of granted files and folders and answers whether a path falls under one of them.
 * Grants and queries are both brought to one resolved form first, so matching is plain component
 * comparison. The mutex guards the list, which may grow while other threads ask.
 */
#include "zelk/webshell/fs_scope.hpp"

#include <system_error>

namespace zelk::webshell {
namespace {

// Compares whole components, not characters: /a/bc is not within /a/b. A path counts as within
// itself.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// Call only after is_within() held: the subtraction is unsigned and would wrap for a shorter path.
// For /a/b and /a/b/c/d it is 5 - 3 = 2, the root counting as a part.
std::size_t depth_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::size_t folder_parts = 0;
  for (const auto& part : folder) {
    if (!part.empty()) ++folder_parts;
  }
  std::size_t path_parts = 0;
  for (const auto& part : path) {
    if (!part.empty()) ++path_parts;
  }
  return path_parts - folder_parts;
}

}  // namespace

// Symbolic links in the existing part are followed; a tail that does not exist yet is kept, so a
// file still to be created can be tested.
std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto normal = path.lexically_normal();
  auto canonical = std::filesystem::weakly_canonical(normal, ec);
  if (ec) return normal;
  // weakly_canonical keeps a trailing separator of a missing tail; drop it for comparisons.
  if (!canonical.has_filename() && canonical.has_parent_path() && canonical != canonical.root_path()) {
    canonical = canonical.parent_path();
  }
  return canonical.lexically_normal();
}

void FsScope::allow_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  entries_.push_back({resolved_path(file), Entry::Kind::File});
}

void FsScope::allow_directory(const std::filesystem::path& folder, bool recursive) {
  std::lock_guard lock(mutex_);
  const auto resolved = resolved_path(folder);
  // The folder itself needs its own entry, since the other two kinds match only from depth 1 down.
  entries_.push_back({resolved, Entry::Kind::File});
  entries_.push_back({resolved, recursive ? Entry::Kind::Descendants : Entry::Kind::Children});
}

bool FsScope::is_allowed(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return false;
  // Resolved before locking, so the file system is not consulted while the mutex is held.
  const auto target = resolved_path(path);
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    switch (entry.kind) {
      case Entry::Kind::File:
        if (target == entry.path) return true;
        break;
      case Entry::Kind::Children:
        if (is_within(entry.path, target) && depth_below(entry.path, target) == 1) return true;
        break;
      case Entry::Kind::Descendants:
        if (is_within(entry.path, target) && depth_below(entry.path, target) >= 1) return true;
        break;
    }
  }
  return false;
}

// A folder grant shows up as two strings, the folder and its wildcard form. is_allowed() does not
// read these.
std::vector<std::string> FsScope::patterns() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : entries_) {
    switch (entry.kind) {
      case Entry::Kind::File: out.push_back(entry.path.string()); break;
      case Entry::Kind::Children: out.push_back((entry.path / "*").string()); break;
      case Entry::Kind::Descendants: out.push_back((entry.path / "**").string()); break;
    }
  }
  return out;
}

}  // namespace zelk::webshell
