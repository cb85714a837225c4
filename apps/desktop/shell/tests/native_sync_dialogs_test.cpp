// The recovery-file dialogs: texts by locale, the dated default name, the default folder, how an
// answer becomes a path, a cancellation or an error, the one answer arriving from another thread
// through the one-shot channel (or the channel closing unanswered), and one real GTK chooser
// under Xvfb opened with the recovery options and cancelled.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "native_sync/dialogs.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/scratch.hpp"
#include "support/window_session.hpp"
#include "zelk/webshell/config.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The locale is matched exactly and case-sensitively: "pt-br", "PT-BR", a bare "pt", "system" and
// an absent locale all fall to the English texts, just as "en-US" does.
TEST(RecoveryDialogTexts, PortugueseOnlyForExactlyPtBr) {
  const RecoveryDialogTexts pt{"Escolha o arquivo de recuperação atual do Zelk", "Salvar o arquivo de recuperação do Zelk",
                               "Arquivo de recuperação do Zelk"};
  const RecoveryDialogTexts en{"Choose the current Zelk recovery file", "Save the Zelk recovery file",
                               "Zelk recovery file"};
  EXPECT_EQ(recovery_dialog_texts_for("pt-BR"), pt);
  for (std::optional<std::string_view> other : {std::optional<std::string_view>("pt-br"), std::optional<std::string_view>("PT-BR"),
                                                std::optional<std::string_view>("pt"), std::optional<std::string_view>("system"),
                                                std::optional<std::string_view>("en-US"), std::optional<std::string_view>()})
    EXPECT_EQ(recovery_dialog_texts_for(other), en) << other.value_or("(none)");
}

// Runs `fn` with the local time zone set to `tz`.
template <class Fn>
auto in_zone(const char* tz, Fn fn) {
  // getenv returns a pointer into the environment, which setenv may overwrite or invalidate, so
  // the old value is copied before TZ changes. TZ belongs to the whole process, so nothing else
  // may depend on local time while fn runs.
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", tz, 1);
  ::tzset();
  // The result is taken while the zone is still in force, so fn has to finish its conversion here
  // and return a value that no longer depends on TZ.
  auto out = fn();
  // A TZ that was absent is removed again instead of being set. The tzset that follows makes the C
  // library reread the restored value, otherwise later tests would keep the zone used here.
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  return out;
}

TEST(RecoveryDialogDefaults, TheNameCarriesTheLocalDate) {
  EXPECT_EQ(recovery_file_name_for(2026, 3, 7), "zelk-recovery-2026-03-07.txt");
  // The year is padded to four digits and the month and day to two, so 987 becomes 0987 and the
  // names have a fixed width.
  EXPECT_EQ(recovery_file_name_for(987, 1, 1), "zelk-recovery-0987-01-01.txt");
  const sys_seconds evening_utc = sys_days{year{2026} / 3 / 6} + hours(23);
  EXPECT_EQ(in_zone("UTC0", [&] { return default_recovery_file_name(evening_utc); }), "zelk-recovery-2026-03-06.txt");
  // POSIX zone strings count hours west of Greenwich, so EAST-14 is fourteen hours ahead of UTC.
  // 23:00 on 6 March becomes 13:00 on 7 March, and a name built from the UTC date would fail here.
  EXPECT_EQ(in_zone("EAST-14", [&] { return default_recovery_file_name(evening_utc); }), "zelk-recovery-2026-03-07.txt");
  EXPECT_EQ(in_zone("UTC0", [&] { return default_recovery_file_name(sys_seconds(sys_days{year{987} / 1 / 1} + hours(12))); }),
            "zelk-recovery-0987-01-01.txt");
}

