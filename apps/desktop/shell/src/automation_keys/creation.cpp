/*
 * Creates automation keys and finishes creations that stopped halfway. api_keys_create writes a
 * pending credential file and reads it back, while api_keys_resume loads one already there; both
 * then hand it to provision. That runs one attempt, which sends the key to the daemon between two
 * context checks and stores the daemon's record, and afterwards builds the local view even if the
 * attempt failed. Both commands take the store lock first and hold it across their awaits until
 * the answer text is ready.
 */
#include "automation_keys/creation.hpp"

#include <unistd.h>

#include <cerrno>

#include "automation_keys/daemon_client.hpp"
#include "automation_keys/key_commands.hpp"
#include "automation_keys/key_material.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/random.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace json = common::json;

std::unexpected<std::string_view> storage() { return std::unexpected(STORAGE); }

json::Value scope_list(std::span<const Scope> scopes) {
  json::Value out = json::Value::array();
  // The scope's numeric value is the index into the names, so their order has to follow the enum.
  for (const Scope scope : scopes) out.push_back(std::string(json::EnumNames<Scope>::names[static_cast<std::size_t>(scope)]));
  return out;
}

// The provisioning body; nlohmann's objects keep their members in byte order of their names.
api::ApiRequest provision_request(const CredentialFile& file) {
  // Everything sent comes from the credential file, so a resumed attempt repeats the same id, key
  // text and terms.
  api::ApiRequest request;
  request.method = "POST";
  request.path = std::string(PROVISION_PATH);
  json::Value create = json::Value::object();
  create["credential"] = std::string(file.create.credential.view());
  create["id"] = file.create.id;
  create["lifetime_seconds"] = file.create.lifetime_seconds;
  create["name"] = file.create.name;
  create["scopes"] = scope_list(file.create.scopes);
  json::Value expected = json::Value::object();
  expected["device_id"] = file.expected.device_id;
  expected["device_sign_pub"] = file.expected.device_sign_pub;
  expected["user_id"] = file.expected.user_id;
  expected["workspace_id"] = file.expected.workspace_id;
  json::Value body = json::Value::object();
  body["create"] = std::move(create);
  body["expected"] = std::move(expected);
  request.body = std::move(body);
  return request;
}

// One of the two members is set, not both. A key the daemon has accepted is still reported as an
// error, without live_key, when a later step fails. The error is a view and must point at text
// that outlives the attempt, as the code constants do.
struct Outcome {
  std::optional<std::string_view> error;
  std::optional<KeyMetadata> live_key;
};

// Steps that settle the outcome of one provisioning attempt; the credential file prepared for
// it stays open until the attempt ends.
boost::asio::awaitable<Outcome> attempt(const AutomationContext& snapshot, const KeyStore& store,
                                        LoadedCredential& loaded) {
  auto before = co_await fetch_context(snapshot);
  if (!before) co_return Outcome{before.error(), std::nullopt};
  if (*before != loaded.record.expected) co_return Outcome{CONTEXT_CHANGED, std::nullopt};
  auto open_file = prepare_provision(store, loaded);
  if (!open_file) co_return Outcome{open_file.error(), std::nullopt};

  auto request = provision_request(loaded.record);
  auto reply = co_await send_request(snapshot, request);
  if (!reply) {
    const std::string_view code = reply.error();
    // After a failed send it is open whether the daemon took the request, so other codes become
    // UNCONFIRMED. These two tell the page what to do and pass unchanged.
    co_return Outcome{code == SIGN_IN || code == CONTEXT_CHANGED ? code : UNCONFIRMED, std::nullopt};
  }
  auto key = read_key_reply(*reply);
  if (!key) co_return Outcome{key.error(), std::nullopt};
  if (!check_record(loaded.terms(), *key)) co_return Outcome{RESPONSE, std::nullopt};

  // The context may have changed while the request was under way. In that case no result is stored
  // and a pending file stays pending, so a resumption can try again.
  auto after = co_await fetch_context(snapshot);
  if (!after) co_return Outcome{after.error(), std::nullopt};
  if (*after != loaded.record.expected) co_return Outcome{CONTEXT_CHANGED, std::nullopt};
  auto recorded = record_result(store, loaded, *key);
  if (!recorded) co_return Outcome{recorded.error(), std::nullopt};
  // A ready credential file speaks for itself; a pending one is finished by its result.
  if (loaded.record.phase == Phase::pending) loaded.result_key = std::move(*recorded);
  co_return Outcome{std::nullopt, std::move(*key)};
}

}  // namespace

