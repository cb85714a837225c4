/*
 * Verifies an installed payload against its signed manifest and ties the result to a process where
 * one is asked for. The three `verify_*` entry points differ only in role, observation and launch
 * flag. They share one path: open and read the two proof files, verify the signature, then check
 * names, open and hash the listed files, attach the witness and run `assert_current` once before
 * returning. The `ProtectedPayload` opened at the start is moved along that path into the result,
 * so later re-checks look members up in the same object. Any failing step ends the run with an
 * error, and no partial result is returned.
 */
#include "core/installed_files/installed_payload.hpp"

#include <cerrno>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/runtime_error.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::bridge::installed_files {

namespace {

using protected_files::FileId;
using protected_files::ProtectedPayload;
using runtime_error::named;
using runtime_error::tag;

constexpr std::string_view kManifestName = manifest::kManifestFileName;
constexpr std::string_view kSignatureName = manifest::kSignatureFileName;

IoError unavailable() { return IoError::fixed(ErrorKind::PermissionDenied, kPayloadUnavailable); }

// pread that retries after an interrupted call.
ssize_t pread_retry(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// After the expected end, a one-byte read must find nothing: the file did not grow.
IoResult<void> at_end(int fd, std::uint64_t size) {
  std::uint8_t extra = 0;
  const ssize_t n = pread_retry(fd, &extra, 1, size);
  if (n < 0) return fail(IoError::last_os());
  if (n != 0) return fail(unavailable());
  return {};
}

// Every path of the payload, looked up by its letter-case-free key per prefix: one spelling per
// name, and a name is either a file or a directory, never both. Repeated directory prefixes of
// the same spelling are the only repeats allowed.
IoResult<void> names_consistent(const std::vector<std::string>& paths) {
  struct Seen {
    std::string prefix;
    bool directory;
  };
  // Keyed by the portable form of each prefix, so two spellings that differ only in letter case
  // meet in one entry. "lib/a" enters "lib" as a directory and "lib/a" as a file.
  std::map<std::string, Seen> seen;
  for (const auto& path : paths) {
    std::size_t end = 0;
    for (;;) {
      const auto slash = path.find('/', end);
      const bool directory = slash != std::string::npos;
      const std::string prefix = path.substr(0, directory ? slash : std::string::npos);
      auto [it, inserted] = seen.try_emplace(manifest::portable_key(prefix), Seen{prefix, directory});
      // `try_emplace` leaves an existing entry untouched, so `it` shows the first use of the key.
      // After "lib/a", the path "lib/b" repeats "lib" as a directory and passes, while "Lib/b"
      // fails on spelling, a file named "lib" fails on kind, and a second "lib/a" fails because
      // files may not repeat.
      if (!inserted &&
          !(it->second.prefix == prefix && it->second.directory && directory)) {
        return fail(unavailable());
      }
      if (!directory) break;
      // Only the search start moves on; the prefix is still cut from the beginning of the path, so
      // it grows by one component per round.
      end = slash + 1;
    }
  }
  return {};
}

// The device and inode of every named member, which must all differ (no hard links between them,
// no file listed twice).
IoResult<void> distinct_files(const ProtectedPayload& payload,
                              const std::vector<std::string>& names) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
  for (const auto& name : names) {
    auto id = payload.file_id(name);
    if (!id) return fail(id.error());
    if (!ids.emplace(id->dev, id->ino).second) return fail(unavailable());
  }
  return {};
}

// The proof files come first, so they take part in the name and identity checks: a manifest that
// lists its own file name, or a hard link to a proof file, is refused.
std::vector<std::string> member_names(const std::vector<manifest::FileRef>& files) {
  std::vector<std::string> names{std::string(kManifestName), std::string(kSignatureName)};
  for (const auto& f : files) names.push_back(f.path);
  return names;
}

// Brackets the hash between two stamps of the same member. Size and permission bits are compared
// first, which rejects a plain mismatch without reading the content.
IoResult<void> prove_file(const ProtectedPayload& payload, const manifest::FileRef& ref,
                          std::span<std::uint8_t> buffer) {
  auto first = payload.file_stamp(ref.path);
  if (!first) return fail(first.error());
  if (first->size != ref.size || first->permissions != ref.mode) {
    return fail(named(RuntimeErrorCode::PayloadTampered, ref.path));
  }
  auto fd = payload.member(ref.path);
  if (!fd) return fail(fd.error());
  auto digest = streamed_hash(*fd, ref.size, buffer);
  if (!digest) return fail(tag(std::move(digest.error()), RuntimeErrorCode::PayloadTampered, ref.path));
  // The comparison is between texts, so the manifest's digest must use the same letter case as
  // `hex_encode`.
  if (common::hex_encode(*digest) != ref.sha256) {
    return fail(named(RuntimeErrorCode::PayloadTampered, ref.path));
  }
  // A stamp that differs from the first means the file changed while it was being hashed, so the
  // digest can't be relied on even though it matched.
  auto second = payload.file_stamp(ref.path);
  if (!second) return fail(second.error());
  if (*second != *first) return fail(named(RuntimeErrorCode::PayloadTampered, ref.path));
  return {};
}

// The signature is checked over the raw bytes before any path or size from the manifest is used.
// Whatever the reason `manifest::verify` fails, the caller sees SignatureInvalid.
IoResult<VerifiedInstalledPayload> verify_entry(std::string_view root, PayloadRole role,
                                                SharedObservation observed, bool launch) {
  auto proofs = open_proofs(root);
  if (!proofs) return fail(std::move(proofs.error()));
  auto verified = manifest::verify(proofs->manifest, proofs->signature);
  if (!verified) return fail(named(RuntimeErrorCode::SignatureInvalid));
  return finish_with_peer(std::move(proofs->payload), std::move(proofs->manifest),
                          std::move(proofs->signature), std::move(*verified), role,
                          std::move(observed), launch);
}

}  // namespace

