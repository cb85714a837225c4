#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <chrono>

#include "core/proc/procfs.hpp"
#include "support/children.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::proc {
namespace {

void write(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), 0755);
}

common::Sha256Digest digest_of(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto stamp = image_stamp(fd.get());
  EXPECT_TRUE(stamp);
  auto digest = image_digest(fd.get(), *stamp, Deadline::standard());
  EXPECT_TRUE(digest);
  return *digest;
}

// A digest is kept by the stamp it was bound to; rewriting the file, even to the same size and
// with its modification time put back, gives it another stamp and a fresh digest.
TEST(ImageDigest, AKeptDigestNeverOutlivesTheBytes) {
  const auto dir = zelk::test::fixture_dir("image-digest");
  const auto file = dir / "image";
  write(file, "#!/bin/false\nfirst\n");
  const auto first = digest_of(file);
  EXPECT_EQ(first, common::sha256(common::byte_view("#!/bin/false\nfirst\n")));
  EXPECT_EQ(digest_of(file), first);

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // File times tick with the file system's clock, a few milliseconds apart at worst; a rewrite
  // within one tick would keep the stamp for the digest and every re-check alike.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(file, "#!/bin/false\nother\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(digest_of(file), common::sha256(common::byte_view("#!/bin/false\nother\n")));
}

}  // namespace
}  // namespace zelk::bridge::proc
