/*
 * Runs an update check from signed metadata to a JSON reply. update_check_signed drops the pending
 * update, resolves the channel and runs verify_channel_release for each candidate;
 * select_verified_channels then orders the survivors. The first entry newer than the installed
 * version must also pass confirm_with_updater before it can be offered. Results take effect only
 * under the security lock and only while the generation is still the one this check started with.
 * High-water marks are read during verification and again when they are written, because the
 * settings lock is released in between.
 */
#include "updates/check.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "zelk/common/json_write.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/text.hpp"

namespace zelk::desktop::update_security {
namespace {

namespace log = common::log;

// The member names in json_fields are the keys of the reply text, so renaming one changes what the
// caller receives.
struct UpdateCheckReply {
  std::string version;
  std::string notes;
  std::string action;
  std::string channel;
  static constexpr std::string_view json_name = "UpdateCheckReply";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &UpdateCheckReply::version), json::field("notes", &UpdateCheckReply::notes),
                      json::field("action", &UpdateCheckReply::action),
                      json::field("channel", &UpdateCheckReply::channel)};
  }
};

// This name is the key of the stored high-water marks as well as part of the channel's path, so a
// changed spelling would no longer find the marks already saved.
std::string name_of(UpdateChannel channel) { return std::string(settings::channel_name(channel)); }

// Adding the allowance to a time near the top of the range would be signed overflow, which is
// undefined; such a sum is pinned to INT64_MAX instead.
std::int64_t saturating_skew(std::int64_t now_ms) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(now_ms, CLOCK_SKEW_MS, &out)) return INT64_MAX;
  return out;
}

// Returns a copy, so the mark stays usable after the settings lock is gone; no value means that
// nothing has been accepted for this channel yet.
std::optional<settings::UpdateHighwater> stored_mark(const settings::AppSettings& current, UpdateChannel channel) {
  const auto found = current.update_security.find(name_of(channel));
  if (found == current.update_security.end()) return std::nullopt;
  return found->second;
}

constexpr std::string_view RESPONSE_DIFFERS = "unsigned updater response differs from signed channel";
constexpr std::string_view ENTRY_DIFFERS = "unsigned updater URL or signature differs from signed channel";

// A missing key and a value that is not a string both count as a mismatch, so callers need no
// separate type check.
bool json_text_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(std::string(key));
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

}  // namespace

// Wall-clock time, because it is compared with timestamps inside signed documents and with marks
// kept from earlier runs; a steady clock has no meaning across restarts.
std::int64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Only a complete 2xx body within the limit is returned; the transport's own error detail is
// replaced by fixed messages.
Checked<std::vector<std::uint8_t>> fetch_release_file(const UpdateEnv& env, std::string_view path, std::size_t limit) {
  net::Request request;
  request.url = env.release_base + "/" + std::string(path);
  auto reply = net::perform(env.http, request, net::BodyMode::keep, limit);
  if (!reply) return std::unexpected("release store unavailable");
  if (reply->status < 200 || reply->status > 299) return std::unexpected("release metadata unavailable or too large");
  if (reply->body_over_cap) {
    // An announced length above the limit is refused before the body; a body that grows past it
    // while it streams is another refusal.
    for (auto value : reply->header_values("content-length")) {
      // The whole header value must be a number to count. With a limit of 65536, an announced
      // 70000 gives the first message; a missing or malformed length gives the second. The body is
      // refused either way.
      std::uint64_t announced = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
      if (ec == std::errc{} && end == value.data() + value.size() && announced > limit)
        return std::unexpected("release metadata unavailable or too large");
    }
    return std::unexpected("release metadata exceeds limit");
  }
  if (reply->body_failed) return std::unexpected("release response incomplete");
  const auto bytes = reply->body.span();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The accepted text later becomes a directory name in release paths, so the character set, which
// has no slash or percent sign, matters beyond parsing. At most 64 characters pass.
Checked<webshell::SemanticVersion> parse_update_version(std::string_view text, UpdateChannel channel) {
  constexpr std::string_view invalid = "invalid update version";
  if (text.find('+') != std::string_view::npos || text.size() >= 65) return std::unexpected(std::string(invalid));
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::unexpected(std::string(invalid));
  }
  auto version = webshell::parse_semantic_version(text);
  if (!version) return std::unexpected(std::string(invalid));
  // For example, 1.4.0-rc.1 is refused for Stable but accepted for Beta, while 1.4.0 passes for
  // both.
  if (!version->pre.empty() && channel == UpdateChannel::Stable)
    return std::unexpected("stable channel contains a prerelease");
  return std::move(*version);
}

