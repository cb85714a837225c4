// The embedded web UI files: a constant table of Brotli streams served to the window shell by
// path, and the script hashes of their content-security policy. Decodes on every request and
// keeps nothing; it must not read the disk.
#pragma once

#include <span>

#include "config/web_ui_table.hpp"
#include "zelk/webshell/assets.hpp"

namespace zelk::desktop::config {

class EmbeddedFiles final : public webshell::Assets {
 public:
  // `files` sorted by path, pointing into `blob`.
  EmbeddedFiles(std::span<const web_ui::FileEntry> files, std::span<const std::uint8_t> blob,
                std::span<const std::string_view> script_hashes,
                std::span<const web_ui::PageHashes> page_hashes);
  // The build's own table.
  static EmbeddedFiles compiled();

  std::expected<std::vector<std::uint8_t>, webshell::AssetError> get(std::string_view path) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const override;
  std::vector<webshell::CspHash> csp_hashes(std::string_view path) const override;

 private:
  std::span<const web_ui::FileEntry> files_;
  std::span<const std::uint8_t> blob_;
  std::span<const std::string_view> script_hashes_;
  std::span<const web_ui::PageHashes> page_hashes_;
};

}  // namespace zelk::desktop::config
