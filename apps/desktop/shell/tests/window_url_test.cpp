#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/process.hpp"
#include "window/url.hpp"

namespace zelk::desktop::window {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: the parse fails with `error`
  const char* error = "";
};

void expect_cases(std::span<const Case> cases) {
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
  expect_cases(cases);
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

// Hosts that need conversion, read by the browser's rules: zero-width joiners, final dots,
// "xn--" labels, mapped and ignored characters, and a NUL however it is written.
TEST(WindowUrl, InternationalHostsReadAsABrowserReadsThem) {
  const Case cases[] = {
      {"https://b\xc3\xbc" "cher.de./", "https://xn--bcher-kva.de./"},
      {"https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/"},  // not transitional: the sharp s stays
      {"https://XN--Bcher-kva.de/", "https://xn--bcher-kva.de/"},
      {"https://a\xe2\x80\x8d" "b.zelk.app/", nullptr, "invalid international domain name"},  // ZWJ
      {"https://a\xe2\x80\x8c" "b.zelk.app/", nullptr, "invalid international domain name"},  // ZWNJ
      {"https://xn--a.zelk.app/", nullptr, "invalid international domain name"},
      {"https://xn--zz.zelk.app/", nullptr, "invalid international domain name"},
      {"https://xn--1ug.zelk.app/", nullptr, "invalid international domain name"},  // an encoded ZWJ
      {"https://zelk\xe3\x80\x82" "app/", "https://zelk.app/"},  // ideographic full stop
      {"https://zel\xc2\xad" "k.app/", "https://zelk.app/"},       // soft hyphen, ignored
      {"https://zelk.app\xc3\xbc%00.evil.example/", nullptr, "invalid domain character"},
      {"https://%C3%BC%00zelk.app/", nullptr, "invalid domain character"},
      {"https://a\xef\xbc\x8f" "b.zelk.app/", nullptr, "invalid domain character"},  // fullwidth solidus
      {"https://\xc3\xbc\xff.de/", nullptr, "invalid international domain name"},
  };
  expect_cases(cases);
  // A raw NUL after a non-ASCII letter: the whole host is refused, not the part before the NUL.
  const auto raw_nul = parse_url(std::string_view("https://\xc3\xbc\0.zelk.app/", 21));
  ASSERT_FALSE(raw_nul.has_value()) << raw_nul->serialize();
  EXPECT_EQ(raw_nul.error(), "invalid domain character");
}

// The same hosts through Node's URL (the WHATWG parser of a browser engine's family): where both
// accept, the hosts agree byte for byte; where Node refuses, so do we. We may refuse more (UTS #46
// through IDNA2008 is stricter about symbols, hyphens and lengths), but only the hosts listed.
TEST(WindowUrl, HostsAgreeWithNodesUrl) {
  const std::vector<std::string> hosts = {
      "zelk.app", "ZELK.App", "zelk.app.", "docs.zelk.app", "b\xc3\xbc" "cher.de", "B\xc3\x9c" "CHER.de",
      "fa\xc3\x9f.de", "\xc3\xbc.", ".\xc3\xbc", "a..\xc3\xbc", "a\xe2\x80\x8d" "b.com",
      "a\xe2\x80\x8c" "b.com", "ab\xe2\x80\x8d.com", "xn--a.com", "xn--zz.com", "xn--.com",
      "xn--abc.com", "xn--1ug.com", "xn--nxasmq6b.com", "xn--bcher-kva.de", "XN--BCHER-KVA.de",
      "xn--tda.com", "xn--0ca.com", "xn--ss-zia.com", "xn--\xc3\xbc.com", "\xc3\xbc.xn--a.de",
      "\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac\xef\xbc\xa5.com",
      "exa\xc2\xadmple.com", "example\xe3\x80\x82" "com", "a\xef\xbd\xa1" "b.com", "\xc2\xad.com",
      "\xc4\xb1.com", "\xc3\x9f.com", "\xcf\x82.com", "\xc7\x85.com", "\xd8\xa2\xd8\xa8.com",
      "\xd9\xa1" "a.com", "\xe2\x85\xa7.com", "\xef\xac\x80.com", "\xe2\x92\x88.com", "\xe2\x91\xa0.com",
      "\xc5\xbf.com", "\xe2\x93\x90.com", "\xf0\x9d\x90\x80.com", "\xc4\xb0.com", "\xe2\x84\xa6.com",
      "u\xcc\x88.com", "\xc3\xbc\xcc\x88.com", "a\xef\xbc\x8f" "b.com", "a\xef\xbc\x83" "b.com",
      "a\xef\xbc\x85" "b.com", "%C3%BC.com", "%c3.com", "%ff.com", "\xc3\xbc%00.com", "zelk.app%00.x",
      "\xc3\xbc .com", "-a.com", "a-.com", "ab--c.com", "xn--bcher-kva.-a.com", "\xe2\x98\x83.net",
      "\xf0\x9f\x92\xa9.la", "xn--ls8h.la", "a\xd9\xa1.com", "xn--abc-.com", "xn--bcher-kva-.de",
      std::string(70, 'a') + ".com", "\xc3\xbc." + std::string(70, 'a') + ".com", "127.0.0.1", "0x7f.1",
      "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", "1.2.3.4.5", "[::1]", "[0:0::1]",
  };
  // Refused here although Node takes them: IDNA2008 disallows symbols and mixed-direction labels,
  // and libidn2 keeps the hyphen and length rules for every label of a converted domain.
  const std::set<std::string> stricter = {
      "\xe2\x98\x83.net", "\xf0\x9f\x92\xa9.la", "xn--ls8h.la", "a\xd9\xa1.com", "xn--abc-.com",
      "xn--bcher-kva-.de", "xn--bcher-kva.-a.com", "\xc3\xbc." + std::string(70, 'a') + ".com",
  };
  const std::string script =
      "const hosts = JSON.parse(process.argv[1]);"
      "console.log(JSON.stringify(hosts.map((h) => {"
      "  try { return new URL('https://' + h + '/').hostname; } catch { return null; }"
      "})));";
  auto node = zelk::test::fixtures::run_command({"node", "-e", script, nlohmann::json(hosts).dump(-1, ' ', true)});
  ASSERT_EQ(node.exit_code, 0) << node.output;
  const auto theirs = nlohmann::json::parse(node.output);
  ASSERT_EQ(theirs.size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    auto ours = parse_url("https://" + host + "/");
    if (ours) {
      ASSERT_TRUE(theirs[i].is_string()) << host << ": we read " << ours->host << ", Node refuses it";
      EXPECT_EQ(ours->host, theirs[i].get<std::string>()) << host;
      EXPECT_EQ(stricter.count(host), 0u) << host << " is accepted after all";
    } else if (theirs[i].is_string()) {
      EXPECT_EQ(stricter.count(host), 1u) << host << ": refused (" << ours.error() << ") but Node reads "
                                          << theirs[i].get<std::string>();
    }
  }
}

}  // namespace
}  // namespace zelk::desktop::window
