/*
 * Runs a keyring daemon on a private bus, waits until it serves secrets, and reads, adds or locks
 * items there through libsecret. start() must succeed first: it puts the new bus address into this
 * process's environment, and the static item calls take no session object but find the service
 * through that address. stop() uses the daemon's pid, which start() read from the report line, to
 * bring the processes down from the inside out. Separately, run_self() launches this executable
 * again and self_report_fd() tells that second process where to write its answer.
 */
#include "support/keyring_session.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace zelk::desktop::test_support {
namespace {

using namespace std::chrono_literals;

// A failed call and an unowned name both give false, so the polling loop in start() simply tries
// again.
bool name_owned(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Gives null when no collection has the default alias or the call fails. The caller owns the
// reference and must release it.
SecretCollection* default_collection(SecretService* service) {
  return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
}

}  // namespace

std::optional<std::string> KeyringSession::start() {
  dir_ = std::make_unique<ScratchDir>("keyring");
  for (const char* sub : {"home", "data", "runtime"}) {
    // Mode 0700 is set explicitly so that the umask plays no part; a runtime folder is expected to
    // be closed to other users.
    std::filesystem::create_directories(*dir_ / sub);
    ::chmod((*dir_ / sub).c_str(), 0700);
  }
  // The keyring runs in the background of a shell inside the bus session; the shell reports the
  // bus address and the keyring's pid, then waits for the keyring to end.
  const std::string script =
      "printf '%s' \"$ZELK_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --components=secrets --unlock --foreground "
      ">/dev/null 2>&1 & echo \"$! $DBUS_SESSION_BUS_ADDRESS\" >&3; wait";
  // In the script, `$!` is the pid of the pipeline's last command, so the daemon is reported and
  // not printf. The 3 passed here must match the `>&3` there.
  session_ = window::testing::Child::spawn({"dbus-run-session", "--", "/bin/sh", "-c", script},
                                           {{"HOME", (*dir_ / "home").string()},
                                            {"XDG_DATA_HOME", (*dir_ / "data").string()},
                                            {"XDG_RUNTIME_DIR", (*dir_ / "runtime").string()},
                                            {"ZELK_TEST_KEYRING_PASSWORD", "keyring test password"}},
                                           3);
  auto line = session_.read_report(30s);
  // The line has the form "1234 unix:path=...": the text before the first space becomes the pid
  // and the rest the address.
  if (!line || line->find(' ') == std::string::npos) return "dbus-run-session did not report its bus";
  keyring_pid_ = std::stoi(line->substr(0, line->find(' ')));
  address_ = line->substr(line->find(' ') + 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  GError* error = nullptr;
  // This opens a connection of its own for the given address instead of the shared one from
  // g_bus_get. The message-bus flag makes GIO register with the bus, which is needed before
  // calling its methods.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no reason";
    if (error) g_error_free(error);
    return "cannot reach the session bus: " + why;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool owned = false;
  // Ownership is asked before the clock is looked at, and `owned` keeps the last answer for the
  // check after the loop.
  while (!(owned = name_owned(bus, "org.freedesktop.secrets")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  g_object_unref(bus);
  if (!owned) return "gnome-keyring-daemon did not take org.freedesktop.secrets";
  return std::nullopt;
}

void KeyringSession::stop() {
  // Ending the keyring ends the shell and then dbus-run-session, which takes its bus with it;
  // ending dbus-run-session first would leave the bus behind.
  if (keyring_pid_ > 0) {
    ::kill(keyring_pid_, SIGTERM);
    // running() also reaps the session process, so this loop ends as soon as dbus-run-session has
    // gone, or after ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session_.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  // Forgetting the pid makes a second stop(), such as the destructor's, send no signal to a number
  // the system may have reused.
  keyring_pid_ = -1;
  // Closes the report pipe, and ends dbus-run-session by signal if it outlived the wait above.
  session_.stop();
}

// Returns copies, so nothing in the result depends on libsecret objects. An unreachable service, a
// failed search and no match all give an empty list.
std::vector<KeyringSession::Item> KeyringSession::items(const std::string& service_name, const std::string& account) {
  std::vector<Item> out;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (!service) return out;
  // The table has no free functions: it borrows the strings' memory, so both strings must outlive
  // it.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_name.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // SECRET_SEARCH_ALL asks for every match instead of just one. No unlock flag is given, so locked
  // items come back still locked.
  GList* found = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    Item seen;
    gchar* label = secret_item_get_label(item);
    seen.label = label ? label : "";
    g_free(label);
    GHashTable* attrs = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &k, &v)) seen.attributes[static_cast<char*>(k)] = static_cast<char*>(v);
    g_hash_table_unref(attrs);
    seen.locked = secret_item_get_locked(item);
    // A locked item keeps an empty secret and content type; its label and attributes are still
    // filled in.
    if (!seen.locked && secret_item_load_secret_sync(item, nullptr, nullptr)) {
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The explicit length keeps zero bytes inside a binary secret.
        seen.secret.assign(bytes, length);
        seen.content_type = secret_value_get_content_type(value);
        secret_value_unref(value);
      }
    }
    out.push_back(std::move(seen));
  }
  // Releases the list cells together with the item reference each one holds.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return out;
}

bool KeyringSession::add_item(const std::string& service_name, const std::string& account, const std::string& secret) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (!service) return false;
  SecretCollection* collection = default_collection(service);
  bool ok = false;
  if (collection) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_name.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    // Without the REPLACE flag, an item that already has these attributes stays, and items() then
    // shows both.
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "a test item", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
    ok = item != nullptr;
    if (item) g_object_unref(item);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
  }
  g_object_unref(service);
  return ok;
}

bool KeyringSession::lock_default_collection() {
  // Locking transfers no secret, so no session is opened here.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return false;
  SecretCollection* collection = default_collection(service);
  bool ok = false;
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked; with one collection in the list, 1 means
    // success.
    ok = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
    // Frees the list cell alone; the collection's reference is dropped separately below.
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  return ok;
}

std::optional<std::string> run_self(const std::string& filter, const std::map<std::string, std::string>& env,
                                    std::chrono::milliseconds timeout) {
  auto merged = env;
  // Set after the copy, so it wins over an entry of the same name in `env`. The value must equal
  // the descriptor number given to spawn() below.
  merged["ZELK_TEST_SELF_REPORT"] = "3";
  char exe[4096];
  // readlink writes no terminating zero, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  exe[n] = 0;
  auto child = window::testing::Child::spawn({exe, "--gtest_filter=" + filter}, merged, 3);
  // `child` is destroyed on return, which stops the second process once its line is read or the
  // time is up. A test run this way must finish its work before it reports.
  auto line = child.read_report(timeout);
  return line;
}

int self_report_fd() {
  const char* fd = std::getenv("ZELK_TEST_SELF_REPORT");
  return fd ? std::atoi(fd) : -1;
}

}  // namespace zelk::desktop::test_support
