/*
 * Checks how a request path becomes an asset key, which stored file answers it, and what content
 * type and content security policy go with the reply. The serving tests fill an in-memory asset
 * store, call serve_asset with a policy and a nonce number, and compare the key, headers or error
 * that come back. The remaining tests call the key, policy and content type helpers directly,
 * without a store.
 */
#include "zelk/webshell/serving.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelk::webshell {
namespace {

class FakeAssets final : public Assets {
 public:
  std::map<std::string, std::string, std::less<>> files;
  // Paths listed here fail as corrupt even with no entry in files, because get looks here first.
  std::set<std::string, std::less<>> corrupt;

  std::expected<std::vector<std::uint8_t>, AssetError> get(std::string_view path) const override {
    if (corrupt.contains(path)) return std::unexpected(AssetError::corrupt);
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(AssetError::not_found);
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const override { return {}; }
  // The shared hash goes to every path and the inline one to the entry page alone, so a policy
  // shows which file's hashes went into it.
  std::vector<CspHash> csp_hashes(std::string_view path) const override {
    std::vector<CspHash> out{{CspHash::Kind::Script, "'sha256-shared'"}};
    if (path == "/index.html") out.push_back({CspHash::Kind::Script, "'sha256-inline'"});
    return out;
  }
};

SecurityConfig policy() {
  SecurityConfig s;
  s.csp = {{"script-src", "'self'"}, {"default-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
  return s;
}

// Only one trailing slash goes, so "/a//" becomes "/a/". A malformed escape such as "%zz" or a
// cut-off "%4" stays as written, and a missing leading slash is added.
TEST(AssetKeys, DropOneTrailingSlashDecodeAndDefaultToTheEntryPage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/index.html", "/index.html"}, {"/profiles/42/", "/profiles/42"},
      {"/a//", "/a/"},               {"/assets/x%20y.js", "/assets/x y.js"},
      {"/bad%zz", "/bad%zz"},        {"/end%4", "/end%4"},
      {"assets/a.js", "/assets/a.js"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(asset_key(in), out) << in;
  EXPECT_EQ(candidate_keys("/profiles"),
            (std::vector<std::string>{"/profiles", "/profiles.html", "/profiles/index.html", "/index.html"}));
}

TEST(Serving, FallsBackToTheEntryPageWithAFreshPolicy) {
  FakeAssets assets;
  assets.files["/index.html"] = "<div id=\"root\"></div>";
  assets.files["/assets/app.js"] = "console.log(1)";
  assets.files["/about.html"] = "about";

  auto script = serve_asset(assets, policy(), "/assets/app.js", 7);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_EQ(script->csp, "");

  // No candidate for this path exists before the last one, the entry page, so its key and its
  // inline hash are expected.
  auto route = serve_asset(assets, policy(), "/profiles/42", 7);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->key, "/index.html");
  EXPECT_EQ(route->content_type, "text/html");
  EXPECT_EQ(route->csp,
            "default-src 'self'; script-src 'self' 'sha256-shared' 'sha256-inline' 'nonce-7'; "
            "style-src 'self' 'unsafe-inline' 'nonce-7'");

  auto page = serve_asset(assets, policy(), "/about", 9);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/about.html");
  // The nonce directly follows the shared hash: the hashes belong to the file found, not to the
  // requested path or the entry page.
  EXPECT_NE(page->csp.find("'sha256-shared' 'nonce-9'"), std::string::npos);
  EXPECT_EQ(page->csp.find("'sha256-inline'"), std::string::npos);
}

TEST(Serving, ABrokenFileFailsItsRequestWithoutFallingBack) {
  FakeAssets assets;
  // The entry page is present, so falling back would succeed; the expected error proves that
  // corruption ends the search.
  assets.files["/index.html"] = "entry";
  assets.corrupt.insert("/assets/broken.js");
  auto served = serve_asset(assets, policy(), "/assets/broken.js", 1);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), AssetError::corrupt);

  FakeAssets empty;
  auto missing = serve_asset(empty, policy(), "/x", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AssetError::not_found);
}

// A created directive holds just its own kind of hash and the nonce; the 'self' of default-src is
// not copied into it.
TEST(Serving, PolicyAddsMissingDirectivesAndKindsOfHashes) {
  SecurityConfig bare;
  bare.csp = {{"default-src", "'self'"}};
  const CspHash hashes[] = {{CspHash::Kind::Script, "'sha256-a'"}, {CspHash::Kind::Style, "'sha256-b'"}};
  EXPECT_EQ(content_security_policy(bare, hashes, 42),
            "default-src 'self'; script-src 'sha256-a' 'nonce-42'; style-src 'sha256-b' 'nonce-42'");
}

// A dot in a folder name, as in "/dir.v1/file", does not count as an extension.
TEST(Serving, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},     {"/a/b.js", "text/javascript"},  {"/a.css", "text/css"},
      {"/f.svg", "image/svg+xml"},       {"/f.woff2", "font/woff2"},      {"/x.json", "application/json"},
      {"/noext", "application/octet-stream"}, {"/dir.v1/file", "application/octet-stream"},
  };
  for (auto [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

}  // namespace
}  // namespace zelk::webshell