// Compares a document's identity with the last accepted mark. With sequence 7 stored, 6 is
// refused, 7 passes only with the same digest, and 8 passes with a new one.
Checked<void> check_sequence(const std::optional<settings::UpdateHighwater>& stored, std::uint64_t sequence,
                             std::string_view digest, std::int64_t now_ms) {
  if (sequence == 0 || !is_lower_hex_digest(digest) || now_ms < 0)
    return std::unexpected("invalid signed update identity");
  // Without a mark there is nothing to compare, so the first document for a channel passes with
  // any nonzero sequence.
  if (!stored) return {};
  // The clock may lag behind the stored mark by up to CLOCK_SKEW_MS; a larger step back is refused
  // before the sequence is looked at.
  if (saturating_skew(now_ms) < stored->clock_highwater_ms)
    return std::unexpected("system clock moved back; reconnect after correcting the clock");
  constexpr std::string_view backwards = "signed update sequence went backwards or changed identity";
  if (sequence < stored->sequence) return std::unexpected(std::string(backwards));
  if (sequence == stored->sequence && (stored->signed_digest.size() != 64 || stored->signed_digest != digest))
    return std::unexpected(std::string(backwards));
  return {};
}

// The order matters: the channel document's signature is checked before its content is parsed, and
// its version is validated before it is used in a path. The first failure ends the work, so later
// files are not fetched.
Checked<VerifiedChannelRelease> verify_channel_release(const UpdateEnv& env, UpdateChannel candidate,
                                                       std::int64_t now_ms) {
  const std::string name = name_of(candidate);
  const std::string channel_path = "channels/" + name + ".signed.json";
  auto document = fetch_release_file(env, channel_path, ReleaseFileLimits::channel);
  if (!document) return std::unexpected(document.error());
  auto document_sig = fetch_release_file(env, channel_path + ".minisig", ReleaseFileLimits::signature);
  if (!document_sig) return std::unexpected(document_sig.error());
  if (auto ok = verify_release_signature(*document, *document_sig, env.release_key); !ok)
    return std::unexpected(ok.error());
  auto channel = read_signed_channel(*document);
  if (!channel) return std::unexpected(channel.error());
  if (auto ok = check_channel_identity(*channel, name); !ok) return std::unexpected(ok.error());
  if (auto ok = parse_update_version(channel->version, candidate); !ok) return std::unexpected(ok.error());
  auto issued = parse_timestamp(channel->issued_at);
  if (!issued) return std::unexpected(issued.error());
  auto expires = parse_timestamp(channel->expires_at);
  if (!expires) return std::unexpected(expires.error());
  if (auto ok = check_channel_current(*issued, *expires, now_ms); !ok) return std::unexpected(ok.error());
  // Every listed platform is checked, not just the Linux one, because confirm_with_updater later
  // compares the Windows entries with this document too.
  for (const auto& [id, platform] : channel->platforms)  // a std::map walks ascending ids
    if (auto ok = check_signed_platform(id, platform, channel->version, env.release_base); !ok)
      return std::unexpected(ok.error());
  // The digest covers the raw bytes as fetched, so even a change in white space under the same
  // sequence number counts as another identity.
  const std::string digest = sha256_hex(*document);
  // An early refusal that spares the remaining downloads. The lock covers only this comparison, no
  // network call; persist_verified_state repeats the test before writing.
  auto sequence_ok = env.settings->with_lock([&](settings::SettingsStore::Locked& locked) {
    return check_sequence(stored_mark(locked.current(), candidate), channel->sequence, digest, now_ms);
  });
  if (!sequence_ok) return std::unexpected(sequence_ok.error());

  const std::string version_dir = channel->version + "/";
  auto sums = fetch_release_file(env, version_dir + "SHA256SUMS.txt", CHECKSUMS_LIMIT);
  if (!sums) return std::unexpected(sums.error());
  auto sums_sig = fetch_release_file(env, version_dir + "SHA256SUMS.txt.minisig", ReleaseFileLimits::signature);
  if (!sums_sig) return std::unexpected(sums_sig.error());
  auto release = fetch_release_file(env, version_dir + "release.json", RELEASE_LIMIT);
  if (!release) return std::unexpected(release.error());
  const SignedPlatform& platform = channel->platforms.at(std::string(LINUX_PLATFORM));
  auto updater_sig = fetch_release_file(env, version_dir + platform.file + ".sig", ReleaseFileLimits::signature);
  if (!updater_sig) return std::unexpected(updater_sig.error());
  // Of the files in the version directory, only the checksum list is checked with release_key
  // here. release.json and the updater signature file are then checked against that list, and
  // release.json also against the digest in the signed channel document.
  if (auto ok = verify_release_signature(*sums, *sums_sig, env.release_key); !ok) return std::unexpected(ok.error());
  auto checksums = parse_release_checksums(*sums);
  if (!checksums) return std::unexpected(checksums.error());
  if (auto ok = check_release_identity(*release, *checksums, channel->release_sha256); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_updater_signature_file(*updater_sig, *checksums, platform); !ok) return std::unexpected(ok.error());
  auto notes = check_release_metadata(*release, channel->version, LINUX_PLATFORM, platform);
  if (!notes) return std::unexpected(notes.error());

  VerifiedChannelRelease out;
  out.candidate = candidate;
  out.version_text = channel->version;
  out.notes = std::move(*notes);
  out.platform = platform;
  out.signed_digest = digest;
  out.sequence = channel->sequence;
  // The dereference relies on the same text and channel having parsed successfully above.
  out.version = *parse_update_version(channel->version, candidate);
  // This move must stay last, since the assignments above still read from channel and platform
  // refers into it.
  out.document = std::move(*channel);
  return out;
}

