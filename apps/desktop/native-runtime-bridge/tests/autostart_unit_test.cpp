// The unit file itself: its text and escaping checked with the real systemd tools, and the file
// steps (walk, exact-bytes check, atomic write, enable link) on fixture trees. These need no
// service manager; the manager-driven operations are in autostart_manager_test.cpp.
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/autostart/server_mode.hpp"
#include "core/autostart/unit_file.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "support/autostart.hpp"
#include "support/private_tree.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::autostart;
using namespace zelk::test;
namespace fx = zelk::test::fixtures;

namespace {

// Fills the binding by hand, without the checks of make_binding, so a test can pass a bad home
// such as "relative" and see body refuse it. The unit's name comes from the install id and its
// path from the name, so the folder "/u" gives "/u/zelkd-", the id, then ".service".
AutostartBinding binding_in(const std::filesystem::path& unit_dir, std::string home, std::string executable) {
  AutostartBinding b;
  b.install_id = std::string(kTestInstallId);
  b.home = std::move(home);
  b.executable = std::move(executable);
  b.unit_name = "zelkd-" + b.install_id + ".service";
  b.unit_path = (unit_dir / b.unit_name).string();
  return b;
}

// A refusal is recorded as a failure but does not end the test; the empty string returned then
// also fails the caller's comparison, so the loop over a table still reaches its other rows.
std::string escaped(std::string_view path, UnitWord word = UnitWord::Argument) {
  auto r = unit_escape(path, word);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().debug());
  return r ? *r : std::string();
}

}  // namespace

TEST(AutostartUnitText, BodyIsTheFixedUnit) {
  auto b = binding_in("/u", "/home/a b/.local/share/zelk", "/opt/zelk/2.4.1/zelkd");
  auto text = body(b);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(text) << text.error().debug();
  // The whole text is compared, so a changed line, a new order or a lost final newline fails. The
  // space in the home must come out as \x20, since a bare one would split the argument in two.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Zelk daemon 0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0e\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=3\n"
            "\n"
            "[Service]\n"
            "ExecStart=/opt/zelk/2.4.1/zelkd --zelk-internal=persistent-start-v1 --home "
            "/home/a\\x20b/.local/share/zelk\n"
            "UMask=0077\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(AutostartUnitText, EscapingOfBytes) {
  // Each row holds a path and its form as an argument. Escaping goes byte by byte: the two UTF-8
  // bytes of one accented letter become \xc3\xa9, a percent sign is doubled, and a backslash
  // becomes \x5c.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/home/a b/\xc3\xa9", "/home/a\\x20b/\\xc3\\xa9"},
      {"/x-y.z/a:b_c/AZ09", "/x-y.z/a:b_c/AZ09"},
      {"/p%h\\q\"r's", "/p%%h\\x5cq\\x22r\\x27s"},
      {"/tab\there\nnl", "/tab\\x09here\\x0anl"},
      {"/", "/"},
  };
  for (auto [path, want] : rows) EXPECT_EQ(escaped(path, UnitWord::Argument), want) << path;
  for (auto [path, want] : rows) {
    // systemd takes the escaped program path back and refuses quotes, backslashes and control
    // bytes in it; an argument may hold them.
    auto program = unit_escape(path, UnitWord::Program);
    // The first, second and last rows hold none of these bytes and must give the same text as for
    // an argument; the other two must be refused. When a path is refused by mistake, its error
    // text takes the place of the result, so the failure shows the reason.
    if (path.find_first_of("\"'\\\t\n") == std::string_view::npos) {
      EXPECT_EQ(program ? *program : program.error().text(), want) << path;
    } else {
      ASSERT_FALSE(program) << path;
      EXPECT_EQ(program.error().kind(), ErrorKind::InvalidData);
    }
  }
  EXPECT_EQ(escaped("/p%h/\xc3\xa9 x", UnitWord::Program), "/p%%h/\\xc3\\xa9\\x20x");
  // A dollar is the one byte whose form depends on where it stands.
  EXPECT_EQ(escaped("/h/${HOME}/$$", UnitWord::Argument), "/h/$$\\x7bHOME\\x7d/$$$$");
  // systemd expands variables in arguments and reads "$$" there as one dollar, so each dollar is
  // doubled and the path's own "$$" becomes four. In the program path each dollar is written as
  // \x24 instead.
  EXPECT_EQ(escaped("/h/${HOME}/$$", UnitWord::Program), "/h/\\x24\\x7bHOME\\x7d/\\x24\\x24");

  // The explicit length 4 keeps the zero byte in the view; without it the view would end at "/a",
  // a good path. The last row is absolute but not valid UTF-8.
  for (std::string_view bad : {std::string_view("relative/zelk"), std::string_view(""),
                               std::string_view("/a\0b", 4), std::string_view("/bad\xff")}) {
    auto r = unit_escape(bad);
    ASSERT_FALSE(r);
    expect_binding_refusal(r.error());
  }
  // One bad path is enough to refuse the whole text: the executable here is good and only the home
  // is relative.
  auto no_home = body(binding_in("/u", "relative", "/opt/zelkd"));
  ASSERT_FALSE(no_home);
  expect_binding_refusal(no_home.error());
}

