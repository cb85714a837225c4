/*
 * Holds the desktop shell's configuration to fixed values in its two forms: the context made by
 * build_context and the raw text in CONFIG_JSON. The two differ on purpose in places, such as the
 * version, so a change to one form may need its own change here. Both are checked against
 * builtin_identifier, which keeps the identifier the same in each.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "zelk/common/json.hpp"

namespace zelk::desktop::config {
namespace {

namespace json = common::json;

TEST(ShellConfig, MainWindowIdentityAndPolicyAreTheCompiledValues) {
  auto built = build_context();
  ASSERT_TRUE(built) << built.error();
  const auto& c = built->config;
  EXPECT_EQ(c.product_name, "Zelk");
  EXPECT_EQ(c.main_binary_name, "Zelk");
  EXPECT_EQ(c.version, "0.3.21");
  EXPECT_EQ(c.identifier, builtin_identifier());
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/zelkd"});

  // Fatal on a mismatch, because the next line indexes the first window.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zelk");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(*w.min_width, *w.min_height), std::pair(1200, 720));
  EXPECT_TRUE(w.resizable && w.center && w.decorations && w.drag_drop_enabled && w.use_https_scheme);

  const auto& csp = c.security.csp;
  ASSERT_EQ(csp.size(), 5u);
  EXPECT_EQ(csp.at("default-src"), "'self'");
  EXPECT_EQ(csp.at("script-src"), "'self'");
  EXPECT_EQ(csp.at("style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(csp.at("img-src"), "'self' data:");
  // Only the start of the directive is pinned; the hosts after it can change without failing here.
  EXPECT_TRUE(csp.at("connect-src").starts_with("'self' ipc: http://ipc.localhost https://ipc.localhost https://"));
  EXPECT_FALSE(c.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(c.security.freeze_prototype);

  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const auto endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://"));
  // The doubled braces are expected literally: the placeholders must still be unfilled in the
  // built configuration.
  EXPECT_TRUE(endpoint.ends_with("/zelk-releases/desktop/{{target}}/{{arch}}/latest.json"));
  EXPECT_EQ(updater["windows"]["installMode"], "passive");

  const auto& package = built->package_info;
  EXPECT_EQ(package.name, "Zelk");
  EXPECT_EQ(package.package_name, "zelk-desktop");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.version, (webshell::SemanticVersion{0, 3, 21, "", ""}));
  // 32 pixels wide at 4 bytes each is 128 bytes a row, so 4096 bytes make 32 rows.
  EXPECT_EQ(built->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(built->default_window_icon.width, 32u);
  ASSERT_TRUE(built->assets);
}

TEST(ConfigJson, IsTheConfigurationTextWithItsTwoRunTimeValues) {
  auto value = json::read_value(CONFIG_JSON);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_TRUE(CONFIG_JSON.ends_with("}\n"));
  EXPECT_TRUE(CONFIG_JSON.starts_with("{\n  \"$schema\": "));

  // The top-level keys in the order the file has them.
  const std::vector<std::string_view> keys = {"\"$schema\"", "\"productName\"", "\"version\"", "\"identifier\"",
                                              "\"mainBinaryName\"", "\"build\"", "\"app\"", "\"bundle\"",
                                              "\"plugins\""};
  // Zero works as the start because the text opens with a brace, so the first key's match begins
  // at offset 1.
  std::size_t last = 0;
  for (auto key : keys) {
    // The newline and exactly two spaces tie the match to a top-level key; the same name nested
    // deeper has more indentation and is passed over.
    const auto at = CONFIG_JSON.find(std::string("\n  ") + std::string(key) + ":");
    ASSERT_NE(at, std::string_view::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ((*value)["identifier"], std::string(builtin_identifier()));
  EXPECT_EQ((*value)["version"], "../package.json") << "the compiled version comes from the web package";
  EXPECT_TRUE((*value)["plugins"]["updater"]["pubkey"].is_string());
  // The built context does list binaries/zelkd as an external binary, so that entry must not be
  // expected in this text.
  EXPECT_FALSE((*value)["bundle"].contains("externalBin"));
  EXPECT_EQ((*value)["app"]["windows"][0]["minWidth"], 1200);
  EXPECT_EQ((*value)["bundle"]["linux"]["deb"]["depends"][0], "libc6 (>= 2.39)");
}

}  // namespace
}  // namespace zelk::desktop::config
