#include "core/gui_image/protected_gui_image.hpp"

#include <optional>

#include "core/installed_files/installed_payload.hpp"
#include "core/proc/procfs.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::gui_image {

namespace {

IoError unavailable() { return IoError::fixed(ErrorKind::PermissionDenied, kRuntimeUnavailable); }

// Observing the peer hashed the file it runs and bound that digest to the file's stamp. When the
// member is that very file (same device, inode, size and single link) and its stamp is still the
// one the digest was bound to, nothing has written to it since, so that digest is the member's:
// hashing a program of hundreds of megabytes a second time would spend the peer's few seconds of
// pairing on the same bytes. Anything else is hashed here.
std::optional<common::Sha256Digest> observed_digest(const proc::ObservedProcess& peer, int fd) {
  if (peer.latched()) return std::nullopt;
  const proc::Process& process = peer.process();
  if (!process.assert_image_file(fd)) return std::nullopt;
  auto stamp = proc::image_stamp(fd);
  if (!stamp || *stamp != process.stamp()) return std::nullopt;
  return process.identity().image_digest;
}

}  // namespace

IoResult<ProtectedGuiImage> ProtectedGuiImage::verify(
    std::string_view path, const desktop_release::VerifiedDesktopRelease& release,
    std::shared_ptr<const proc::ObservedProcess> peer) {
  if (!peer) return fail(unavailable());
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return fail(unavailable());
  const std::string_view name = path.substr(slash + 1);
  // The root itself has no parent; "/Zelk" has "/", which the protected tree refuses as a root.
  const std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  if (name.empty() || !common::is_valid_utf8(name)) return fail(unavailable());

  auto payload = protected_files::ProtectedPayload::open(parent);
  if (!payload) return fail(std::move(payload.error()));
  if (auto opened = payload->open_member(name); !opened) return fail(std::move(opened.error()));

  ProtectedGuiImage image(std::move(*payload), std::string(name), release.shell_sha256(),
                          std::move(peer));

  auto fd = image.payload_.member(image.file_name_);
  if (!fd) return fail(IoError::fixed(ErrorKind::PermissionDenied, "unprotected runtime path"));
  auto st = common::stat_fd(*fd);
  if (!st) return fail(IoError::from_code(st.error()));
  if (st->st_size < 1 || static_cast<std::uint64_t>(st->st_size) > kMaxImageSize) {
    return fail(unavailable());
  }
  auto digest = observed_digest(*image.peer_, *fd);
  if (!digest) {
    auto streamed = installed_files::streamed_hash(*fd, static_cast<std::uint64_t>(st->st_size));
    if (!streamed) return fail(std::move(streamed.error()));
    digest = *streamed;
  }
  if (common::hex_encode(*digest) != image.expected_digest_) return fail(unavailable());

  if (auto current = image.assert_current(); !current) return fail(std::move(current.error()));
  return image;
}

IoResult<void> ProtectedGuiImage::assert_current() const {
  if (closed()) return fail(unavailable());
  auto checked = check();
  if (!checked) closed_->store(true, std::memory_order_release);
  return checked;
}

IoResult<void> ProtectedGuiImage::check() const {
  if (auto located = payload_.assert_image_locator(file_name_); !located) {
    return fail(std::move(located.error()));
  }
  auto fd = payload_.member(file_name_);
  if (!fd) return fail(IoError::fixed(ErrorKind::PermissionDenied, "unprotected runtime path"));
  auto first = protected_files::payload_file_stamp(*fd);
  if (!first) return fail(std::move(first.error()));

  // The peer must still be the process that runs this very file; any failure latches the shared
  // observation, so the channel that holds it fails too.
  const auto deadline = proc::Deadline::standard();
  if (peer_->latched()) return fail(unavailable());
  if (!peer_->recheck(deadline) || !peer_->process().assert_image_file(*fd)) {
    peer_->latch();
    return fail(unavailable());
  }
  if (peer_->latched()) return fail(unavailable());
  if (!peer_->recheck(deadline)) {
    peer_->latch();
    return fail(unavailable());
  }

  auto again = payload_.file_stamp(file_name_);
  if (!again) return fail(std::move(again.error()));
  if (*again != *first) return fail(unavailable());
  return payload_.assert_image_locator(file_name_);
}

}  // namespace zelk::bridge::gui_image
