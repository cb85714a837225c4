// Web UI files of one page, "/index.html", for window tests that need a real main window.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelk/webshell/app.hpp"

namespace zelk::desktop::testing {

class OnePage final : public webshell::Assets {
 public:
  explicit OnePage(std::string page) : page_(std::move(page)) {}
  std::expected<std::vector<std::uint8_t>, webshell::AssetError> get(std::string_view path) const override {
    if (path != "/index.html") return std::unexpected(webshell::AssetError::not_found);
    return std::vector<std::uint8_t>(page_.begin(), page_.end());
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const override {
    return {{"/index.html", std::span(reinterpret_cast<const std::uint8_t*>(page_.data()), page_.size())}};
  }
  std::vector<webshell::CspHash> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string page_;
};

}  // namespace zelk::desktop::testing
