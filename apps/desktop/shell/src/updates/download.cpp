/*
 * Takes the pending update from a signed record to a verified installer on disk.
 * `update_download_signed` copies the record under the lock, works without the lock while it
 * resolves the channel and runs the network and hashing work on the blocking pool, then locks
 * again to save the package and store its path. Because the record can change in between, the
 * generation, signed digest and channel are compared before anything is written. A later call
 * finds the stored path and only checks the file again.
 */
#include "updates/download.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updates/channel.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::update_security {
namespace {

namespace minisign = common::minisign;

// `file` carries the full path of the saved package, not its bare name.
struct DownloadReply {
  std::string version;
  std::string file;
  static constexpr std::string_view json_name = "DownloadReply";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &DownloadReply::version), json::field("file", &DownloadReply::file)};
  }
};

std::string reply_text(const std::string& version, const std::filesystem::path& path) {
  return json::write_document(DownloadReply{version, path.string()});
}

// The installer as the signed url serves it, within the signed size.
Checked<common::SecretBuffer> fetch_installer(const UpdateEnv& env, const SignedPlatform& platform) {
  // A copy, so the longer timeout and the size settings stay out of the shared `env.http`.
  net::ClientOptions http = env.http;
  http.total_timeout = env.download_timeout;
  http.max_redirects = 10;
  http.expected_body_size = platform.size;
  net::Request request;
  request.url = platform.url;
  auto reply = net::perform(http, request, net::BodyMode::keep, platform.size);
  if (!reply) return std::unexpected("installer download unavailable");
  if (reply->status < 200 || reply->status > 299) return std::unexpected("installer size or response is invalid");
  // A response without this header passes, since the body is measured below. A header that is
  // present must match as text: for a signed size of 1000, both 999 and 01000 are refused.
  for (auto value : reply->header_values("content-length"))
    if (value != std::to_string(platform.size)) return std::unexpected("installer size or response is invalid");
  if (reply->body_over_cap) return std::unexpected("installer exceeds signed size");
  if (reply->body_failed) return std::unexpected("installer download interrupted");
  // With larger and broken bodies already refused, this leaves only a body of exactly the signed
  // size.
  if (reply->body.size() < platform.size) return std::unexpected("installer is shorter than signed size");
  return std::move(reply->body);
}

}  // namespace

Checked<minisign::PublicKey> compiled_updater_key(std::string_view config_json) {
  auto config = json::read_value(config_json);
  if (!config) return std::unexpected("invalid compiled updater configuration");
  // The pointer walks down inside `config` without copying, so `config` has to stay alive until
  // the key text has been decoded.
  const json::Value* at = &*config;
  for (std::string_view member : {"plugins", "updater", "pubkey"}) {
    if (!at->is_object()) return std::unexpected("missing compiled updater key");
    const auto found = at->find(std::string(member));
    if (found == at->end()) return std::unexpected("missing compiled updater key");
    at = &*found;
  }
  if (!at->is_string()) return std::unexpected("missing compiled updater key");
  // The member holds a whole public-key file in base64, so it is unwrapped once here before the
  // minisign parser reads the text.
  auto decoded = common::base64_decode(at->get_ref<const std::string&>());
  if (!decoded) return std::unexpected("invalid compiled updater key");
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!common::is_valid_utf8(text)) return std::unexpected("invalid compiled updater key");
  auto key = minisign::parse_public_key_file(text);
  if (!key) return std::unexpected("invalid compiled updater key");
  return *key;
}

Checked<void> verify_installer_bytes(std::span<const std::uint8_t> bytes, const SignedPlatform& platform) {
  // The size is compared first, so bytes of the wrong length are refused without being hashed.
  if (bytes.size() != platform.size || sha256_hex(bytes) != platform.sha256)
    return std::unexpected(std::string(SIZE_OR_DIGEST_DIFFERS));
  return {};
}

Checked<void> verify_updater_signature(std::span<const std::uint8_t> bytes, const SignedPlatform& platform,
                                       const minisign::PublicKey& key) {
  // The signed size and digest come first, so the signature is only checked over the bytes the
  // signed channel names.
  if (auto ok = verify_installer_bytes(bytes, platform); !ok) return ok;
  auto decoded = common::base64_decode(platform.updater_signature);
  if (!decoded) return std::unexpected("invalid signed updater signature");
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!common::is_valid_utf8(text)) return std::unexpected("invalid signed updater signature");
  auto signature = minisign::parse_signature(text);
  if (!signature) return std::unexpected("invalid signed updater signature");
  // Legacy signatures, made over the data itself and not over its hash, are accepted here;
  // `verify_release_signature` refuses them for release metadata.
  if (!minisign::verify(key, *signature, bytes, minisign::Legacy::accept))
    return std::unexpected("updater package signature is invalid");
  return {};
}

std::optional<std::vector<std::uint8_t>> read_saved_package(const std::filesystem::path& path, std::uint64_t size) {
  auto fd = common::open_read_nofollow(AT_FDCWD, path);
  if (!fd) return std::nullopt;
  // One byte past the signed size is enough to tell a grown file from the signed one.
  auto bytes = common::read_all(fd->get(), static_cast<std::size_t>(size) + 1);
  if (!bytes) {
    // A file that is too long is reported by its length alone: for a signed size of 1000, a file
    // of 5000 bytes comes back as 1001 zeros. `verify_installer_bytes` then refuses it as
    // different, while an empty result stands for a file that cannot be read.
    if (bytes.error() == common::make_error_code(common::FileError::too_large))
      return std::vector<std::uint8_t>(static_cast<std::size_t>(size) + 1, 0);
    return std::nullopt;
  }
  return std::move(*bytes);
}

