// The run-time file-access scope: the files and folders the user picked in a dialog during this
// run, which the file commands may touch. It starts empty every run and is never stored. This
// module only answers "is this path inside"; it must not open files.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::webshell {

class FsScope {
 public:
  // One picked file.
  void allow_file(const std::filesystem::path& file);
  // A picked folder: the folder itself and its direct entries ("/*"), or every level below it
  // when `recursive` ("/**").
  void allow_directory(const std::filesystem::path& folder, bool recursive);

  // Whether `path` is inside the scope. The path must be absolute; ".." and "." are resolved,
  // and so are symbolic links of its existing part, so neither can step out of a picked folder.
  bool is_allowed(const std::filesystem::path& path) const;

  // The patterns held, for diagnostics: "<file>", "<folder>/*", "<folder>/**".
  std::vector<std::string> patterns() const;

 private:
  struct Entry {
    std::filesystem::path path;
    enum class Kind { File, Children, Descendants } kind;
  };
  mutable std::mutex mutex_;  // "fs scope"
  std::vector<Entry> entries_;
};

// An absolute path with "." and ".." resolved lexically and the symbolic links of its longest
// existing prefix resolved.
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace zelk::webshell
