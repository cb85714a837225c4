// Where the desktop program keeps its device store (the device keys, the device pin and, with the
// session store, the account session): `ZELK_HOME` followed by "device", else the platform default
// data folder followed by "device". The `data_dir` setting plays no part, so the store stays put
// when the user moves the data folder. The folder must be absolute and personal: with no home
// known there is no device store, rather than one in a folder other users share.
//
// This module only reads the environment; it neither creates the folder nor makes it private (the
// secret store does that on its first write).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "settings/environment.hpp"

namespace zelk::desktop::app {

// `ZELK_HOME` is taken as the data folder resolution takes it: valid UTF-8, trimmed, a blank
// value counting as unset. Failures: "ZELK_HOME must name an absolute folder for the device store
// (it is {value})", "cannot place the device store in {folder}: it is not an absolute folder",
// "cannot place the device store: no home folder is known (set ZELK_HOME)".
std::expected<std::filesystem::path, std::string> device_store_dir(
    const settings::Environment& env = settings::process_environment());

}  // namespace zelk::desktop::app
