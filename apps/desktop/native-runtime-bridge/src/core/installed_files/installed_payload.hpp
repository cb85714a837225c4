// Installed payload verification: proves that a runtime payload on disk is exactly what its signed
// runtime manifest lists (every listed file present, distinct, of the listed size, permission bits
// and SHA-256, and nothing else in the tree) and, where asked, that a process executes that
// payload's daemon or command-line file. The result keeps every proven file open through the
// protected install tree and can be re-checked cheaply before each later use without hashing
// again. It writes and repairs nothing and keeps no global state; all file access goes through
// `ProtectedPayload`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/io_error.hpp"
#include "core/manifest/signed_manifest.hpp"
#include "core/payload/installed_image_witness.hpp"
#include "core/payload/protected_payload.hpp"
#include "core/proc/process.hpp"
#include "zelk/common/crypto.hpp"

namespace zelk::bridge::installed_files {

// The module's own refusal (PermissionDenied).
inline constexpr std::string_view kPayloadUnavailable = "installed runtime payload unavailable";
// Hashing reads at most this much at a time, into one reused buffer.
inline constexpr std::size_t kHashChunk = 65536;

enum class PayloadRole : std::uint8_t {
  Daemon,  // the manifest's `daemon` entry
  Cli,     // the manifest's `cli` entry
};

using SharedObservation = std::shared_ptr<const proc::ObservedProcess>;

// The opened payload and the bytes of its two proof files.
struct PayloadProofs {
  protected_files::ProtectedPayload payload;
  std::vector<std::uint8_t> manifest;   // 1 to 16384 bytes
  std::vector<std::uint8_t> signature;  // 1 to 8192 bytes
};

// What ties a verified payload to a process: nothing (a launch check), the current process, or
// another observed process (shared with whoever else holds the observation and its latch).
class ImageWitness {
 public:
  static ImageWitness none() { return ImageWitness(std::monostate{}); }
  static ImageWitness current(protected_files::InstalledImageWitness witness) {
    return ImageWitness(std::move(witness));
  }
  static ImageWitness observed(SharedObservation process) { return ImageWitness(std::move(process)); }

  ImageWitness(ImageWitness&&) noexcept = default;
  ImageWitness& operator=(ImageWitness&&) noexcept = default;

  // `role_file` is the open member of the role's file.
  IoResult<void> assert_current(int role_file) const;

  bool is_none() const noexcept { return std::holds_alternative<std::monostate>(kind_); }
  const protected_files::InstalledImageWitness* current_process() const noexcept {
    return std::get_if<protected_files::InstalledImageWitness>(&kind_);
  }
  const SharedObservation* observed_process() const noexcept {
    return std::get_if<SharedObservation>(&kind_);
  }

 private:
  using Kind = std::variant<std::monostate, protected_files::InstalledImageWitness, SharedObservation>;
  explicit ImageWitness(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

class VerifiedInstalledPayload {
 public:
  VerifiedInstalledPayload(VerifiedInstalledPayload&&) noexcept = default;
  VerifiedInstalledPayload& operator=(VerifiedInstalledPayload&&) noexcept = default;

  const manifest::VerifiedManifest& manifest() const noexcept { return manifest_; }
  const std::string& version() const noexcept { return manifest_.record().app_version; }
  // The payload root as it was opened.
  const std::string& root_path() const noexcept { return payload_.root_path(); }
  // The listed files: `cli`, `daemon`, then the resources.
  const std::vector<manifest::FileRef>& files() const noexcept { return files_; }
  PayloadRole role() const noexcept { return role_; }
  // The role file's path relative to the root, and joined to it.
  const std::string& role_path() const noexcept { return role_path_; }
  std::string role_file_path() const { return root_path() + "/" + role_path_; }
  // The daemon file joined to the root (what a launch starts).
  std::string daemon_path() const { return root_path() + "/" + manifest_.record().daemon.path; }
  // The proof files exactly as read and verified.
  std::span<const std::uint8_t> manifest_bytes() const noexcept { return manifest_bytes_; }
  std::span<const std::uint8_t> signature_bytes() const noexcept { return signature_bytes_; }
  // SHA-256 of the manifest file (its canonical form), the runtime descriptor's manifest digest.
  std::string manifest_sha256() const;
  const protected_files::ProtectedPayload& payload() const noexcept { return payload_; }
  const ImageWitness& witness() const noexcept { return witness_; }

  // The tree still holds exactly the verified files, unchanged (stamps, not hashes), the proof
  // files still hold the verified bytes, and the witness still holds.
  IoResult<void> assert_current() const;

 private:
  friend IoResult<VerifiedInstalledPayload> finish_with_peer(protected_files::ProtectedPayload,
                                                             std::vector<std::uint8_t>,
                                                             std::vector<std::uint8_t>,
                                                             manifest::VerifiedManifest, PayloadRole,
                                                             SharedObservation, bool);
  VerifiedInstalledPayload(manifest::VerifiedManifest manifest,
                           protected_files::ProtectedPayload payload,
                           std::vector<manifest::FileRef> files, PayloadRole role,
                           std::string role_path, std::vector<std::uint8_t> manifest_bytes,
                           std::vector<std::uint8_t> signature_bytes, ImageWitness witness)
      : manifest_(std::move(manifest)),
        payload_(std::move(payload)),
        files_(std::move(files)),
        role_(role),
        role_path_(std::move(role_path)),
        manifest_bytes_(std::move(manifest_bytes)),
        signature_bytes_(std::move(signature_bytes)),
        witness_(std::move(witness)) {}

  manifest::VerifiedManifest manifest_;
  protected_files::ProtectedPayload payload_;
  std::vector<manifest::FileRef> files_;
  PayloadRole role_;
  std::string role_path_;
  std::vector<std::uint8_t> manifest_bytes_;
  std::vector<std::uint8_t> signature_bytes_;
  ImageWitness witness_;
};

// The payload at `root` whose `role` file the current process executes.
IoResult<VerifiedInstalledPayload> verify_role(std::string_view root, PayloadRole role);
// The files of a payload that is about to be started (role Daemon, no witness).
IoResult<VerifiedInstalledPayload> verify_daemon_launch(std::string_view root);
// The payload whose daemon file the observed process executes; the witness keeps the observation.
IoResult<VerifiedInstalledPayload> verify_remote_daemon(std::string_view root,
                                                        SharedObservation process);

// Opens the root and reads the two proof files.
IoResult<PayloadProofs> open_proofs(std::string_view root);
// The common second half of the entry points: proves the files and attaches the witness.
IoResult<VerifiedInstalledPayload> finish_with_peer(protected_files::ProtectedPayload payload,
                                                    std::vector<std::uint8_t> manifest_bytes,
                                                    std::vector<std::uint8_t> signature_bytes,
                                                    manifest::VerifiedManifest manifest,
                                                    PayloadRole role, SharedObservation observed,
                                                    bool launch);

// The whole content of an open file whose length is 1 to `limit` bytes, by positioned reads.
IoResult<std::vector<std::uint8_t>> bounded_bytes(int fd, std::size_t limit);
// SHA-256 of exactly `size` bytes of an open file (positioned reads of at most 64 KiB; the file
// must end there). The second form reuses the caller's buffer.
IoResult<common::Sha256Digest> streamed_hash(int fd, std::uint64_t size);
IoResult<common::Sha256Digest> streamed_hash(int fd, std::uint64_t size,
                                             std::span<std::uint8_t> buffer);
// A not-found error as the refusal PayloadMissing naming `name`; any other error unchanged.
IoError missing(IoError error, std::string_view name);

}  // namespace zelk::bridge::installed_files