StoreResult<void> sync_file(int fd) {
  // fsync may be interrupted by a signal, which says nothing about the disk, so only EINTR is
  // retried.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return storage();
  }
  return {};
}

StoreResult<void> write_pending_credential(const KeyStore& store, const CredentialFile& file) {
  // A new file must be pending and carry no key record; one that breaks this is refused before
  // anything reaches the store.
  if (!file.is_valid(file.create.id) || file.phase != Phase::pending || file.key) return storage();
  const common::SecretBuffer bytes = write_credential_file(file);
  if (bytes.empty()) return storage();
  auto published = store.publish(file.create.id, StoredKind::credential, bytes.span(), nullptr);
  if (!published) return std::unexpected(published.error());
  // False means that publish did not put this file in place. It counts as a failure here, so that
  // a file already there is not taken for the new one.
  if (!*published) return storage();
  return {};
}

StoreResult<common::UniqueFd> prepare_provision(const KeyStore& store, const LoadedCredential& loaded) {
  if (auto current = check_credential_current(store, loaded); !current) return std::unexpected(current.error());
  auto path = store.credential_path(loaded.record.create.id);
  if (!path) return std::unexpected(path.error());
  auto fresh = store.read_private_file(*path);
  if (!fresh) return std::unexpected(fresh.error());
  // The file is read afresh and must match what was loaded in both stamp and bytes, so the key
  // sent is the one on disk. The comparison takes constant time because the bytes contain key
  // text.
  if (!loaded.bytes || !loaded.stamp || fresh->stamp != *loaded.stamp ||
      !common::constant_time_equal(fresh->contents.span(), loaded.bytes->span()))
    return storage();
  // No link means the file was removed after it was opened, more than one that it also has another
  // name.
  auto links = link_count(fresh->file.get());
  if (!links || *links != 1) return storage();
  // The contents are synced before the directory entry that leads to them, and both before the
  // request goes out. The check is then repeated, as the file could have been replaced meanwhile.
  if (auto synced = sync_file(fresh->file.get()); !synced) return std::unexpected(synced.error());
  if (auto synced = sync_directory(store); !synced) return std::unexpected(synced.error());
  if (auto current = check_credential_current(store, loaded); !current) return std::unexpected(current.error());
  return std::move(fresh->file);
}

StoreResult<KeyMetadata> record_result(const KeyStore& store, const LoadedCredential& loaded,
                                       const KeyMetadata& record) {
  if (auto current = check_credential_current(store, loaded); !current) return std::unexpected(current.error());
  if (!check_record(loaded.terms(), record)) return storage();
  // A ready credential file holds its own key record, so no result file is written and that record
  // is returned instead of the daemon's.
  if (loaded.record.phase == Phase::ready && loaded.record.key) return *loaded.record.key;

  auto existing = store.read_result_file(loaded);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    if (!loaded.bytes) return storage();
    // The hash ties the result to the exact bytes of the credential file it belongs to.
    CredentialResult result{std::string(RESULT_SCHEMA), common::sha256_hex(loaded.bytes->span()), record};
    const std::string text = write_credential_result(result);
    if (text.empty()) return storage();
    // Unlike for a credential, a false from publish is not an error: the result is read back
    // below, and whichever file is there counts if its terms match.
    auto published = store.publish(loaded.record.create.id, StoredKind::result, common::byte_view(text), &loaded);
    if (!published) return std::unexpected(published.error());
  }
  auto stored = store.read_result_file(loaded);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return storage();
  if (!(*stored)->result.key.same_terms(record)) return storage();
  if (auto current = check_credential_current(store, loaded); !current) return std::unexpected(current.error());
  // The stored record is returned, not the one passed in, so on a repeat the first result stands.
  return std::move((*stored)->result.key);
}

boost::asio::awaitable<AutomationResult<CreationReply>> provision(const AutomationContext& snapshot,
                                                                 const KeyStore& store, LoadedCredential& loaded) {
  Outcome outcome = co_await attempt(snapshot, store, loaded);
  // Built after the attempt, which may have set the result key in loaded. If this fails, the
  // attempt's outcome is dropped and the caller gets only RESPONSE.
  auto record = local_key(store, loaded);
  if (!record) co_return std::unexpected(RESPONSE);
  CreationReply reply;
  reply.record = std::move(*record);
  reply.live_key = std::move(outcome.live_key);
  if (outcome.error) reply.error = std::string(*outcome.error);
  co_return reply;
}

