// The checks of an event frame's payload: the private-name walk and the table of event types.
#include <array>
#include <limits>
#include <span>
#include <vector>

#include "events/protocol.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::events::protocol {
namespace {

// Names under which the daemon keeps secrets; a payload that carries one never reaches the page.
constexpr std::array<std::string_view, 8> kPrivateNames = {
    "token", "secret", "cdp_url", "refresh", "kx_priv", "password", "sign_priv", "credentials"};

// The shapes a member's value can be required to have; `has_form` holds the test for each. The
// forms ending in `OrNull` allow a null value, not a missing member: whether a member may be
// absent depends on which list of its event type names it.
enum class Form {
  Text,
  NonEmptyText,
  Uuid,
  UuidOrNull,
  OneOf,
  Bool,
  Unsigned,
  Positive,
  IntegerOrNull,
  TextOrNull,
  Timestamp,
  Kinds,
};

// One row of a member table. `choices` is a view of one of the constant lists below and is read
// only for `Form::OneOf`; with that form and no list, every value would be refused.
struct Member {
  std::string_view name;
  Form form;
  std::span<const std::string_view> choices = {};  // Form::OneOf
};

// Describes one event type as views of the constant member tables, so those tables must outlive
// it, as namespace constants do.
struct EventType {
  std::string_view name;
  // Checked in this order; `type` and `at` are required by every type and checked apart.
  std::span<const Member> required;
  // These may be absent, but when present they must have their form. A member in neither list
  // makes the whole event invalid.
  std::span<const Member> optional;
};

// The array sizes in these lists are written by hand and must match the entries. A size that is
// too large compiles and leaves an empty string at the end, which `OneOf` would then accept as a
// choice.
constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};
constexpr std::array<std::string_view, 5> kProfileStates = {"starting", "running", "stopping", "stopped", "crashed"};
constexpr std::array<std::string_view, 6> kBrowserPhases = {"resolve", "download", "verify", "extract", "done", "error"};
constexpr std::array<std::string_view, 2> kAssets = {"population-model", "fontpack"};
constexpr std::array<std::string_view, 4> kAssetPhases = {"download", "verify", "done", "error"};
constexpr std::array<std::string_view, 8> kSyncStates = {"current", "uploading", "downloading", "offline",
                                                         "conflict", "pending_key", "locked", "error"};
constexpr std::array<std::string_view, 2> kDirections = {"upload", "download"};
constexpr std::array<std::string_view, 4> kConflictReasons = {"offline_launch", "lease_lost", "cas_lost",
                                                              "migration_running"};
constexpr std::array<std::string_view, 4> kTeamResources = {"folder", "member", "invite", "ownership"};
constexpr std::array<std::string_view, 2> kChannels = {"stable", "beta"};
constexpr std::array<std::string_view, 3> kKinds = {"trash", "proxies", "profiles"};

constexpr std::array<Member, 2> kLogRequired = {{{"level", Form::OneOf, kLevels}, {"message", Form::Text}}};
constexpr std::array<Member, 2> kProfileStateRequired = {
    {{"profile_id", Form::NonEmptyText}, {"state", Form::OneOf, kProfileStates}}};
// An `exit_code` may be missing, null or any integer, negative ones included, while a `pid` that
// is present must be at least 1.
constexpr std::array<Member, 2> kProfileStateOptional = {{{"pid", Form::Positive}, {"exit_code", Form::IntegerOrNull}}};
constexpr std::array<Member, 1> kProfileIdRequired = {{{"profile_id", Form::NonEmptyText}}};
constexpr std::array<Member, 2> kBrowserInstallRequired = {
    {{"version", Form::NonEmptyText}, {"phase", Form::OneOf, kBrowserPhases}}};
constexpr std::array<Member, 5> kBrowserInstallOptional = {{{"bytes", Form::Unsigned},
                                                            {"total", Form::Unsigned},
                                                            {"message", Form::Text},
                                                            {"code", Form::Text},
                                                            {"auto", Form::Bool}}};
constexpr std::array<Member, 2> kAssetInstallRequired = {
    {{"asset", Form::OneOf, kAssets}, {"phase", Form::OneOf, kAssetPhases}}};
constexpr std::array<Member, 1> kAssetInstallOptional = {{{"message", Form::Text}}};
constexpr std::array<Member, 2> kProxyCheckRequired = {{{"proxy_id", Form::NonEmptyText}, {"ok", Form::Bool}}};
// `profile_id` may be null and `error_code` may be null, but both are required, so a sender must
// write the null out.
constexpr std::array<Member, 7> kSyncChangedRequired = {{{"local_profile_id", Form::Uuid},
                                                         {"profile_id", Form::UuidOrNull},
                                                         {"state", Form::OneOf, kSyncStates},
                                                         {"dirty", Form::Bool},
                                                         {"change_seq", Form::Unsigned},
                                                         {"synced_change_seq", Form::Unsigned},
                                                         {"error_code", Form::TextOrNull}}};
