// The verified desktop program image: proves, before a pairing is accepted and again before every
// later use of it, that the executable the desktop program names is a protected file reached from
// "/" without following links, whose SHA-256 is the signed desktop release's shell digest, that it
// is still that same file, and that the paired peer process runs exactly that file. It hashes once,
// in `verify`; re-checks compare stamps and the peer's identity only. Once a re-check fails the
// image is closed for good. It never reopens the file by a path it has not proven.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/desktop_release/signed_release.hpp"
#include "core/errors/io_error.hpp"
#include "core/payload/protected_payload.hpp"
#include "core/proc/process.hpp"

namespace zelk::bridge::gui_image {

inline constexpr std::string_view kRuntimeUnavailable = "runtime unavailable";
inline constexpr std::uint64_t kMaxImageSize = 4294967296ull;  // 4 GiB, inclusive

class ProtectedGuiImage {
 public:
  // `path` is the executable the desktop program named; `peer` the observed process at the other
  // end of the pairing socket, shared with the channel (and its latch with it).
  static IoResult<ProtectedGuiImage> verify(std::string_view path,
                                            const desktop_release::VerifiedDesktopRelease& release,
                                            std::shared_ptr<const proc::ObservedProcess> peer);

  ProtectedGuiImage(ProtectedGuiImage&&) noexcept = default;
  ProtectedGuiImage& operator=(ProtectedGuiImage&&) noexcept = default;

  // The path, the file and the peer are unchanged; the first failure closes the image, and a
  // closed image fails at once with "runtime unavailable".
  IoResult<void> assert_current() const;

  bool closed() const noexcept { return closed_->load(std::memory_order_acquire); }
  const std::string& file_name() const noexcept { return file_name_; }
  const std::string& expected_digest() const noexcept { return expected_digest_; }
  const std::shared_ptr<const proc::ObservedProcess>& peer() const noexcept { return peer_; }
  const protected_files::ProtectedPayload& payload() const noexcept { return payload_; }

 private:
  ProtectedGuiImage(protected_files::ProtectedPayload payload, std::string file_name,
                    std::string expected_digest, std::shared_ptr<const proc::ObservedProcess> peer)
      : payload_(std::move(payload)),
        file_name_(std::move(file_name)),
        expected_digest_(std::move(expected_digest)),
        peer_(std::move(peer)),
        closed_(std::make_unique<std::atomic<bool>>(false)) {}

  IoResult<void> check() const;

  protected_files::ProtectedPayload payload_;
  std::string file_name_;
  std::string expected_digest_;
  std::shared_ptr<const proc::ObservedProcess> peer_;
  // Behind a pointer so the image stays movable; only ever set, never cleared.
  std::unique_ptr<std::atomic<bool>> closed_;
};

}  // namespace zelk::bridge::gui_image
