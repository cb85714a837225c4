// The web UI's `open_path` command: which folders and links the program lets the page open
// outside itself, and the system opener that hands an allowed target to the desktop's default
// application. A folder must lie inside the data folder; a link must be an https link to one of
// the two allowed sites (or their subdomains) or an http link to this computer.
//
// This module decides and launches. It must not read the data folder from the supervisor itself
// (the caller passes a copy of it), and it never runs a shell: launchers get the target as one
// argv entry, and a folder is launched by its checked canonical path, never by the page's text.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef ZELK_LINK_HOST_SITE
#define ZELK_LINK_HOST_SITE "zelk.app"
#endif
#ifndef ZELK_LINK_HOST_CODE
#define ZELK_LINK_HOST_CODE "github.com"
#endif

namespace zelk::desktop::window {

// The maker's web site, then the public code-hosting site; lower-case. Build-time values
// (ZELK_LINK_HOST_SITE, ZELK_LINK_HOST_CODE).
inline constexpr std::array<std::string_view, 2> allowed_link_hosts{ZELK_LINK_HOST_SITE,
                                                                    ZELK_LINK_HOST_CODE};

// Hands a file, folder or URL to the desktop's default application.
class Opener {
 public:
  virtual ~Opener() = default;
  // `target` is an absolute path or a serialised URL; it never starts with "-". The error is
  // the opener's last failure text.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

// One launcher command: the program (looked up on PATH) and the arguments before the target.
struct Launcher {
  std::string program;
  std::vector<std::string> leading_args;
};

// xdg-open, then gio open, gnome-open and kde-open.
std::vector<Launcher> default_launchers();

// Runs the launchers in turn, each as a child process with argv {program, leading_args...,
// target} and no shell, waiting for it; the first that exits with status 0 has opened the target.
// When none does, the error is the last one's: "<program>: <os error>" when it could not be
// started, "<program> exited with status N" or "<program> was ended by signal N".
class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(std::vector<Launcher> launchers = default_launchers());
  std::expected<void, std::string> open(const std::string& target) override;

 private:
  std::vector<Launcher> launchers_;
};

// True when `host` equals an entry of `list` or ends with "." followed by one. No other
// normalisation: `host` must already be lower-case, a trailing dot is kept.
bool host_allowed(std::span<const std::string_view> list, std::string_view host);

// `text` is the trimmed command argument and contains "://". The URL to open (as the URL parser
// writes it back), or the refusal message.
std::expected<std::string, std::string> check_link(std::string_view text,
                                                   std::span<const std::string_view, 2> hosts =
                                                       allowed_link_hosts);

// The body of `open_path`: checks `path` against the rules and opens it with `opener`. The error
// is the message the web UI gets.
std::expected<void, std::string> open_path(std::string_view path, const std::filesystem::path& data_folder,
                                           Opener& opener,
                                           std::span<const std::string_view, 2> hosts = allowed_link_hosts);

}  // namespace zelk::desktop::window
