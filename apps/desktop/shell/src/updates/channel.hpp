// Which release channel this installation follows. The daemon decides (GET /v1/beta/channel);
// its last answer is kept in the settings (`update_channel`) so that a check or a download still
// knows the channel when the daemon cannot answer within its deadline.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "daemon/supervisor.hpp"
#include "settings/store.hpp"

namespace zelk::desktop::update_security {

inline constexpr std::chrono::milliseconds CHANNEL_DEADLINE{3'000};

// Always yields a channel: the daemon's answer (cached in the settings when it differs), or the
// cached channel when the daemon cannot be asked or does not answer in time.
boost::asio::awaitable<settings::UpdateChannel> resolve_channel(std::shared_ptr<daemon::Supervisor> supervisor,
                                                                std::shared_ptr<const api::ApiClient> client,
                                                                std::shared_ptr<settings::SettingsStore> store,
                                                                std::chrono::milliseconds deadline = CHANNEL_DEADLINE);

}  // namespace zelk::desktop::update_security
