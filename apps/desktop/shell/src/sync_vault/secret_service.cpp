/*
 * Loads and stores one secret through libsecret, always on a service proxy whose class refuses
 * every prompt. Both operations begin in open_service, which connects and insists on the expected
 * session algorithm, and both hold their GLib objects in small owners, so that early returns
 * release them. load searches by the two attributes and sorts the result into locked, absent,
 * corrupt, failed or found. store writes into the default collection and never replaces an item,
 * so its caller must already know that none exists.
 */
#include "sync_vault/secret_service.hpp"

#include <memory>
#include <string>

#include <libsecret/secret.h>

#include "zelk/common/log.hpp"

namespace zelk::desktop::sync_vault {
namespace {

namespace log = common::log;
constexpr std::string_view kLogTarget = "zelk_desktop_lib::sync_vault";

// A service proxy whose prompts always fail: libsecret would otherwise show the keyring's unlock
// or confirmation dialog in the middle of a hand-over.
struct NoPromptService {
  // The parent instance has to come first: GObject casts between the two types by treating the
  // same address as either one.
  SecretService parent;
};
struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

// The quark for this text is the same on every evaluation, so the synchronous and asynchronous
// refusals carry one error domain.
#define ZELK_NO_PROMPT_ERROR g_quark_from_static_string("zelk-sync-vault-no-prompt")

// Returning null with the error set is how libsecret learns that a prompt failed, so the operation
// that needed the prompt fails too instead of waiting for a dialog.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, ZELK_NO_PROMPT_ERROR, 1, "the sync vault never prompts");
  return nullptr;
}

// The refusal is delivered through a GTask, so the callback still runs and refuse_prompt_finish
// picks the error up from the result. Returning without reporting would leave the caller waiting
// for a callback that never comes.
void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, nullptr, ZELK_NO_PROMPT_ERROR, 1, "the sync vault never prompts");
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace
}  // namespace zelk::desktop::sync_vault

extern "C" {
using ZelkNoPromptService = zelk::desktop::sync_vault::NoPromptService;
using ZelkNoPromptServiceClass = zelk::desktop::sync_vault::NoPromptServiceClass;
// The macro defines zelk_no_prompt_service_get_type, which open_service passes to libsecret, and
// expects the init and class_init functions below under exactly this prefix.
G_DEFINE_TYPE(ZelkNoPromptService, zelk_no_prompt_service, SECRET_TYPE_SERVICE)
static void zelk_no_prompt_service_init(ZelkNoPromptService*) {}
static void zelk_no_prompt_service_class_init(ZelkNoPromptServiceClass* klass) {
  // The overrides go into the parent's part of the class structure, where libsecret looks up its
  // prompt functions. All three are replaced together because the finish function must understand
  // the GTask made by the asynchronous one.
  auto* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = zelk::desktop::sync_vault::refuse_prompt_sync;
  service->prompt_async = zelk::desktop::sync_vault::refuse_prompt_async;
  service->prompt_finish = zelk::desktop::sync_vault::refuse_prompt_finish;
}
}

