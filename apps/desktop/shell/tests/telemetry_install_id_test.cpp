#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"
#include "telemetry_support.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::telemetry {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_file;

TEST(TelemetryInstallId, AcceptedShapes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"00000000-0000-0000-0000-000000000000", true},  // no version is required
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},  // 35
      {"0f8fad5b-d9cb-469f-a165-70867728950ee", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_acceptable_install_id(c.text), c.ok) << c.text;
}

TEST(TelemetryInstallId, KeptAsReadWhenAcceptable) {
  ScratchDir dir;
  const auto file = dir.path() / "crash-report-install-id";
  const std::string stored = "\t 0F8FAD5B-D9CB-469F-A165-70867728950E\n";
  write_file(file, stored);
  EXPECT_EQ(obtain_install_id(dir.path()), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(read_file(file), stored);  // not rewritten
}

TEST(TelemetryInstallId, ReplacedWhenMissingOrNotAcceptable) {
  for (std::string content : {std::string("0f8fad5b-d9cb-469f-a165-70867728950"),
                              std::string("\xff\xfe not text"), std::string()}) {
    ScratchDir dir;
    const auto file = dir.path() / "crash-report-install-id";
    if (!content.empty()) write_file(file, content);
    auto id = obtain_install_id(dir.path());
    ASSERT_TRUE(id);
    EXPECT_TRUE(common::is_uuid_v4_text(*id)) << *id;  // lowercase version 4
    EXPECT_EQ(read_file(file), *id);                    // no line end
    EXPECT_EQ(obtain_install_id(dir.path()), id);       // and kept from then on
  }
}

TEST(TelemetryInstallId, MissingFoldersAreCreatedUnwritableOnesGiveNone) {
  ScratchDir dir;
  const auto nested = dir.path() / "config" / "zelk";
  auto id = obtain_install_id(nested);
  ASSERT_TRUE(id);
  EXPECT_EQ(read_file(nested / "crash-report-install-id"), *id);

  write_file(dir.path() / "plain-file", "x");
  EXPECT_FALSE(obtain_install_id(dir.path() / "plain-file"));
  EXPECT_FALSE(obtain_install_id(dir.path() / "plain-file" / "below"));
  EXPECT_FALSE(obtain_install_id(std::nullopt));
}

TEST(TelemetryContextValues, InternalFlagAndOsSummary) {
  struct Case {
    std::optional<std::string> value;
    bool internal;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"  1\t", true}, {"true", false}, {"01", false}, {"", false},
      {"\xff", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ZELK_INTERNAL", c.value);
    EXPECT_EQ(internal_from_env(), c.internal) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(os_summary({"Linux", "6.1.0-18-amd64", "#1 SMP"}), "Linux 6.1.0-18-amd64");
  EXPECT_EQ(os_summary({std::nullopt, "6.1.0", std::nullopt}), "6.1.0");
  EXPECT_EQ(os_summary({"Linux", std::nullopt, std::nullopt}), "Linux");
  EXPECT_EQ(os_summary({std::nullopt, std::nullopt, "#1"}), std::nullopt);
}

}  // namespace
}  // namespace zelk::desktop::telemetry
