/*
 * Asks the user where a recovery file is or should go, and turns the callback answer of a native
 * dialog into a value that a coroutine can await. A context is built first from the settings, the
 * clock and the user's folders; the save or open function makes dialog options of it, starts the
 * dialog through the provider and suspends. The answer crosses back to the waiter's executor
 * through a one-shot slot and is then reduced to a path, a cancel or an error text. Proposed names
 * are suggestions: nothing is created or reserved on disk.
 */
#include "native_sync/dialogs.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib.h>

#include "settings/store.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The one-shot channel between the dialog's answer (on the main thread) and the awaiting task:
// the first answer completes the wait on the task's own executor; when every copy of the answer
// function is dropped unanswered, the wait completes with nothing.
class OneShot {
 public:
  using Handler = asio::any_completion_handler<void(std::optional<DialogResult>)>;
  // `executor` is the waiter's own; the claim of work keeps its loop running while the user
  // keeps the dialog open.
  OneShot(Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)),
        executor_(asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked)) {}
  // After an earlier answer the handler is gone and this does nothing, so the waiter is not
  // resumed twice.
  ~OneShot() { complete(std::nullopt); }
  void complete(std::optional<DialogResult> value) {
    // The handler is taken out under the mutex and posted after its release, so racing calls find
    // it gone and no foreign code runs under the lock.
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler = std::move(handler_);
      // Moving from an optional leaves it engaged with a moved-from value; this reset is what
      // makes later calls see it as empty.
      handler_.reset();
    }
    // Posting brings the waiter back to its own executor instead of resuming it on the dialog's
    // thread. The lambda is mutable because it moves the handler and the value out when it runs.
    asio::post(executor_, [h = std::move(*handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
};

// Starts the dialog with an answer function and waits for its one answer.
asio::awaitable<std::optional<DialogResult>> one_answer(std::function<void(std::function<void(DialogResult)>)> start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<DialogResult>)>(
      [](auto handler, std::function<void(std::function<void(DialogResult)>)> start) {
        // The executor has to be read before the next line moves the handler away.
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        // The slot is shared because std::function needs a copyable callable. Once this function
        // returns, the copies of the answer function are what keep it alive, so dropping the last
        // one ends the wait.
        auto slot = std::make_shared<OneShot>(OneShot::Handler(std::move(handler)), std::move(executor));
        start([slot](DialogResult result) { slot->complete(std::move(result)); });
      },
      asio::use_awaitable, std::move(start));
}

std::vector<webshell::DialogFilter> recovery_filter(const std::string& name) { return {{name, {"txt"}}}; }

// An empty optional here means the channel closed without an answer, which is an error. A user's
// cancel arrives as a filled optional holding monostate and yields success without a path.
DialogAnswer answer_of(const std::optional<DialogResult>& result) {
  if (!result) return std::unexpected(std::string(kDialogClosed));
  return local_dialog_path(*result);
}

class AppDialogs final : public RecoveryDialogProvider {
 public:
  AppDialogs(webshell::AppHandle app, std::shared_ptr<webshell::DialogFacility> facility)
      : app_(std::move(app)), facility_(std::move(facility)) {}
  void save(webshell::SaveDialogOptions options, std::function<void(DialogResult)> done) override {
    facility_->save(app_, std::move(options), [done = std::move(done)](std::optional<fs::path> picked) {
      // An empty DialogResult holds monostate, its first alternative, which stands for a cancel.
      if (picked) done(DialogResult{*picked});
      else done(DialogResult{});
    });
  }
  void open(webshell::OpenDialogOptions options, std::function<void(DialogResult)> done) override {
    facility_->open(app_, std::move(options), [done = std::move(done)](std::vector<fs::path> picked) {
      // The facility answers with a list: the first entry is taken, and an empty list is a cancel.
      if (!picked.empty()) done(DialogResult{picked.front()});
      else done(DialogResult{});
    });
  }

 private:
  webshell::AppHandle app_;
  std::shared_ptr<webshell::DialogFacility> facility_;
};

}  // namespace

RecoveryDialogTexts recovery_dialog_texts_for(std::optional<std::string_view> locale) {
  if (locale == "pt-BR")
    return {"Escolha o arquivo de recuperação atual do Zelk", "Salvar o arquivo de recuperação do Zelk",
            "Arquivo de recuperação do Zelk"};
  return {"Choose the current Zelk recovery file", "Save the Zelk recovery file", "Zelk recovery file"};
}

RecoveryDialogTexts recovery_dialog_texts(const webshell::AppHandle& app) {
  auto settings = app.try_state<settings::SettingsStore>();
  if (!settings) return recovery_dialog_texts_for(std::nullopt);
  // Kept in a local string because the call below takes a view, which needs an owner that outlives
  // it.
  const std::string locale = settings->get().locale;
  return recovery_dialog_texts_for(locale);
}

std::string recovery_file_name_for(int year, unsigned month, unsigned day) {
  // A name with a four-digit year has 28 characters plus the terminator, so it fits; snprintf
  // would cut a longer one instead of overrunning.
  char text[48];
  std::snprintf(text, sizeof text, "zelk-recovery-%04d-%02u-%02u.txt", year, month, day);
  return text;
}

