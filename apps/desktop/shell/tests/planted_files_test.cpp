// Every reader of a file in the program's own folders, given a FIFO, a socket or a symbolic link
// in that file's place: it answers at once (a FIFO's open would otherwise wait for a writer while
// the caller holds its locks) and refuses what it found. A link points at a file the reader
// would accept, or at least read, so following it would show. Every writer, given anything at
// its file's name (a folder, a huge file, junk, mode 000 too), answers at once, writes only its
// own file and leaves another file of the user's as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <variant>

#include "app/startup.hpp"
#include "device/files.hpp"
#include "device/identity.hpp"
#include "fixtures/special_files.hpp"
#include "session/manager.hpp"
#include "settings/store.hpp"
#include "signin/signin_file.hpp"
#include "support/scratch.hpp"
#include "telemetry/telemetry.hpp"
#include "updates/download.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
namespace json = common::json;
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
      if (kind == fx::Planted::fifo && c.refusal.ends_with(": ")) {
        EXPECT_TRUE(outcome->ends_with("not a regular file")) << c.what << ": " << *outcome;
      }
      EXPECT_EQ(test_support::read_file(target), c.target_content) << c.what << " given " << fx::planted_name(kind);
      fs::remove(c.file);
    }
  }
}

// A huge file at a record's name, beginning as a record would, is refused on its size alone, at
// once: reading it whole first cost seconds and gigabytes at every call (the pin status reads the
// pin each time it is asked).
TEST(PlantedFiles, HugeRecordsAreRefusedOnTheirSize) {
  ScratchDir dir("planted-huge");
  const fs::path store = dir / "store";
  const std::string head = std::string(ss::kMagic) + std::string(1, '\0') + "{";
  struct Case {
    std::string name;
    std::size_t bound;
    std::function<std::string()> read;
  };
  const std::vector<Case> cases = {
      {"identity.bin", device::kPinMaxBytes, [&] { return pin_outcome(device::load_pin(store)); }},
      {"keys.bin", device::kKeysMaxBytes,
       [&] {
         auto load = device::load_keys(store);
         const auto* failed = std::get_if<device::KeysFailure>(&load);
         return failed ? "unreadable: " + failed->text : std::string("not refused");
       }},
      {"signin.bin", signin::kSigninFileMaxBytes,
       [&] {
         auto read = signin::SigninFile::read(store);
         const auto* failed = std::get_if<signin::SigninFile::Unreadable>(&read);
         return failed ? "unreadable: " + failed->text : std::string("not refused");
       }},
  };
  for (const auto& c : cases) {
    const fs::path file = store / c.name;
    fx::plant(file, fx::Planted::huge, {}, head);
    const auto outcome = fx::answers_promptly(c.read, file);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, "unreadable: cannot read " + file.string() + ": it holds " + std::to_string(fx::kHugeBytes) +
                            " bytes, more than the " + std::to_string(c.bound + head.size() - 1) + " this file can hold")
        << c.name;
    // A record at its bound is still read (and judged on what it holds).
    fs::remove(file);
    write_file(file, head + std::string(c.bound - 1, ' '));
    EXPECT_EQ(c.read().find("it holds"), std::string::npos) << c.name;
    fs::remove(file);
  }
}

std::string kind_of(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  switch (status.type()) {
    case fs::file_type::not_found: return "absent";
    case fs::file_type::regular: return "file";
    case fs::file_type::directory: return "folder";
    case fs::file_type::symlink: return "link";
    case fs::file_type::fifo: return "FIFO";
    case fs::file_type::socket: return "socket";
    default: return "other";
  }
}