// The proposed name is one nothing in the folder has yet: a file, a folder or a dangling link
// there takes the name, and the next numbered form is proposed.
TEST(RecoveryDialogDefaults, TheProposedNameIsOneNoFileHasYet) {
  test_support::ScratchDir base("dialog-free-name");
  const std::string name = "zelk-recovery-2026-03-07.txt";
  EXPECT_EQ(free_recovery_file_name(base.path(), name), name);
  test_support::write_file(base / name, "");
  // The number goes before the extension and starts at 2, because the plain name counts as the
  // first. An empty file is enough to take a name.
  EXPECT_EQ(free_recovery_file_name(base.path(), name), "zelk-recovery-2026-03-07-2.txt");
  fs::create_directory(base / "zelk-recovery-2026-03-07-2.txt");
  // The link's target does not exist, so a check that follows links would call this name free.
  // With the file, the folder -2 and the link -3 in place, the first free form is -4.
  fs::create_symlink(base / "gone", base / "zelk-recovery-2026-03-07-3.txt");
  EXPECT_EQ(free_recovery_file_name(base.path(), name), "zelk-recovery-2026-03-07-4.txt");
  // A name without an extension is accepted too and comes back unchanged when nothing has it.
  EXPECT_EQ(free_recovery_file_name(base.path(), "recovery"), "recovery");
}

