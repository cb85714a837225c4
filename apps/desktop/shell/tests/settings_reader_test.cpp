/*
 * Pins down how settings text becomes an AppSettings record and how a record becomes text again.
 * The reader is strict: unknown keys, repeated fields and wrong types are errors with an exact
 * message, while missing fields take their defaults. It accepts an object or an array in
 * declaration order, from text or from a JSON value that is already parsed. The writer has two
 * forms: the sorted, indented file with update records, and the compact reply object without them.
 * One test sends the written file back through the reader to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/app_settings.hpp"

namespace settings = zelk::desktop::settings;
using settings::AppSettings;
using settings::Theme;
using settings::UpdateChannel;
using settings::UpdateHighwater;

namespace {

// The list of allowed keys as the error prints it, in declaration order. A new setting changes
// this text and also the array form below, which depends on the same order.
constexpr const char* kNineKeys =
    "one of `theme`, `locale`, `data_dir`, `check_updates`, `crash_reports`, `first_run_completed`, "
    "`onboarding_dismissed`, `update_security`, `update_channel`";

struct Refused {
  // Only labels the case in a failure message.
  const char* name;
  std::string text;
  std::string error;  // the whole error text, position included
};

TEST(SettingsReader, RefusedDocuments) {
  // The column shows where the reader gave up. For a bad or repeated key it is the colon after the
  // key: in the first case "zeta" fills columns 20 to 25 and the error is at 26. For a bad value
  // it is the value's last character: null in the locale case fills 12 to 15, so the error is at
  // 15. A missing field is reported at the closing brace of its object. Line numbers start at 1,
  // and so do columns on each line.
  const std::vector<Refused> cases = {
      {"unknown key beside a valid one", R"({"theme": "light", "zeta": 1})",
       std::string("unknown field `zeta`, expected ") + kNineKeys + " at line 1 column 26"},
      {"duplicate key", "{\n  \"locale\": \"de\",\n  \"locale\": \"fr\"\n}",
       "duplicate field `locale` at line 3 column 11"},
      {"null locale", R"({"locale": null})", "invalid type: null, expected a string at line 1 column 15"},
      {"null update_channel", R"({"update_channel": null})",
       "invalid type: null, expected enum UpdateChannel at line 1 column 23"},
      {"null theme", R"({"theme": null})", "invalid type: null, expected enum Theme at line 1 column 14"},
      {"null boolean", R"({"check_updates": null})", "invalid type: null, expected a boolean at line 1 column 22"},
      {"null update_security", R"({"update_security": null})",
       "invalid type: null, expected a map at line 1 column 24"},
      {"theme with a capital", R"({"theme": "Light"})",
       "unknown variant `Light`, expected one of `dark`, `light`, `system` at line 1 column 17"},
      {"channel not listed", R"({"update_channel": "nightly"})",
       "unknown variant `nightly`, expected `stable` or `beta` at line 1 column 28"},
      {"one-key object of an unknown text", R"({"theme": {"purple": null}})",
       "unknown variant `purple`, expected one of `dark`, `light`, `system` at line 1 column 20"},
      {"one-key object with a value", R"({"theme": {"light": 1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 21"},
      {"boolean as a string", R"({"crash_reports": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {"high-water mark without its clock", R"({"update_security": {"stable": {"sequence": 1, "signed_digest": "d"}}})",
       "missing field `clock_highwater_ms` at line 1 column 68"},
      {"high-water mark with an extra key",
       R"({"update_security": {"beta": {"sequence": 1, "signed_digest": "d", "clock_highwater_ms": 2, "x": 0}}})",
       "unknown field `x`, expected one of `sequence`, `signed_digest`, `clock_highwater_ms` at line 1 column 96"},
      {"high-water mark key twice",
       R"({"update_security": {"beta": {"sequence": 1, "sequence": 2}}})",
       "duplicate field `sequence` at line 1 column 56"},
      {"high-water array form too short", R"({"update_security": {"beta": [1, "d"]}})",
       "invalid length 2, expected struct UpdateHighwater with 3 elements at line 1 column 37"},
      {"sequence with a fraction", R"({"update_security": {"b": [1.0, "d", 2]}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 30"},
      {"sequence with an exponent", R"({"update_security": {"b": [1e2, "d", 2]}})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 30"},
      {"negative sequence", R"({"update_security": {"b": [-1, "d", 2]}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {"sequence past u64", R"({"update_security": {"b": [18446744073709551616, "d", 2]}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 47"},
      {"clock past i64", R"({"update_security": {"b": [1, "d", 9223372036854775808]}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54"},
      {"ten values in the array form", R"(["dark", "en", null, true, true, false, false, {}, "stable", 1])",
       "trailing characters at line 1 column 62"},
      {"text after the object", "{} x", "trailing characters at line 1 column 4"},
      {"not an object", R"("light")", "invalid type: string \"light\", expected struct AppSettings at line 1 column 7"},
      {"no-break space before the object", "\xC2\xA0{}", "expected value at line 1 column 1"},
      {"syntax error on a later line", "{\n  \"theme\": \"dark\",\n}", "trailing comma at line 3 column 1"},
  };
  // The whole text is compared because it reaches the user's log and, without its position, the
  // replies to patches.
  for (const auto& c : cases) {
    auto r = settings::read_settings(std::string_view(c.text));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(SettingsReader, AcceptedForms) {
  AppSettings defaults;
  EXPECT_EQ(settings::read_settings(std::string_view("{}")).value(), defaults);
  // An empty array gives all defaults, and JSON white space may stand on both sides of the
  // document.
  EXPECT_EQ(settings::read_settings(std::string_view(" \t\r\n[]\n")).value(), defaults);

  // data_dir alone takes null, and a string exactly as written.
  EXPECT_EQ(settings::read_settings(std::string_view(R"({"data_dir": null})")).value().data_dir, std::nullopt);
  // The reader does not trim the folder; resolve_home does that when it uses the setting.
  EXPECT_EQ(settings::read_settings(std::string_view(R"({"data_dir": "  /d "})")).value().data_dir, "  /d ");

  // Enumerations: the text, or the one-key object naming it with null.
  EXPECT_EQ(settings::read_settings(std::string_view(R"({"theme": {"light": null}})")).value().theme, Theme::Light);
  EXPECT_EQ(settings::read_settings(std::string_view(R"({"update_channel": "beta"})")).value().update_channel,
            UpdateChannel::Beta);

  // The array form in declaration order; missing values at the end take their defaults.
  auto light = settings::read_settings(std::string_view(R"(["light"])")).value();
  AppSettings expected_light;
  expected_light.theme = Theme::Light;
  // Comparing whole records shows that the eight fields after the theme keep their defaults.
  EXPECT_EQ(light, expected_light);

  // All nine values differ from their defaults, so a value that was skipped would be noticed. The
  // high-water mark has an array form as well: [7, "ab", -5] is the sequence, the digest and the
  // clock. Unlike the outer array it may not be shortened.
  auto all = settings::read_settings(std::string_view(
                                         R"(["dark", "pt-BR", "/d", false, false, true, true,
                                             {"stable": [7, "ab", -5]}, {"beta": null}])"))
                 .value();
  EXPECT_EQ(all.theme, Theme::Dark);
  EXPECT_EQ(all.locale, "pt-BR");
  EXPECT_EQ(all.data_dir, "/d");
  EXPECT_FALSE(all.check_updates);
  EXPECT_FALSE(all.crash_reports);
  EXPECT_TRUE(all.first_run_completed);
  EXPECT_TRUE(all.onboarding_dismissed);
  EXPECT_EQ(all.update_security.at("stable"), (UpdateHighwater{7, "ab", -5}));
  EXPECT_EQ(all.update_channel, UpdateChannel::Beta);

  // Integer limits are kept exactly; a channel given twice keeps the later entry.
  auto marks = settings::read_settings(std::string_view(R"({"update_security": {
      "beta": {"sequence": 1, "signed_digest": "old", "clock_highwater_ms": 1},
      "stable": {"clock_highwater_ms": -9223372036854775808, "signed_digest": "s", "sequence": 18446744073709551615},
      "beta": {"sequence": 2, "signed_digest": "new", "clock_highwater_ms": 9223372036854775807}}})"))
                   .value();
  // Three entries become two: only the channel map lets a later key replace an earlier one, while
  // repeated settings fields and mark fields are errors.
  ASSERT_EQ(marks.update_security.size(), 2u);
  EXPECT_EQ(marks.update_security.at("beta"), (UpdateHighwater{2, "new", 9223372036854775807}));
  EXPECT_EQ(marks.update_security.at("stable"),
            (UpdateHighwater{18446744073709551615u, "s", std::numeric_limits<std::int64_t>::min()}));
}

TEST(SettingsReader, MergedObjectErrorsCarryNoPosition) {
  // A parsed value has no lines or columns, so the text ends after the reason. The store puts
  // "invalid setting value: " before the same text when it refuses a patch.
  auto r = settings::read_settings(settings::json::Value{{"check_updates", "yes"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: string \"yes\", expected a boolean");
}

TEST(SettingsWriter, DefaultFileByteForByte) {
  // Keys are sorted, the indent is two spaces and the file ends with a newline. An unset data_dir
  // is written as null, but the two update keys are left out while they hold their defaults.
  EXPECT_EQ(AppSettings{}.serialize(),
            "{\n"
            "  \"check_updates\": true,\n"
            "  \"crash_reports\": true,\n"
            "  \"data_dir\": null,\n"
            "  \"first_run_completed\": false,\n"
            "  \"locale\": \"system\",\n"
            "  \"onboarding_dismissed\": false,\n"
            "  \"theme\": \"system\"\n"
            "}\n");
}

TEST(SettingsWriter, UpdateRecordsSortedAndOnlyWhenNotDefault) {
  AppSettings s;
  // The quote and the line break must be escaped in the file, while the two bytes of the accented
  // letter stay as UTF-8.
  s.data_dir = "/data/\"x\"\n\xC3\xA9";
  s.update_channel = UpdateChannel::Beta;
  // Stable is inserted before beta, yet beta comes first in the file. The largest u64 and a
  // negative clock must appear as plain integers, without rounding.
  s.update_security["stable"] = {3, "ss", -1};
  s.update_security["beta"] = {18446744073709551615u, "bb", 1700000000000};
  const std::string text = s.serialize();
  EXPECT_EQ(text,
            "{\n"
            "  \"check_updates\": true,\n"
            "  \"crash_reports\": true,\n"
            "  \"data_dir\": \"/data/\\\"x\\\"\\n\xC3\xA9\",\n"
            "  \"first_run_completed\": false,\n"
            "  \"locale\": \"system\",\n"
            "  \"onboarding_dismissed\": false,\n"
            "  \"theme\": \"system\",\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"update_security\": {\n"
            "    \"beta\": {\n"
            "      \"clock_highwater_ms\": 1700000000000,\n"
            "      \"sequence\": 18446744073709551615,\n"
            "      \"signed_digest\": \"bb\"\n"
            "    },\n"
            "    \"stable\": {\n"
            "      \"clock_highwater_ms\": -1,\n"
            "      \"sequence\": 3,\n"
            "      \"signed_digest\": \"ss\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // What is written reads back as the same record.
  EXPECT_EQ(settings::read_settings(std::string_view(text)).value(), s);

  // An empty map and the stable channel are the defaults, so both keys disappear again.
  s.update_channel = UpdateChannel::Stable;
  s.update_security.clear();
  EXPECT_EQ(s.serialize().find("update_"), std::string::npos);
}

TEST(SettingsWriter, CommandObjectInDeclarationOrder) {
  AppSettings s;
  s.theme = Theme::Dark;
  s.data_dir = "/d";
  s.update_channel = UpdateChannel::Beta;
  s.update_security["beta"] = {1, "x", 2};
  // The reply keeps declaration order and has no spaces, unlike the sorted file. It leaves the
  // update records out even though both are set here.
  EXPECT_EQ(settings::settings_object_text(s),
            R"({"theme":"dark","locale":"system","data_dir":"/d","check_updates":true,"crash_reports":true,)"
            R"("first_run_completed":false,"onboarding_dismissed":false})");
  auto obj = s.to_object();
  // Nine fields less the two update records. Anything built from this object must bring those
  // records from elsewhere, or they would be lost.
  EXPECT_EQ(obj.size(), 7u);
  EXPECT_FALSE(obj.contains("update_channel"));
  EXPECT_FALSE(obj.contains("update_security"));
}

}  // namespace
