// The application context the shell is built from: configuration, embedded files, window icon,
// package information and access control. Built once by the program, moved into the shell and
// read-only from then on; this module holds data only.
#pragma once

#include <memory>

#include "zelk/webshell/acl.hpp"
#include "zelk/webshell/assets.hpp"
#include "zelk/webshell/config.hpp"

namespace zelk::webshell {

struct Context {
  ShellConfig config;
  std::shared_ptr<const Assets> assets;
  Icon default_window_icon;
  PackageInfo package_info;
  AccessControl access_control;
};

}  // namespace zelk::webshell
