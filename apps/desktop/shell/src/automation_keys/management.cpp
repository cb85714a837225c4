/*
 * Answers the UI's key commands: each one takes a snapshot of the signed-in identity and daemon
 * connection, works through it, and returns compact JSON text or one error code. The two listings
 * fetch the automation context before and after their work and drop the result when the two
 * differ, so a reply never mixes two identities. Show, rename and revoke share one coroutine and
 * differ in the method and the optional new name. The local listing also holds the store lock and
 * reads the credential folder inside one read pass of the store.
 */
#include "automation_keys/management.hpp"

#include "automation_keys/daemon_client.hpp"
#include "automation_keys/key_commands.hpp"
#include "automation_keys/key_material.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace json = common::json;

// Carries the error code of a result of one value type into a function that returns another. The
// result must hold an error, so callers test it first.
template <class T>
std::unexpected<std::string_view> fail(const AutomationResult<T>& result) {
  return std::unexpected(result.error());
}

// Show, rename and revoke: the one-key request between its two context reads.
Reply one_key(webshell::AppHandle app, std::string id, std::string_view method, Context expected,
              std::optional<std::string> name) {
  auto snapshot = context(app);
  if (!snapshot) co_return fail(snapshot);
  // The view points into `name`, a by-value parameter kept in the coroutine frame, so it stays
  // valid while the request is suspended.
  std::optional<std::string_view> new_name;
  if (name) new_name = *name;
  auto record = co_await daemon_key_request(*snapshot, id, method, expected, new_name);
  if (!record) co_return fail(record);
  // Success without a record is still an answer, given as the JSON text null.
  co_return *record ? write_key(**record) : std::string("null");
}

}  // namespace

static AutomationResult<std::vector<LocalKey>> local_keys_in_pass(const KeyStore& store, const Context& listing_context);

namespace {

// The entry of a credential whose credential rules were checked already.
AutomationResult<LocalKey> checked_local_key(const KeyStore& store, const LoadedCredential& loaded) {
  const CredentialFile& file = loaded.record;
  const std::string& id = file.create.id;
  if (loaded.result_key && !check_record(loaded.terms(), *loaded.result_key)) return std::unexpected(RESPONSE);
  std::string path = common::to_utf8_lossy(store.path() + "/" + id + ".json");
  const std::string_view key_text = file.create.credential.view();
  // The path is searched after its conversion to UTF-8, as that is the text the UI receives. A hit
  // refuses the entry instead of masking the text.
  if (!free_of_key_material(path, key_text) || !free_of_key_material(file.create.name, key_text))
    return std::unexpected(RESPONSE);
  LocalKey out;
  out.id = id;
  out.name = file.create.name;
  out.scopes = file.create.scopes;
  out.lifetime_seconds = file.create.lifetime_seconds;
  // A result key outranks the credential file: if the file still says pending but a result was
  // loaded, the entry is shown as ready, with the result's record as its key.
  out.phase = loaded.result_key ? Phase::ready : file.phase;
  out.path = std::move(path);
  out.key = loaded.result_key ? loaded.result_key : file.key;
  return out;
}

}  // namespace

AutomationResult<LocalKey> local_key(const KeyStore& store, const LoadedCredential& loaded) {
  if (!loaded.record.is_valid(loaded.record.create.id)) return std::unexpected(RESPONSE);
  return checked_local_key(store, loaded);
}

AutomationResult<std::vector<LocalKey>> local_keys(const KeyStore& store, const Context& listing_context) {
  if (auto verified = store.begin_read_pass(); !verified) return std::unexpected(verified.error());
  struct EndPass {
    const KeyStore& store;
    // Ends the pass on early exits and exceptions. It also runs after the explicit end below, so
    // `end_read_pass` has to accept a second call.
    ~EndPass() { (void)store.end_read_pass(); }
  } pass{store};
  auto listed = local_keys_in_pass(store, listing_context);
  // Ending the pass verifies it, and a failure here replaces whatever the listing gave, entries or
  // error. Entries therefore leave only after this check.
  if (auto verified = store.end_read_pass(); !verified) return std::unexpected(verified.error());
  return listed;
}