Checked<std::filesystem::path> save_verified_package(const UpdateEnv& env, std::span<const std::uint8_t> bytes,
                                                     std::string_view file_name, common::secret_store::FileOps& ops) {
  if (!env.app_data_dir) return std::unexpected("app data folder is unavailable");
  const std::filesystem::path dir = *env.app_data_dir / "updates";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    // Every missing level is made private, like the program's other private folders.
    std::filesystem::path built;
    // The path grows by one part per round, and levels that already exist give EEXIST and keep
    // their mode. EEXIST is also returned for a plain file, which is why the finished path is
    // tested again after the loop.
    for (const auto& part : dir) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot create update directory");
    }
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("cannot create update directory");
  }
  // The folder that holds a verified package must be this user's real folder that nobody else
  // may write, or the package could be swapped before the user installs it.
  auto link = common::stat_at_nofollow(AT_FDCWD, dir);
  if (!link) return std::unexpected("update directory unavailable");
  if (!S_ISDIR(link->st_mode)) return std::unexpected("unsafe update directory");
  auto folder = common::open_dir_nofollow(dir);
  if (!folder) return std::unexpected("update directory unavailable");
  auto checked = common::stat_fd(folder->get());
  if (!checked) return std::unexpected("update directory unavailable");
  // The mask 022 stands for the write bits of group and others: mode 0755 has neither, 0775 has
  // one of them.
  if (!S_ISDIR(checked->st_mode) || !common::check_owner_mode(*checked, ::geteuid(), 022))
    return std::unexpected("unsafe update directory");

  // Twelve random bytes give the 24 hex digits in front of the name, so repeated downloads of the
  // same installer get separate files.
  std::array<std::uint8_t, 12> prefix{};
  if (!env.random || !env.random->fill(prefix)) return std::unexpected("cannot create verified package file");
  const std::filesystem::path path = dir / (common::hex_encode(prefix) + "-" + std::string(file_name));
  if (auto written = ops.write_new(path, bytes); !written) {
    // Whether something is left at the path decides the message: nothing there means the file was
    // not created, while a leftover is removed so that no partial package stays behind.
    struct stat left{};
    if (::lstat(path.c_str(), &left) != 0) return std::unexpected("cannot create verified package file");
    ::unlink(path.c_str());
    return std::unexpected("cannot save verified package");
  }
  return path;
}

// Both references are used after suspension, so the caller must keep the two objects alive until
// the result is there, as the command handler does by awaiting it.
boost::asio::awaitable<Checked<std::string>> update_download_signed(UpdateSecurity& security, const UpdateEnv& env) {
  PendingVerifiedUpdate pending;
  {
    auto guard = security.lock();
    if (!guard) co_return std::unexpected(std::string(STATE_UNAVAILABLE));
    if (!guard->pending()) co_return std::unexpected("check for a verified update first");
    // A copy, because the lock is released before the awaits below and the shared record may be
    // replaced meanwhile.
    pending = *guard->pending();
  }
  const UpdateChannel channel = co_await env.resolve_channel();
  if (channel != pending.channel) {
    // Advancing the generation makes other work that compares it notice the change; clearing the
    // record then forces a new check for the channel now in use.
    security.advance_generation();
    auto guard = security.lock();
    if (!guard) co_return std::unexpected(std::string(STATE_UNAVAILABLE));
    guard->pending().reset();
    co_return std::unexpected("the update channel changed; check for updates again");
  }
  // Read before the long work starts and compared after it, so a change during the download is
  // noticed.
  const std::uint64_t generation = security.generation();

  if (pending.saved_path) {
    const std::filesystem::path saved = *pending.saved_path;
    const SignedPlatform platform = pending.platform;
    // The signature is not verified again: `saved_path` is set below only after it has passed, and
    // the signed digest ties the file to those same bytes. A missing or altered file ends in an
    // error, not in a new download.
    auto again = co_await env.runtime->run_blocking([&]() -> Checked<void> {
      auto bytes = read_saved_package(saved, platform.size);
      if (!bytes) return std::unexpected("verified download is missing");
      return verify_installer_bytes(*bytes, platform);
    });
    if (!again) co_return std::unexpected(again.error());
    co_return reply_text(pending.version, saved);
  }

  auto verified = co_await env.runtime->run_blocking([&]() -> Checked<common::SecretBuffer> {
    auto bytes = fetch_installer(env, pending.platform);
    if (!bytes) return bytes;
    auto key = compiled_updater_key(env.config_json);
    if (!key) return std::unexpected(key.error());
    if (auto ok = verify_updater_signature(bytes->span(), pending.platform, *key); !ok) return std::unexpected(ok.error());
    return bytes;
  });
  if (!verified) co_return std::unexpected(verified.error());
  // This early comparison runs without the lock, so the record can still change before the lock is
  // taken. The digest and channel are therefore compared once more under it.
  if (security.generation() != generation) co_return std::unexpected("verified update changed during download");

  auto guard = security.lock();
  if (!guard) co_return std::unexpected(std::string(STATE_UNAVAILABLE));
  auto& current = guard->pending();
  if (!current) co_return std::unexpected("verified update no longer pending");
  if (current->signed_digest != pending.signed_digest || current->channel != pending.channel)
    co_return std::unexpected("verified update changed during download");
  // Saved under the lock, so the stored path always belongs to the update it was verified for.
  auto saved = save_verified_package(env, verified->span(), pending.platform.file, *env.file_ops);
  if (!saved) co_return std::unexpected(saved.error());
  // Stored in the shared record, not in the local copy, so later commands find the package.
  current->saved_path = *saved;
  co_return reply_text(pending.version, *saved);
}

}  // namespace zelk::desktop::update_security