// systemd-escape writes a path's bytes the way the unit line does, except that it turns "/" into
// "-" (and so escapes "-" and a leading ".") and that the line writes "%" as the specifier "%%";
// for paths without "-" and leading dots the two must agree once that is allowed for.
TEST(AutostartUnitText, EscapingAgreesWithSystemdEscape) {
  const char* paths[] = {"/home/a b/\xc3\xa9", "/p%h/q\\r", "/quote\"d/it's", "/ctl\x01\x7f", "/x:y_z.w",
                         "/\xe2\x82\xac/\xf0\x9f\x98\x80", "/semi;colon/[brackets]"};
  for (std::string_view path : paths) {
    std::string ours = escaped(path, UnitWord::Argument);
    std::replace(ours.begin(), ours.end(), '/', '-');
    // The search can resume at the same position because the replacement holds no percent sign.
    // For "/p%h/q\r", where \r is a backslash and a letter, "-p%%h-q\x5cr" becomes
    // "-p\x25h-q\x5cr".
    for (auto at = ours.find("%%"); at != std::string::npos; at = ours.find("%%", at)) ours.replace(at, 2, "\\x25");
    auto theirs = fx::run_command({"systemd-escape", std::string(path)});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
    // The tool ends its output with a line feed, which the escaped path does not have.
    EXPECT_EQ(ours + "\n", theirs.output) << path;
  }
}

// Every unit text is one systemd accepts: its program path (with spaces, a dollar, a percent sign,
// non-ASCII) must resolve to the executable that exists, or verify says it is not executable.
TEST(AutostartUnitText, SystemdAnalyzeVerifiesWrittenUnits) {
  PrivateTree tree;
  // One folder name holds a space, a variable, a double dollar, a percent sign and a non-ASCII
  // letter, so a single verify run covers the program path's escaping for all of them.
  const std::string odd = (tree / "opt dir ${X} $$ 100% \xc3\xa9").string();
  make_dir(odd, 0755);
  // Verify looks for the program on disk, so a real executable has to stand at the unescaped path.
  fx::copy_file("/bin/true", odd + "/zelkd", 0755);
  make_dir(tree / "units", 0755);
  // The second home puts a variable, a double dollar and a specifier into the argument, where the
  // rules for a dollar differ from those of the program path.
  for (const std::string& home : {std::string("/home/a b/.local/share/zelk"), std::string("/h/${HOME}/$$/%h")}) {
    auto b = binding_in(tree / "units", home, odd + "/zelkd");
    auto text = body(b);
    ASSERT_TRUE(text);
    write_file(b.unit_path, *text, 0600);
    // In a mount namespace of its own with a fresh /run, where verify leaves its marker files.
    auto verify = fx::run_command({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                   "mount -t tmpfs tmpfs /run && exec systemd-analyze verify \"$0\"", b.unit_path});
    EXPECT_EQ(verify.exit_code, 0) << verify.output << "\n" << *text;
    std::filesystem::remove(b.unit_path);
  }
  // The same check does fail a unit whose program path was written without escaping.
  auto b = binding_in(tree / "units", "/home/z", odd + "/zelkd");
  auto text = body(b);
  ASSERT_TRUE(text);
  const std::string raw = "ExecStart=" + odd + "/zelkd ";
  std::string unescaped = *text;
  // The replaced range runs from "ExecStart=" through the space before the flag. The 1 takes in
  // that space because the raw text brings its own; the flag and the home after it stay as they
  // were.
  unescaped.replace(unescaped.find("ExecStart="), unescaped.find(" --zelk-internal") + 1 - unescaped.find("ExecStart="), raw);
  write_file(b.unit_path, unescaped, 0600);
  auto refused = fx::run_command({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                  "mount -t tmpfs tmpfs /run && exec systemd-analyze verify \"$0\"", b.unit_path});
  // The raw path breaks at its first space, so systemd takes the part ending in "/opt" as the
  // program, and no such file exists. Without this case, a verify that accepted everything would
  // go unnoticed.
  EXPECT_NE(refused.exit_code, 0) << unescaped;
}

