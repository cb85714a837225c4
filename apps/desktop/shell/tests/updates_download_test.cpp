// The verified download against the release host stand-in: the package (a small .deb built at
// test time, its updater signature made by the real minisign tool) fetched, checked and saved in
// the private updates folder; size, transport, signature, folder and write faults.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "updates_support.hpp"
#include "zelk/common/files.hpp"

namespace us = zelk::desktop::update_security;
namespace ust = zelk::desktop::update_security::testing;
namespace fx = zelk::test::fixtures;
namespace json = zelk::common::json;
namespace fs = std::filesystem;
using zelk::desktop::settings::UpdateChannel;

namespace {

// A success becomes "ok", so one string comparison covers both outcomes and a table can list a
// passing case beside the refusals.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }

std::string b64(std::string_view bytes) { return zelk::common::base64_encode(zelk::common::byte_view(bytes)); }

// ends_with gives a bool that adds 0 or 1. The match is on the end of the path, so a ".deb.sig"
// path is not counted as ".deb".
std::size_t count_of(const std::vector<std::string>& paths, std::string_view suffix) {
  std::size_t n = 0;
  for (const auto& p : paths) n += p.ends_with(suffix);
  return n;
}

// Publish, check and download must run in this order: the check stores the pending update, and a
// download without one is refused.
TEST(UpdateDownload, SavesTheVerifiedPackagePrivatelyAndOnlyOnce) {
  ust::UpdateRig rig("download-saves");
  const auto published = rig.host().publish({{"version", "0.4.0"}});
  ASSERT_TRUE(rig.check());
  auto reply = rig.download();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["version"], "0.4.0");
  const fs::path saved = (*reply)["file"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), rig.app_data() / "updates");
  // The 24 lower-case hex digits before the package name are matched by shape, since their value
  // is not known to the test.
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex("[0-9a-f]{24}-Zelk_0\\.4\\.0_amd64\\.deb")));
  EXPECT_EQ(fx::read_file(saved), fx::read_file(published["package"]["path"].get<std::string>()));
  struct stat st{};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // st_mode also holds the file type; the 0777 mask leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(saved.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second download answers the same path without asking the host again.
  auto again = rig.download();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["file"], saved.string());
  EXPECT_EQ(count_of(rig.host().fetched(), ".deb"), 1u);

  // A saved package changed on disk is refused, and nothing is downloaded again.
  fx::write_file(saved, fx::read_file(saved) + "x", 0600);
  EXPECT_EQ(error_of(rig.download()), "installer size or digest differs from signed release");
  fs::remove(saved);
  EXPECT_EQ(error_of(rig.download()), "verified download is missing");
  // The count is still 1 after three more downloads: the repeated one, the one that met a changed
  // file and the one that met no file.
  EXPECT_EQ(count_of(rig.host().fetched(), ".deb"), 1u);
}

TEST(UpdateDownload, LegacyAndPrehashedUpdaterSignaturesAreBothAccepted) {
  // A new rig for each form keeps the package saved in the first round from answering the second.
  for (bool legacy : {true, false}) {
    ust::UpdateRig rig(legacy ? "download-legacy" : "download-prehashed");
    rig.host().publish({{"legacy", legacy}});
    ASSERT_TRUE(rig.check());
    EXPECT_TRUE(rig.download()) << legacy;
  }
}

