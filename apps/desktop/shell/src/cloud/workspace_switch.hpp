// Moving the cloud session to another workspace of the account: POST /v1/auth/session/workspace
// with the current access token, answered by a new access token bound to that workspace and the
// workspace's record. Blocking, like the other cloud calls: run it on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cloud/account.hpp"
#include "cloud/client.hpp"

namespace zelk::desktop::cloud {

inline constexpr std::string_view kSwitchWorkspacePath = "/v1/auth/session/workspace";

// The reply names the workspace with the cloud's `Workspace` record (of which the switch uses
// the id and the name).
struct SwitchWorkspaceReply {
  common::SecretString access;
  Workspace workspace;
  static constexpr std::string_view json_name = "SwitchWorkspaceReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("access", &SwitchWorkspaceReply::access),
                      json::field("workspace", &SwitchWorkspaceReply::workspace)};
  }
};

std::expected<SwitchWorkspaceReply, CommandError> switch_session_workspace(const CloudClient& client,
                                                                           const common::SecretString& access,
                                                                           std::string_view workspace_id);

}  // namespace zelk::desktop::cloud
