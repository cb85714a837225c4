#include "core/gui_image/protected_gui_image.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/fixture_dir.hpp"
#include "fixtures/payload_fixture.hpp"
#include "fixtures/release_fixture.hpp"
#include "support/children.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::gui_image {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using common::byte_view;
using Peer = std::shared_ptr<const proc::ObservedProcess>;

const fs::path kProbe = ZELK_PAYLOAD_PROBE;

bool runtime_unavailable(const IoError& e) { return e.is(ErrorKind::PermissionDenied, kRuntimeUnavailable); }
bool unprotected(const IoError& e) { return e.is(ErrorKind::PermissionDenied, "unprotected runtime path"); }

// The bytes this process has read so far, by any call that reads ("rchar" of /proc/self/io).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A desktop installation: the program at <dir>/app/Zelk (a copy of the probe), its signed release
// matching a verified runtime, and the desktop process started from that file.
class GuiImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "app");
    ::chmod((dir_ / "app").c_str(), 0755);
    fx::copy_file(kProbe, exe_, 0755);
    payload_ = fx::build_payload(dir_ / "payload");
    auto runtime = manifest::verify(byte_view(payload_.manifest_bytes), byte_view(payload_.signature));
    ASSERT_TRUE(runtime.has_value());
    runtime_.emplace(std::move(*runtime));
    release_ = release_for(fx::release_plan_for(payload_.manifest, exe_));
    desktop_.emplace(zelk::test::Child::exec({exe_.string(), "wait"}));
    peer_ = observe(desktop_->pid());
  }

  desktop_release::VerifiedDesktopRelease release_for(const fx::ReleasePlan& plan) {
    auto r = fx::build_desktop_release(dir_ / ("release" + std::to_string(count_++)), plan);
    auto verified = desktop_release::verify(byte_view(r.release), byte_view(r.sums),
                                            byte_view(r.signature), *runtime_);
    EXPECT_TRUE(verified.has_value());
    return std::move(*verified);
  }

  static Peer observe(pid_t pid) {
    auto observed = proc::ObservedProcess::from_pid(pid);
    EXPECT_TRUE(observed.has_value());
    return std::make_shared<const proc::ObservedProcess>(std::move(*observed));
  }

  fx::FixtureDir dir_{"gui-image"};
  fs::path exe_ = dir_ / "app" / "Zelk";
  fx::Payload payload_;
  std::optional<manifest::VerifiedManifest> runtime_;
  std::optional<desktop_release::VerifiedDesktopRelease> release_;
  std::optional<zelk::test::Child> desktop_;
  Peer peer_;
  int count_ = 0;
};

TEST_F(GuiImageTest, VerifiesTheRunningDesktopProgram) {
  auto image = ProtectedGuiImage::verify(exe_.string(), *release_, peer_);
  ASSERT_TRUE(image) << image.error().debug();
  EXPECT_EQ(image->file_name(), "Zelk");
  EXPECT_EQ(image->expected_digest(), release_->shell_sha256());
  EXPECT_FALSE(image->closed());
  EXPECT_TRUE(image->assert_current());
  EXPECT_TRUE(image->assert_current());
}

TEST_F(GuiImageTest, TheFileThePeerWasObservedRunningIsNotHashedAgain) {
  // Observing the peer hashed its program; pairing has seconds, and a program of hundreds of
  // megabytes must not be read twice within them. An untouched file is taken at that digest.
  const auto size = fs::file_size(exe_);
  const auto before = bytes_read_so_far();
  auto image = ProtectedGuiImage::verify(exe_.string(), *release_, peer_);
  const auto read = bytes_read_so_far() - before;
  ASSERT_TRUE(image) << image.error().debug();
  EXPECT_LT(read, size / 4) << "the program of " << size << " bytes was read again";

  // Once the file's stamp moved on (its mode set again changes its change time), that digest no
  // longer speaks for it: the file is hashed, and the peer, whose observation the change broke,
  // is refused.
  ::chmod(exe_.c_str(), 0755);
  const auto again = bytes_read_so_far();
  auto changed = ProtectedGuiImage::verify(exe_.string(), *release_, peer_);
  EXPECT_GE(bytes_read_so_far() - again, size);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(runtime_unavailable(changed.error()));
}