TEST(AutostartBindingRules, InstallIdTable) {
  // The rule is on length and position. Letters may be of either case, and the third row shows
  // that a hex digit may stand where a hyphen would. The reverse does not hold: the seventh row
  // has 36 characters too, but its first hyphen stands one place late, where a hex digit is
  // needed.
  const std::pair<std::string_view, bool> rows[] = {
      {"0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0e", true},
      {"0D5B8C6E-1F2A-4B3C-9D4E-5F6A7B8C9D0E", true},
      {"0d5b8c6e01f2a04b3c09d4e05f6a7b8c9d0e", true},
      {"0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0", false},
      {"0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0e0", false},
      {"0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0g", false},
      {"0d5b8c6e1-f2a-4b3c-9d4e-5f6a7b8c9d0e", false},
      {"0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9/0e", false},
  };
  for (auto [id, ok] : rows) EXPECT_EQ(install_id_rule_holds(id), ok) << id;
}

// The account's name names its linger file and its home holds the unit folder. (A home its group
// may write is refused by the folder walk: see RuntimeFolderAndBusAreChecked.)
TEST(AutostartBindingRules, AccountNameAndHomeTable) {
  // Letters, digits, hyphen and underscore pass, up to 128 characters; 129 is one too many. A dot,
  // a space, a slash, a non-ASCII letter and the empty name are refused.
  const std::pair<std::string, bool> names[] = {
      {"zelk-runtime_01", true},      {"first.last", false},  {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"", false},            {"caf\xc3\xa9", false},
      {"space name", false},          {"a/b", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(account_name_rule_holds(name), ok) << name.size() << " " << name;
  // The root folder counts as a home. A leading "./" is still relative, and the last row is
  // absolute but not valid UTF-8.
  const std::pair<std::string, bool> homes[] = {
      {"/home/zelk", true}, {"/", true}, {"home/zelk", false}, {"", false}, {"./zelk", false}, {"/home/\xff", false},
  };
  for (const auto& [home, ok] : homes) EXPECT_EQ(account_home_rule_holds(home), ok) << home;
}

TEST(AutostartBindingRules, UnitFolderFromTheEnvironment) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may change or free what getenv points to.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  auto set = user_unit_dir();
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  auto relative = user_unit_dir();
  ::setenv("XDG_CONFIG_HOME", "", 1);
  auto empty = user_unit_dir();
  auto home = account_home();
  // The variable is put back before the first ASSERT, because a failed ASSERT returns from the
  // test at once and would leave the changed value to later tests in this process.
  if (keep) ::setenv("XDG_CONFIG_HOME", keep->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");

  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "/cfg/systemd/user");
  ASSERT_FALSE(relative);
  expect_binding_refusal(relative.error());
  ASSERT_TRUE(empty && home);
  // An empty variable counts as not set, so the folder falls back to the account's home. A home of
  // "/" is dropped from the expected text, which would otherwise start with two slashes.
  EXPECT_EQ(*empty, (*home == "/" ? "" : *home) + "/.config/systemd/user");

  auto b = make_binding(kTestInstallId, "/home/z", "/opt/zelk/zelkd");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->unit_name, "zelkd-0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0e.service");
  // Both paths must be absolute. The last pair shows that this is not enough for the executable:
  // "/" is absolute but names no file.
  for (auto [home_path, exe] : {std::pair{"relative", "/opt/zelkd"}, std::pair{"/home/z", "opt/zelkd"},
                                std::pair{"/home/z", "/"}}) {
    auto bad = make_binding(kTestInstallId, home_path, exe);
    ASSERT_FALSE(bad) << home_path << " " << exe;
    expect_binding_refusal(bad.error());
  }
}

