/*
 * Serves the web UI from a sorted file table and one block of compressed bytes. Lookups find an
 * entry by path, check its range and decode it into a fresh buffer, so concurrent calls share only
 * constant data.
 */
#include "config/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace zelk::desktop::config {

// Only views are stored: the tables must outlive this object and its copies.
EmbeddedFiles::EmbeddedFiles(std::span<const web_ui::FileEntry> files, std::span<const std::uint8_t> blob,
                             std::span<const std::string_view> script_hashes,
                             std::span<const web_ui::PageHashes> page_hashes)
    : files_(files), blob_(blob), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

EmbeddedFiles EmbeddedFiles::compiled() {
  return EmbeddedFiles(web_ui::files(), web_ui::blob(), web_ui::script_hashes(), web_ui::page_hashes());
}

std::expected<std::vector<std::uint8_t>, webshell::AssetError> EmbeddedFiles::get(std::string_view path) const {
  // The binary search relies on the table being sorted by path in byte order; an unsorted table
  // would make existing files look missing.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const web_ui::FileEntry& e, std::string_view p) { return e.path < p; });
  if (it == files_.end() || it->path != path) return std::unexpected(webshell::AssetError::not_found);
  // Subtracting avoids an overflow in offset + size. With a blob of 100 bytes, offset 90 and size
  // 20, 20 exceeds the 10 left and the entry is corrupt.
  if (it->offset > blob_.size() || it->size > blob_.size() - it->offset) {
    return std::unexpected(webshell::AssetError::corrupt);
  }
  std::vector<std::uint8_t> out(it->original_size);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(it->size, blob_.data() + it->offset, &decoded, out.data());
  // A stream that decodes to anything but the recorded size is as broken as one that fails.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->original_size) {
    return std::unexpected(webshell::AssetError::corrupt);
  }
  return out;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedFiles::list() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(files_.size());
  // These are the compressed bytes, not what get returns.
  for (const auto& e : files_) out.emplace_back(e.path, blob_.subspan(e.offset, e.size));
  return out;
}

std::vector<webshell::CspHash> EmbeddedFiles::csp_hashes(std::string_view path) const {
  std::vector<webshell::CspHash> out;
  // The shared hashes go to every path, even an unknown one; a page's own follow only on an exact
  // match.
  for (auto h : script_hashes_) out.push_back({webshell::CspHash::Kind::Script, h});
  for (const auto& page : page_hashes_) {
    if (page.page != path) continue;
    for (auto h : page.hashes) out.push_back({webshell::CspHash::Kind::Script, h});
  }
  return out;
}

}  // namespace zelk::desktop::config
