#include "automation_keys/copy_once.hpp"

#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation_keys/daemon_client.hpp"
#include "automation_keys/key_commands.hpp"
#include "window/secret_clipboard.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace asio = boost::asio;
namespace clipboard = window::secret_clipboard;

constexpr std::string_view COPIED = R"({"copied":true})";
constexpr std::string_view NOT_COPIED = R"({"copied":false})";

// The command's side of the one-shot answer channel: answered once with the owned flag, or
// closed (answered with null) when it goes unanswered.
class OneShot {
 public:
  using Handler = asio::any_completion_handler<void(clipboard::OwnedFlag)>;
  OneShot(Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)),
        executor_(asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked)) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { complete(nullptr); }
  void complete(clipboard::OwnedFlag owned) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler = std::move(handler_);
      handler_.reset();
    }
    asio::post(executor_, [h = std::move(*handler), owned = std::move(owned)]() mutable { std::move(h)(owned); });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
};

using Start = std::function<void(clipboard::Answer)>;

// Starts the hand-off with the answer function and waits for the one answer.
asio::awaitable<clipboard::OwnedFlag> one_answer(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(clipboard::OwnedFlag)>(
      [](auto handler, Start start) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto slot = std::make_shared<OneShot>(OneShot::Handler(std::move(handler)), std::move(executor));
        start([slot](clipboard::OwnedFlag owned) { slot->complete(std::move(owned)); });
      },
      asio::use_awaitable, std::move(start));
}

// Puts `text` on the clipboard on the main thread; null when the hand-off was refused, the copy
// was released unrun or GTK refused it.
asio::awaitable<clipboard::OwnedFlag> copy_on_main_thread(webshell::AppHandle app, KeyCommands& state,
                                                          common::SecretBuffer text) {
  auto pending = std::make_shared<std::unique_ptr<clipboard::PendingCopy>>(
      std::make_unique<clipboard::PendingCopy>(std::move(text), nullptr));
  // A named function, not a temporary in the co_await: this compiler destroys such temporaries'
  // captures twice.
  Start start = [app, &state, pending](clipboard::Answer answer) {
    (*pending)->answer = std::move(answer);
    // Refused, the task is dropped here and the pending copy with it (its answer first).
    if (!state.post_to_main(app, [pending] {
          if (*pending) clipboard::set_secret(std::move(*pending));
        }))
      pending->reset();
  };
  co_return co_await one_answer(std::move(start));
}

asio::awaitable<void> clear_after_timeout(webshell::AppHandle app, KeyCommands& state, clipboard::OwnedFlag owned) {
  co_await state.clock().sleep(CLIPBOARD_LIFETIME);
  (void)state.post_to_main(app, [owned] { clipboard::clear_if_owned(owned); });
}

// The key's local record: the result's when there is one, else a ready credential file's own.
const KeyMetadata* local_record(const LoadedCredential& loaded) {
  if (loaded.result_key) return &*loaded.result_key;
  if (loaded.record.phase == Phase::ready && loaded.record.key) return &*loaded.record.key;
  return nullptr;
}

bool live(const KeyMetadata& key) { return key.status == KeyStatus::active && !key.revoked_at; }

}  // namespace

Reply api_key_copy_once(webshell::AppHandle app, std::string id) {
  auto& state = key_commands(app);
  auto guard = co_await state.store_lock().lock();
  const auto copyable = state.copyable(id);
  if (!copyable) co_return std::unexpected(CLIPBOARD);
  if (!*copyable) {
    guard.unlock();
    co_return std::string(NOT_COPIED);
  }
  auto snapshot = context(app);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!is_lower_uuid(id)) co_return std::unexpected(INVALID);
  auto fetched = co_await fetch_context(*snapshot);
  if (!fetched) co_return std::unexpected(fetched.error());

  common::SecretBuffer text;
  {
    auto store = open_key_store(snapshot->daemon_home);
    if (!store) co_return std::unexpected(store.error());
    auto loaded = read_credential_file(*store, id);
    if (!loaded) co_return std::unexpected(loaded.error());
    if (loaded->record.expected != *fetched || !loaded->record.is_valid(id)) co_return std::unexpected(CONTEXT_CHANGED);
    const KeyMetadata* local = local_record(*loaded);
    if (!local || !live(*local)) co_return std::unexpected(NOT_READY);
    auto daemon_record = co_await daemon_key_request(*snapshot, id, "GET", *fetched, std::nullopt);
    if (!daemon_record) co_return std::unexpected(daemon_record.error());
    if (!*daemon_record || !live(**daemon_record) || !check_record(loaded->terms(), **daemon_record))
      co_return std::unexpected(NOT_READY);
    text = common::SecretBuffer(loaded->record.create.credential.bytes());
  }

  auto owned = co_await copy_on_main_thread(app, state, std::move(text));
  if (!owned) co_return std::unexpected(CLIPBOARD);
  app.runtime().spawn(clear_after_timeout(app, state, owned));
  if (!state.remove_copyable(id)) co_return std::unexpected(CLIPBOARD);
  guard.unlock();
  co_return std::string(COPIED);
}

}  // namespace zelk::desktop::automation_keys
