/*
 * One POST switches the session's workspace: the id is written as JSON, sent with the access
 * token, and the reply is turned into either the new token and workspace or a command error.
 */
#include "cloud/workspace_switch.hpp"

#include "zelk/common/json_record.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::cloud {

std::expected<SwitchWorkspaceReply, CommandError> switch_session_workspace(const CloudClient& client,
                                                                           const common::SecretString& access,
                                                                           std::string_view workspace_id) {
  namespace json = common::json;
  json::Writer writer;
  writer.begin_object().key("workspace_id").string(workspace_id).end_object();
  const common::SecretString body(writer.text());
  auto reply = send_json(client, "POST", kSwitchWorkspacePath, &body, &access);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply carries a token: it is read from wiped storage.
  common::SecretString text;
  // A body that is too large or failed to arrive leaves `text` empty, so a 2xx status then ends in
  // the parse error below.
  if (!reply->body_over_cap && !reply->body_failed)
    common::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()), text);
  // The status is judged before parsing, since an error reply need not have the shape of
  // `SwitchWorkspaceReply`.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(error_from_reply(kSwitchWorkspacePath, reply->status, text.view()));
  auto parsed = json::read_document<SwitchWorkspaceReply>(text.view());
  if (!parsed) return std::unexpected(invalid_response(kSwitchWorkspacePath, reply->status, parsed.error()));
  return std::move(*parsed);
}

}  // namespace zelk::desktop::cloud