TEST(AutostartUnitFiles, WalkChecksEveryFolder) {
  PrivateTree tree;
  make_dir(tree / "a", 0755);
  make_dir(tree / "a" / "b", 0700);
  // The second argument says whether missing folders are made. With false the walk only checks,
  // and a missing folder is an error, as the "missing" row below shows.
  auto ok = unit_dir((tree / "a" / "b").string(), false);
  EXPECT_TRUE(ok) << ok.error().debug();
  // Doubled slashes, "." parts and a trailing slash are accepted; a ".." part is refused in the
  // table below.
  auto dotted = unit_dir(tree.str() + "//a/./b/", false);
  EXPECT_TRUE(dotted);

  struct Row {
    std::string what;
    std::function<void()> arrange;
    std::string path;
    // When true, the error must be the binding refusal and kind is not looked at; when false, the
    // error is compared by kind.
    bool refusal;
    ErrorKind kind;
  };
  const std::vector<Row> rows = {
      {"group-writable ancestor", [&] { set_mode(tree / "a", 0775); }, (tree / "a" / "b").string(), true, {}},
      {"other-writable last", [&] { set_mode(tree / "a" / "b", 0702); }, (tree / "a" / "b").string(), true, {}},
      {"last owned by another user", [&] { set_owner(tree / "a" / "b", kOtherUid); }, (tree / "a" / "b").string(),
       true, {}},
      {"a link on the way",
       [&] { std::filesystem::create_directory_symlink(tree / "a", tree / "link"); },
       (tree / "link" / "b").string(), false, ErrorKind::NotADirectory},
      {"a parent reference", [] {}, (tree / "a" / ".." / "a").string(), true, {}},
      {"a relative path", [] {}, "relative/a", true, {}},
      {"the root alone", [] {}, "/", true, {}},
      {"missing", [] {}, (tree / "missing").string(), false, ErrorKind::NotFound},
  };
  // Each row damages the shared folders, so their modes and owner are reset first; otherwise a row
  // could fail for the reason of the row before it. Owner 0 and the change to another uid mean
  // that the test has to run as root.
  for (const auto& row : rows) {
    set_mode(tree / "a", 0755);
    set_mode(tree / "a" / "b", 0700);
    set_owner(tree / "a" / "b", 0);
    row.arrange();
    auto r = unit_dir(row.path, false);
    ASSERT_FALSE(r) << row.what;
    if (row.refusal) expect_binding_refusal(r.error());
    else EXPECT_EQ(r.error().kind(), row.kind) << row.what << " " << r.error().debug();
  }

  // An ancestor owned by another user is refused; only the last must be the user's own.
  set_owner(tree / "a", kOtherUid);
  auto foreign = unit_dir((tree / "a" / "b").string(), false);
  ASSERT_FALSE(foreign);
  expect_binding_refusal(foreign.error());
  set_owner(tree / "a", 0);

  auto made = unit_dir((tree / "a" / "new" / "deeper").string(), true);
  ASSERT_TRUE(made) << made.error().debug();
  // Both folders that were made are private to the user, not just the last one.
  EXPECT_EQ(mode_of(tree / "a" / "new"), 0700u);
  EXPECT_EQ(mode_of(tree / "a" / "new" / "deeper"), 0700u);
}

