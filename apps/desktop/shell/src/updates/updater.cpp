/*
 * Asks the configured endpoints whether a release newer than the running one exists.
 * updater_settings reads the settings from the configuration JSON, Updater::build validates them
 * before an object can exist, and check goes through the endpoints with ask until one gives a
 * usable answer. ask fetches and parses the reply, orders the versions with compare_versions and
 * packs the platform's entry into an UpdateOffer. Failures travel as error text, whereas an empty
 * optional is a valid answer meaning nothing newer. The offer's signature is only carried along
 * here, not checked.
 */
#include "updates/updater.hpp"

#include <charconv>

#include "zelk/common/text.hpp"

namespace zelk::desktop::update_security {
namespace {

namespace json = common::json;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numbers are compared without conversion, so their length cannot overflow anything: "9" is below
// "10" because it is shorter, and "10" is below "12" by text. This relies on numbers having no
// leading zeros, which semantic versioning forbids.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release marks a full release, which ranks higher: "" against "rc.1" gives 1, and
  // two empty texts are equal.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const auto da = a.find('.');
    const auto db = b.find('.');
    // When no dot is left, find returns npos and substr takes the whole remainder, so the last
    // identifier needs no special case.
    const int c = compare_identifier(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    // All identifiers so far were equal, so the text that runs out first ranks lower: "rc" against
    // "rc.1" gives -1.
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// A URL that does not parse is refused even when insecure transport is allowed.
bool is_https(std::string_view url, bool insecure_allowed) {
  auto parts = net::parse_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || (insecure_allowed && parts->scheme == "http");
}

// A missing member and one that is not text both give an empty string, so callers treat empty as
// absent.
std::string text_member(const json::Value& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

int compare_versions(const webshell::SemanticVersion& a, const webshell::SemanticVersion& b) {
  // Compares instead of subtracting, since an unsigned difference would wrap around. For 1.10.0
  // against 1.9.3 the majors tie and minor 10 over 9 gives 1.
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  if (int c = compare_pre(a.pre, b.pre)) return c;
  // Build metadata breaks the last tie, character by character: "2" ranks above "10" here, and a
  // version with metadata ranks above the same version without it.
  const int c = a.build.compare(b.build);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::expected<UpdaterSettings, std::string> updater_settings(std::string_view config_json) {
  auto config = json::read_value(config_json);
  if (!config || !config->is_object()) return std::unexpected("the compiled configuration is not a JSON object");
  const auto plugins = config->find("plugins");
  if (plugins == config->end() || !plugins->is_object()) return std::unexpected("the configuration has no plugins");
  const auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return std::unexpected("the configuration has no updater");
  UpdaterSettings settings;
  // A missing endpoint list is not an error at this point; Updater::build refuses the empty list
  // later. One entry that is not text rejects the whole configuration.
  if (const auto endpoints = updater->find("endpoints"); endpoints != updater->end() && endpoints->is_array()) {
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return std::unexpected("an updater endpoint is not text");
      settings.endpoints.push_back(e.get<std::string>());
    }
  }
  settings.pubkey = text_member(*updater, "pubkey");
  // Only a JSON boolean can switch this on; the text "true" leaves the default of false.
  if (const auto insecure = updater->find("dangerousInsecureTransportProtocol");
      insecure != updater->end() && insecure->is_boolean())
    settings.insecure_transport = insecure->get<bool>();
  return settings;
}

std::expected<Updater, std::string> Updater::build(UpdaterSettings settings, net::ClientOptions http,
                                                   std::string current_version) {
  auto current = webshell::parse_semantic_version(current_version);
  if (!current) return std::unexpected("the running version is not a semantic version");
  if (settings.endpoints.empty()) return std::unexpected("the updater has no endpoint");
  for (const auto& endpoint : settings.endpoints)
    if (!is_https(endpoint, settings.insecure_transport))
      return std::unexpected("the updater endpoint " + endpoint + " is not https");
  // The client's protocol list follows the same flag as the endpoint check above, so the two must
  // stay in agreement.
  http.protocols = settings.insecure_transport ? "http,https" : "https";
  return Updater(std::move(settings), std::move(http), std::move(*current));
}

std::expected<void, std::string> Updater::replace_endpoints(std::vector<std::string> endpoints) {
  if (endpoints.empty()) return std::unexpected("the updater has no endpoint");
  // Every endpoint is checked before the assignment, so a refused list leaves the previous
  // endpoints in use.
  for (const auto& endpoint : endpoints)
    if (!is_https(endpoint, settings_.insecure_transport))
      return std::unexpected("the updater endpoint " + endpoint + " is not https");
  settings_.endpoints = std::move(endpoints);
  return {};
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::ask(const std::string& endpoint) const {
  std::string url = common::replace_all(endpoint, "{{target}}", UPDATER_TARGET);
  url = common::replace_all(url, "{{arch}}", UPDATER_ARCH);
  net::Request request;
  request.url = url;
  auto reply = net::perform(http_, request, net::BodyMode::keep, UPDATER_ANSWER_LIMIT);
  if (!reply) return std::unexpected("the updater endpoint is unreachable: " + reply.error().text);
  // This has to come before the general status check: 204 lies within 200 to 299 but carries no
  // body, and would otherwise fail as invalid JSON.
  if (reply->status == 204) return std::optional<UpdateOffer>{};
  if (reply->status < 200 || reply->status > 299) return std::unexpected("the updater endpoint answered " + std::to_string(reply->status));
  // A body over UPDATER_ANSWER_LIMIT is refused rather than parsed in part.
  if (reply->body_over_cap || reply->body_failed) return std::unexpected("the updater endpoint's answer could not be read");
  const auto body = reply->body.span();
  auto raw = json::read_value(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!raw || !raw->is_object()) return std::unexpected("the updater endpoint's answer is not a JSON object");

  std::string version = text_member(*raw, "version");
  // The updater's own reading of the version drops a leading "v".
  std::string_view bare = version;
  // "v1.4.0" is compared as 1.4.0, but the offer keeps the text with its "v".
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto offered = webshell::parse_semantic_version(bare);
  if (!offered) return std::unexpected("the updater endpoint names no valid version");
  // Decided before the platforms are looked at, so an answer naming the same or an older version
  // counts as "nothing newer" even if it has no entry for this system.
  if (compare_versions(*offered, current_) <= 0) return std::optional<UpdateOffer>{};

  const auto platforms = raw->find("platforms");
  if (platforms == raw->end() || !platforms->is_object()) return std::unexpected("the updater answer has no platforms");
  const json::Value* entry = nullptr;
  // The order of the keys decides: the first one that holds an object wins, even if its url or
  // signature then turns out to be empty.
  for (auto key : UPDATER_PLATFORM_KEYS) {
    if (auto found = platforms->find(std::string(key)); found != platforms->end() && found->is_object()) {
      entry = &*found;
      break;
    }
  }
  if (!entry) return std::unexpected("the updater answer has no entry for this platform");
  UpdateOffer offer;
  offer.version = version;
  offer.download_url = text_member(*entry, "url");
  offer.signature = text_member(*entry, "signature");
  if (offer.download_url.empty() || offer.signature.empty())
    return std::unexpected("the updater answer's platform entry has no url or signature");
  // `entry` points into this JSON value, so the move comes after the url and signature have been
  // copied out.
  offer.raw = std::move(*raw);
  return std::optional<UpdateOffer>(std::move(offer));
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  std::string last = "the updater has no endpoint";
  for (const auto& endpoint : settings_.endpoints) {
    auto answer = ask(endpoint);
    // "Nothing newer" is also an answer and stops the loop. Only errors move on to the next
    // endpoint, and only the last error is reported.
    if (answer) return answer;
    last = std::move(answer.error());
  }
  return std::unexpected(std::move(last));
}

}  // namespace zelk::desktop::update_security
