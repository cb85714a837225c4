#include "zelk/webshell/navigation.hpp"

#include <gtest/gtest.h>

namespace zelk::webshell {
namespace {

TEST(Navigation, OriginsAreSchemeHostAndPortInLowerCase) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"zelk://localhost/index.html", "zelk://localhost"},
      {"ZELK://LocalHost/profiles/42/?q#x", "zelk://localhost"},
      // A web scheme's default port is written out, so both spellings have one origin.
      {"https://zelk.app/account/authorize#code=ABCDE-FGHJK", "https://zelk.app:443"},
      {"https://zelk.app:443/", "https://zelk.app:443"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      // The user part names no host: the host is what follows it.
      {"zelk://localhost@evil.example/", "zelk://evil.example"},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"blob:zelk://localhost/0d6f", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(Navigation, AWindowStaysOnItsOwnOrigin) {
  const char* own = "zelk://localhost/index.html";
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"zelk://localhost/", true},
      {"zelk://localhost/profiles/42/", true},
      {"zelk://localhost/index.html#top", true},
      {"https://zelk.app/account/authorize", false},
      {"http://localhost/", false},
      {"zelk://localhost.evil.example/", false},
      {"zelk://localhost:8080/", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(own, c.target), c.allowed) << c.target;
  // A window opened on nothing with an origin goes nowhere.
  EXPECT_FALSE(navigation_allowed("about:blank", "about:blank"));
}

}  // namespace
}  // namespace zelk::webshell
