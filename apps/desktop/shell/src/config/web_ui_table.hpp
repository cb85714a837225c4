// The table of the embedded web UI as the build generates it (see cmake/embed_web_ui.cpp): file
// entries pointing into one constant blob of Brotli streams, the script hashes, and the inline
// script hashes per page. Read-only data; only EmbeddedFiles reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelk::desktop::config::web_ui {

struct FileEntry {
  std::string_view path;
  std::size_t offset;         // into blob()
  std::size_t size;           // stored (compressed) bytes
  std::size_t original_size;  // bytes once decoded
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Sorted by path.
std::span<const FileEntry> files();
std::span<const std::uint8_t> blob();
std::span<const std::string_view> script_hashes();
std::span<const PageHashes> page_hashes();

}  // namespace zelk::desktop::config::web_ui