// One rig serves all cases. The check at the start of each gives a fresh pending update; without
// it the package saved by the first case, which passes, would answer the later downloads.
TEST(UpdateDownload, SizeAndTransportFaults) {
  ust::UpdateRig rig("download-faults");
  // Shorter than the 4000 ms delay scripted below, so that case ends by time-out after 1.5
  // seconds.
  rig.set_download_timeout(std::chrono::milliseconds(1500));
  const auto published = rig.host().publish({});
  const std::string package = fx::read_file(published["package"]["path"].get<std::string>());
  const std::string path = "0.4.0/Zelk_0.4.0_amd64.deb";
  const auto size = static_cast<std::int64_t>(package.size());
  struct Case {
    const char* name;
    json::Value answer;
    std::string expected;
  };
  // The texts tell the stages apart. A wrong status or declared length is refused as a response. A
  // body without a length is measured against the signed size: four bytes more exceed it, one byte
  // less is too short. A body of the right size with other bytes gets as far as the digest.
  const std::vector<Case> cases = {
      {"no length, exactly the signed size", {{"chunked", true}}, "ok"},
      {"no length, more than the signed size", {{"chunked", true}, {"body_base64", b64(package + "more")}},
       "installer exceeds signed size"},
      {"declared length one byte short", {{"content_length", size - 1}}, "installer size or response is invalid"},
      {"declared length larger than the body", {{"content_length", size + 1}}, "installer size or response is invalid"},
      {"status 404", {{"status", 404}}, "installer size or response is invalid"},
      {"broken off mid-body", {{"abort_after", 100}}, "installer download interrupted"},
      {"body ends early", {{"chunked", true}, {"body_base64", b64(package.substr(0, package.size() - 1))}},
       "installer is shorter than signed size"},
      {"slower than the time-out", {{"delay_ms", 4000}}, "installer download unavailable"},
      {"connection dropped", {{"reset", true}}, "installer download unavailable"},
      {"other bytes of the signed size", {{"body", std::string(package.size(), 'z')}},
       "installer size or digest differs from signed release"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.check()) << c.name;
    // Scripted after the check, and for the package path alone, so the fault meets the download
    // and not the metadata requests.
    rig.host().script(path, {c.answer});
    EXPECT_EQ(error_of(rig.download()), c.expected) << c.name;
  }
  // A redirect to the same host is followed for the package (its bytes are verified anyway).
  ASSERT_TRUE(rig.check());
  // One answer is scripted, and it points back to the same path, so the second request must get
  // the published package for the download to pass. The explicit array calls keep the header's
  // name and value a pair in a list instead of an object.
  rig.host().script(path, {json::Value{{"status", 302},
                                       {"headers", json::Value::array({json::Value::array(
                                                       {"location", "/zelk-releases/desktop/" + path})})},
                                       {"body", ""}}});
  EXPECT_TRUE(rig.download());
}

TEST(UpdateDownload, UpdaterKeyAndSignatureFaults) {
  fx::FixtureDir keys("download-keys");
  const auto other = fx::generate_key(keys.path(), "other");
  // The configuration carries the base64 of the whole public key file, not of its key line alone.
  const std::string other_pub = zelk::common::base64_encode(zelk::common::byte_view(fx::read_file(other.public_key)));
  ust::UpdateRig rig("download-key-faults");
  rig.host().publish({});
  const std::string base = rig.host().base();
  struct Case {
    const char* name;
    std::string config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another updater key", ust::updater_config(base, other_pub), "updater package signature is invalid"},
      {"key not base64", ust::updater_config(base, "not base64!"), "invalid compiled updater key"},
      {"key not a key file", ust::updater_config(base, "aGVsbG8="), "invalid compiled updater key"},
      {"no key", R"({"plugins":{"updater":{"endpoints":[")" + base + R"(/{{target}}/{{arch}}/latest.json"]}}})",
       "missing compiled updater key"},
      {"updater not an object", R"({"plugins":{"updater":[]}})", "missing compiled updater key"},
  };
  for (const auto& c : cases) {
    // Undoes the configuration of the previous case. The check then passes, and the faulty one,
    // set after it, is met by the download.
    rig.set_config({});
    ASSERT_TRUE(rig.check()) << c.name;
    rig.set_config(c.config);
    EXPECT_EQ(error_of(rig.download()), c.expected) << c.name;
  }
  // Text that is not JSON has its own message; JSON that parses but holds no key is reported above
  // as a missing key.
  EXPECT_EQ(error_of(us::compiled_updater_key("{")), "invalid compiled updater configuration");

  // The signed updater signature itself must decode to a minisign signature.
  auto platform = [] {
    // Size 3 and the digest of "abc" match the data used below, so those checks pass and the
    // signature text is what gets refused.
    us::SignedPlatform p;
    p.size = 3;
    p.sha256 = us::sha256_hex(zelk::common::byte_view(std::string_view("abc")));
    return p;
  };
  const auto key = zelk::desktop::update_security::compiled_updater_key(ust::updater_config(base)).value();
  const std::string data = "abc";
  for (const char* sig : {"***", "aGVsbG8=", "/w=="}) {
    auto p = platform();
    p.updater_signature = sig;
    EXPECT_EQ(error_of(us::verify_updater_signature(zelk::common::byte_view(data), p, key)), "invalid signed updater signature") << sig;
  }
  // Four bytes against a signed size of 3. No signature is set on this platform, yet the size
  // message is reported, so the bytes are compared before the signature is looked at.
  EXPECT_EQ(error_of(us::verify_updater_signature(zelk::common::byte_view(std::string_view("abcd")), platform(), key)),
            "installer size or digest differs from signed release");
}