static AutomationResult<std::vector<LocalKey>> local_keys_in_pass(const KeyStore& store, const Context& listing_context) {
  auto keys = store.list_keys();
  if (!keys) return fail(keys);
  std::vector<LocalKey> entries;
  for (const auto& key : *keys) {
    auto loaded = store.read_listed(key);
    // One unreadable entry fails the whole listing, even if it belongs to another context, because
    // the context is known only after reading.
    if (!loaded) return fail(loaded);
    if (loaded->record.expected != listing_context) continue;
    // Reading it has just checked the credential rules for this id, on these very bytes.
    auto entry = checked_local_key(store, *loaded);
    if (!entry) return fail(entry);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// No entries give "[]"; the comma goes before each entry but the first.
std::string write_local_keys(const std::vector<LocalKey>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += json::write_document(entries[i]);
  }
  out += ']';
  return out;
}

std::string write_page(const KeyPage& page) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) out += ',';
    out += write_key(page.items[i]);
  }
  out += "],\"next_cursor\":";
  // The member is written even without a cursor: an empty last page is
  // {"items":[],"next_cursor":null}.
  if (page.next_cursor) json::append_escaped(out, *page.next_cursor);
  else out += "null";
  out += '}';
  return out;
}

Reply api_keys_context(webshell::AppHandle app) {
  auto snapshot = context(app);
  if (!snapshot) co_return fail(snapshot);
  auto fetched = co_await fetch_context(*snapshot);
  if (!fetched) co_return fail(fetched);
  co_return write_context(*fetched);
}

Reply api_keys_list(webshell::AppHandle app, std::optional<std::string> cursor) {
  auto snapshot = context(app);
  if (!snapshot) co_return fail(snapshot);
  auto page_context = co_await fetch_context(*snapshot);
  if (!page_context) co_return fail(page_context);
  // A cursor of 4096 bytes passes and one of 4097 is refused before the list request is built.
  // Sign-in and context errors come first, as the context was fetched above.
  if (cursor && cursor->size() > CURSOR_MAX_BYTES) co_return std::unexpected(INVALID);

  api::ApiRequest request;
  request.method = "GET";
  request.path = std::string(KEYS_PATH);
  api::Pairs query{{"limit", std::to_string(PAGE_MAX_ITEMS)}};
  if (cursor) query.emplace_back("cursor", *cursor);
  request.query = std::move(query);
  auto reply = co_await send_request(*snapshot, request);
  // Sign-in and context errors keep their code because they tell the user something else than a
  // lost daemon; every other send failure is reported as offline.
  if (!reply) co_return std::unexpected(reply.error() == SIGN_IN || reply.error() == CONTEXT_CHANGED ? reply.error() : OFFLINE);
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(map_daemon_error(*reply));
  const std::string_view body = reply->body.view();
  if (!one_clean_value(body)) co_return std::unexpected(RESPONSE);
  auto page = read_strict<KeyPage>(body);
  // Items are held against the workspace of the context fetched before the list, so one item of
  // another workspace refuses the page.
  if (!page || !valid_page(*page, page_context->workspace_id)) co_return std::unexpected(RESPONSE);

  auto after = co_await fetch_context(*snapshot);
  if (!after) co_return fail(after);
  // The list request ran between the two context reads; a difference means the page may belong to
  // either identity, so it is dropped.
  if (*after != *page_context) co_return std::unexpected(CONTEXT_CHANGED);
  co_return write_page(*page);
}

Reply api_keys_show(webshell::AppHandle app, std::string id, Context expected) {
  return one_key(std::move(app), std::move(id), "GET", std::move(expected), std::nullopt);
}

Reply api_keys_rename(webshell::AppHandle app, std::string id, std::string name, Context expected) {
  return one_key(std::move(app), std::move(id), "PATCH", std::move(expected), std::move(name));
}

Reply api_keys_revoke(webshell::AppHandle app, std::string id, Context expected) {
  return one_key(std::move(app), std::move(id), "DELETE", std::move(expected), std::nullopt);
}

Reply api_keys_local(webshell::AppHandle app) {
  // The lock is taken before the snapshot, so time spent waiting for it cannot make the snapshot
  // stale. It stays held across both context reads.
  auto guard = co_await key_commands(app).store_lock().lock();
  auto snapshot = context(app);
  if (!snapshot) co_return fail(snapshot);
  auto listing_context = co_await fetch_context(*snapshot);
  if (!listing_context) co_return fail(listing_context);

  // Declared outside the block so that the entries outlive the store, which is destroyed before
  // the coroutine suspends again.
  std::optional<std::vector<LocalKey>> entries;
  {
    auto store = open_key_store(snapshot->daemon_home);
    if (!store) co_return fail(store);
    auto listed = local_keys(*store, *listing_context);
    if (!listed) co_return fail(listed);
    entries = std::move(*listed);
  }
  auto after = co_await fetch_context(*snapshot);
  if (!after) co_return fail(after);
  if (*after != *listing_context) co_return std::unexpected(CONTEXT_CHANGED);
  // The text is built from entries already in memory, so other store users need not wait for it.
  guard.unlock();

  co_return write_local_keys(*entries);
}

}  // namespace zelk::desktop::automation_keys