TEST(AutostartUnitFiles, ExistingUnitMustBeExactlyOurs) {
  PrivateTree tree;
  const auto unit = tree / "zelkd-x.service";
  const std::string text = "[Unit]\nthe text\n";
  // There are three outcomes: false when there is no file, true when the file is exactly the
  // expected one, and an error for anything else in its place.
  auto absent = validate_existing(unit.string(), text);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // A missing parent folder also counts as no file rather than as an error, so a first install can
  // be checked before its folders exist.
  auto no_parent = validate_existing((tree / "missing" / "u.service").string(), text);
  ASSERT_TRUE(no_parent);
  EXPECT_FALSE(*no_parent);

  write_file(unit, text, 0600);
  auto exact = validate_existing(unit.string(), text);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(*exact);

  struct Row {
    std::string what;
    std::function<void()> arrange;
  };
  // Each row breaks one property: the bytes, the length, the mode, the owner, the link count or
  // the file type. The first keeps the length and changes one letter, so comparing sizes alone
  // would not catch it.
  const std::vector<Row> rows = {
      {"other text of the same length", [&] { write_file(unit, "[Unit]\nthe texT\n", 0600); }},
      {"longer", [&] { write_file(unit, text + "x", 0600); }},
      {"mode 0644", [&] { write_file(unit, text, 0644); }},
      {"another owner", [&] { write_file(unit, text, 0600); set_owner(unit, kOtherUid); }},
      {"two links", [&] { write_file(unit, text, 0600); std::filesystem::create_hard_link(unit, tree / "second"); }},
      {"a fifo", [&] { make_fifo(unit, 0600); }},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(unit);
    // The second name has to go too, since it would outlive the unit; remove does nothing when the
    // file is absent.
    std::filesystem::remove(tree / "second");
    row.arrange();
    // For the fifo row this also shows that the check returns: a plain blocking open for reading
    // would wait for a writer that never comes.
    auto r = validate_existing(unit.string(), text);
    ASSERT_FALSE(r) << row.what;
    expect_binding_refusal(r.error());
  }
  std::filesystem::remove(unit);
  // The link's target does not exist, so following it would look like an absent file and give
  // false. The link itself has to be reported instead.
  std::filesystem::create_symlink(tree / "elsewhere", unit);
  auto link = validate_existing(unit.string(), text);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), ErrorKind::FilesystemLoop) << link.error().debug();
}

TEST(AutostartUnitFiles, WriteExactOrPrior) {
  PrivateTree tree;
  const auto dir = tree / "cfg" / "systemd" / "user";
  const auto unit = dir / "zelkd-x.service";
  const std::string next = "[Unit]\nnext\n";
  const std::string prior = "[Unit]\nprior\n";

  // Created with its missing folders, then written again as a no-op.
  ASSERT_TRUE(write_exact_or_prior(unit.string(), next, std::nullopt));
  EXPECT_EQ(read_file(unit), next);
  EXPECT_EQ(mode_of(unit), 0600u);
  EXPECT_EQ(mode_of(tree / "cfg"), 0700u);
  const auto before = std::filesystem::last_write_time(unit);
  ASSERT_TRUE(write_exact_or_prior(unit.string(), next, std::nullopt));
  ASSERT_TRUE(write_exact_or_prior(unit.string(), next, prior));
  // An unchanged time shows that neither call wrote the file again. The second call passes a prior
  // that the file does not hold; the file already has the next text, and that is enough.
  EXPECT_EQ(std::filesystem::last_write_time(unit), before);

  struct Row {
    std::string what;
    std::optional<std::string> existing;  // nothing: no file
    mode_t mode;
    std::optional<std::string> prior;
    bool ok;
  };
  // A prior is a condition on what may be replaced: with one, the file must hold it or already
  // hold the next text, so an absent file is refused. Without one, only creation or the no-op is
  // allowed. The right text with mode 0644 is refused as well.
  const std::vector<Row> rows = {
      {"foreign text, no prior", "[Unit]\nsomeone else's\n", 0600, std::nullopt, false},
      {"foreign text, prior given", "[Unit]\nsomeone else's\n", 0600, prior, false},
      {"our text with mode 0644", next, 0644, std::nullopt, false},
      {"absent with a prior", std::nullopt, 0600, prior, false},
      {"exactly the prior", prior, 0600, prior, true},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(unit);
    if (row.existing) write_file(unit, *row.existing, row.mode);
    auto r = write_exact_or_prior(unit.string(), next, row.prior);
    EXPECT_EQ(r.has_value(), row.ok) << row.what << (r ? "" : " " + r.error().debug());
    if (!row.ok) {
      expect_binding_refusal(r.error());
      // A refused write has to leave things as they were: the same bytes, or still no file.
      if (row.existing) EXPECT_EQ(read_file(unit), *row.existing) << row.what;
      else EXPECT_FALSE(std::filesystem::exists(unit)) << row.what;
    } else {
      EXPECT_EQ(read_file(unit), next);
    }
    const auto left = std::filesystem::exists(unit) ? std::vector<std::string>{"zelkd-x.service"}
                                                     : std::vector<std::string>{};
    EXPECT_EQ(entries(dir), left)
        << row.what << ": a temporary was left";
  }

  // A symbolic link in the unit's place is never followed or replaced.
  std::filesystem::remove(unit);
  // The target holds the prior text, so a check that followed the link would find its condition
  // met and go on to write.
  write_file(tree / "target", prior, 0600);
  std::filesystem::create_symlink(tree / "target", unit);
  auto through_link = write_exact_or_prior(unit.string(), next, prior);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(read_file(tree / "target"), prior);
}