// One failed channel does not spoil the others. An error is returned only if none is left, and it
// is the first one collected, so stable's error wins over beta's.
Checked<std::vector<VerifiedChannelRelease>> select_verified_channels(std::vector<CandidateResult> collected) {
  std::optional<std::string> remembered;
  std::vector<VerifiedChannelRelease> kept;
  for (auto& [candidate, result] : collected) {
    if (!result) {
      log::warn(LOG_TARGET, name_of(candidate) + " update channel unavailable: " + result.error());
      if (!remembered) remembered = result.error();
      continue;
    }
    if (result->candidate != candidate) {
      if (!remembered) remembered = "update channel mismatch";
      continue;
    }
    kept.push_back(std::move(*result));
  }
  if (kept.empty()) return std::unexpected(remembered.value_or("no update channel verified"));
  // Highest version first; the stable entry, collected first, stays ahead of an equal beta.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    const int c = compare_versions(a.version, b.version);
    if (c != 0) return c > 0;
    return a.candidate == UpdateChannel::Stable && b.candidate == UpdateChannel::Beta;
  });
  return kept;
}

// The updater's answer is unsigned, so it is used only to confirm the entry: any difference in
// version, notes, URL, signature or platform set is an error.
Checked<UpdateOffer> confirm_with_updater(const UpdateEnv& env, const VerifiedChannelRelease& entry) {
  net::ClientOptions http = env.http;
  auto updater = Updater::build(env.updater, http, env.installed_version);
  if (!updater) return std::unexpected("native updater unavailable");
  if (entry.candidate == UpdateChannel::Beta) {
    // The updater receives the template with its placeholders, while the parse test runs on a
    // filled-in copy. Stable keeps the endpoints that env.updater already carries.
    const std::string endpoint = env.release_base + "/channels/beta/{{target}}/{{arch}}/latest.json";
    const std::string probe =
        common::replace_all(common::replace_all(endpoint, "{{target}}", UPDATER_TARGET), "{{arch}}", UPDATER_ARCH);
    if (!net::parse_url(probe)) return std::unexpected("invalid beta updater endpoint");
    if (!updater->replace_endpoints({endpoint})) return std::unexpected("native updater unavailable");
  }
  auto checked = updater->check();
  // Two levels of result: the outer one says whether the check ran, the inner one whether it
  // offered anything. Both must hold before the double dereference below.
  if (!checked) return std::unexpected("legacy updater pointer unavailable");
  if (!*checked) return std::unexpected("legacy updater pointer did not offer signed version");
  UpdateOffer offer = std::move(**checked);

  // This refers into offer, so offer must not be moved before the last comparison is done.
  const json::Value& raw = offer.raw;
  if (!raw.is_object()) return std::unexpected("invalid updater response");
  const bool keys_exact = raw.size() == 4 && raw.contains("version") && raw.contains("notes") &&
                          raw.contains("pub_date") && raw.contains("platforms");
  if (!keys_exact) return std::unexpected(std::string(RESPONSE_DIFFERS));
  // Only the offered URL is normalised. The signed URL is compared as it stands, so it must
  // already be in normalised form to match.
  const auto normalised_url = net::normalise_url(offer.download_url);
  if (!json_text_is(raw, "version", entry.version_text) || !json_text_is(raw, "notes", entry.notes) ||
      offer.version != entry.version_text || !normalised_url || *normalised_url != entry.platform.url ||
      offer.signature != entry.platform.updater_signature)
    return std::unexpected(std::string(RESPONSE_DIFFERS));
  const json::Value& platforms = raw["platforms"];
  if (!platforms.is_object()) return std::unexpected("invalid updater platforms");
  constexpr std::string_view names[] = {"windows-x86_64-nsis", "windows-x86_64", "linux-x86_64-deb"};
  // Exactly three members, together with the presence of three distinct names, rules out extra
  // platforms as well as missing ones.
  bool names_exact = platforms.size() == 3;
  for (auto n : names) names_exact = names_exact && platforms.contains(std::string(n));
  if (!names_exact) return std::unexpected("unsigned updater platforms differ from signed channel");
  for (auto n : names) {
    // The short Windows name is looked up in the signed document under WINDOWS_PLATFORM; the other
    // two names are looked up unchanged.
    const std::string signed_id = n == "windows-x86_64" ? std::string(WINDOWS_PLATFORM) : std::string(n);
    const auto signed_entry = entry.document.platforms.find(signed_id);
    if (signed_entry == entry.document.platforms.end()) return std::unexpected("missing signed platform");
    const json::Value& e = platforms[std::string(n)];
    if (!e.is_object() || e.size() != 2 || !json_text_is(e, "url", signed_entry->second.url) ||
        !json_text_is(e, "signature", signed_entry->second.updater_signature))
      return std::unexpected(std::string(ENTRY_DIFFERS));
  }
  return offer;
}