constexpr std::array<Member, 4> kSyncProgressRequired = {{{"local_profile_id", Form::Uuid},
                                                          {"direction", Form::OneOf, kDirections},
                                                          {"bytes", Form::Unsigned},
                                                          {"total", Form::Unsigned}}};
constexpr std::array<Member, 4> kSyncConflictRequired = {{{"local_profile_id", Form::Uuid},
                                                          {"source_profile_id", Form::Uuid},
                                                          {"source_revision_id", Form::Uuid},
                                                          {"reason", Form::OneOf, kConflictReasons}}};
constexpr std::array<Member, 3> kTeamChangedRequired = {{{"workspace_id", Form::Uuid},
                                                         {"resource_id", Form::NonEmptyText},
                                                         {"resource", Form::OneOf, kTeamResources}}};
constexpr std::array<Member, 2> kBulkChangedRequired = {{{"kinds", Form::Kinds}, {"count", Form::Unsigned}}};
constexpr std::array<Member, 1> kBetaChannelRequired = {{{"channel", Form::OneOf, kChannels}}};

// The single list of accepted events: a type without a row is refused by `validate_event`. The
// count must match the rows, since a spare slot would be an entry with an empty name, matching an
// event whose type is "".
constexpr std::array<EventType, 14> kEventTypes = {{
    {"daemon.log", kLogRequired, {}},
    {"profile.state", kProfileStateRequired, kProfileStateOptional},
    {"profile.trashed", kProfileIdRequired, {}},
    {"profile.purged", kProfileIdRequired, {}},
    {"profile.restored", kProfileIdRequired, {}},
    {"browser.install", kBrowserInstallRequired, kBrowserInstallOptional},
    {"asset.install", kAssetInstallRequired, kAssetInstallOptional},
    {"proxy.check", kProxyCheckRequired, {}},
    {"sync.changed", kSyncChangedRequired, {}},
    {"sync.progress", kSyncProgressRequired, {}},
    {"sync.conflict", kSyncConflictRequired, {}},
    {"team.changed", kTeamChangedRequired, {}},
    {"inventory.bulk_changed", kBulkChangedRequired, {}},
    {"beta.channel", kBetaChannelRequired, {}},
}};

// Kept apart from the tables because each event type needs it; `validate_event` applies it by hand
// for presence, for known names and for form.
constexpr Member kAt = {"at", Form::Timestamp};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool contains(std::span<const Member> members, std::string_view name) {
  for (const Member& m : members) {
    if (m.name == name) return true;
  }
  return false;
}

// Payload identifiers come from several writers: any version and variant, either letter case,
// and the "urn:uuid:" prefix are all accepted.
bool is_payload_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) text.remove_prefix(kUrn.size());
  // The prefix is taken off once and the rest must have the UUID shape by itself, so "urn:uuid:"
  // with nothing after it fails. This is looser than `is_generation`, which takes version 4 only.
  return common::is_uuid_shaped_text(text, common::HexCase::either);
}

// Needs a non-empty array of distinct known names. As `kKinds` has three entries, a fourth element
// must be unknown or a repeat, so the nested loop ends early however long the array is.
bool is_kinds(const Value& value) {
  if (!value.is_array() || value.empty()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Value& kind = value[i];
    if (!kind.is_string() || !contains(kKinds, kind.get_ref<const std::string&>())) return false;
    // Compares with the elements already accepted: for ["trash", "trash"] the second element, at i
    // = 1, equals the one at j = 0 and the array is refused.
    for (std::size_t j = 0; j < i; ++j) {
      if (value[j] == kind) return false;
    }
  }
  return true;
}

// Each string case tests `is_string` before `get_ref`, which needs a value that really holds a
// string. The switch has no default, so a compiler that warns about unhandled enumerators can
// point out a new form; one left out falls through to the refusal at the end.
bool has_form(const Member& member, const Value& value) {
  switch (member.form) {
    case Form::Text: return value.is_string();
    case Form::NonEmptyText: return value.is_string() && !value.get_ref<const std::string&>().empty();
    case Form::Uuid: return value.is_string() && is_payload_uuid(value.get_ref<const std::string&>());
    case Form::UuidOrNull:
      return value.is_null() || (value.is_string() && is_payload_uuid(value.get_ref<const std::string&>()));
    case Form::OneOf: return value.is_string() && contains(member.choices, value.get_ref<const std::string&>());
    case Form::Bool: return value.is_boolean();
    case Form::Unsigned: return unsigned_integer(value).has_value();
    case Form::Positive: {
      auto n = unsigned_integer(value);
      return n && *n != 0;
    }
    case Form::IntegerOrNull: return value.is_null() || value.is_number_integer();
    case Form::TextOrNull: return value.is_null() || value.is_string();
    case Form::Timestamp:
      return value.is_string() && common::parse_rfc3339(value.get_ref<const std::string&>()).has_value();
    case Form::Kinds: return is_kinds(value);
  }
  return false;
}

}  // namespace

