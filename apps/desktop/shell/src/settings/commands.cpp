#include "settings/commands.hpp"

#include "zelk/common/log.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::settings {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

}  // namespace

std::string settings_get(const SettingsStore& store) { return settings_object_text(store.get()); }

std::expected<std::string, std::string> settings_set(SettingsStore& store, const CommandHooks& hooks,
                                                     const json::Value& patch) {
  // The data folder moves only together with the daemon, which is the data-folder command's job.
  if (patch.is_object() && patch.contains("data_dir"))
    return std::unexpected("use change_data_dir to change the data folder");

  auto next = store.apply_patch(patch);
  if (!next) return std::unexpected(std::move(next.error()));

  // The settings lock is released by now, so the appearance, supervisor and crash-reporting
  // locks taken below never nest inside it. Both follow-ups run whenever the key was sent, even
  // with an unchanged value, so a retry from the web UI re-applies them.
  if (patch.contains("theme") && hooks.apply_theme) {
    if (auto handed = hooks.apply_theme(next->theme); !handed)
      common::log::warn("zelk_desktop_lib", "could not apply saved window theme: " + handed.error());
  }
  if (patch.contains("crash_reports")) {
    if (hooks.configure_crash_reports && hooks.current_home)
      hooks.configure_crash_reports(next->crash_reports, hooks.current_home().folder);
    if (hooks.push_daemon_crash_reports) hooks.push_daemon_crash_reports(next->crash_reports);
  }
  return settings_object_text(*next);
}

std::string data_dir_info_reply(const ResolvedHome& current) {
  return data_dir_info(current.folder, current.source).serialize();
}

void register_commands(CommandTable& table, std::shared_ptr<SettingsStore> store, CommandHooks hooks) {
  auto shared_hooks = std::make_shared<const CommandHooks>(std::move(hooks));

  table["settings_get"] = [store](const json::Value&) -> CommandOutcome { return settings_get(*store); };

  table["settings_set"] = [store, shared_hooks](const json::Value& args) -> CommandOutcome {
    if (!args.is_object() || !args.contains("patch"))
      return std::unexpected(json_string("command settings_set needs the argument `patch`"));
    auto reply = settings_set(*store, *shared_hooks, args.at("patch"));
    if (!reply) return std::unexpected(json_string(reply.error()));
    return std::move(*reply);
  };

  table["data_dir_info"] = [shared_hooks](const json::Value&) -> CommandOutcome {
    if (!shared_hooks->current_home)
      return std::unexpected(json_string("command data_dir_info needs the daemon supervisor"));
    return data_dir_info_reply(shared_hooks->current_home());
  };
}

}  // namespace zelk::desktop::settings
