/*
 * Asks the daemon over its API connection which update channel applies and falls back to the saved
 * setting when that fails. resolve_channel awaits ask_daemon, which turns an absent supervisor or
 * client, a failed or late request, a status other than 200 and an unreadable body into an error
 * text. That text goes only to the log, so the caller sees a channel but not whether it came from
 * the daemon. A new answer is saved, and that saved value is what a later failure returns.
 */
#include "updates/channel.hpp"

#include "updates/state.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::update_security {
namespace {

namespace json = common::json;
namespace log = common::log;

// The daemon's answer: `channel` once; other members are the daemon's own business.
struct ChannelAnswer {
  settings::UpdateChannel channel = settings::UpdateChannel::Stable;
  static constexpr std::string_view json_name = "ChannelAnswer";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() { return std::tuple{json::field("channel", &ChannelAnswer::channel)}; }
};

boost::asio::awaitable<std::expected<settings::UpdateChannel, std::string>> ask_daemon(
    const std::shared_ptr<daemon::Supervisor>& supervisor, const std::shared_ptr<const api::ApiClient>& client,
    std::chrono::milliseconds deadline) {
  using Result = std::expected<settings::UpdateChannel, std::string>;
  if (!supervisor) co_return Result(std::unexpected("daemon supervisor unavailable"));
  if (!client) co_return Result(std::unexpected("daemon client unavailable"));
  auto connection = supervisor->connection();
  if (!connection) co_return Result(std::unexpected(connection.error()));
  api::ApiRequest request;
  request.method = "GET";
  request.path = "/v1/beta/channel";
  // One absolute instant on the client's own clock serves both as the bound for the send and as
  // the test for lateness afterwards.
  const auto until = api::ApiClient::Clock::now() + deadline;
  auto reply = co_await client->send(*supervisor, *connection, request, until);
  if (!reply) {
    // Past the deadline, the client's own error text is replaced by one fixed time-out message.
    if (api::ApiClient::Clock::now() >= until) co_return Result(std::unexpected("daemon did not answer in time"));
    co_return Result(std::unexpected(reply.error()));
  }
  if (reply->status != 200) co_return Result(std::unexpected("daemon answered " + std::to_string(reply->status)));
  auto answer = json::read_document<ChannelAnswer>(reply->body.view());
  if (!answer) co_return Result(std::unexpected("unreadable daemon update channel"));
  co_return Result(answer->channel);
}

}  // namespace

boost::asio::awaitable<settings::UpdateChannel> resolve_channel(std::shared_ptr<daemon::Supervisor> supervisor,
                                                                std::shared_ptr<const api::ApiClient> client,
                                                                std::shared_ptr<settings::SettingsStore> store,
                                                                std::chrono::milliseconds deadline) {
  auto answered = co_await ask_daemon(supervisor, client, deadline);
  if (!answered) {
    // The lambda returns the channel by value, so nothing refers into the settings once the lock
    // is released.
    const auto cached =
        store->with_lock([](settings::SettingsStore::Locked& locked) { return locked.current().update_channel; });
    log::info(LOG_TARGET, "using cached " + std::string(settings::channel_name(cached)) +
                              " update channel: " + answered.error());
    co_return cached;
  }
  const settings::UpdateChannel channel = *answered;
  // The lock is taken only after the daemon has answered, so it is not held while the coroutine is
  // suspended.
  store->with_lock([&](settings::SettingsStore::Locked& locked) {
    // An unchanged answer causes no save.
    if (locked.current().update_channel == channel) return;
    settings::AppSettings next = locked.current();
    next.update_channel = channel;
    // A failed save is only logged: this call still returns the daemon's answer, but the settings
    // keep no record of it for a later fallback.
    if (!locked.save(std::move(next)))
      log::warn(LOG_TARGET, "update channel not cached: cannot persist the update channel");
  });
  co_return channel;
}

}  // namespace zelk::desktop::update_security
