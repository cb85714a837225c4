#include "zelk/webshell/navigation.hpp"

#include <gtest/gtest.h>

namespace zelk::webshell {
namespace {

TEST(Navigation, OriginsAreSchemeHostAndPortAsTheEngineWritesThem) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"zelk://localhost/index.html", "zelk://localhost"},
      {"zelk://localhost", "zelk://localhost"},
      {"zelk://localhost?q", "zelk://localhost"},
      {"zelk://localhost#x", "zelk://localhost"},
      // The scheme's case is folded; the host of a scheme that is not a web scheme is kept as
      // written, escapes and case alike, as the engine keeps it.
      {"ZELK://localhost/profiles/42/?q#x", "zelk://localhost"},
      {"zelk://LocalHost/", "zelk://LocalHost"},
      {"zelk://local%68ost/", "zelk://local%68ost"},
      {"zelk://localhost./", "zelk://localhost."},
      {"zelk://%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94/",
       "zelk://%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94"},
      {"zelk://localhost:8080/", "zelk://localhost:8080"},
      {"zelk://[::1]:8080/", "zelk://[::1]:8080"},
      // A web scheme's default port is left out, as the engine leaves it out.
      {"https://zelk.app/account/authorize#code=ABCDE-FGHJK", "https://zelk.app"},
      {"https://zelk.app:443/", "https://zelk.app"},
      {"https://Zelk.App:8443/", "https://zelk.app:8443"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      // The user part names no host: the host is what follows it.
      {"zelk://localhost@evil.example/", "zelk://evil.example"},
      {"zelk://user:pw@localhost/", "zelk://localhost"},
      // The engine decodes a web scheme's host before it hands a URL over.
      {"https://zelk%2eapp/", std::nullopt},
      {"zelk://localhost:99999/", std::nullopt},
      {"zelk://localhost:8x/", std::nullopt},
      {"zelk:///localhost/", std::nullopt},
      {"zelk:/localhost/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"blob:zelk://localhost/0d6f", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(Navigation, AWindowStaysOnItsOwnOriginSpelledAsItWasOpened) {
  const char* own = "zelk://localhost/index.html";
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"zelk://localhost/", true},
      {"zelk://localhost/profiles/42/", true},
      {"zelk://localhost/index.html#top", true},
      {"zelk://localhost?x", true},
      {"https://zelk.app/account/authorize", false},
      {"http://localhost/", false},
      {"zelk://localhost.evil.example/", false},
      {"zelk://localhost:8080/", false},
      // Other spellings of the host, which the engine keeps as written: each would be a page of
      // another address (escapes: another origin, whose commands are refused).
      {"zelk://local%68ost/", false},
      {"zelk://LOCAL%68OST/", false},
      {"zelk://%6c%6f%63%61%6c%68%6f%73%74/", false},
      {"zelk://LOCALHOST/", false},
      {"zelk://LocalHost/x", false},
      {"zelk://localhost./", false},
      {"zelk://localhost%2e/", false},
      {"zelk://%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94/", false},
      {"zelk://xn--localhost/", false},
      {"zelk://127.0.0.1/", false},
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
