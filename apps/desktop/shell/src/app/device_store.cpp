/*
 * Works out one absolute path from the captured environment, with no effect on the disk. A
 * ZELK_HOME that is not blank decides alone: when it is relative the result is an error, not the
 * default folder.
 */
#include "app/device_store.hpp"

#include "settings/data_folder.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::app {

std::expected<std::filesystem::path, std::string> device_store_dir(const settings::Environment& env) {
  const auto paths = settings::PathEnv::capture(std::nullopt, env);
  if (paths.zelk_home) {
    // A view into paths, which must outlive it. " /srv/z " gives /srv/z/device, while "srv/z" is
    // refused.
    const std::string_view home = common::trim_white_space(*paths.zelk_home);
    if (!home.empty()) {
      // A relative folder would move with the working directory of whoever starts the program.
      if (home.front() != '/')
        return std::unexpected("ZELK_HOME must name an absolute folder for the device store (it is " +
                               std::string(home) + ")");
      return std::filesystem::path(home) / "device";
    }
  }
  if (auto data = paths.default_data_dir()) {
    if (!data->is_absolute())
      return std::unexpected("cannot place the device store in " + (*data / "device").string() +
                             ": it is not an absolute folder");
    return *data / "device";
  }
  return std::unexpected(std::string("cannot place the device store: no home folder is known (set ZELK_HOME)"));
}

}  // namespace zelk::desktop::app