namespace {

// Another writer puts a file in place just before our no-replace rename.
class CompetingWriter : public UnitWriteOps {
 public:
  explicit CompetingWriter(std::string content) : content_(std::move(content)) {}
  // This step runs once the temporary is written and about to take its final name. O_EXCL makes
  // the competing file a true creation, so the class only fits tests where the unit does not exist
  // yet. The real rename then finds the name taken.
  IoResult<void> rename(int dir, const std::string& from, const std::string& to, bool no_replace) override {
    int fd = ::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    ::close(fd);
    return UnitWriteOps::rename(dir, from, to, no_replace);
  }

 private:
  std::string content_;
};

}  // namespace

TEST(AutostartUnitFiles, LosingTheCreateRace) {
  PrivateTree tree;
  const auto unit = tree / "zelkd-x.service";
  const std::string text = "[Unit]\nours\n";

  // When the other writer put down exactly the same text, the wanted state is reached and losing
  // counts as success. With other text, below, the call is refused and that file stays. The
  // temporary is gone in both cases.
  CompetingWriter same(text);
  EXPECT_TRUE(write_exact_or_prior(unit.string(), text, std::nullopt, same));
  EXPECT_EQ(read_file(unit), text);
  EXPECT_EQ(entries(tree.path()), std::vector<std::string>{"zelkd-x.service"});

  std::filesystem::remove(unit);
  CompetingWriter other("[Unit]\ntheirs\n");
  auto lost = write_exact_or_prior(unit.string(), text, std::nullopt, other);
  ASSERT_FALSE(lost);
  expect_binding_refusal(lost.error());
  EXPECT_EQ(read_file(unit), "[Unit]\ntheirs\n");
  EXPECT_EQ(entries(tree.path()), std::vector<std::string>{"zelkd-x.service"});
}

TEST(AutostartUnitFiles, EnableLinkTable) {
  PrivateTree tree;
  const auto units = tree / "user";
  make_dir(units, 0700);
  auto b = binding_in(units, "/home/z", "/opt/zelkd");
  const auto wants = units / "default.target.wants";
  const auto link = wants / b.unit_name;

  // The folder for the links does not exist yet. With false a missing link is a plain "not
  // enabled"; with true it is a NotFound error.
  auto no_folder = validate_enabled_link(b, false);
  ASSERT_TRUE(no_folder);
  EXPECT_FALSE(*no_folder);
  auto required = validate_enabled_link(b, true);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind(), ErrorKind::NotFound);

  make_dir(wants, 0755);
  struct Row {
    std::string what;
    std::function<void()> arrange;
    bool good;
  };
  // The unit file is never written here, so the two good links dangle: the check is on where a
  // link points, not on a file being there. "../" and the unit's name leads from the wants folder
  // to the same path as the absolute target.
  const std::vector<Row> rows = {
      {"absolute target", [&] { std::filesystem::create_symlink(b.unit_path, link); }, true},
      {"relative target", [&] { std::filesystem::create_symlink("../" + b.unit_name, link); }, true},
      {"elsewhere", [&] { std::filesystem::create_symlink("/etc/passwd", link); }, false},
      {"another relative", [&] { std::filesystem::create_symlink("../other.service", link); }, false},
      {"a plain file", [&] { write_file(link, "", 0600); }, false},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(link);
    row.arrange();
    auto r = validate_enabled_link(b, true);
    EXPECT_EQ(r.has_value(), row.good) << row.what;
    if (row.good) EXPECT_TRUE(*r);
    else expect_binding_refusal(r.error());
  }
  std::filesystem::remove(link);
  // The link is gone and not required, which alone would give false; the folder that others can
  // write is what turns the answer into a refusal.
  set_mode(wants, 0777);
  auto open_folder = validate_enabled_link(b, false);
  ASSERT_FALSE(open_folder);
  expect_binding_refusal(open_folder.error());
}