// Gives true when a private name is found, at any depth. Only member names are compared, so a log
// message whose text is "token" does not count. The stack holds pointers into `value`, which must
// not change during the walk; the order of visits does not affect the answer.
bool reject_private_fields(const Value& value) {
  // A stack of its own rather than recursion, whatever depth a value reaches.
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (contains(kPrivateNames, it.key())) return true;
        pending.push_back(&*it);
      }
    } else if (v->is_array()) {
      for (const Value& element : *v) pending.push_back(&element);
    }
  }
  return false;
}

// Gives false only for text that is complete JSON and has a private member name somewhere. It
// walks the text without building a value. Each round of the outer loop enters one container or
// skips one scalar, then the inner loop moves to the next value, closing containers that end on
// the way.
bool raw_text_passes(std::string_view text) {
  namespace json = common::json;
  using json::Token;
  // No bound on depth: the page reads any depth, and so must this walk to see every name. The
  // reader keeps one byte per open container, and this walk one flag.
  json::Reader reader(text, json::Bounds{.max_nesting = std::numeric_limits<std::size_t>::max(),
                                         .lone_surrogates = true,
                                         .infinite_numbers = true});
  std::vector<bool> open;  // per open container: whether it is an object
  bool private_name = false;
  while (true) {
    const Token t = reader.peek();
    if (t == Token::Array || t == Token::Object) {
      // Only the opening is consumed here. The inner loop then asks for the first key or element,
      // so an empty container is closed there in the same round.
      if (!(t == Token::Array ? reader.begin_array() : reader.begin_object())) return true;
      open.push_back(t == Token::Object);
    } else if (!reader.skip_value()) {
      return true;  // not JSON: the page cannot read a member out of it
    }
    // Close what ends here, up to where the next value starts.
    bool more = false;
    // For {"a":[1],"token":2}, after the 1 the array has no further element and is popped. The
    // same loop then asks the object, now on top, for its next key, finds "token" and stops with
    // `more` set, so the 2 is read in the next round.
    while (!more && !open.empty()) {
      if (open.back()) {
        auto key = reader.next_key_view();
        // There are two layers: an outer failure means broken text, while an empty inner value
        // means the object has ended.
        if (!key) return true;
        // The find is only noted, not returned at once, because the rest of the text still decides
        // whether this is JSON at all. The key is a view, so it is compared before the reader
        // moves on.
        if (*key && contains(kPrivateNames, **key)) private_name = true;
        more = key->has_value();
      } else {
        auto element = reader.next_element();
        if (!element) return true;
        more = *element;
      }
      if (!more) open.pop_back();
    }
    // Nothing is left open, so the top-level value has ended. A bare scalar such as 5 gets here in
    // the first round, without entering the inner loop.
    if (!more) break;
  }
  // Extra text after the top-level value makes the whole not JSON, which is answered like the
  // other read failures above.
  if (!reader.finish()) return true;
  return !private_name;
}

// Runs from the general to the particular: private names, the type, the set of members, then the
// values. Each step relies on the one before, and the first failure is the one reported. For a
// "proxy.check" with an empty `proxy_id` the member set is right, so the answer is "invalid
// proxy_id".
std::expected<void, std::string> validate_event(const Value& event) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (!event.is_object()) return fail("event is not an object");
  // Before anything else: a secret is refused whatever the rest of the payload looks like.
  if (reject_private_fields(event)) return fail("event contains private field");
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return fail(member_message("type"));
  const std::string& type_name = type->get_ref<const std::string&>();
  const EventType* entry = nullptr;
  // The table's names are distinct, so at most one row matches and going on after a match changes
  // nothing.
  for (const EventType& t : kEventTypes) {
    if (t.name == type_name) entry = &t;
  }
  if (entry == nullptr) return fail("unknown event type");

  // Presence is settled for all required members before any value is read, because the `at` calls
  // below need the members to exist.
  for (const Member& m : entry->required) {
    if (!event.contains(m.name)) return fail("unknown or missing event field");
  }
  if (!event.contains("at")) return fail("unknown or missing event field");
  // The reverse direction: each name in the event must be known to this type. A `pid` is fine in
  // "profile.state" but refused in "profile.trashed".
  for (auto it = event.begin(); it != event.end(); ++it) {
    const std::string& name = it.key();
    if (name != "type" && name != "at" && !contains(entry->required, name) && !contains(entry->optional, name)) {
      return fail("unknown or missing event field");
    }
  }

  // Values are checked in table order, not in the order of the event's text, so the member
  // reported for an event with several bad values does not depend on how the sender arranged them.
  for (const Member& m : entry->required) {
    if (!has_form(m, event.at(m.name))) return fail(member_message(m.name));
  }
  if (!has_form(kAt, event.at("at"))) return fail(member_message("at"));
  for (const Member& m : entry->optional) {
    auto it = event.find(m.name);
    if (it != event.end() && !has_form(m, *it)) return fail(member_message(m.name));
  }
  return {};
}

}  // namespace zelk::desktop::events::protocol
