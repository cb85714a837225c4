#include "window/secret_clipboard.hpp"

#include <gtk/gtk.h>

#include <array>

namespace zelk::desktop::window::secret_clipboard {
namespace {

constexpr guint TEXT_INFO = 0;
constexpr guint HINT_INFO = 1;

// The clipboard's user data while this program owns the selection.
struct SecretCopy {
  common::SecretBuffer text;
  OwnedFlag owned;
};

void provide_secret(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
  const auto* copy = static_cast<const SecretCopy*>(user_data);
  if (info == HINT_INFO) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(HINT_VALUE.data()), static_cast<gint>(HINT_VALUE.size()));
    return;
  }
  if (copy->text.empty()) {
    gtk_selection_data_set_text(data, "", 0);
    return;
  }
  // GTK wants a NUL-terminated text; the temporary is wiped when it goes.
  common::SecretBuffer terminated(copy->text.size() + 1);
  std::copy(copy->text.begin(), copy->text.end(), terminated.begin());
  gtk_selection_data_set_text(data, reinterpret_cast<const gchar*>(terminated.data()),
                              static_cast<gint>(copy->text.size()));
}

void release_secret(GtkClipboard*, gpointer user_data) {
  auto* copy = static_cast<SecretCopy*>(user_data);
  copy->owned->store(false);
  copy->owned.reset();
  copy->text.reset();
  delete copy;
}

// The owned flag of the latest copy taken (main thread only); a newer copy releases the older.
std::weak_ptr<std::atomic<bool>>& latest_copy() {
  static std::weak_ptr<std::atomic<bool>> latest;
  return latest;
}

}  // namespace

void set_secret(std::unique_ptr<PendingCopy> pending) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  g_object_ref(clipboard);
  auto owned = std::make_shared<std::atomic<bool>>(true);

  std::array<GtkTargetEntry, TARGET_COUNT> targets{};
  for (std::size_t i = 0; i < TARGET_COUNT; ++i) {
    targets[i].target = const_cast<gchar*>(TARGETS[i].data());
    targets[i].flags = 0;
    targets[i].info = i + 1 == TARGET_COUNT ? HINT_INFO : TEXT_INFO;
  }
  auto* copy = new SecretCopy{std::move(pending->text), owned};
  Answer answer = std::move(pending->answer);
  pending.reset();

  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                                     provide_secret, release_secret, copy);
  if (!taken) {
    // GTK drops the callbacks of a refused selection: the copy is ours to wipe.
    owned->store(false);
    copy->owned.reset();
    copy->text.reset();
    delete copy;
    if (answer) answer(nullptr);
  } else {
    latest_copy() = owned;
    if (answer) answer(owned);
  }
  g_object_unref(clipboard);
}

void clear_if_owned(const OwnedFlag& owned) {
  if (!owned || !owned->load()) return;
  // Still our copy: clearing makes GTK call release_secret, which wipes it.
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

void clear_at_exit() { clear_if_owned(latest_copy().lock()); }

}  // namespace zelk::desktop::window::secret_clipboard