std::string free_recovery_file_name(const fs::path& folder, const std::string& name) {
  const auto taken = [&folder](const std::string& candidate) {
    // Not following links: a dangling link is a name taken all the same, and so is one that
    // cannot be examined.
    struct stat st {};
    return ::lstat((folder / candidate).c_str(), &st) == 0 || errno != ENOENT;
  };
  if (!taken(name)) return name;
  // Splitting at the last dot puts the number before the extension: zelk-recovery-2025-03-07.txt
  // becomes zelk-recovery-2025-03-07-2.txt. A name without a dot gets the number at its end.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  // Tries -2 to -999. The result can still be taken by another program before the user answers.
  for (int n = 2; n < 1000; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + extension;
    if (!taken(candidate)) return candidate;
  }
  return name;  // a folder this full: the user names the file
}

std::string default_recovery_file_name(std::chrono::sys_seconds now) {
  const time_t seconds = static_cast<time_t>(now.time_since_epoch().count());
  struct tm date {};
  // If both conversions fail, the name for 1970-01-01 is used, so the dialog still has a proposal.
  if (!::localtime_r(&seconds, &date) && !::gmtime_r(&seconds, &date)) return recovery_file_name_for(1970, 1, 1);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 2 become 2025 and 3.
  return recovery_file_name_for(date.tm_year + 1900, static_cast<unsigned>(date.tm_mon + 1),
                                static_cast<unsigned>(date.tm_mday));
}

UserFolders platform_user_folders() {
  UserFolders out;
  // GLib returns null for a folder it does not know and keeps ownership of the string, so each one
  // is copied into a path and not freed.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) out.documents = fs::path(d);
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) out.downloads = fs::path(d);
  if (const char* d = g_get_home_dir()) out.home = fs::path(d);
  return out;
}

std::optional<fs::path> default_recovery_folder(const UserFolders& folders) {
  const auto& first = folders.documents ? folders.documents : folders.downloads ? folders.downloads : folders.home;
  if (!first) return std::nullopt;
  // With an error code, a folder that cannot be examined counts as no default instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(*first, ec)) return std::nullopt;
  return first;
}

std::optional<fs::path> default_recovery_folder(const webshell::AppHandle&) {
  return default_recovery_folder(platform_user_folders());
}

std::expected<std::optional<fs::path>, std::string> local_dialog_path(const DialogResult& result) {
  if (std::holds_alternative<std::monostate>(result)) return std::nullopt;
  if (const auto* path = std::get_if<fs::path>(&result)) return *path;
  const auto& url = std::get<DialogUrl>(result).url;
  gchar* host = nullptr;
  gchar* local = g_filename_from_uri(url.c_str(), &host, nullptr);
  const bool ok = local && (!host || std::string_view(host) == "localhost");
  std::optional<fs::path> out;
  if (ok) out = fs::path(local);
  // Both strings belong to the caller and are released after the path is copied. g_free accepts
  // null, so the failure case needs no test of its own.
  g_free(local);
  g_free(host);
  if (!ok) return std::unexpected(std::string(kNotLocalFile));
  return out;
}

std::shared_ptr<RecoveryDialogProvider> app_dialog_provider(const webshell::AppHandle& app) {
  auto facility = app.try_state<webshell::DialogFacility>();
  if (!facility) app.state<webshell::DialogFacility>();  // ends the program naming the state
  return std::make_shared<AppDialogs>(app, std::move(facility));
}

SaveDialogContext recovery_dialog_context(const webshell::AppHandle& app) {
  const auto texts = recovery_dialog_texts(app);
  // The date is fixed when the context is built, so a dialog left open past midnight keeps the
  // earlier day in its proposal.
  return SaveDialogContext{app_dialog_provider(app), texts.save_title, texts.filter_name,
                           default_recovery_file_name(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())), default_recovery_folder(app)};
}

OpenDialogContext open_dialog_context(const webshell::AppHandle& app) {
  const auto texts = recovery_dialog_texts(app);
  return OpenDialogContext{app_dialog_provider(app), texts.open_title, texts.filter_name, default_recovery_folder(app)};
}

asio::awaitable<DialogAnswer> save_recovery_file_dialog(SaveDialogContext context) {
  webshell::SaveDialogOptions options;
  options.title = context.title;
  options.filters = recovery_filter(context.filter_name);
  // A default path naming a file in the default folder gives the chooser both.
  options.default_path = context.default_folder
                             ? *context.default_folder / free_recovery_file_name(*context.default_folder, context.default_name)
                             : fs::path(context.default_name);
  // A named function, not a temporary in the co_await: this compiler destroys such temporaries'
  // captures twice.
  std::function<void(std::function<void(DialogResult)>)> start = [provider = context.provider,
                                                                   options](std::function<void(DialogResult)> done) {
    // The lambda holds its own share of the provider and its own copy of the options, so it needs
    // nothing else from this frame when it runs.
    provider->save(options, std::move(done));
  };
  auto result = co_await one_answer(std::move(start));
  co_return answer_of(result);
}

asio::awaitable<DialogAnswer> choose_recovery_file_dialog(OpenDialogContext context) {
  webshell::OpenDialogOptions options;
  options.title = context.title;
  options.filters = recovery_filter(context.filter_name);
  // Opening gets a folder without a file name, since the user is to pick an existing file; it
  // stays empty if no default folder was found.
  options.default_path = context.default_folder;
  std::function<void(std::function<void(DialogResult)>)> start = [provider = context.provider,
                                                                   options](std::function<void(DialogResult)> done) {
    provider->open(options, std::move(done));
  };
  auto result = co_await one_answer(std::move(start));
  co_return answer_of(result);
}

}  // namespace zelk::desktop::native_sync
