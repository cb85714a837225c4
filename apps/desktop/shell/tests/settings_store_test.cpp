/*
 * Exercises the settings store on real files, from loading through patches to the atomic write
 * underneath. Loading does not fail or write: it gives the file's settings or the defaults and
 * remembers a file it could not use. A change goes through apply_patch, or through with_lock and
 * save for update records, and reaches memory only when the file has been written. Before the
 * first write over an unusable file, that file is kept beside it as settings.json.invalid. Further
 * tests cover links, special files, the size limit, leftover temporaries and the rules for the
 * settings path.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fixtures/special_files.hpp"
#include "settings/store.hpp"
#include "zelk/common/log.hpp"
#include "settings_support.hpp"

namespace settings = zelk::desktop::settings;
using settings::AppSettings;
using settings::SettingsStore;
using settings::Theme;
using settings::UpdateChannel;
using settings::json::Value;
using settings_test::read_file;
using settings_test::ScratchDir;
using settings_test::write_file;

namespace {

// Built by the writer itself, so the store tests follow the format while the writer tests fix its
// bytes.
const std::string kDefaultFile = AppSettings{}.serialize();

// A temporary carries the process id, which lets a later writer tell whether its owner is still
// alive.
std::string tmp_name() { return "settings.json.tmp-" + std::to_string(::getpid()); }

TEST(SettingsLoad, QuietDefaultsWhenNothingUsableIsThere) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // The first three hold no settings at all, so silence is expected. The last two do hold
  // something, yet they are also passed over without a warning. The white-space case has U+00A0,
  // U+2003 and U+3000, which JSON itself does not count as white space.
  const std::vector<Case> cases = {
      {"absent", [](const auto&) {}},
      {"empty", [](const auto& p) { write_file(p, ""); }},
      {"only Unicode white space", [](const auto& p) { write_file(p, " \n\t\xC2\xA0\xE2\x80\x83\xE3\x80\x80\r\n"); }},
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p); }},
      {"not UTF-8", [](const auto& p) { write_file(p, "{\"locale\": \"\xFF\"}"); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A numbered folder for each case keeps one case's file from being found by the next.
    const auto path = dir / std::to_string(i++) / "settings.json";
    c.make(path);
    // Taken before the load, so the later check catches both a file that was created and one that
    // was removed.
    const bool existed = std::filesystem::exists(path);
    zelk::common::log::Capture logs;
    auto store = SettingsStore::load(path);
    EXPECT_EQ(store.get(), AppSettings{}) << c.name;
    EXPECT_TRUE(logs.entries().empty()) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), existed) << c.name;
    EXPECT_EQ(store.path(), path);
  }
}

TEST(SettingsLoad, InvalidDocumentWarnsAndDefaultsEveryField) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  // The theme is valid, but one unknown key rejects the whole document, so the theme falls back to
  // its default too.
  const std::string text = R"({"theme": "dark", "zeta": true})";
  write_file(path, text);
  zelk::common::log::Capture logs;
  auto store = SettingsStore::load(path);
  EXPECT_EQ(store.get(), AppSettings{});
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, zelk::common::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "zelk_desktop_lib::settings");
  // The reader's error stands in brackets with its position: the colon after "zeta" is column 25.
  // The copy is only announced here and is made at the first save.
  EXPECT_EQ(entries[0].message,
            "settings.json unreadable (unknown field `zeta`, expected one of `theme`, `locale`, `data_dir`, "
            "`check_updates`, `crash_reports`, `first_run_completed`, `onboarding_dismissed`, `update_security`, "
            "`update_channel` at line 1 column 25); using defaults; the file is kept as settings.json.invalid "
            "before the settings are next saved");
  // Loading never writes.
  EXPECT_EQ(read_file(path), text);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.invalid"));
}

// A FIFO or a socket in the file's place must not hold the start-up in the open: defaults, at
// once. A link is followed, since a user may keep the file in a dotfile folder.
TEST(SettingsLoad, WhatIsNotARegularFileGivesDefaultsAtOnceAndALinkIsFollowed) {
  namespace fx = zelk::test::fixtures;
  ScratchDir dir;
  // The target of the link. Its theme differs from the default, so a followed link can be told
  // from one that was ignored.
  const auto kept = dir / "dotfiles" / "settings.json";
  write_file(kept, R"({"theme": "light"})");
  for (const auto kind : fx::kPlantedKinds) {
    // Each kind gets its own folder, named after the kind without the first two characters of its
    // label.
    const auto path = dir / std::string(fx::planted_name(kind)).substr(2) / "settings.json";
    fx::plant(path, kind, kept);
    // The load runs under a time guard, so opening a pipe with no writer shows up as an empty
    // result instead of hanging the test.
    auto loaded = fx::answers_promptly([&] { return SettingsStore::load(path).get(); }, path);
    ASSERT_TRUE(loaded.has_value()) << fx::planted_name(kind) << " held the load";
    // Only the link leads to a regular file, so only there is the light theme expected.
    EXPECT_EQ(loaded->theme, kind == fx::Planted::link ? Theme::Light : AppSettings{}.theme) << fx::planted_name(kind);
  }
}

// Larger than any settings file: refused on its size, before it is read (reading 2 GiB took
// seconds and gigabytes at start), with the warning of a file that is not a settings document.
TEST(SettingsLoad, HugeFileIsRefusedOnItsSize) {
  namespace fx = zelk::test::fixtures;
  ScratchDir dir;
  const auto path = dir / "settings.json";
  fx::plant(path, fx::Planted::huge, {}, R"({"theme": "light", "locale": ")");
  zelk::common::log::Capture logs;
  auto loaded = fx::answers_promptly([&] { return SettingsStore::load(path).get(); }, path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, AppSettings{});
  // The text names the limit and gives no line or column, so the file was turned away before any
  // parsing. 1048576 bytes are 1 MiB.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "settings.json unreadable (the file is larger than the 1048576 bytes a settings file "
                                 "can hold); using defaults; the file is kept as settings.json.invalid before the "
                                 "settings are next saved"});

  // A file of exactly the bound is read (and judged on what it holds).
  std::string at_bound = R"({"theme": "light"})";
  // Pads the document with spaces up to the limit. White space after the object is allowed, so the
  // size is the only thing under test.
  at_bound.resize(settings::kSettingsFileMaxBytes, ' ');
  write_file(path, at_bound);
  EXPECT_EQ(SettingsStore::load(path).get().theme, Theme::Light);

  // No change writes a file the next start would refuse.
  auto store = SettingsStore::load(path);
  // The locale alone fills the limit, so with the other keys around it the file would be too
  // large.
  auto r = store.apply_patch(Value{{"locale", std::string(settings::kSettingsFileMaxBytes, 'x')}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot write " + path.string() + ": file is larger than allowed");
  // The refusal comes before the file is replaced, so the old one is still there byte for byte.
  EXPECT_EQ(read_file(path), at_bound);
}

// A settings file kept as a link (to a dotfile folder) stays one: each change is written where it
// leads, and the dotfile holds the settings. A link that no longer leads to the file the store
// read is not followed: the path itself is replaced, the other file untouched.
TEST(SettingsPatch, ALinkedSettingsFileStaysALink) {
  ScratchDir dir;
  const auto dotfile = dir / "dotfiles" / "zelk" / "settings.json";
  const auto path = dir / "config" / "settings.json";
  // The locale is not touched by the patches below, so it shows that the dotfile was read and its
  // settings were carried into every write.
  write_file(dotfile, R"({"locale": "de"})");
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(dotfile, path);

  auto store = SettingsStore::load(path);
  EXPECT_EQ(store.get().locale, "de");
  // Two rounds, because the first write replaces the dotfile. The store must still recognise the
  // file it wrote itself, or the second round would replace the link.
  for (const char* theme : {"dark", "light"}) {
    ASSERT_TRUE(store.apply_patch(Value{{"theme", theme}}).has_value()) << theme;
    ASSERT_TRUE(std::filesystem::is_symlink(path)) << theme;
    EXPECT_EQ(std::filesystem::read_symlink(path), dotfile);
    const auto kept = settings::read_settings(std::string_view(read_file(dotfile)));
    ASSERT_TRUE(kept.has_value()) << theme;
    EXPECT_EQ(kept->locale, "de");
    EXPECT_EQ(settings::theme_name(kept->theme), theme);
  }
  // Nothing is left beside the link or the dotfile.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dotfile.parent_path()), {}), 1);

  // Pointed elsewhere meanwhile: the other file is not the store's to write.
  const auto other = dir / "other.json";
  // Content that no store write produces, so a write through the changed link would be seen.
  write_file(other, "{}");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(other, path);
  ASSERT_TRUE(store.apply_patch(Value{{"theme", "dark"}}).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(other), "{}");
  // The dark theme is now in a regular file at the path itself.
  EXPECT_EQ(SettingsStore::load(path).get().theme, Theme::Dark);
}

TEST(SettingsLoad, ValidFileIsTakenWhole) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  // The file may hold the update keys that a patch is refused for. Locale is missing here, which
  // is no error.
  write_file(path, R"({"theme": "light", "data_dir": "/srv/zelk", "update_channel": "beta",
    "update_security": {"beta": {"sequence": 4, "signed_digest": "d", "clock_highwater_ms": 9}}})");
  auto s = SettingsStore::load(path).get();
  EXPECT_EQ(s.theme, Theme::Light);
  EXPECT_EQ(s.data_dir, "/srv/zelk");
  EXPECT_EQ(s.update_channel, UpdateChannel::Beta);
  EXPECT_EQ(s.update_security.at("beta").sequence, 4u);
}

TEST(SettingsPatch, FirstChangeCreatesTheFolderAndTheFile) {
  ScratchDir dir;
  const auto path = dir / "config" / "app.id" / "settings.json";
  auto store = SettingsStore::load(path);
  // Loading leaves the missing folders alone; only a change creates them.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

  auto applied = store.apply_patch(Value{{"theme", "dark"}});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->theme, Theme::Dark);
  std::string expected = kDefaultFile;
  // The 17 characters are the length of `"theme": "system"`, so just that pair is exchanged and
  // the rest must match the default file.
  expected.replace(expected.find("\"theme\": \"system\""), 17, "\"theme\": \"dark\"");
  EXPECT_EQ(read_file(path), expected);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / tmp_name()));

  // A patch that changes nothing still rewrites the file.
  std::filesystem::remove(path);
  // The file was deleted behind the store's back and comes back from memory with the dark theme
  // still in it.
  ASSERT_TRUE(store.apply_patch(Value::object()).has_value());
  EXPECT_EQ(read_file(path), expected);
}

TEST(SettingsPatch, RefusalsLeaveMemoryAndFileAlone) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  write_file(path, kDefaultFile);
  auto store = SettingsStore::load(path);

  struct Case {
    Value patch;
    std::string error;
  };
  // Shape is checked first, then keys, then values. With "zeta" and "alpha" both unknown, the
  // error names "alpha", the first in sorted order and not the first written. Update records are
  // refused as unknown, so a patch cannot change them. In the last two cases 1048576 characters
  // are cut to 128 and an ellipsis, which keeps the error short.
  const std::vector<Case> cases = {
      {Value::array({Value{{"theme", "dark"}}}), "settings patch must be a JSON object"},
      {Value("dark"), "settings patch must be a JSON object"},
      {Value(nullptr), "settings patch must be a JSON object"},
      {Value{{"update_channel", "beta"}}, "unknown setting `update_channel`"},
      {Value{{"update_security", Value::object()}}, "unknown setting `update_security`"},
      {Value{{"zeta", 1}, {"alpha", 2}, {"theme", "dark"}}, "unknown setting `alpha`"},
      {Value{{"check_updates", "yes"}}, "invalid setting value: invalid type: string \"yes\", expected a boolean"},
      {Value{{"theme", "Dark"}}, "invalid setting value: unknown variant `Dark`, expected one of `dark`, `light`, `system`"},
      {Value{{"locale", nullptr}}, "invalid setting value: invalid type: null, expected a string"},
      {Value{{"crash_reports", 1.0}}, "invalid setting value: invalid type: floating point `1.0`, expected a boolean"},
      // A huge key or value is quoted in part only.
      {Value{{std::string(1 << 20, 'z'), 1}}, "unknown setting `" + std::string(128, 'z') + "\u2026`"},
      {Value{{"theme", std::string(1 << 20, 'd')}},
       "invalid setting value: unknown variant `" + std::string(128, 'd') + "\u2026`, expected one of `dark`, `light`, `system`"},
  };
  for (const auto& c : cases) {
    auto r = store.apply_patch(c.patch);
    ASSERT_FALSE(r.has_value()) << c.patch.dump();
    EXPECT_EQ(r.error(), c.error) << c.patch.dump();
    // Checked after every refusal, so one case cannot hide behind the next. The default file lets
    // a partly applied patch show up in memory and on disk.
    EXPECT_EQ(store.get(), AppSettings{});
    EXPECT_EQ(read_file(path), kDefaultFile);
  }
}

TEST(SettingsPatch, DataFolderTexts) {
  ScratchDir dir;
  auto store = SettingsStore::load(dir / "settings.json");
  // The spaces are kept in the reply and in the file; they are trimmed only when the folder is
  // resolved.
  auto kept = store.apply_patch(Value{{"data_dir", "  /data/x  "}});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->data_dir, "  /data/x  ");
  EXPECT_NE(read_file(dir / "settings.json").find("\"data_dir\": \"  /data/x  \""), std::string::npos);

  // Blank (Unicode white space included) means no data folder.
  auto cleared = store.apply_patch(Value{{"data_dir", " \t\xE2\x80\x83 "}});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->data_dir, std::nullopt);
  EXPECT_NE(read_file(dir / "settings.json").find("\"data_dir\": null"), std::string::npos);

  // The one-key enum form is accepted through a patch as in the file.
  auto light = store.apply_patch(Value{{"theme", Value{{"light", nullptr}}}});
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(light->theme, Theme::Light);
}

TEST(SettingsPatch, UpdateRecordsSurviveEveryPatch) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  auto store = SettingsStore::load(path);
  // Update records go in by way of the lock: the callback copies the current settings, changes the
  // copy and saves it whole. Reading and saving under one lock keeps another change from slipping
  // in between.
  auto saved = store.with_lock([](SettingsStore::Locked& locked) {
    AppSettings next = locked.current();
    next.update_channel = UpdateChannel::Beta;
    next.update_security["stable"] = {1, "s", 10};
    next.update_security["beta"] = {2, "b", 20};
    return locked.save(std::move(next));
  });
  ASSERT_TRUE(saved.has_value());

  // The patch names neither update key, so both must be carried over from the settings in memory.
  auto r = store.apply_patch(Value{{"onboarding_dismissed", true}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->update_channel, UpdateChannel::Beta);
  EXPECT_EQ(r->update_security.size(), 2u);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\"update_channel\": \"beta\""), std::string::npos);
  // Stable was inserted first, but channels are sorted in the file.
  EXPECT_LT(text.find("\"beta\": {"), text.find("\"stable\": {"));
  // A fresh load gives the same record, so memory and file agree after both kinds of change.
  EXPECT_EQ(SettingsStore::load(path).get(), store.get());

  // Back on stable the key is left out of the file.
  ASSERT_TRUE(store.with_lock([](SettingsStore::Locked& locked) {
    AppSettings next = locked.current();
    next.update_channel = UpdateChannel::Stable;
    return locked.save(std::move(next));
  }));
  // The empty patch forces one more write, which must not bring the key back.
  ASSERT_TRUE(store.apply_patch(Value::object()).has_value());
  EXPECT_EQ(read_file(path).find("update_channel"), std::string::npos);
}

TEST(SettingsPatch, UnwritableFolderFailsWithTheOsError) {
  ScratchDir dir;
  // A regular file where the settings folder should be: no uid switch needed to be refused.
  write_file(dir / "config", "not a folder");
  const auto path = dir / "config" / "settings.json";
  auto store = SettingsStore::load(path);
  auto r = store.apply_patch(Value{{"theme", "dark"}});
  ASSERT_FALSE(r.has_value());
  // The parent of the path is a regular file, which the system reports as ENOTDIR, number 20 on
  // Linux. The message names the settings file and not the folder that is in the way.
  EXPECT_EQ(r.error(), "cannot write " + path.string() + ": Not a directory (os error 20)");
  // The dark theme was refused with the write, so memory does not run ahead of the disk.
  EXPECT_EQ(store.get(), AppSettings{});

  auto saved = store.with_lock([](SettingsStore::Locked& locked) {
    AppSettings next = locked.current();
    next.update_channel = UpdateChannel::Beta;
    return locked.save(std::move(next));
  });
  ASSERT_FALSE(saved.has_value());
  // save hands back the error code itself, where apply_patch turns it into text with the path.
  EXPECT_EQ(saved.error(), std::errc::not_a_directory);
  EXPECT_EQ(store.get().update_channel, UpdateChannel::Stable);
}

TEST(WriteAtomically, ReplacesThroughATemporaryBeside) {
  ScratchDir dir;
  const auto path = dir / "a" / "b" / "settings.json";
  // The first call creates both missing folders; the second replaces an existing file.
  ASSERT_TRUE(settings::write_atomically(path, "one").has_value());
  ASSERT_TRUE(settings::write_atomically(path, "two").has_value());
  EXPECT_EQ(read_file(path), "two");
  // A count of one means that the temporaries of both writes are gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  // A failed rename (a folder in the way) removes the temporary and gives the rename's error.
  const auto blocked = dir / "blocked.json";
  // A regular file cannot be renamed onto a folder, so the write gets as far as its last step and
  // fails there.
  std::filesystem::create_directories(blocked / "inside");
  auto r = settings::write_atomically(blocked, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / ("blocked.json.tmp-" + std::to_string(::getpid()))));

  // Without an extension the temporary still sits beside the target.
  ASSERT_TRUE(settings::write_atomically(dir / "plain", "p").has_value());
  EXPECT_EQ(read_file(dir / "plain"), "p");
}

// A temporary whose writer was killed before its rename goes at the next write, once that process
// is gone; temporaries of live processes and other files stay.
TEST(WriteAtomically, RemovesTemporariesOfWritersThatAreGone) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  // A child that has ended provides a process id that belonged to a real process and is no longer
  // in use.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once, so the child neither goes on with the tests nor flushes output buffers
  // copied from the parent.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its id and would look alive.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  // Near misses that must stay: the suffix has to be a plain number without a leading zero, its
  // process must be gone, and the name before it must be that of the file being written.
  const std::vector<std::string> kept = {
      "settings.json.tmp-1",  // a live process
      "settings.json.tmp-" + dead + "x",
      "settings.json.tmp-0" + dead,
      "other.json.tmp-" + dead,
  };
  for (const auto& name : kept) write_file(dir / name, "{}");
  // The only leftover that fits all of these rules. Its content is a valid document, so validity
  // does not protect it.
  write_file(dir / ("settings.json.tmp-" + dead), "{\"theme\": \"dark\"}");

  ASSERT_TRUE(settings::write_atomically(path, "new").has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  auto expected = kept;
  expected.push_back("settings.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read_file(path), "new");
}

// A damaged settings file must not take the data folder and the update high-water marks with it
// when the first change replaces it.
TEST(SettingsDamagedFile, KeptBesideBeforeTheFirstWrite) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  // The text breaks off after a comma, as if cut short. The folder and sequence 9 can still be
  // read by a person, but the store takes nothing from it.
  const std::string damaged =
      "{\n  \"data_dir\": \"/srv/zelk\",\n  \"update_security\": {\"stable\": {\"sequence\": 9, "
      "\"signed_digest\": \"ab\", \"clock_highwater_ms\": 5}},\n  \"theme\": \"dark\",\n";
  write_file(path, damaged);
  auto store = SettingsStore::load(path);
  EXPECT_EQ(store.get(), AppSettings{});

  // Starts after the load, so the load's own warning is not counted below.
  zelk::common::log::Capture logs;
  ASSERT_TRUE(store.apply_patch(Value{{"locale", "de"}}).has_value());
  EXPECT_EQ(read_file(dir / "settings.json.invalid"), damaged);
  // The new file starts from the defaults plus the patch. The old folder and marks are not merged
  // in; they live on in the kept copy.
  EXPECT_EQ(settings::read_settings(std::string_view(read_file(path))).value().locale, "de");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "kept the unreadable settings file as " + (dir / "settings.json.invalid").string());

  // Later writes replace only the file the store wrote itself.
  ASSERT_TRUE(store.apply_patch(Value{{"locale", "fr"}}).has_value());
  EXPECT_EQ(read_file(dir / "settings.json.invalid"), damaged);
}

TEST(SettingsDamagedFile, KeptAlsoForUpdateWritersAndBytesThatAreNotUtf8) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  // Loading such bytes gives no warning, but the file is still remembered as one to keep.
  const std::string damaged = "{\"data_dir\": \"/srv/\xFF\"}";
  write_file(path, damaged);
  auto store = SettingsStore::load(path);
  // Saving under the lock has to make the copy too, since it replaces the same file as a patch
  // does.
  ASSERT_TRUE(store.with_lock([](SettingsStore::Locked& locked) {
    AppSettings next = locked.current();
    next.update_security["stable"] = {1, "d", 2};
    return locked.save(std::move(next));
  }));
  EXPECT_EQ(read_file(dir / "settings.json.invalid"), damaged);
  // The file is valid again and holds the one record that was saved.
  EXPECT_EQ(SettingsStore::load(path).get().update_security.size(), 1u);
}

TEST(SettingsDamagedFile, WriteRefusedWhenTheFileCannotBeKept) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  write_file(path, "{oops");
  // A folder with something in it takes the name of the copy, so the copy cannot be put there.
  std::filesystem::create_directories(dir / "settings.json.invalid" / "occupied");
  auto store = SettingsStore::load(path);
  // Keeping the file comes before writing the new one. If it fails, the change is given up, and
  // the error names the copy's path, not the settings file.
  auto r = store.apply_patch(Value{{"theme", "light"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot write " + (dir / "settings.json.invalid").string() + ": Is a directory (os error 21)");
  // The damaged text is still the only one and is unchanged, and memory keeps the defaults.
  EXPECT_EQ(read_file(path), "{oops");
  EXPECT_EQ(store.get(), AppSettings{});
}

TEST(SettingsPath, EarlyRule) {
  using settings::FixedEnvironment;
  struct Case {
    FixedEnvironment env;
    std::string expected;
  };
  // XDG_CONFIG_HOME wins as soon as it is set, even if relative or empty: empty gives the relative
  // path "app.id/settings.json". After it come HOME with ".config", then TMPDIR, and "/tmp" when
  // nothing is set.
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/app.id/settings.json"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "rel/app.id/settings.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "app.id/settings.json"},
      {{{"HOME", "/h"}}, "/h/.config/app.id/settings.json"},
      {{{"TMPDIR", "/t"}}, "/t/app.id/settings.json"},
      {{}, "/tmp/app.id/settings.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::settings_path("app.id", c.env).string(), c.expected);
}

TEST(SettingsPath, SetupRule) {
  using settings::FixedEnvironment;
  // An absolute XDG_CONFIG_HOME gives the same path as the early rule. The two rules part ways
  // when it is relative or empty, so they can name different files for the same environment.
  EXPECT_EQ(settings::setup_settings_path("app.id", FixedEnvironment{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})->string(),
            "/x/app.id/settings.json");
  // A relative or empty XDG_CONFIG_HOME is passed over for the home folder.
  EXPECT_EQ(settings::setup_settings_path("app.id", FixedEnvironment{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})->string(),
            "/h/.config/app.id/settings.json");
  EXPECT_EQ(settings::setup_settings_path("app.id", FixedEnvironment{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})->string(),
            "/h/.config/app.id/settings.json");
  // Without HOME the account's home folder is used.
  auto from_account = settings::setup_settings_path("app.id", FixedEnvironment{{"HOME", ""}});
  ASSERT_TRUE(from_account.has_value());
  EXPECT_TRUE(from_account->is_absolute());
  EXPECT_EQ(from_account->filename(), "settings.json");
}

TEST(SettingsPath, IdentifierFromTheCompiledConfiguration) {
  // The identifier is taken only when the text is a JSON object with a string under that key. A
  // number, an array and broken JSON all give the fallback without an error.
  EXPECT_EQ(settings::identifier_from_config(R"({"productName": "Z", "identifier": "com.example.z"})", "fallback"),
            "com.example.z");
  EXPECT_EQ(settings::identifier_from_config(R"({"identifier": 5})", "fallback"), "fallback");
  EXPECT_EQ(settings::identifier_from_config("[]", "fallback"), "fallback");
  EXPECT_EQ(settings::identifier_from_config("{", "fallback"), "fallback");
}

}  // namespace