TEST(UpdateDownload, UpdatesFolderMustBePrivate) {
  ust::UpdateRig rig("download-folder");
  rig.host().publish({});
  const fs::path updates = rig.app_data() / "updates";
  fs::create_directories(rig.app_data());
  // The link needs a real folder as its target, so that it is refused for being a link and not for
  // leading nowhere.
  fs::create_directories(rig.folder() / "elsewhere");

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;
  };
  // The modes are set with chmod after creation because the umask would narrow a mode given at
  // creation. 0770 adds the write bit for the group, and 0703 adds it for others while the group
  // has no rights at all.
  const std::vector<Case> cases = {
      {"a link to a folder", [&] { fs::create_directory_symlink(rig.folder() / "elsewhere", updates); },
       "unsafe update directory"},
      {"writable by the group", [&] { fs::create_directory(updates); ::chmod(updates.c_str(), 0770); },
       "unsafe update directory"},
      {"writable by others", [&] { fs::create_directory(updates); ::chmod(updates.c_str(), 0703); },
       "unsafe update directory"},
      {"owned by another user",
       [&] {
         fs::create_directory(updates);
         ::chmod(updates.c_str(), 0700);
         // The mode is already 0700, so the owner is the one thing wrong. Changing the owner needs
         // privileges, so this case depends on the user that runs the tests.
         ASSERT_EQ(::chown(updates.c_str(), 65534, 65534), 0);
       },
       "unsafe update directory"},
      {"a file", [&] { fx::write_file(updates, "x", 0600); }, "unsafe update directory"},
      {"a private folder of this user", [&] { fs::create_directory(updates); ::chmod(updates.c_str(), 0700); }, "ok"},
      {"missing", [] {}, "ok"},
  };
  for (const auto& c : cases) {
    // remove_all deletes a link itself and does not follow it, so "elsewhere" outlives the first
    // case.
    fs::remove_all(updates);
    c.make();
    ASSERT_TRUE(rig.check()) << c.name;
    EXPECT_EQ(error_of(rig.download()), c.expected) << c.name;
  }
  // A missing folder is made with every missing level private.
  fs::remove_all(rig.folder() / "data");
  ASSERT_TRUE(rig.check());
  ASSERT_TRUE(rig.download());
  struct stat st{};
  // The test's own create_directories call made this folder earlier with a mode that depends on
  // the umask. The tree was removed above so that the mode read here comes from the code under
  // test.
  ASSERT_EQ(::stat(rig.app_data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Creates the file, then fails to write it, as a full disk would.
class FailingAfterCreate final : public zelk::common::secret_store::FileOps {
 public:
  zelk::common::secret_store::FileResult write_new(const fs::path& path, std::span<const std::uint8_t>) override {
    // The file is left behind on purpose: removing it is the caller's task, and the test looks for
    // an empty folder afterwards.
    fx::write_file(path, "partial", 0600);
    // The error names the path and the system's reason; the test expects a fixed text with neither
    // of them.
    return std::unexpected(std::string("cannot write " + path.string() + ": No space left on device (os error 28)"));
  }
  // An empty result is a success, so write_new is the one operation that fails.
  zelk::common::secret_store::FileResult replace(const fs::path&, const fs::path&) override { return {}; }
  zelk::common::secret_store::FileResult sync_dir(const fs::path&) override { return {}; }
};

// Fails before any file exists, which the download reports with a different text than a write that
// breaks off.
class FailingCreate final : public zelk::common::secret_store::FileOps {
 public:
  zelk::common::secret_store::FileResult write_new(const fs::path& path, std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("cannot create " + path.string() + ": injected"));
  }
  zelk::common::secret_store::FileResult replace(const fs::path&, const fs::path&) override { return {}; }
  zelk::common::secret_store::FileResult sync_dir(const fs::path&) override { return {}; }
};

TEST(UpdateDownload, WriteFailuresLeaveNoFileAndNoPath) {
  ust::UpdateRig rig("download-write");
  rig.host().publish({});
  rig.set_file_ops(std::make_shared<FailingAfterCreate>());
  ASSERT_TRUE(rig.check());
  EXPECT_EQ(error_of(rig.download()), "cannot save verified package");
  // is_empty raises an error for a missing path, so this also shows that the folder was made
  // before the write failed.
  EXPECT_TRUE(fs::is_empty(rig.app_data() / "updates"));
  // No new check is made here: a failed save keeps the pending update, and the download can be
  // tried again.
  rig.set_file_ops(std::make_shared<FailingCreate>());
  EXPECT_EQ(error_of(rig.download()), "cannot create verified package file");
  // The pending update is read under its lock. The guard lives to the end of the test, so a later
  // call that takes the lock would wait for it.
  auto guard = rig.security().lock();
  ASSERT_TRUE(guard->pending());
  EXPECT_FALSE(guard->pending()->saved_path);
}

TEST(UpdateDownload, ChannelChangeOrANewCheckDiscardsThePendingUpdate) {
  ust::UpdateRig rig("download-channel");
  rig.host().publish({});
  ASSERT_TRUE(rig.check());
  rig.set_channel(UpdateChannel::Beta);
  EXPECT_EQ(error_of(rig.download()), "the update channel changed; check for updates again");
  // The first refusal also dropped the pending update, so the same call now finds nothing to
  // download.
  EXPECT_EQ(error_of(rig.download()), "check for a verified update first");

  // A check that starts while the package is being fetched wins: the download stores nothing.
  rig.set_channel(UpdateChannel::Stable);
  ASSERT_TRUE(rig.check());
  rig.host().script("0.4.0/Zelk_0.4.0_amd64.deb", {json::Value{{"delay_ms", 1500}}});
  // The async policy starts the thread now. A deferred call would run inside get(), after the
  // second check, and there would be no overlap.
  auto download = std::async(std::launch::async, [&] { return rig.download(); });
  // Wait until the host has the package request, then check again.
  for (int i = 0; i < 200 && count_of(rig.host().fetched(), ".deb") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The wait above sleeps at most 200 times 25 ms, 5 seconds. The host holds its answer for 1500
  // ms, so this check replaces the pending update while the download still waits.
  ASSERT_TRUE(rig.check());
  EXPECT_EQ(error_of(download.get()), "verified update changed during download");
  // Passes for a missing folder as well as for an empty one, since the download may stop before or
  // after making it.
  EXPECT_FALSE(fs::exists(rig.app_data() / "updates") && !fs::is_empty(rig.app_data() / "updates"));
}

// One byte past the limit is enough for a size comparison to fail, while the memory used stays
// bounded by the signed size however large the file has become.
TEST(UpdateDownload, SavedPackageIsReadWithinItsSignedSize) {
  fx::FixtureDir dir("download-read-bound");
  const fs::path file = dir / "package.deb";
  fx::write_file(file, std::string(1000, 'p'), 0600);
  EXPECT_EQ(us::read_saved_package(file, 1000)->size(), 1000u);
  // A grown file is read to one byte past the signed size, never whole.
  EXPECT_EQ(us::read_saved_package(file, 10)->size(), 11u);
  EXPECT_FALSE(us::read_saved_package(dir / "missing", 10));
}

}  // namespace
