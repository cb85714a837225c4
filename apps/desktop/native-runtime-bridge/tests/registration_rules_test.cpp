// The rules of registration and admission that need no payload: path cleanliness, descriptor
// syntax and its file form, the lifecycle that set-up keeps, the lifecycle markers of a daemon's
// arguments, the downgrade refusal, and the two lock files of a registration.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/runtime_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/registration/admission.hpp"
#include "core/registration/registration.hpp"
#include "support/private_tree.hpp"

using namespace zelk::bridge;
namespace reg = zelk::bridge::registration;

namespace {

// Gives a descriptor that passes validate_syntax, so a test that alters one field can put a
// refusal down to that field. The encoding test also spells these values out in its expected text,
// so a change here has to be made there too.
RuntimeDescriptor sample() {
  RuntimeDescriptor d;
  d.schema = "zelk-runtime/v1";
  d.install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  d.app_version = "2.4.1-rc.1";
  d.target = "linux-x64";
  d.manifest_path = "/opt/zelk/runtime/2.4.1/runtime-manifest.json";
  // Sixty-four lower-case hex digits; 63 digits, or 64 in upper case, are refused further down.
  d.manifest_sha256 = std::string(64, 'a');
  d.home = "/home/u/.local/share/zelk";
  d.protocol = "zelk-runtime/v1";
  d.auth_protocol = "zelk-native-auth/v1";
  d.lifecycle = Lifecycle::manual;
  return d;
}

// Compares both the kind and the error class, so a failure that comes from some other cause does
// not pass for a registration refusal.
bool is_registration_refusal(const IoError& e) {
  return e.is(ErrorKind::PermissionDenied, reg::kRegistrationUnavailable);
}

}  // namespace

// A dot counts against a path only when "." or ".." is a whole component: "/a/..b" and
// "/a/.hidden" hold ordinary names, while "/a/.." is refused. A closing slash is refused too, with
// the root "/" as the exception.
TEST(RegistrationRules, CleanPathsAreRebuiltExactly) {
  for (std::string_view ok : {"/", "/a", "/a/b.c", "/a/.hidden", "/a/..b"}) EXPECT_TRUE(reg::clean_path(ok)) << ok;
  for (std::string_view bad : {"", "a/b", "//a", "/a/", "/a//b", "/a/./b", "/a/../b", "/.", "/a/.."}) {
    auto r = reg::clean_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is_registration_refusal(r.error())) << bad;
  }
  // The slashes of this path are in order, but the byte 0xFF cannot occur in UTF-8, and
  // canonical_path refuses it.
  EXPECT_FALSE(reg::canonical_path("/a/\xff"));
}

TEST(RegistrationRules, EachDescriptorFieldIsChecked) {
  // The unedited sample has to pass first; otherwise the refusals below would say nothing about
  // the edited fields.
  ASSERT_TRUE(reg::validate_syntax(sample()));
  using Edit = void (*)(RuntimeDescriptor&);
  // The lambdas capture nothing, so they convert to the plain function pointer type Edit and can
  // sit in one table. Each spoils a single field. Index 14 of the install id is the first
  // character of the third group (8 + 1 + 4 + 1), so the edit there turns "469f" into "169f",
  // which marks another UUID version.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"schema", [](RuntimeDescriptor& d) { d.schema = "zelk-runtime/v2"; }},
      {"install id upper case", [](RuntimeDescriptor& d) { d.install_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }},
      {"install id version 1", [](RuntimeDescriptor& d) { d.install_id[14] = '1'; }},
      {"empty version", [](RuntimeDescriptor& d) { d.app_version.clear(); }},
      {"version with a slash", [](RuntimeDescriptor& d) { d.app_version = "2.4/1"; }},
      {"version with a backslash", [](RuntimeDescriptor& d) { d.app_version = "2.4\\1"; }},
      {"version with a space", [](RuntimeDescriptor& d) { d.app_version = "2.4 1"; }},
      {"version of 65 bytes", [](RuntimeDescriptor& d) { d.app_version = std::string(65, '1'); }},
      {"target", [](RuntimeDescriptor& d) { d.target = "linux-arm64"; }},
      {"digest upper case", [](RuntimeDescriptor& d) { d.manifest_sha256 = std::string(64, 'A'); }},
      {"digest short", [](RuntimeDescriptor& d) { d.manifest_sha256 = std::string(63, 'a'); }},
      {"protocol", [](RuntimeDescriptor& d) { d.protocol = "zelk-runtime/v0"; }},
      {"auth protocol", [](RuntimeDescriptor& d) { d.auth_protocol = "zelk-native-auth/v2"; }},
      {"manifest path relative", [](RuntimeDescriptor& d) { d.manifest_path = "runtime-manifest.json"; }},
      {"manifest path name", [](RuntimeDescriptor& d) { d.manifest_path = "/opt/zelk/manifest.json"; }},
      {"manifest path unclean", [](RuntimeDescriptor& d) { d.manifest_path = "/opt//runtime-manifest.json"; }},
      {"home trailing slash", [](RuntimeDescriptor& d) { d.home = "/home/u/"; }},
  };
  for (const auto& [what, edit] : edits) {
    // A fresh copy for each row keeps one edit from leaking into the next.
    RuntimeDescriptor d = sample();
    edit(d);
    auto r = reg::validate_syntax(d);
    // This must stop the test on failure, since the next line reads an error that exists only when
    // the result is a refusal.
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(is_registration_refusal(r.error())) << what;
  }
  // The upper bound of the version: 64 bytes pass where 65 were refused above. The tilde is the
  // last printable ASCII character, so the top of the character range is tried as well.
  RuntimeDescriptor longest = sample();
  longest.app_version = std::string(64, '~');
  EXPECT_TRUE(reg::validate_syntax(longest));
  // The second accepted target. Only the target changes, so the slash-separated paths of the
  // sample pass with it.
  RuntimeDescriptor windows = sample();
  windows.target = "windows-x64";
  EXPECT_TRUE(reg::validate_syntax(windows));
}

