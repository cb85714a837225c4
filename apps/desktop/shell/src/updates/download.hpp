// The verified download (`update_download_signed`): the pending update's installer is fetched,
// checked byte for byte against the signed size and digest, its updater signature verified with
// the updater key compiled into the program, and stored under a fresh name in the private
// `updates` folder of the application data folder, where the reveal shows it to the user.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updates/state.hpp"
#include "zelk/common/private_write.hpp"

namespace zelk::desktop::update_security {

inline constexpr std::string_view SIZE_OR_DIGEST_DIFFERS = "installer size or digest differs from signed release";

// The updater key of the compiled configuration (`plugins.updater.pubkey`: base64 of a minisign
// public-key file).
Checked<common::minisign::PublicKey> compiled_updater_key(std::string_view config_json);

Checked<void> verify_installer_bytes(std::span<const std::uint8_t> bytes, const SignedPlatform& platform);
Checked<void> verify_updater_signature(std::span<const std::uint8_t> bytes, const SignedPlatform& platform,
                                       const common::minisign::PublicKey& key);

// Reads a saved package, at most `size` + 1 bytes of it (enough to tell that it grew). None when
// it cannot be read.
std::optional<std::vector<std::uint8_t>> read_saved_package(const std::filesystem::path& path, std::uint64_t size);

// Opens (or creates, 0700) <app data>/updates, refuses one that is not a private real folder of
// this user, and writes the bytes as "<24 hex digits>-<file name>" with mode 0600.
Checked<std::filesystem::path> save_verified_package(const UpdateEnv& env, std::span<const std::uint8_t> bytes,
                                                     std::string_view file_name, common::secret_store::FileOps& ops);

// The command body: the reply's JSON text {version, file}, or the message.
boost::asio::awaitable<Checked<std::string>> update_download_signed(UpdateSecurity& security, const UpdateEnv& env);

}  // namespace zelk::desktop::update_security