// Each entry is tested and saved in its own locked step, so a failure on a later entry leaves the
// earlier marks stored.
Checked<void> persist_verified_state(settings::SettingsStore& store, const std::vector<VerifiedChannelRelease>& list,
                                     std::int64_t now_ms) {
  for (const auto& entry : list) {
    auto written = store.with_lock([&](settings::SettingsStore::Locked& locked) -> Checked<void> {
      const auto stored = stored_mark(locked.current(), entry.candidate);
      // Repeated under the same lock as the save, because another check may have raised the mark
      // since verification.
      if (auto ok = check_sequence(stored, entry.sequence, entry.signed_digest, now_ms); !ok) return ok;
      settings::AppSettings next = locked.current();
      // The clock mark never moves down: with 1000 stored and a tolerated current time of 900, it
      // stays 1000. Otherwise repeated small steps back could add up to more than the allowance.
      next.update_security[name_of(entry.candidate)] =
          settings::UpdateHighwater{entry.sequence, entry.signed_digest,
                                    stored ? std::max(stored->clock_highwater_ms, now_ms) : now_ms};
      if (!locked.save(std::move(next))) return std::unexpected("cannot persist verified update state");
      return {};
    });
    if (!written) return written;
  }
  return {};
}

// Both parameters are references held across suspensions, so the caller must keep them alive until
// the coroutine finishes.
boost::asio::awaitable<Checked<std::string>> update_check_signed(UpdateSecurity& security, const UpdateEnv& env) {
  // Advancing first makes a check that is still running fail its generation test later, so it
  // cannot store its result over this one's.
  const std::uint64_t generation = security.advance_generation();
  {
    // The inner scope releases the lock before the first suspension. An update left by an earlier
    // check is gone from here on, even if this check fails.
    auto guard = security.lock();
    if (!guard) co_return std::unexpected(std::string(STATE_UNAVAILABLE));
    guard->pending().reset();
  }
  const UpdateChannel resolved = co_await env.resolve_channel();
  // One reading of the time serves all candidates and the stored marks, so they are judged against
  // the same instant.
  const std::int64_t now = env.now_ms();

  // Stable is checked even when beta is followed, so a beta installation can be offered a stable
  // release if that one ranks higher.
  std::vector<UpdateChannel> candidates{UpdateChannel::Stable};
  if (resolved == UpdateChannel::Beta) candidates.push_back(UpdateChannel::Beta);
  std::vector<CandidateResult> collected;
  for (auto candidate : candidates) {
    auto result = co_await env.runtime->run_blocking([&] { return verify_channel_release(env, candidate, now); });
    collected.emplace_back(candidate, std::move(result));
  }
  auto sorted = select_verified_channels(std::move(collected));
  if (!sorted) co_return std::unexpected(sorted.error());
  auto installed = webshell::parse_semantic_version(env.installed_version);
  if (!installed) co_return std::unexpected("invalid installed version");

  for (std::size_t i = 0; i < sorted->size(); ++i) {
    const VerifiedChannelRelease& entry = (*sorted)[i];
    std::optional<UpdateOffer> offer;
    // An entry that is not newer skips the updater and leaves offer empty, but its marks are still
    // stored below and the reply says "none".
    if (compare_versions(entry.version, *installed) > 0) {
      auto confirmed = co_await env.runtime->run_blocking([&] { return confirm_with_updater(env, entry); });
      if (!confirmed) {
        // Only a beta entry with another entry behind it may be skipped. A failing stable entry,
        // or a beta that is last in the list, ends the check with the updater's error.
        if (entry.candidate == UpdateChannel::Beta && i + 1 < sorted->size()) {
          log::warn(LOG_TARGET, "beta updater pointer skipped: " + confirmed.error());
          continue;
        }
        co_return std::unexpected(confirmed.error());
      }
      offer = std::move(*confirmed);
    }
    // Acceptance: only the check started last may persist its marks or leave a pending update.
    auto guard = security.lock();
    if (!guard) co_return std::unexpected(std::string(STATE_UNAVAILABLE));
    if (security.generation() != generation) co_return std::unexpected("update check was replaced");
    // Marks are stored for every verified channel, not just the chosen one. This happens before
    // pending is set, so a failed save leaves no pending update. The settings lock is taken here
    // while the security lock is held.
    if (auto persisted = persist_verified_state(*env.settings, *sorted, now); !persisted)
      co_return std::unexpected(persisted.error());
    if (offer) {
      PendingVerifiedUpdate pending;
      pending.update = std::move(*offer);
      pending.version = entry.version_text;
      pending.notes = entry.notes;
      pending.platform = entry.platform;
      pending.signed_digest = entry.signed_digest;
      // The followed channel is recorded here, whereas the reply names the entry's own: a beta
      // installation offered a stable release has Beta in pending and stable in the reply.
      pending.channel = resolved;
      guard->pending() = std::move(pending);
    }
    // Moving the value out above leaves the optional engaged, so offer still tells "manual" from
    // "none" here.
    UpdateCheckReply reply{entry.version_text, entry.notes, offer ? "manual" : "none", name_of(entry.candidate)};
    co_return json::write_document(reply);
  }
  // Every entry was a skipped beta pointer; the loop always ends on a stable entry or an error.
  co_return std::unexpected("no update channel verified");
}

}  // namespace zelk::desktop::update_security