// The writers of the program's own files: the settings file (and the temporary it is written
// through) and the log. Each row is one writer given one thing at one name; a link leads either
// to a file the writer itself would have written (a dotfile) or to another file of the user's.
TEST(PlantedFiles, EveryWriterKeepsToItsOwnFile) {
  const std::string own_settings = settings::AppSettings{}.serialize();
  const std::string foreign = "export PATH=/opt/bin:$PATH\n";
  const std::string theme_dark = "\"theme\": \"dark\"";
  const std::string log_line = "2026-01-02T03:04:05.006Z INFO  zelk_desktop_lib::test: planted\n";
  const bool root = ::geteuid() == 0;

  enum class Writer { settings_file, settings_temporary, log_file };
  struct Row {
    Writer writer;
    fx::Planted kind;
    bool link_to_own = false;  // a link leads to the writer's own kind of file, not another of the user's
    std::string outcome;       // "written", "written through the link" or "refused"
  };
  std::vector<Row> rows;
  for (const auto kind : fx::kEveryPlantedKind) {
    const bool settings_refused = kind == fx::Planted::folder;
    rows.push_back({Writer::settings_file, kind, false, settings_refused ? "refused" : "written"});
    rows.push_back({Writer::settings_temporary, kind, false, settings_refused ? "refused" : "written"});
    // The log is appended to in place: anything but a regular file there is refused (and the
    // program logs to standard output), as is a file it may not open.
    const bool log_refused = kind == fx::Planted::fifo || kind == fx::Planted::socket || kind == fx::Planted::link ||
                             kind == fx::Planted::folder || (kind == fx::Planted::no_access && !root);
    rows.push_back({Writer::log_file, kind, false, log_refused ? "refused" : "written"});
  }
  rows.push_back({Writer::settings_file, fx::Planted::link, true, "written through the link"});
  rows.push_back({Writer::settings_temporary, fx::Planted::link, true, "written"});
  rows.push_back({Writer::log_file, fx::Planted::link, true, "refused"});

  for (const auto& row : rows) {
    ScratchDir dir("planted-writer");
    const fs::path config = dir / "config";
    const fs::path settings_file = config / "settings.json";
    const fs::path logs = dir / "data" / "logs";
    const fs::path elsewhere = dir / "home" / (row.link_to_own ? "dotfiles-settings.json" : ".profile");
    const std::string elsewhere_content =
        row.link_to_own ? (row.writer == Writer::log_file ? log_line : own_settings) : foreign;
    write_file(elsewhere, elsewhere_content);

    fs::path planted;
    switch (row.writer) {
      case Writer::settings_file: planted = settings_file; break;
      case Writer::settings_temporary: planted = config / ("settings.json.tmp-" + std::to_string(::getpid())); break;
      case Writer::log_file: planted = logs / "desktop.log"; break;
    }
    fx::plant(planted, row.kind, elsewhere, row.writer == Writer::log_file ? std::string_view{} : std::string_view(own_settings));
    const std::string planted_as = kind_of(planted);
    std::string what = std::string(fx::planted_name(row.kind)) + (row.link_to_own ? " to its own kind of file" : "") +
                       " at " + planted.filename().string();

    auto write = [&]() -> std::string {
      if (row.writer == Writer::log_file) {
        auto [folder, error] = app::prepare_log_folder(logs);
        if (!folder) return "refused: " + error.value_or("");
        auto sink = common::log::open_file_sink(*folder, common::system_wall_clock());
        if (!sink) return "refused: " + sink.error();
        if (auto w = (*sink)->write(common::log::Record{common::log::Level::Info, "zelk_desktop_lib::test", "planted"},
                                    log_line);
            !w)
          return "refused: " + w.error();
        return "written";
      }
      auto store = settings::SettingsStore::load(settings_file);
      auto changed = store.apply_patch(json::Value{{"theme", "dark"}});
      if (!changed) return "refused: " + changed.error();
      return "written";
    };
    const auto outcome = fx::answers_promptly(write, planted);
    if (!outcome) {
      ADD_FAILURE() << what << " held the writer";
      continue;
    }
    EXPECT_TRUE(outcome->starts_with(row.outcome == "refused" ? "refused" : "written")) << what << ": " << *outcome;

    // What the writer wrote is a regular file of its own, or, for a dotfile, where the link leads.
    const fs::path written = row.writer == Writer::log_file ? logs / "desktop.log" : settings_file;
    const fs::path holder = row.outcome == "written through the link" ? elsewhere : written;
    if (row.outcome != "refused") {
      EXPECT_EQ(kind_of(written), row.outcome == "written through the link" ? "link" : "file") << what;
      const std::string text = test_support::read_file(holder);
      if (row.writer == Writer::log_file) {
        EXPECT_TRUE(text.ends_with(log_line)) << what;
      } else {
        EXPECT_NE(text.find(theme_dark), std::string::npos) << what << ": " << text;
      }
    } else {
      // Refused: what stood there is still there, as it was.
      EXPECT_EQ(kind_of(planted), planted_as) << what;
    }
    // Nothing but the dotfile itself is ever written through a link.
    if (row.outcome != "written through the link") {
      EXPECT_EQ(test_support::read_file(elsewhere), elsewhere_content) << what;
    }
    // A settings file that could not be used is kept aside, not lost: a huge one moved whole.
    if (row.writer == Writer::settings_file && row.outcome == "written" &&
        (row.kind == fx::Planted::junk || row.kind == fx::Planted::huge || (row.kind == fx::Planted::link && !row.link_to_own))) {
      const fs::path kept = config / "settings.json.invalid";
      if (row.kind == fx::Planted::huge) {
        struct stat st {};
        ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << what;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), fx::kHugeBytes) << what;
      } else {
        EXPECT_EQ(test_support::read_file(kept), row.kind == fx::Planted::junk ? std::string(fx::kJunk) : foreign) << what;
      }
    }
    // No temporary is left beside the settings.
    if (row.writer != Writer::log_file && row.outcome != "refused") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(config / ("settings.json.tmp-" + std::to_string(::getpid()))))) << what;
    }
  }
}

}  // namespace
}  // namespace zelk::desktop
