// The web UI commands of the automation keys: api_keys_context, api_keys_list, api_keys_show,
// api_keys_rename, api_keys_revoke, api_keys_local, api_keys_create, api_keys_resume,
// api_key_copy_once, api_token_rotate (tasks) and reveal_api_token (in place). A task's failure
// reaches the page as the bare automation error code in a JSON string.
#pragma once

#include "commands/table.hpp"

namespace zelk::desktop::automation_keys {

void register_automation_key_commands(commands::CommandTable& commands);

}  // namespace zelk::desktop::automation_keys