TEST(RegistrationRules, TheFileFormIsCompactInFieldOrderAndReadStrictly) {
  auto bytes = reg::encode(sample());
  ASSERT_TRUE(bytes);
  const std::string text(bytes->view());
  // The comparison is of exact text: a blank, a moved field or a different key spelling would fail
  // it, even if the result still parsed to the same descriptor.
  EXPECT_EQ(text,
            "{\"schema\":\"zelk-runtime/v1\",\"install_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
            "\"app_version\":\"2.4.1-rc.1\",\"target\":\"linux-x64\","
            "\"manifest_path\":\"/opt/zelk/runtime/2.4.1/runtime-manifest.json\",\"manifest_sha256\":\"" +
                std::string(64, 'a') +
                "\",\"home\":\"/home/u/.local/share/zelk\",\"protocol\":\"zelk-runtime/v1\","
                "\"auth_protocol\":\"zelk-native-auth/v1\",\"lifecycle\":\"manual\"}");
  // Blanks, line ends and tabs after the closing brace are tolerated when reading, though encode
  // writes none.
  auto back = reg::decode(zelk::common::byte_view(text + " \r\n\t"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());

  // The text without its closing brace, so that the cases below can append a member and close the
  // object themselves.
  const std::string body = text.substr(0, text.size() - 1);
  // In order: a stray byte after the object, an unknown key, a second "home", a missing last
  // field, and an array in place of the object. The repeated key is refused rather than letting
  // the later value win.
  for (const std::string& bad : {text + "x", body + ",\"extra\":1}", body + ",\"home\":\"/x\"}",
                                 text.substr(0, text.find(",\"lifecycle\"")) + "}", std::string("[]")}) {
    auto r = reg::decode(zelk::common::byte_view(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is_registration_refusal(r.error())) << bad;
  }
  // Encoding checks the fields as well, so a relative home is stopped before it can be written
  // out.
  RuntimeDescriptor bad = sample();
  bad.home = "relative";
  EXPECT_FALSE(reg::encode(bad));
}

TEST(RegistrationRules, SetUpKeepsAPersistentHomeAndNeverMakesOne) {
  RuntimeDescriptor manual = sample();
  RuntimeDescriptor persistent = sample();
  persistent.lifecycle = Lifecycle::persistent;
  RuntimeDescriptor desktop = sample();
  desktop.lifecycle = Lifecycle::desktop;
  // A null pointer stands for a side that has no descriptor, and an empty result means that the
  // request must be refused.
  struct Row {
    Lifecycle requested;
    const RuntimeDescriptor* a;
    const RuntimeDescriptor* b;
    std::optional<Lifecycle> result;
  };
  // The rows follow one order of choice. A persistent descriptor on either side wins. Failing
  // that, a request for persistent is refused, then the lifecycle of a is kept, then that of b,
  // and the requested one counts only when both are null. So a desktop request with a manual a and
  // a desktop b gives manual.
  const Row rows[] = {
      {Lifecycle::desktop, nullptr, nullptr, Lifecycle::desktop},
      {Lifecycle::manual, nullptr, nullptr, Lifecycle::manual},
      {Lifecycle::persistent, nullptr, nullptr, std::nullopt},
      {Lifecycle::persistent, &manual, nullptr, std::nullopt},
      {Lifecycle::desktop, &persistent, nullptr, Lifecycle::persistent},
      {Lifecycle::desktop, nullptr, &persistent, Lifecycle::persistent},
      {Lifecycle::persistent, &manual, &persistent, Lifecycle::persistent},
      {Lifecycle::desktop, &manual, &desktop, Lifecycle::manual},
      {Lifecycle::manual, nullptr, &desktop, Lifecycle::desktop},
  };
  for (const auto& row : rows) {
    auto r = reg::setup_lifecycle(row.requested, row.a, row.b);
    if (row.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *row.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_registration_refusal(r.error()));
    }
  }
}

TEST(RegistrationRules, LifecycleMarkersOfTheDaemonsArguments) {
  using Args = std::vector<std::string>;
  struct Row {
    Lifecycle lifecycle;
    Args args;
    bool match;
  };
  // Without a marker, desktop and manual match and persistent does not. The manual marker fits
  // manual alone of the two tried, and both the persistent and the service marker fit persistent.
  // Two markers fail even when they are equal, as do an unknown or empty value and an argument
  // that is not UTF-8. A bare "--zelk-internal" without "=" is not taken as a marker.
  const Row rows[] = {
      {Lifecycle::desktop, {"zelkd", "--home", "/h"}, true},
      {Lifecycle::manual, {"zelkd"}, true},
      {Lifecycle::persistent, {"zelkd"}, false},
      {Lifecycle::manual, {"zelkd", "--zelk-internal=manual-start-v1"}, true},
      {Lifecycle::desktop, {"zelkd", "--zelk-internal=manual-start-v1"}, false},
      {Lifecycle::persistent, {"zelkd", "--zelk-internal=persistent-start-v1", "--home", "/h"}, true},
      {Lifecycle::persistent, {"zelkd", "--zelk-internal=service-start-v1"}, true},
      {Lifecycle::manual, {"zelkd", "--zelk-internal=service-start-v1"}, false},
      {Lifecycle::persistent, {"zelkd", "--zelk-internal=persistent-start-v1", "--zelk-internal=persistent-start-v1"}, false},
      {Lifecycle::manual, {"zelkd", "--zelk-internal=manual-start-v2"}, false},
      {Lifecycle::manual, {"zelkd", "--zelk-internal="}, false},
      {Lifecycle::desktop, {"zelkd", "--zelk-internal"}, true},
      {Lifecycle::desktop, {"zelkd", "\xff"}, false},
      // The program path itself is never a marker.
      {Lifecycle::desktop, {"--zelk-internal=manual-start-v1"}, true},
  };
  for (const auto& row : rows) {
    std::string joined;
    // Joined only to name the failing row in the test output.
    for (const auto& a : row.args) joined += a + " ";
    EXPECT_EQ(reg::lifecycle_arguments_match(row.lifecycle, row.args), row.match) << joined;
  }
}

TEST(RegistrationRules, ANewerRegistrationIsRefusedWithBothVersions) {
  // The registered version comes first and the installed one second, as the report fields below
  // show; swapping them would turn the refusal round. Equal versions pass.
  auto r = reg::not_newer_than_installed("2.1.0", "2.0.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(runtime_error::report_fields(r.error()),
            "class=runtime.downgrade_refused kind=PermissionDenied registered=2.1.0 installed=2.0.3");
  EXPECT_TRUE(reg::not_newer_than_installed("2.0.3", "2.0.3"));
  // An unparsable version is no downgrade here; registration treats it apart.
  EXPECT_TRUE(reg::not_newer_than_installed("2.1.0+x", "2.0.3"));
}

TEST(RegistrationRules, TwoHomesAreLockedOnceEachAndOneHomeOnce) {
  zelk::test::PrivateTree tree;
  namespace pf = protected_files;
  auto a = pf::ProtectedHome::open_or_create_setup((tree / "a").string(), std::nullopt);
  auto b = pf::ProtectedHome::open_or_create_setup((tree / "b").string(), std::nullopt);
  ASSERT_TRUE(a && b);
  {
    // The locks live as long as this result. The inner block ends their life, which is what lets
    // the later calls lock "a" again.
    auto both = reg::lock_homes(*a, *b);
    ASSERT_TRUE(both);
    EXPECT_FALSE(both->same);
    EXPECT_EQ(both->locks.size(), 2u);
    // Held: a second registration is refused at once, also from the other side.
    auto again = reg::lock_homes(*b, *a);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_registration_refusal(again.error()));
  }
  // Kept in scope to the end of the test, so "a" is still locked during the crossing attempt. One
  // home given twice yields a single lock and sets the same flag.
  auto same = reg::lock_homes(*a, *a);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  EXPECT_EQ(same->locks.size(), 1u);
  // Refused on "a", the pair gives back "b" if it took it first.
  auto crossing = reg::lock_homes(*b, *a);
  ASSERT_FALSE(crossing);
  // Succeeds only if the refused attempt left no lock on "b". It names "b" twice because "a" is
  // still held.
  auto only_b = reg::lock_homes(*b, *b);
  EXPECT_TRUE(only_b);
}