namespace zelk::desktop::sync_vault {
namespace {

template <class T>
struct GUnref {
  void operator()(T* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
using ServicePtr = std::unique_ptr<SecretService, GUnref<SecretService>>;
using CollectionPtr = std::unique_ptr<SecretCollection, GUnref<SecretCollection>>;

// Owns the GError that a libsecret call writes through its address. Use a new one for each call,
// since GLib expects the pointer to be null when the call starts.
struct ErrorPtr {
  GError* error = nullptr;
  ~ErrorPtr() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "no reason given"; }
};

// Frees the list nodes and drops the reference held on each item, so item pointers taken from the
// list are valid only while this object lives.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The table has no free functions and only borrows its keys and values. The values point into this
// object's own strings, which also supply the terminating zero a string_view may lack. A copy
// would share the table and point at the other object's strings, hence the deleted copy
// operations.
struct Attributes {
  GHashTable* table;
  std::string service, account;
  Attributes(std::string_view s, std::string_view a) : table(g_hash_table_new(g_str_hash, g_str_equal)), service(s), account(a) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The service with an encrypted session, or none (logged).
ServicePtr open_service() {
  ErrorPtr error;
  // Naming the subclass here is what puts the prompt refusal into effect. The session flag opens
  // the session at once, so its algorithm can be checked before any secret is moved.
  ServicePtr service(secret_service_open_sync(zelk_no_prompt_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              nullptr, &error.error));
  if (!service) {
    log::warn(kLogTarget, "the Secret Service cannot be reached: " + error.text());
    return nullptr;
  }
  const char* algorithms = secret_service_get_session_algorithms(service.get());
  if (!algorithms || std::string_view(algorithms) != kSessionAlgorithm) {
    log::warn(kLogTarget, "the Secret Service refused the encrypted session (" +
                              std::string(algorithms ? algorithms : "none") + ")");
    return nullptr;
  }
  return service;
}

// The default collection, or none when it cannot be reached (logged).
CollectionPtr default_collection(SecretService* service) {
  ErrorPtr error;
  // libsecret also returns null without an error when no collection has the default alias; the log
  // then reads "no reason given".
  CollectionPtr collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error));
  if (!collection) log::warn(kLogTarget, "the Secret Service has no default collection: " + error.text());
  return collection;
}

}  // namespace

SecretLoad SecretServiceBackend::load(std::string_view service_name, std::string_view account) {
  auto service = open_service();
  if (!service) return VaultError{VaultErrorKind::unavailable};
  Attributes attributes(service_name, account);
  ErrorPtr error;
  // Without SECRET_SEARCH_ALL only one match would be returned and duplicates would go unseen. No
  // unlock flag is passed, so locked items come back still locked.
  ItemList found{secret_service_search_sync(service.get(), nullptr, attributes.table, SECRET_SEARCH_ALL, nullptr,
                                            &error.error)};
  // An empty result is a null list too, so only the error tells a failed search from one that
  // found nothing.
  if (error.error) {
    log::warn(kLogTarget, "the Secret Service search failed: " + error.text());
    return VaultError{VaultErrorKind::unavailable};
  }
  std::vector<SecretItem*> unlocked;
  for (GList* l = found.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // One locked match decides the answer, even beside unlocked ones: with one of each the result
    // is locked, not corrupt.
    if (secret_item_get_locked(item)) return SecretLocked{};
    unlocked.push_back(item);
  }
  if (unlocked.empty()) {
    // No match counts as absent only if the default collection is reachable and unlocked. Absent
    // leads the caller to create a new record, so a locked keyring must not look like an empty
    // one.
    auto collection = default_collection(service.get());
    if (!collection) return VaultError{VaultErrorKind::unavailable};
    if (secret_collection_get_locked(collection.get())) return SecretLocked{};
    return VaultAbsent{};
  }
  // With two or more matches nothing tells which one holds the right key, so none is chosen.
  if (unlocked.size() > 1) return VaultError{VaultErrorKind::corrupt};
  ErrorPtr read_error;
  if (!secret_item_load_secret_sync(unlocked.front(), nullptr, &read_error.error)) {
    log::warn(kLogTarget, "the sync vault item cannot be read: " + read_error.text());
    return VaultError{VaultErrorKind::inaccessible};
  }
  SecretValue* value = secret_item_get_secret(unlocked.front());
  if (!value) return VaultError{VaultErrorKind::inaccessible};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the SecretValue, so the buffer is built before the reference is dropped.
  SecretFound out{common::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length))};
  secret_value_unref(value);
  return out;
}

std::expected<void, VaultErrorKind> SecretServiceBackend::store(std::string_view service_name, std::string_view account,
                                                                std::string_view label,
                                                                std::span<const std::uint8_t> secret) {
  auto service = open_service();
  if (!service) return std::unexpected(VaultErrorKind::unavailable);
  auto collection = default_collection(service.get());
  if (!collection) return std::unexpected(VaultErrorKind::unavailable);
  // Checked before creating, because a locked collection would ask for a prompt, and its refusal
  // would be reported as inaccessible instead of locked.
  if (secret_collection_get_locked(collection.get())) return std::unexpected(VaultErrorKind::locked);
  Attributes attributes(service_name, account);
  const std::string label_text(label);
  // The length is passed explicitly because the secret is binary and may contain zero bytes.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                        std::string(kContentType).c_str());
  ErrorPtr error;
  // With this flag an item with equal attributes is not replaced. A second store would therefore
  // leave two matches, which load reports as corrupt.
  SecretItem* item = secret_item_create_sync(collection.get(), nullptr, attributes.table, label_text.c_str(), value,
                                             SECRET_ITEM_CREATE_NONE, nullptr, &error.error);
  secret_value_unref(value);
  if (!item) {
    log::warn(kLogTarget, "the sync vault item cannot be created: " + error.text());
    return std::unexpected(VaultErrorKind::inaccessible);
  }
  g_object_unref(item);
  return {};
}

}  // namespace zelk::desktop::sync_vault