IoError missing(IoError error, std::string_view name) {
  if (error.kind() == ErrorKind::NotFound) {
    return named(RuntimeErrorCode::PayloadMissing, std::string(name));
  }
  return error;
}

IoResult<std::vector<std::uint8_t>> bounded_bytes(int fd, std::size_t limit) {
  auto st = common::stat_fd(fd);
  if (!st) return fail(IoError::from_code(st.error()));
  // `st_size` is signed, so the test against 1 must come before the cast; it also refuses an empty
  // file. The limit is enforced before the buffer is allocated.
  if (st->st_size < 1 || static_cast<std::uint64_t>(st->st_size) > limit) {
    return fail(unavailable());
  }
  const auto size = static_cast<std::size_t>(st->st_size);
  std::vector<std::uint8_t> bytes(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = pread_retry(fd, bytes.data() + have, size - have, have);
    if (n < 0) return fail(IoError::last_os());
    // End of file before `size` bytes means the file shrank after its length was read.
    if (n == 0) return fail(unavailable());
    have += static_cast<std::size_t>(n);
  }
  if (auto end = at_end(fd, size); !end) return fail(std::move(end.error()));
  return bytes;
}

IoResult<common::Sha256Digest> streamed_hash(int fd, std::uint64_t size,
                                             std::span<std::uint8_t> buffer) {
  common::Sha256 hasher;
  std::uint64_t offset = 0;
  // A short read just advances `offset` by what arrived. With a 65536-byte buffer, 150000 bytes
  // take reads of 65536, 65536 and 18928 when none is short. A size of 0 skips the loop and yields
  // the digest of empty input, provided the file really is empty. The buffer must not be empty,
  // since a zero-length read would be taken for an early end of file.
  while (offset < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({size - offset, buffer.size(), kHashChunk}));
    const ssize_t n = pread_retry(fd, buffer.data(), want, offset);
    if (n < 0) return fail(IoError::last_os());
    if (n == 0) return fail(unavailable());
    hasher.update(buffer.first(static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  if (auto end = at_end(fd, size); !end) return fail(std::move(end.error()));
  return hasher.finish();
}

IoResult<common::Sha256Digest> streamed_hash(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> buffer(kHashChunk);
  return streamed_hash(fd, size, buffer);
}

IoResult<PayloadProofs> open_proofs(std::string_view root) {
  auto payload = ProtectedPayload::open(root);
  if (!payload) return fail(missing(std::move(payload.error()), root));
  // Both members are opened before either is read, so an absent signature is reported as missing
  // before the manifest's content is looked at.
  for (const auto name : {kManifestName, kSignatureName}) {
    if (auto opened = payload->open_member(name); !opened) {
      return fail(missing(std::move(opened.error()), name));
    }
  }
  auto manifest_fd = payload->member(kManifestName);
  if (!manifest_fd) return fail(std::move(manifest_fd.error()));
  auto manifest_bytes = bounded_bytes(*manifest_fd, manifest::kMaxManifestBytes);
  if (!manifest_bytes) {
    return fail(tag(std::move(manifest_bytes.error()), RuntimeErrorCode::PayloadTampered,
                    std::string(kManifestName)));
  }
  auto signature_fd = payload->member(kSignatureName);
  if (!signature_fd) return fail(std::move(signature_fd.error()));
  auto signature_bytes = bounded_bytes(*signature_fd, manifest::kMaxSignatureBytes);
  // Unlike the manifest, an unreadable, empty or oversized signature file counts as an invalid
  // signature, not as a tampered payload.
  if (!signature_bytes) {
    return fail(tag(std::move(signature_bytes.error()), RuntimeErrorCode::SignatureInvalid));
  }
  return PayloadProofs{std::move(*payload), std::move(*manifest_bytes), std::move(*signature_bytes)};
}

IoResult<VerifiedInstalledPayload> finish_with_peer(ProtectedPayload payload,
                                                    std::vector<std::uint8_t> manifest_bytes,
                                                    std::vector<std::uint8_t> signature_bytes,
                                                    manifest::VerifiedManifest verified,
                                                    PayloadRole role, SharedObservation observed,
                                                    bool launch) {
  // `m` refers into `verified`, so the role path and file list are copied out before `verified` is
  // moved into the result.
  const manifest::RuntimeManifest& m = verified.record();
  if (m.target != manifest::Target::linux_x64) {
    return fail(named(RuntimeErrorCode::VersionMismatch, "target"));
  }
  std::string role_path = role == PayloadRole::Daemon ? m.daemon.path : m.cli.path;

  std::vector<manifest::FileRef> files{m.cli, m.daemon};
  files.insert(files.end(), m.resources.begin(), m.resources.end());
  // Names are checked before any listed file is opened, so a conflicting list is refused without
  // touching those files.
  const std::vector<std::string> names = member_names(files);
  if (auto consistent = names_consistent(names); !consistent) {
    return fail(std::move(consistent.error()));
  }

  // Every listed file is opened first, because the identity, stamp and hash steps below look
  // members up by path.
  for (const auto& f : files) {
    if (auto opened = payload.open_member(f.path); !opened) {
      return fail(missing(std::move(opened.error()), f.path));
    }
  }
  if (auto walked = payload.assert_namespace(); !walked) return fail(std::move(walked.error()));
  if (auto distinct = distinct_files(payload, names); !distinct) {
    return fail(std::move(distinct.error()));
  }

  // One buffer serves every file, which avoids an allocation per file.
  std::vector<std::uint8_t> buffer(kHashChunk);
  for (const auto& f : files) {
    if (auto proven = prove_file(payload, f, buffer); !proven) {
      return fail(std::move(proven.error()));
    }
  }

  auto role_fd = payload.member(role_path);
  if (!role_fd) return fail(std::move(role_fd.error()));
  ImageWitness witness = ImageWitness::none();
  // A launch has no running process to bind to, so it gets no witness. Otherwise a given
  // observation must be executing the role file, and without one the current process is captured
  // against it.
  if (launch) {
    witness = ImageWitness::none();
  } else if (observed) {
    if (!observed->assert_image_file(*role_fd)) return fail(unavailable());
    witness = ImageWitness::observed(std::move(observed));
  } else {
    auto current = protected_files::InstalledImageWitness::capture(*role_fd);
    if (!current) return fail(std::move(current.error()));
    witness = ImageWitness::current(std::move(*current));
  }

  VerifiedInstalledPayload result(std::move(verified), std::move(payload), std::move(files), role,
                                  std::move(role_path), std::move(manifest_bytes),
                                  std::move(signature_bytes), std::move(witness));
  // Run as a member of the finished result, this re-reads the proof files and repeats the tree and
  // identity checks, so a change made during the long hashing phase is noticed.
  if (auto current = result.assert_current(); !current) return fail(std::move(current.error()));
  return result;
}

IoResult<VerifiedInstalledPayload> verify_role(std::string_view root, PayloadRole role) {
  // A null observation without the launch flag selects the current process as witness.
  return verify_entry(root, role, nullptr, false);
}

IoResult<VerifiedInstalledPayload> verify_daemon_launch(std::string_view root) {
  return verify_entry(root, PayloadRole::Daemon, nullptr, true);
}

IoResult<VerifiedInstalledPayload> verify_remote_daemon(std::string_view root,
                                                        SharedObservation process) {
  // A null observation must stop here: further down it would select the current process instead of
  // the remote one.
  if (!process) return fail(unavailable());
  return verify_entry(root, PayloadRole::Daemon, std::move(process), false);
}

IoResult<void> ImageWitness::assert_current(int role_file) const {
  if (const auto* current = current_process()) return current->assert_current(role_file);
  if (const auto* observed = observed_process()) {
    // The observation re-checks the process, the image link and the process again, and latches
    // for every holder on the first failure.
    if (!(*observed)->assert_image_file(role_file)) return fail(unavailable());
  }
  // Reached with success also when there is no witness, so a launch check adds no process
  // condition.
  return {};
}

std::string VerifiedInstalledPayload::manifest_sha256() const {
  // Hashes the bytes held since verification, not the file on disk, so the digest always belongs
  // to the manifest whose signature was checked.
  return common::sha256_hex(manifest_bytes_);
}

// Costs far less than verification because listed files are not hashed again; only the two small
// proof files are read in full and compared byte for byte.
IoResult<void> VerifiedInstalledPayload::assert_current() const {
  if (auto walked = payload_.assert_namespace(); !walked) return fail(std::move(walked.error()));

  // The same limits as in `open_proofs`, so a proof file that has grown past its bound is refused
  // before it is read.
  const std::pair<std::string_view, std::size_t> proofs[] = {
      {kManifestName, manifest::kMaxManifestBytes}, {kSignatureName, manifest::kMaxSignatureBytes}};
  for (const auto& [name, limit] : proofs) {
    auto fd = payload_.member(name);
    if (!fd) return fail(std::move(fd.error()));
    auto bytes = bounded_bytes(*fd, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    const auto& held = name == kManifestName ? manifest_bytes_ : signature_bytes_;
    if (*bytes != held) {
      return fail(named(RuntimeErrorCode::PayloadTampered, std::string(kManifestName)));
    }
  }

  if (auto distinct = distinct_files(payload_, member_names(files_)); !distinct) {
    return fail(std::move(distinct.error()));
  }
  auto role_fd = payload_.member(role_path_);
  if (!role_fd) return fail(std::move(role_fd.error()));
  if (auto witnessed = witness_.assert_current(*role_fd); !witnessed) {
    return fail(std::move(witnessed.error()));
  }
  // The tree is walked a second time so that a change made while the steps above ran is also
  // caught.
  return payload_.assert_namespace();
}

}  // namespace zelk::bridge::installed_files
