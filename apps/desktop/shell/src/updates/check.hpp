// The signed update check (`update_check_signed`): fetches and verifies the signed channel
// document of every channel the installation may follow, with the release files it names,
// refuses a document older than (or another than) the last one accepted for its channel, and
// only then asks the updater, whose answer must agree with the signed data in every point. An
// accepted newer release becomes the pending verified update; every verified channel's identity
// is stored as its high-water mark.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "updates/state.hpp"
#include "zelk/webshell/config.hpp"

namespace zelk::desktop::update_security {

struct ReleaseFileLimits {
  static constexpr std::size_t channel = 65'536;
  static constexpr std::size_t signature = 8'192;
};

struct VerifiedChannelRelease {
  UpdateChannel candidate = UpdateChannel::Stable;
  SignedChannel document;
  std::string version_text;
  std::string notes;
  SignedPlatform platform;
  std::string signed_digest;
  std::uint64_t sequence = 0;
  webshell::SemanticVersion version;
};

// Blocking GET of <release base>/<path> within `limit` bytes.
Checked<std::vector<std::uint8_t>> fetch_release_file(const UpdateEnv& env, std::string_view path, std::size_t limit);

Checked<webshell::SemanticVersion> parse_update_version(std::string_view text, UpdateChannel channel);

Checked<void> check_sequence(const std::optional<settings::UpdateHighwater>& stored, std::uint64_t sequence,
                             std::string_view digest, std::int64_t now_ms);

// Blocking: one candidate's documents, fetched and verified in order.
Checked<VerifiedChannelRelease> verify_channel_release(const UpdateEnv& env, UpdateChannel candidate,
                                                       std::int64_t now_ms);

using CandidateResult = std::pair<UpdateChannel, Checked<VerifiedChannelRelease>>;
Checked<std::vector<VerifiedChannelRelease>> select_verified_channels(std::vector<CandidateResult> collected);

// Blocking: the updater's answer for the entry, compared with the signed data.
Checked<UpdateOffer> confirm_with_updater(const UpdateEnv& env, const VerifiedChannelRelease& entry);

Checked<void> persist_verified_state(settings::SettingsStore& store, const std::vector<VerifiedChannelRelease>& list,
                                     std::int64_t now_ms);

// The command body: the reply's JSON text {version, notes, action, channel}, or the message.
boost::asio::awaitable<Checked<std::string>> update_check_signed(UpdateSecurity& security, const UpdateEnv& env);

}  // namespace zelk::desktop::update_security
