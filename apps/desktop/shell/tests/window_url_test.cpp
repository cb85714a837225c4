#include <gtest/gtest.h>

#include <string>

#include "window/url.hpp"

namespace zelk::desktop::window {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: the parse fails with `error`
  const char* error = "";
};

// The browser's reading of each text; the host a link policy sees must be the one a browser
// would go to.
TEST(WindowUrl, ParsesAndWritesBackLikeABrowser) {
  const Case cases[] = {
      {"https://Zelk.APP/a/b?x=1#frag", "https://zelk.app/a/b?x=1#frag"},
      {"HTTPS://zelk.app", "https://zelk.app/"},
      {"https://zelk.app:443/", "https://zelk.app/"},
      {"http://127.0.0.1:27100/v1", "http://127.0.0.1:27100/v1"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      // Backslashes are slashes in web schemes, so the host ends at the first one.
      {"https://zelk.app\\@evil.example/", "https://zelk.app/@evil.example/"},
      {"https:\\\\zelk.app/x", "https://zelk.app/x"},
      {"https:zelk.app", "https://zelk.app/"},
      // The last "@" ends the user information.
      {"https://a@b@zelk.app/", "https://a%40b@zelk.app/"},
      {"https://user:pw@zelk.app/", "https://user:pw@zelk.app/"},
      {"https://ze\tlk.app/\n", "https://zelk.app/"},
      {"  https://zelk.app/  ", "https://zelk.app/"},
      {"https://zelk.app/a/./b/../c", "https://zelk.app/a/c"},
      {"https://zelk.app/a/%2e%2E/c", "https://zelk.app/c"},
      {"https://zelk.app/a b\"<>", "https://zelk.app/a%20b%22%3C%3E"},
      {"https://zelk.app/?q=a b'", "https://zelk.app/?q=a%20b%27"},
      {"https://zelk.app/#a b", "https://zelk.app/#a%20b"},
      {"https://zelk.app/caf\xc3\xa9", "https://zelk.app/caf%C3%A9"},
      {"https://%7a%65lk.app/", "https://zelk.app/"},
      {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://\xef\xbd\x9a\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x8b.app/", "https://zelk.app/"},
      {"https://ze\xe2\x80\x8blk.app/", "https://zelk.app/"},
      {"http://127.0.0.1.:80/", "http://127.0.0.1/"},
      {"http://[::1]:0080/", "http://[::1]/"},
      {"https://zelk.app./", "https://zelk.app./"},
      {"https://zelk.app/{}`^|", "https://zelk.app/%7B%7D%60^|"},
      {"https://evil.example\\.github.com/", "https://evil.example/.github.com/"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"file://server/share", "file://server/share"},
      {"foo://Bar/x", "foo://Bar/x"},
      {"foo:///x", "foo:///x"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"no scheme://x", nullptr, "relative URL without a base"},
      {"://zelk.app", nullptr, "relative URL without a base"},
      {"1http://zelk.app", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https://user@/", nullptr, "empty host"},
      {"https://:443/", nullptr, "empty host"},
      {"https://zelk.app:99999/", nullptr, "invalid port number"},
      {"https://zelk.app:12a/", nullptr, "invalid port number"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://256.0.0.1/", nullptr, "invalid IPv4 address"},
      {"http://1.0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"https://zel k.app/", nullptr, "invalid domain character"},
      {"https://zelk%2fapp/", nullptr, "invalid domain character"},
      {"https://zelk.app%00/", nullptr, "invalid domain character"},
      {"https://zelk.app|x/", nullptr, "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.href) {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
      EXPECT_EQ(url->serialize(), c.href) << c.input;
    } else {
      ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->serialize();
      EXPECT_EQ(url.error(), c.error) << c.input;
    }
  }
}

TEST(WindowUrl, ReportsHostKindsAndCredentials) {
  auto v4 = parse_url("http://127.12.0.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind, Url::HostKind::Ipv4);
  EXPECT_EQ(v4->ipv4[0], 127);

  auto v6 = parse_url("http://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind, Url::HostKind::Ipv6);
  EXPECT_EQ(v6->ipv6[7], 1);

  auto file = parse_url("file:///tmp");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->has_host());

  auto mail = parse_url("mailto:x@y");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host());

  auto creds = parse_url("https://:secret@zelk.app/");
  ASSERT_TRUE(creds);
  EXPECT_TRUE(creds->username.empty());
  EXPECT_EQ(creds->password, "secret");
}

}  // namespace
}  // namespace zelk::desktop::window
