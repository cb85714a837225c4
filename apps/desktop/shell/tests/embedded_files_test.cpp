/*
 * Checks the table of web files built into the program: that each stored entry decodes, that
 * scripts and the entry page's inline script have matching content security policy hashes, and
 * that bad lookups give the right error. The first two tests read the compiled table and recompute
 * the hashes from the decoded bytes, so a stale hash list fails here. The last one also builds a
 * small broken table by hand.
 */
#include "config/embedded_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::config {
namespace {

// The single quotes belong to the source expression. Its length is fixed: 8 characters for the
// opening quote and "sha256-", 44 for the base64 of 32 bytes and 1 for the closing quote, 53 in
// all.
std::string hash_source(std::span<const std::uint8_t> bytes) {
  return "'sha256-" + common::base64_encode(common::sha256(bytes)) + "'";
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedFiles, EveryFileDecodesAndEveryScriptIsHashed) {
  const auto files = EmbeddedFiles::compiled();
  const auto entries = files.list();
  ASSERT_FALSE(entries.empty());
  std::set<std::string> hashes;
  // The path asked for is no embedded script, and the script hashes are still given. Collecting
  // them in a set makes two scripts with equal hashes show up as a count below seven.
  for (const auto& h : files.csp_hashes("/assets/any.js")) hashes.insert(std::string(h.source));
  EXPECT_EQ(hashes.size(), 7u) << "one per script file";

  std::size_t scripts = 0;
  for (const auto& [path, stored] : entries) {
    EXPECT_TRUE(path.starts_with("/")) << path;
    auto bytes = files.get(path);
    ASSERT_TRUE(bytes) << path;
    // The stored form may be larger than the decoded file, as can happen with a tiny one, but by
    // less than 64 bytes.
    EXPECT_LT(stored.size(), bytes->size() + 64) << path;
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(hashes.contains(hash_source(*bytes))) << path;
      const auto name = std::string(path.substr(path.rfind('/') + 1));
      EXPECT_TRUE(path.starts_with("/assets/")) << path;
      // <name>-<8 characters of the bundler's hash>.js; the hash's alphabet has "-" and "_" too,
      // so the dash is found by its place from the end.
      ASSERT_GT(name.size(), 12u) << name;
      // After the dash come 8 hash characters and the 3 of ".js". In "index-AbC_-123.js", 17
      // characters long, the dash is at 17 - 12 = 5.
      EXPECT_EQ(name[name.size() - 12], '-') << name;
    }
  }
  EXPECT_EQ(scripts, 7u);
  // The seven prefixes account for the seven scripts counted above, so adding or dropping a bundle
  // means changing the list and both counts.
  for (auto module : {"/assets/es-419-", "/assets/pt-BR-", "/assets/ru-", "/assets/vi-", "/assets/zh-CN-",
                      "/assets/flag-urls-", "/assets/index-"}) {
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.first.starts_with(module) && e.first.ends_with(".js");
    })) << module;
  }
}

TEST(EmbeddedFiles, TheEntryPageIsAsGivenWithItsInlineScriptHashed) {
  const auto files = EmbeddedFiles::compiled();
  auto page = files.get("/index.html");
  ASSERT_TRUE(page);
  const auto html = text(*page);
  for (auto needle : {"<html lang=\"en\" data-theme=\"dark\">", "<meta charset=\"UTF-8\" />",
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />",
                      "<meta name=\"color-scheme\" content=\"dark light\" />", "<title>Zelk</title>",
                      "<div id=\"root\"></div>", "<script type=\"module\" crossorigin src=\"/assets/index-",
                      "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-", "\"zelk-theme\"",
                      "(prefers-color-scheme: light)"}) {
    EXPECT_NE(html.find(needle), std::string::npos) << needle;
  }
  // The search is for the tag without attributes, which passes over the module script's tag; 8 is
  // the length of "<script>". The hash must cover exactly the bytes between the tags, white space
  // included.
  const auto open = html.find("<script>") + 8;
  const auto inline_script = html.substr(open, html.find("</script>", open) - open);
  const auto page_hashes = files.csp_hashes("/index.html");
  // The page gets the seven script hashes and, last, the one of its inline script.
  ASSERT_EQ(page_hashes.size(), 8u);
  EXPECT_EQ(page_hashes.back().source, hash_source(common::byte_view(inline_script)));
  for (const auto& h : page_hashes) EXPECT_EQ(h.source.size(), 53u);
}

TEST(EmbeddedFiles, MissingAndBrokenFilesAreTold) {
  const auto files = EmbeddedFiles::compiled();
  EXPECT_EQ(files.get("/nope.js").error(), webshell::AssetError::not_found);
  EXPECT_EQ(files.get("index.html").error(), webshell::AssetError::not_found) << "keys match exactly";

  const std::uint8_t garbage[] = {0xff, 0xfe, 0x00, 0x13, 0x37};
  // The second entry starts at byte 3 and claims 10 bytes of a 5-byte blob, so it must be refused
  // by its bounds. The first lies inside the blob but its bytes do not decode.
  const web_ui::FileEntry entries[] = {{"/broken.js", 0, sizeof garbage, 10}, {"/outside.js", 3, 10, 10}};
  EmbeddedFiles broken(entries, garbage, {}, {});
  EXPECT_EQ(broken.get("/broken.js").error(), webshell::AssetError::corrupt);
  EXPECT_EQ(broken.get("/outside.js").error(), webshell::AssetError::corrupt);
}

}  // namespace
}  // namespace zelk::desktop::config