TEST_F(GuiImageTest, PathAndFileRefusals) {
  // No parent, not UTF-8, relative, through a link, under a writable folder, an unsafe file.
  EXPECT_TRUE(runtime_unavailable(ProtectedGuiImage::verify("Zelk", *release_, peer_).error()));
  EXPECT_TRUE(runtime_unavailable(
      ProtectedGuiImage::verify((dir_ / "app/Zelk\xff").string(), *release_, peer_).error()));
  EXPECT_TRUE(unprotected(ProtectedGuiImage::verify("app/Zelk", *release_, peer_).error()));
  EXPECT_TRUE(unprotected(ProtectedGuiImage::verify("/Zelk", *release_, peer_).error()));
  EXPECT_TRUE(unprotected(
      ProtectedGuiImage::verify((dir_ / "app/../app/Zelk").string(), *release_, peer_).error()));

  fs::create_directory_symlink("app", dir_ / "linked");
  auto through_link = ProtectedGuiImage::verify((dir_ / "linked/Zelk").string(), *release_, peer_);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().os_error().has_value()) << through_link.error().debug();
  fs::create_symlink("Zelk", dir_ / "app/Zelk-link");
  auto file_link = ProtectedGuiImage::verify((dir_ / "app/Zelk-link").string(), *release_, peer_);
  ASSERT_FALSE(file_link);
  EXPECT_EQ(file_link.error().os_error(), ELOOP);

  ::chmod(exe_.c_str(), 0775);
  EXPECT_TRUE(unprotected(ProtectedGuiImage::verify(exe_.string(), *release_, peer_).error()));
  ::chmod(exe_.c_str(), 0755);
  ::chmod((dir_ / "app").c_str(), 0777);
  EXPECT_TRUE(unprotected(ProtectedGuiImage::verify(exe_.string(), *release_, peer_).error()));
}

TEST_F(GuiImageTest, SizeAndDigestRefusals) {
  fx::write_file(dir_ / "app/empty", "", 0755);
  EXPECT_TRUE(runtime_unavailable(
      ProtectedGuiImage::verify((dir_ / "app/empty").string(), *release_, peer_).error()));

  // One byte over 4 GiB is refused before any byte is read (a sparse file).
  {
    const auto big = dir_ / "app/big";
    fx::write_file(big, "", 0755);
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxImageSize + 1)), 0);
    EXPECT_TRUE(runtime_unavailable(ProtectedGuiImage::verify(big.string(), *release_, peer_).error()));
  }

  // A release naming another digest.
  auto plan = fx::release_plan_for(payload_.manifest, exe_);
  plan.shell_sha256 = std::string(64, '0');
  const auto other_release = release_for(plan);
  EXPECT_TRUE(runtime_unavailable(ProtectedGuiImage::verify(exe_.string(), other_release, peer_).error()));
  EXPECT_FALSE(peer_->latched()) << "a digest refusal says nothing about the peer";
}

TEST_F(GuiImageTest, PeerRunningAnotherCopyIsRefused) {
  // Same bytes, another inode: the digest matches but the peer does not run this file.
  auto stranger = zelk::test::Child::exec({kProbe.string(), "wait"});
  const Peer other = observe(stranger.pid());
  auto image = ProtectedGuiImage::verify(exe_.string(), *release_, other);
  ASSERT_FALSE(image);
  EXPECT_TRUE(runtime_unavailable(image.error()));
  EXPECT_TRUE(other->latched());
}

TEST_F(GuiImageTest, ReplacedFileClosesTheImageForGood) {
  auto image = ProtectedGuiImage::verify(exe_.string(), *release_, peer_);
  ASSERT_TRUE(image) << image.error().debug();

  // Move the program aside and put an equal copy in its place; then put the original back.
  fs::rename(exe_, dir_ / "app/.original");
  fx::copy_file(kProbe, exe_, 0755);
  EXPECT_FALSE(image->assert_current());
  EXPECT_TRUE(image->closed());
  fs::remove(exe_);
  fs::rename(dir_ / "app/.original", exe_);
  auto later = image->assert_current();
  ASSERT_FALSE(later);
  EXPECT_TRUE(runtime_unavailable(later.error()));
}

TEST_F(GuiImageTest, TouchedFileClosesTheImage) {
  auto image = ProtectedGuiImage::verify(exe_.string(), *release_, peer_);
  ASSERT_TRUE(image);
  fs::last_write_time(exe_, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(image->assert_current());
  EXPECT_TRUE(image->closed());
}

TEST_F(GuiImageTest, ExitedPeerLatches) {
  auto image = ProtectedGuiImage::verify(exe_.string(), *release_, peer_);
  ASSERT_TRUE(image);
  desktop_->kill_now();
  desktop_->wait_exited();
  auto after = image->assert_current();
  ASSERT_FALSE(after);
  EXPECT_TRUE(runtime_unavailable(after.error()));
  EXPECT_TRUE(peer_->latched());
  EXPECT_TRUE(image->closed());
  // A fresh image over the latched peer fails too.
  EXPECT_FALSE(ProtectedGuiImage::verify(exe_.string(), *release_, peer_));
}

}  // namespace
}  // namespace zelk::bridge::gui_image