TEST(RecoveryDialogDefaults, TheFirstReportedUserFolderOnlyWhenItIsAFolder) {
  test_support::ScratchDir base("dialog-folders");
  const fs::path docs = base / "Documents", downloads = base / "Downloads", home = base / "home";
  // All three folders exist, so a wrong fall-through in the cases below would give a real folder
  // and not pass unnoticed as an empty result.
  for (const auto& p : {docs, downloads, home}) fs::create_directories(p);
  test_support::write_file(base / "file", "");
  struct Case {
    UserFolders folders;
    std::optional<fs::path> folder;
  };
  // The order is documents, downloads, home. An unreported folder passes the choice on, but the
  // first reported one settles it: if it is missing or a plain file, the result is no folder at
  // all.
  const std::vector<Case> cases = {
      {{docs, downloads, home}, docs},
      {{std::nullopt, downloads, home}, downloads},
      {{std::nullopt, std::nullopt, home}, home},
      {{base / "missing", downloads, home}, std::nullopt},  // the next one is not tried
      {{base / "file", downloads, home}, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_recovery_folder(c.folders), c.folder) << (c.folders.documents ? c.folders.documents->string() : "-");
}

TEST(RecoveryDialogAnswers, PathsCancellationsAndUrls) {
  // An answer has three outcomes in two layers: an error, a success without a path (cancelled),
  // and a success with a path. Flattening them to text lets one comparison tell them apart.
  auto text = [](const DialogAnswer& a) { return a ? (*a ? (*a)->string() : std::string("cancelled")) : "error: " + a.error(); };
  EXPECT_EQ(text(local_dialog_path(DialogResult{})), "cancelled");
  EXPECT_EQ(text(local_dialog_path(DialogResult{fs::path("/home/u/r.txt")})), "/home/u/r.txt");
  // Percent escapes are decoded, so %20 in the URL becomes a space in the path.
  EXPECT_EQ(text(local_dialog_path(DialogUrl{"file:///home/u/r%201.txt"})), "/home/u/r 1.txt");
  EXPECT_EQ(text(local_dialog_path(DialogUrl{"file://localhost/home/u/r.txt"})), "/home/u/r.txt");
  // Another host, another scheme and a string with no scheme are all refused with the same error,
  // so a remote choice is not mistaken for a cancellation.
  for (const char* remote : {"file://example.com/home/u/r.txt", "https://example.com/r.txt", "smb://host/r.txt", "r.txt"})
    EXPECT_EQ(text(local_dialog_path(DialogUrl{remote})), "error: the selected recovery file is not a local file") << remote;
}

using native_sync::testing::ScriptedProvider;

TEST(RecoveryDialogs, TheOneAnswerArrivesThroughTheChannel) {
  webshell::AsyncRuntime runtime(1, 1);
  auto provider = std::make_shared<ScriptedProvider>();
  SaveDialogContext save{provider, "Save the Zelk recovery file", "Zelk recovery file", "zelk-recovery-2026-03-07.txt",
                         fs::path("/home/u/Documents")};
  // No folder is given here, so the open options must carry no default path. The save context
  // above has one, which is joined with the file name.
  OpenDialogContext open{provider, "Choose the current Zelk recovery file", "Zelk recovery file", std::nullopt};
  auto text = [](const DialogAnswer& a) { return a ? (*a ? (*a)->string() : std::string("cancelled")) : "error: " + a.error(); };

  provider->answer = DialogResult{fs::path("/home/u/Documents/r.txt")};
  EXPECT_EQ(text(runtime.block_on(save_recovery_file_dialog(save))), "/home/u/Documents/r.txt");
  EXPECT_EQ(provider->saved.title, "Save the Zelk recovery file");
  EXPECT_EQ(provider->saved.default_path, fs::path("/home/u/Documents/zelk-recovery-2026-03-07.txt"));
  ASSERT_EQ(provider->saved.filters.size(), 1u);
  EXPECT_EQ(provider->saved.filters[0].name, "Zelk recovery file");
  // The extension is given without a dot or a wildcard.
  EXPECT_EQ(provider->saved.filters[0].extensions, std::vector<std::string>{"txt"});

  provider->answer = DialogResult{};
  EXPECT_EQ(text(runtime.block_on(choose_recovery_file_dialog(open))), "cancelled");
  EXPECT_EQ(provider->opened.title, "Choose the current Zelk recovery file");
  EXPECT_FALSE(provider->opened.default_path);
  EXPECT_FALSE(provider->opened.multiple);
  EXPECT_FALSE(provider->opened.directory);

  provider->answer = DialogUrl{"file://example.com/r.txt"};
  EXPECT_EQ(text(runtime.block_on(choose_recovery_file_dialog(open))), "error: the selected recovery file is not a local file");
  // With no scripted answer the channel closes unanswered. The waiting task must then end with an
  // error; it may neither hang nor report a cancellation.
  provider->answer.reset();
  EXPECT_EQ(text(runtime.block_on(save_recovery_file_dialog(save))),
            "error: the native recovery-file dialog closed unexpectedly");
  // Two saves and two opens: each dialog asks the provider exactly once, also when it ends in an
  // error.
  EXPECT_EQ(provider->calls.load(), 4);
}

// Records where it was called and answers at once, as the GTK backend answers from its response
// signal on the main thread.
class ThreadRecordingBackend final : public webshell::DialogBackend {
 public:
  // These lists have no lock. They are filled while the application runs and read by the test
  // after run has returned.
  std::vector<std::thread::id> threads;
  std::vector<std::string> titles;
  void open(const webshell::OpenDialogOptions& options, std::function<void(std::vector<fs::path>)> done) override {
    threads.push_back(std::this_thread::get_id());
    titles.push_back(options.title.value_or("-"));
    // An empty selection is how an open dialog reports a cancellation. Calling done before open
    // returns also means the answer can be there before the task starts waiting for it.
    done({});
  }
  void save(const webshell::SaveDialogOptions& options, std::function<void(std::optional<fs::path>)> done) override {
    threads.push_back(std::this_thread::get_id());
    titles.push_back(options.title.value_or("-"));
    // The proposed file name is kept under a made-up folder, so the test can see that the options
    // reached the backend and the path came back. The options must carry a default path, since it
    // is read unchecked.
    done(fs::path("/chosen/" + options.default_path->filename().string()));
  }
  void message(const webshell::MessageDialogOptions&, std::function<void(std::string)> done) override { done("Ok"); }
};

TEST(RecoveryDialogs, TheWindowShellShowsThemOnTheMainThreadAndTheTaskGetsTheAnswer) {
  auto backend = std::make_unique<ThreadRecordingBackend>();
  // Ownership moves into the plugin below, so a plain pointer is kept for reading the records
  // while the application is still in scope.
  auto* seen = backend.get();
  auto builder = webshell::Builder::create();
  ASSERT_TRUE(builder);
  webshell::Context context;
  context.config.product_name = "Test";
  context.config.version = "1.2.3";
  context.package_info.version = *webshell::parse_semantic_version("1.2.3");
  auto app = builder->plugin(webshell::dialog_plugin(std::move(backend))).build(std::move(context));
  ASSERT_TRUE(app) << app.error();
  const auto main = std::this_thread::get_id();
  std::optional<DialogAnswer> saved, opened;
  std::thread::id task_thread;
  app->run([&](const webshell::AppHandle& h, webshell::RunEvent& event) {
    // The callback receives other run events too; starting the task only on Ready keeps it to one
    // task and two dialogs.
    if (!std::holds_alternative<webshell::run_event::Ready>(event)) return;
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps
    // parameters in its own frame while captures would die with the temporary lambda. The pointers
    // to the test's locals stay valid because run blocks until the task asks to exit.
    h.runtime().spawn([](webshell::AppHandle h, std::optional<DialogAnswer>* saved, std::optional<DialogAnswer>* opened,
                         std::thread::id* task) -> boost::asio::awaitable<void> {
      *saved = co_await save_recovery_file_dialog(recovery_dialog_context(h));
      *opened = co_await choose_recovery_file_dialog(open_dialog_context(h));
      *task = std::this_thread::get_id();
      // Exit comes last, after both answers and the thread id are stored, so run does not return
      // before the results are there.
      h.exit(0);
    }(h, &saved, &opened, &task_thread));
  });
  // The count is checked first with an assertion, as the indexing below needs both entries.
  ASSERT_EQ(seen->threads.size(), 2u);
  EXPECT_EQ(seen->threads[0], main);
  EXPECT_EQ(seen->threads[1], main);
  EXPECT_NE(task_thread, main);
  // Without a settings store the texts are English.
  EXPECT_EQ(seen->titles, (std::vector<std::string>{"Save the Zelk recovery file", "Choose the current Zelk recovery file"}));
  // Three layers are checked in turn: the task stored an answer, the answer is no error, and it
  // holds a path.
  ASSERT_TRUE(saved && *saved && **saved);
  // Only the prefix is compared, because the rest of the name depends on the day the test runs and
  // on files already in the default folder.
  EXPECT_TRUE((**saved)->string().starts_with("/chosen/zelk-recovery-")) << (**saved)->string();
  ASSERT_TRUE(opened && *opened);
  EXPECT_FALSE(**opened);  // cancelled
}

// The real chooser, opened with the recovery options on the GTK main thread (this test's) and
// cancelled as a user would: the answer is a cancellation.
TEST(RecoveryDialogs, ARealChooserOpensWithTheRecoveryOptionsAndIsCancelled) {
  std::string why;
  if (!window::testing::ensure_gtk_session(&why)) GTEST_SKIP() << why;
  test_support::ScratchDir base("dialog-real");
  auto backend = webshell::gtk_dialog_backend();
  webshell::SaveDialogOptions options;
  options.title = "Save the Zelk recovery file";
  options.filters = {{"Zelk recovery file", {"txt"}}};
  options.default_path = base.path() / "zelk-recovery-2026-03-07.txt";
  // The outer optional tells whether the callback has run, the inner one whether a path was
  // picked, so a cancellation differs from no answer yet.
  std::optional<std::optional<fs::path>> answered;
  backend->save(options, [&](std::optional<fs::path> picked) { answered = picked; });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(window::testing::spin_until(
      [&] {
        GList* windows = gtk_window_list_toplevels();
        // The backend hands out no widget, so the chooser is found among the toplevel windows. It
        // must also be visible, since the checks below are about a dialog that is really shown.
        for (GList* l = windows; l; l = l->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) chooser = GTK_WIDGET(l->data);
        // The caller owns only the list, not the windows in it, so the list is freed and the
        // widgets are left alone.
        g_list_free(windows);
        return chooser != nullptr;
      },
      seconds(30)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save the Zelk recovery file");
  // GTK returns a newly allocated string here, hence the g_free, while the title and the filter
  // stay owned by the chooser.
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "zelk-recovery-2026-03-07.txt");
  g_free(name);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Zelk recovery file");
  // Opening the dialog must not answer by itself; the callback waits for the response sent next.
  EXPECT_FALSE(answered);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // The main loop is run until the callback arrives, for at most thirty seconds, so the test does
  // not rely on the answer coming within the response call.
  ASSERT_TRUE(window::testing::spin_until([&] { return answered.has_value(); }, seconds(30)));
  EXPECT_FALSE(*answered);
}

}  // namespace
}  // namespace zelk::desktop::native_sync
