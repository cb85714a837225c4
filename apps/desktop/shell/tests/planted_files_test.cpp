// Every reader of a file in the program's own folders, given a FIFO, a socket or a symbolic link
// in that file's place: it answers at once (a FIFO's open would otherwise wait for a writer while
// the caller holds its locks) and refuses what it found. A link points at a file the reader
// would accept, or at least read, so following it would show.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "device/files.hpp"
#include "device/identity.hpp"
#include "fixtures/special_files.hpp"
#include "session/manager.hpp"
#include "signin/signin_file.hpp"
#include "support/scratch.hpp"
#include "telemetry/telemetry.hpp"
#include "updates/download.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
namespace ss = common::secret_store;
using test_support::ScratchDir;
using test_support::write_file;

template <class Load>
std::string pin_outcome(const Load& load) {
  if (std::holds_alternative<device::Absent>(load)) return "absent";
  if (const auto* u = std::get_if<device::Unreadable>(&load)) return "unreadable: " + u->text;
  if (std::holds_alternative<device::Invalid>(load)) return "invalid";
  return "read";
}

std::string store_outcome(const ss::ReadOutcome& read) {
  if (std::holds_alternative<ss::Absent>(read)) return "absent";
  if (std::holds_alternative<ss::Payload>(read)) return "read";
  if (const auto* u = std::get_if<ss::Unreadable>(&read)) return "unreadable: " + u->text;
  return "invalid";
}

template <class T>
std::string optional_outcome(const std::optional<T>& read) {
  return read ? "read" : "none";
}

TEST(PlantedFiles, EveryReaderRefusesAtOnce) {
  ScratchDir dir("planted");
  const fs::path daemon = dir / "daemon";
  const fs::path store = dir / "store";
  const fs::path target = dir / "elsewhere" / "target";
  const std::string record = std::string(ss::kMagic) + std::string(1, '\0') + "{}";
  const std::string install_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";

  // Each reader's outcome in a word or its refusal's text; `refusal` is how that text begins.
  struct Case {
    std::string what;
    fs::path file;
    std::string target_content;
    std::function<std::string()> read;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the daemon's device pin", daemon / "identity.json", "{}",
       [&] { return pin_outcome(device::read_daemon_pin(daemon)); },
       "unreadable: cannot open the daemon's device id: "},
      {"the daemon's keys", daemon / "keys.json", "{}", [&] { return pin_outcome(device::read_daemon_keys(daemon)); },
       "unreadable: cannot open " + (daemon / "keys.json").string() + ": "},
      {"the program's device pin", store / "identity.bin", record,
       [&] { return store_outcome(ss::read(store, "identity.bin", device::kPinMaxBytes)); },
       "unreadable: cannot read " + (store / "identity.bin").string() + ": "},
      {"the program's keys", store / "keys.bin", record,
       [&] {
         auto load = device::load_keys(store);
         const auto* failed = std::get_if<device::KeysFailure>(&load);
         return failed ? "unreadable: " + failed->text : std::string("not refused");
       },
       "unreadable: cannot read " + (store / "keys.bin").string() + ": "},
      {"the sign-in attempt", store / "signin.bin", record,
       [&] {
         auto read = signin::SigninFile::read(store);
         const auto* failed = std::get_if<signin::SigninFile::Unreadable>(&read);
         return failed ? "unreadable: " + failed->text : std::string("not refused");
       },
       "unreadable: cannot read " + (store / "signin.bin").string() + ": "},
      {"a damaged pin kept aside", daemon / "identity.json", "damaged",
       [&] {
         auto kept = device::keep_damaged_copy(daemon / "identity.json", "json", "20250301T093000Z");
         return kept ? std::string("read") : kept.error();
       },
       "cannot open the damaged file to keep a copy: "},
      {"a damaged pin's bytes", store / "identity.bin", "damaged",
       [&] { return optional_outcome(session::read_damaged_file(store / "identity.bin")); }, "none"},
      {"the saved update package", dir / "updates" / "package.tar.gz", "package bytes",
       [&] { return optional_outcome(update_security::read_saved_package(dir / "updates" / "package.tar.gz", 13)); },
       "none"},
      {"the install id", dir / "settings" / std::string(telemetry::kInstallIdFile), install_id,
       [&] { return optional_outcome(telemetry::obtain_install_id(dir / "settings")); }, "none"},
  };

  for (const auto kind : fx::kPlantedKinds) {
    for (const auto& c : cases) {
      write_file(target, c.target_content);
      fx::plant(c.file, kind, target);
      const auto outcome = fx::answers_promptly(c.read, c.file);
      ASSERT_TRUE(outcome) << c.what << " held by " << fx::planted_name(kind);
      EXPECT_TRUE(outcome->starts_with(c.refusal)) << c.what << " given " << fx::planted_name(kind) << ": " << *outcome;
      // A FIFO opens (without waiting) and is then refused for what it is.
      if (kind == fx::Planted::fifo && c.refusal.ends_with(": "))
        EXPECT_TRUE(outcome->ends_with("not a regular file")) << c.what << ": " << *outcome;
      EXPECT_EQ(test_support::read_file(target), c.target_content) << c.what << " given " << fx::planted_name(kind);
      fs::remove(c.file);
    }
  }
}

}  // namespace
}  // namespace zelk::desktop