Reply api_keys_create(webshell::AppHandle app, CreateInput input) {
  auto& state = key_commands(app);
  auto guard = co_await state.store_lock().lock();
  auto snapshot = context(app);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Both lifetime limits are themselves allowed. Up to the context comparison below nothing has
  // been written, so a refusal leaves no file behind.
  if (!input.expected.is_valid() || !valid_key_name(input.name) || input.lifetime_seconds < MIN_LIFETIME_SECONDS ||
      input.lifetime_seconds > MAX_LIFETIME_SECONDS || !valid_scopes(input.scopes))
    co_return std::unexpected(INVALID);
  auto daemon_context = co_await fetch_context(*snapshot);
  if (!daemon_context) co_return std::unexpected(daemon_context.error());
  if (*daemon_context != input.expected) co_return std::unexpected(CONTEXT_CHANGED);

  std::string answer;
  {
    auto store = open_key_store(snapshot->daemon_home);
    if (!store) co_return std::unexpected(store.error());
    auto id = random_uuid();
    if (!id) co_return std::unexpected(RANDOM);
    common::SecretBuffer random(32);
    if (!common::system_random().fill(random.mutable_span())) co_return std::unexpected(RANDOM);

    CredentialFile file;
    file.schema = std::string(CREDENTIAL_SCHEMA);
    file.expected = input.expected;
    file.create.id = *id;
    {
      common::SecretString secret_part;
      common::base64url_encode(random.span(), secret_part);
      common::SecretString key_text;
      // The key text is prefix, id, "_" and secret. A 36-character UUID and the 43 base64url
      // characters of 32 bytes, without padding, make it 80 characters longer than the prefix.
      // Reserving that first avoids moving the text while it grows.
      key_text.reserve(KEY_TEXT_PREFIX.size() + id->size() + 1 + secret_part.size());
      key_text.append(KEY_TEXT_PREFIX);
      key_text.append(*id);
      key_text.append("_");
      key_text.append(secret_part.view());
      file.create.credential = std::move(key_text);
    }
    // Dropped once encoded, so the raw bytes are not held through the file work and awaits below.
    random.reset();
    file.create.name = input.name;
    file.create.scopes = input.scopes;
    file.create.lifetime_seconds = input.lifetime_seconds;
    file.phase = Phase::pending;

    if (auto written = write_pending_credential(*store, file); !written) co_return std::unexpected(written.error());
    // Reading the file back supplies the bytes and the stamp that prepare_provision compares. If a
    // step fails from here on, the pending file remains for api_keys_resume.
    auto loaded = read_credential_file(*store, *id);
    if (!loaded) co_return std::unexpected(loaded.error());
    auto reply = co_await provision(*snapshot, *store, *loaded);
    if (!reply) co_return std::unexpected(reply.error());
    // Added even when the reply carries an error. Copying checks the local and the daemon's record
    // itself and refuses a key that is not live in both.
    state.add_copyable(reply->record.id);
    answer = json::write_document(*reply);
  }
  // The store and the loaded key text are gone with the block above before another command can
  // take the lock.
  guard.unlock();
  co_return answer;
}

Reply api_keys_resume(webshell::AppHandle app, std::string id) {
  auto guard = co_await key_commands(app).store_lock().lock();
  auto snapshot = context(app);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!is_lower_uuid(id)) co_return std::unexpected(INVALID);
  // Shows only that the daemon answers, and a failure here fails the whole call. The value is not
  // compared here; attempt fetches the context again and compares it with the one in the file.
  auto daemon_context = co_await fetch_context(*snapshot);
  if (!daemon_context) co_return std::unexpected(daemon_context.error());
  std::string answer;
  {
    auto store = open_key_store(snapshot->daemon_home);
    if (!store) co_return std::unexpected(store.error());
    auto loaded = read_credential_file(*store, id);
    if (!loaded) co_return std::unexpected(loaded.error());
    // Unlike a creation, a resumption does not add the key to the copy window.
    auto reply = co_await provision(*snapshot, *store, *loaded);
    if (!reply) co_return std::unexpected(reply.error());
    answer = json::write_document(*reply);
  }
  guard.unlock();
  co_return answer;
}

}  // namespace zelk::desktop::automation_keys
